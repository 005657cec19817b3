#include "server/import_endpoints.h"

#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "server/csv_import.h"
#include "server/router.h"
#include "sync/sync_state.h"
#include "vault/blob.h"
#include "vault/import_export.h"
#include "vault/keys.h"

namespace qm::server {

namespace {

constexpr std::string_view kFilePasswordTooShort = "пароль для файла — минимум 8 символов";
constexpr std::string_view kNotEncryptedExport = "неверный формат зашифрованного файла";
constexpr std::string_view kWrongFilePassword = "неверный пароль файла или повреждённые данные";
constexpr std::string_view kNoJsonInside = "в расшифрованном файле нет JSON";
constexpr std::string_view kSyncSaveFailed = "не удалось сохранить состояние синка: ";

const Json kNull;

// A member of the body as it is (null when the body is not an object or has
// no such member).
const Json& member(const Json& value, std::string_view name) {
    if (!value.is_object()) return kNull;
    auto it = value.find(name);
    return it == value.end() ? kNull : *it;
}

// The "items" of a document when it is a non-empty array.
const Json::array_t* document_items(const Json& document) {
    const Json& items = member(document, "items");
    if (!items.is_array() || items.empty()) return nullptr;
    return &items.get_ref<const Json::array_t&>();
}

// Merges the records into the open vault and writes the sync state, then the
// vault file; both are written even when nothing was imported. The merge
// only appends, so when either write fails the open vault's item list is cut
// back to what it held before: the entries the user was told did not import
// must not reach the file with the next save of something else, nor count as
// duplicates when the same import is tried again.
Json merge_and_save(SessionScope& scope, std::span<const Json> records) {
    Session& session = scope.session;
    const std::size_t before = session.items.size();
    auto cut_back = [&] {
        session.items.erase(session.items.begin() + static_cast<std::ptrdiff_t>(before), session.items.end());
    };

    SyncState sync = load_sync_state(scope.vault_path());
    ImportCounts counts = merge_import(session, session.dek, sync, records);

    // The sync state may keep the raised revisions when the vault write fails
    // next: they name ids the vault does not hold, and a push only walks the
    // vault's items.
    if (auto saved = save_sync_state(scope.vault_path(), sync); !saved) {
        cut_back();
        return error_reply(std::string(kSyncSaveFailed) + saved.error().message);
    }
    if (auto failed = write_open_vault(scope)) {
        cut_back();
        return std::move(*failed);
    }
    Json reply = ok_reply();
    reply["imported"] = counts.imported;
    reply["skipped"] = counts.skipped;
    return reply;
}

}  // namespace

Json export_plain(const Json&, SessionScope& scope) {
    return plain_export(scope.session, scope.session.dek, now_secs());
}

Json export_csv(const Json&, SessionScope& scope) {
    CsvExport csv = csv_export(scope.session, scope.session.dek);
    Json reply = ok_reply();
    reply["csv"] = std::move(csv.text);
    reply["count"] = csv.count;
    return reply;
}

std::optional<Json> export_encrypted_fields(const Json& body) {
    auto password = text_field(body, "password");
    if (!password || code_point_count(*password) < kMinFilePasswordChars) return error_reply(kFilePasswordTooShort);
    return std::nullopt;
}

Json export_encrypted(const Json& body, ServerState& state) {
    if (auto refused = export_encrypted_fields(body)) return std::move(*refused);
    std::string password = text_or_empty(body, "password");

    // The text is taken under the lock; the derivation that seals it needs
    // nothing of the state and runs after the lock is released.
    std::string plaintext;
    Json refused = with_session(body, state, [&](SessionScope& scope) {
        plaintext = encrypted_export_plaintext(scope.session, scope.session.dek, now_secs());
        return Json();
    });
    if (!refused.is_null()) return refused;

    auto blob = encrypt_export(password, plaintext);
    wipe_bytes(plaintext.data(), plaintext.size());
    wipe_bytes(password.data(), password.size());
    if (!blob) return error_reply(blob.error().message);
    Json reply = ok_reply();
    reply["blob"] = blob_to_json(*blob);
    return reply;
}

Json import_plain(const Json& body, ServerState& state) {
    // Only the document's "items" is read; its "format" is not looked at.
    const Json::array_t* items = document_items(member(body, "data"));
    if (!items) return error_reply(kNoEntries);
    return with_session(body, state, [&](SessionScope& scope) { return merge_and_save(scope, *items); });
}

Json import_encrypted(const Json& body, ServerState& state) {
    auto blob = blob_from_json(member(body, "blob"));
    if (!blob) return error_reply(kNotEncryptedExport);

    // The key derivation runs here, before the lock.
    std::string password = text_or_empty(body, "password");
    auto plain = decrypt_blob(password, *blob);
    wipe_bytes(password.data(), password.size());
    if (!plain) return error_reply(kWrongFilePassword);

    auto document = json::read_value(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    wipe_bytes(plain->data(), plain->size());
    if (!document) return error_reply(kNoJsonInside);
    const Json::array_t* items = document_items(*document);
    if (!items) return error_reply(kNoEntries);

    return with_session(body, state, [&](SessionScope& scope) { return merge_and_save(scope, *items); });
}

Json import_csv(const Json& body, ServerState& state) {
    auto csv = read_csv_import(text_or_empty(body, "content"));
    if (!csv) return error_reply(csv.error().message);

    return with_session(body, state, [&](SessionScope& scope) {
        Json reply = merge_and_save(scope, csv->records);
        if (reply.contains("error")) return reply;
        reply["total"] = csv->records.size();
        reply["format"] = csv->format;
        return reply;
    });
}

}  // namespace qm::server
