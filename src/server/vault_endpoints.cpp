#include "server/vault_endpoints.h"

#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/file.h"
#include "common/unicode.h"
#include "sync/sync_state.h"
#include "vault/items.h"
#include "vault/keys.h"
#include "vault/vault_file.h"

namespace qm::server {

namespace {

Json error_with(std::string_view prefix, std::string_view detail) {
    return error_reply(std::string(prefix) + std::string(detail));
}

bool long_enough(const std::string& password) {
    return code_point_count(password) >= kMinMasterPasswordChars;
}

// Writes the session back as the vault file; the error reply on failure.
std::optional<Json> write_vault(const std::filesystem::path& path, const Session& session) {
    // The text of a session cannot fail to form here, so "не удалось
    // сериализовать vault" has no cause in this program.
    auto written = write_file(path, vault_to_json(session));
    if (!written) return error_with("не удалось сохранить vault: ", written.error().message);
    return std::nullopt;
}

// Sync bookkeeping before the vault is written; the error reply on failure.
template <class Change>
std::optional<Json> record_sync_change(const std::filesystem::path& vault_path, Change change) {
    SyncState sync = load_sync_state(vault_path);
    change(sync);
    auto saved = save_sync_state(vault_path, sync);
    if (!saved) return error_with("не удалось сохранить состояние синка: ", saved.error().message);
    return std::nullopt;
}

}  // namespace

Json vault_status(const Json&, ServerState& state) {
    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    return Json{{"exists", metadata_readable(lock.vault_path())}};
}

Json vault_create(const Json& body, ServerState& state) {
    auto password = text_field(body, "password");
    if (!password || !long_enough(*password)) return error_reply("пароль короче 8 символов");

    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    // Whatever lies at the path is never overwritten.
    if (metadata_readable(lock.vault_path())) return error_reply("файл хранилища уже существует");

    auto session = create_vault_keys(*password);
    if (!session) return error_with("не удалось создать: ", session.error().display());
    if (auto failed = write_vault(lock.vault_path(), *session)) {
        drop_session(std::move(*session));
        return *failed;
    }
    std::string token = new_session_token();
    lock.insert_session(token, std::move(*session));
    return Json{{"token", token}, {"items", Json::array()}};
}

Json vault_unlock(const Json& body, ServerState& state) {
    std::string password = text_or_empty(body, "password");

    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    auto text = read_file(lock.vault_path());
    if (!text) return error_with("не удалось прочитать vault: ", text.error().message);

    auto session = unlock_vault_text(*text, password);
    if (!session) {
        // Only the reader reports Json; every failure of the key is the same
        // message, whatever its cause.
        if (session.error().kind() == VaultError::Kind::Json)
            return error_with("повреждённый vault: ", session.error().detail());
        return error_reply("неверный мастер-пароль");
    }

    auto decrypted = decrypt_items(session->items, session->dek);
    Json summaries = Json::array();
    summaries.get_ref<Json::array_t&>().reserve(decrypted.size());
    for (auto& item : decrypted) {
        if (!item) continue;  // left out silently; it stays in the session
        Json entry = Json::object();
        auto& fields = entry.get_ref<Json::object_t&>();
        fields.emplace("id", std::move(item->id));
        fields.emplace("login", std::move(item->username));
        fields.emplace("title", std::move(item->title));
        summaries.push_back(std::move(entry));
    }
    std::string token = new_session_token();
    lock.insert_session(token, std::move(*session));
    return Json{{"token", token}, {"items", std::move(summaries)}};
}

Json vault_lock(const Json& body, ServerState& state) {
    std::string token = text_or_empty(body, "token");
    auto lock = state.lock();
    if (!lock.poisoned()) lock.remove_session(token);
    return ok_reply();
}

Json vault_list(const Json&, SessionScope& scope) {
    auto decrypted = decrypt_items(scope.session.items, scope.session.dek);
    Json items = Json::array();
    items.get_ref<Json::array_t&>().reserve(decrypted.size());
    for (auto& item : decrypted) {
        if (!item) continue;
        // Built member by member, moving the texts: a list of ten thousand
        // entries is answered many times a session.
        Json entry = Json::object();
        auto& fields = entry.get_ref<Json::object_t&>();
        fields.emplace("agent_allow", item->agent_allow);
        fields.emplace("favorite", item->favorite);
        fields.emplace("id", std::move(item->id));
        fields.emplace("login", std::move(item->username));
        fields.emplace("title", std::move(item->title));
        fields.emplace("updated_at", std::move(item->updated_at));
        items.push_back(std::move(entry));
    }
    Json reply = Json::object();
    reply["items"] = std::move(items);
    return reply;
}

Json vault_item(const Json& body, SessionScope& scope) {
    std::string id = text_or_empty(body, "id");
    auto found = find_item(scope.session.items, id);
    if (!found) return error_reply("запись не найдена");
    auto item = decrypt_item(*found, scope.session.dek);
    if (!item) return error_reply("не удалось расшифровать запись");
    return item_to_api(*item);
}

Json vault_save(const Json& body, SessionScope& scope) {
    Session& session = scope.session;
    std::string id = text_or_empty(body, "id");
    if (id.empty()) id = new_item_id();

    // A save replaces every text; only the two flags carry over from the
    // stored entry unless the body sets them.
    Item item = new_item(id, text_or_empty(body, "title"));
    item.username = text_or_empty(body, "login");
    item.password = text_or_empty(body, "password");
    item.url = text_or_empty(body, "url");
    item.notes = text_or_empty(body, "notes");
    bool favorite = false, agent_allow = false;
    if (auto found = find_item(session.items, id)) {
        if (auto stored = decrypt_found_item(session.dek, std::move(*found))) {
            favorite = stored->favorite;
            agent_allow = stored->agent_allow;
        }
    }
    item.favorite = bool_field(body, "favorite").value_or(favorite);
    item.agent_allow = bool_field(body, "agent_allow").value_or(agent_allow);
    item.updated_at = std::to_string(now_secs());

    if (trim(item.title).empty()) return error_reply("укажите название записи");

    if (auto failed = record_sync_change(scope.vault_path(), [&](SyncState& s) { bump_rev(s, id); }))
        return *failed;
    if (auto sealed = encrypt_item(session, session.dek, item); !sealed)
        return error_with("не удалось зашифровать запись: ", sealed.error().display());
    if (auto failed = write_vault(scope.vault_path(), session)) return *failed;
    return Json{{"ok", true}, {"id", id}};
}

Json vault_delete(const Json& body, SessionScope& scope) {
    std::string id = text_or_empty(body, "id");
    if (!remove_item(scope.session, id)) return error_reply("запись не найдена");
    if (auto failed = record_sync_change(scope.vault_path(), [&](SyncState& s) { add_tombstone(s, id); }))
        return *failed;
    if (auto failed = write_vault(scope.vault_path(), scope.session)) return *failed;
    return ok_reply();
}

std::optional<Json> vault_passwd_fields(const Json& body) {
    std::string old_password = text_or_empty(body, "old");
    auto new_password = text_field(body, "new");
    if (old_password.empty() || !new_password || !long_enough(*new_password))
        return error_reply("нужен текущий пароль и новый от 8 символов");
    return std::nullopt;
}

Json vault_passwd(const Json& body, SessionScope& scope) {
    Session& session = scope.session;
    std::string old_password = text_or_empty(body, "old");
    std::string new_password = text_or_empty(body, "new");

    std::string previous_salt = session.salt_b64;
    WrappedDek previous_wrapped = session.wrapped_dek;
    if (!change_master_password(session, old_password, new_password)) return error_reply("неверный текущий пароль");
    if (auto failed = write_vault(scope.vault_path(), session)) {
        // The file still opens with the old password only: the session must
        // keep the old keys too, or the next save would write the new
        // password into a vault the user believes unchanged.
        session.salt_b64 = std::move(previous_salt);
        session.wrapped_dek = std::move(previous_wrapped);
        return *failed;
    }
    return ok_reply();
}

}  // namespace qm::server
