#include "vault/import_export.h"

#include <initializer_list>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "vault/items.h"

namespace qm {

namespace {

using Json = nlohmann::json;

// A member of an import record as text: the empty text when the record is
// not an object, the key is missing or its value is not a string.
std::string record_text(const Json& record, std::string_view key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool record_flag(const Json& record, std::string_view key) {
    if (!record.is_object()) return false;
    auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

// Whether item_plaintext can write the item (every text valid UTF-8).
bool sealable(const Item& item) {
    for (const std::string* text : {&item.id, &item.title, &item.username, &item.password, &item.url,
                                    &item.notes, &item.updated_at}) {
        if (!is_valid_utf8(*text)) return false;
    }
    return true;
}

}  // namespace

PlainExport plain_export(const Vault& session, const Key32& dek, std::uint64_t exported_at) {
    auto decrypted = decrypt_items(session.items, dek);
    Json items = Json::array();
    items.get_ref<Json::array_t&>().reserve(decrypted.size());
    for (auto& item : decrypted) {
        if (!item) continue;
        Json entry = Json::object();
        auto& fields = entry.get_ref<Json::object_t&>();
        fields.emplace("id", std::move(item->id));
        fields.emplace("login", std::move(item->username));
        fields.emplace("notes", std::move(item->notes));
        fields.emplace("password", std::move(item->password));
        fields.emplace("title", std::move(item->title));
        fields.emplace("updated_at", std::move(item->updated_at));
        fields.emplace("url", std::move(item->url));
        items.push_back(std::move(entry));
    }
    Json doc = Json::object();
    doc["exported_at"] = exported_at;
    doc["format"] = std::string(kExportFormat);
    doc["items"] = std::move(items);
    return doc;
}

std::string encrypted_export_plaintext(const Vault& session, const Key32& dek,
                                       std::uint64_t exported_at) {
    auto decrypted = decrypt_items(session.items, dek);
    Json items = Json::array();
    items.get_ref<Json::array_t&>().reserve(decrypted.size());
    for (const auto& item : decrypted) {
        if (item) items.push_back(item_to_api(*item));
    }
    Json doc = Json::object();
    doc["exported_at"] = exported_at;
    doc["format"] = std::string(kExportFormat);
    doc["items"] = std::move(items);
    // nlohmann's objects keep their keys sorted, so the compact text has
    // every object's keys in ascending order.
    return json::compact(doc);
}

std::string csv_field(std::string_view value) {
    if (value.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(value);
    std::string out;
    out.reserve(value.size() + 8);
    out.push_back('"');
    for (char c : value) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

CsvExport csv_export(const Vault& session, const Key32& dek) {
    auto decrypted = decrypt_items(session.items, dek);
    CsvExport out;
    out.text.append(kCsvHeader);
    for (const auto& item : decrypted) {
        if (!item) continue;
        out.text.append(kCsvLineEnd);
        const std::string_view cells[] = {item->title, item->url, item->username, item->password,
                                          item->notes};
        bool first = true;
        for (std::string_view cell : cells) {
            if (!first) out.text.push_back(',');
            first = false;
            out.text.append(csv_field(cell));
        }
        ++out.count;
    }
    return out;
}

std::string dedupe_key(std::string_view title, std::string_view login, std::string_view url) {
    std::string key = to_lower(trim(title));
    key.push_back('|');
    key.append(to_lower(trim(login)));
    key.push_back('|');
    key.append(to_lower(trim(url)));
    return key;
}

std::optional<std::string> next_dedupe_key(std::span<const std::optional<Item>> decrypted,
                                           std::size_t& pos) {
    while (pos < decrypted.size()) {
        const auto& item = decrypted[pos++];
        if (item) return dedupe_key(item->title, item->username, item->url);
    }
    return std::nullopt;
}

ImportCounts merge_import(Vault& session, const Key32& dek, std::span<const Json> records) {
    // Every stored item is decrypted once, up front; from then on each record
    // costs two hash look-ups and one encryption, so the merge stays linear
    // in the size of the vault plus the size of the list.
    std::unordered_set<std::string> known_ids;
    known_ids.reserve(session.items.size() + records.size());
    for (const auto& stored : session.items) known_ids.insert(stored.id);

    std::unordered_set<std::string> known_keys;
    known_keys.reserve(session.items.size() + records.size());
    {
        auto decrypted = decrypt_items(session.items, dek);
        std::size_t pos = 0;
        while (auto key = next_dedupe_key(decrypted, pos)) known_keys.insert(std::move(*key));
    }

    // The checks, in record order. A record that passes them blocks later
    // records with its id and key at once, as if it had been stored already.
    const std::string updated_at = std::to_string(now_secs());
    ImportCounts counts;
    std::vector<Item> accepted;
    for (const Json& record : records) {
        std::string title = record_text(record, "title");
        if (trim(title).empty()) {
            ++counts.skipped;
            continue;
        }
        std::string login = record_text(record, "login");
        std::string url = record_text(record, "url");
        std::string key = dedupe_key(title, login, url);

        std::string id = record_text(record, "id");
        if (!id.empty() && known_ids.contains(id)) {
            ++counts.skipped;
            continue;
        }
        if (known_keys.contains(key)) {
            ++counts.skipped;
            continue;
        }
        if (id.empty()) id = new_item_id();

        Item item = new_item(id, std::move(title));
        item.username = std::move(login);
        item.password = record_text(record, "password");
        item.url = std::move(url);
        item.notes = record_text(record, "notes");
        item.updated_at = updated_at;
        item.favorite = record_flag(record, "favorite");
        item.agent_allow = false;
        // Text that is not UTF-8 cannot be sealed; such a record is skipped
        // here, before it could block a later one.
        if (!sealable(item)) {
            ++counts.skipped;
            continue;
        }
        known_ids.insert(std::move(id));
        known_keys.insert(std::move(key));
        accepted.push_back(std::move(item));
    }

    // The ids are new to the list (checked above), so each sealed record goes
    // straight to the end, in record order: encrypt_item would search the
    // whole list for its id first, once per record. The sealing itself is
    // spread over threads.
    auto sealed = seal_items(accepted, dek);
    for (auto& item : accepted) wipe_bytes(item.password.data(), item.password.size());
    session.items.reserve(session.items.size() + accepted.size());
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        if (!sealed[i]) {
            ++counts.skipped;  // the cipher refused; nothing else can fail here
            continue;
        }
        session.items.push_back(std::move(*sealed[i]));
        ++counts.imported;
    }
    return counts;
}

}  // namespace qm
