// Arbitrary text as the content of /api/import-csv. The reader gives records
// or an error, never a crash; every record has a title and the six fields;
// the merge counts each record once (imported + skipped = total); and what
// was imported, written out again as CSV, reads back to the same texts.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/unicode.h"
#include "server/csv_import.h"
#include "sync/sync_state.h"
#include "vault/import_export.h"
#include "vault/items.h"

namespace {

const qm::Key32& fixed_key() {
    static const qm::Key32 key = [] {
        std::array<std::uint8_t, 32> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 5 + 3);
        return qm::Key32::from_bytes(bytes);
    }();
    return key;
}

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The content arrives as a JSON string, so it is always valid UTF-8.
    const std::string text = qm::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    auto read = qm::server::read_csv_import(text);
    if (!read) {
        const std::string& e = read.error().message;
        require(e == qm::server::kCsvEmpty || e == qm::server::kCsvNoData || e == qm::server::kCsvNoTitleColumn ||
                e == qm::server::kNoEntries);
        return 0;
    }
    require(read->format == "chrome" || read->format == "keepass" || read->format == "bitwarden");
    require(!read->records.empty());
    for (const auto& record : read->records) {
        require(record.is_object() && record.size() == 6);
        const std::string title = record["title"].get<std::string>();
        require(!title.empty() && qm::trim(title) == title);
        require(record["favorite"].is_boolean());
    }

    qm::Vault vault;
    qm::SyncState sync;
    auto counts = qm::merge_import(vault, fixed_key(), sync, read->records);
    require(counts.imported + counts.skipped == read->records.size());
    require(counts.imported == vault.items.size() && counts.imported >= 1);

    // Our own CSV of what was imported reads back to the same texts.
    auto csv = qm::csv_export(vault, fixed_key());
    require(csv.count == counts.imported);
    auto again = qm::server::read_csv_import(csv.text);
    require(again.has_value() && again->format == "chrome" && again->records.size() == counts.imported);
    for (std::size_t i = 0; i < vault.items.size(); ++i) {
        auto item = qm::decrypt_item(vault.items[i], fixed_key());
        require(item.has_value());
        const auto& back = again->records[i];
        require(back["title"] == item->title && back["login"] == item->username &&
                back["password"] == item->password && back["url"] == item->url && back["notes"] == item->notes);
    }
    return 0;
}
