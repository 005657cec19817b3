#include "server/vault_endpoints.h"

#include <optional>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/file.h"
#include "common/unicode.h"
#include "server/router.h"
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

// Create's answer when something already lies at the vault's path.
constexpr std::string_view kVaultExists = "файл хранилища уже существует";

Json vault_create(const Json& body, ServerState& state) {
    auto password = text_field(body, "password");
    if (!password || !long_enough(*password)) return error_reply("пароль короче 8 символов");

    {
        auto lock = state.lock();
        if (lock.poisoned()) return error_reply(kStatePoisoned);
        // Whatever lies at the path is never overwritten.
        if (metadata_readable(lock.vault_path())) return error_reply(kVaultExists);
    }
    // The derivation runs without the lock, so other requests go on meanwhile.
    auto session = create_vault_keys(*password);

    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    if (metadata_readable(lock.vault_path())) {
        if (session) drop_session(std::move(*session));
        return error_reply(kVaultExists);
    }
    if (!session) return error_with("не удалось создать: ", session.error().display());
    std::string text = vault_to_json(*session);
    // The write never replaces a file, so one that another program put at
    // the path since the look above stays as it is.
    if (auto written = write_new_file(lock.vault_path(), text); !written) {
        drop_session(std::move(*session));
        if (metadata_readable(lock.vault_path())) return error_reply(kVaultExists);
        return error_with("не удалось сохранить vault: ", written.error().message);
    }
    std::string token = lock.open_vault(std::move(*session), file_digest(text));
    return Json{{"token", token}, {"items", Json::array()}};
}

namespace {

// The unlock reply's summaries of the open vault: id, title and login of
// every entry that decrypts, in file order.
Json unlock_summaries(const Session& vault) {
    auto decrypted = decrypt_items(vault.items, vault.dek);
    Json summaries = Json::array();
    summaries.get_ref<Json::array_t&>().reserve(decrypted.size());
    for (auto& item : decrypted) {
        if (!item) continue;  // left out silently; it stays in the vault
        Json entry = Json::object();
        auto& fields = entry.get_ref<Json::object_t&>();
        fields.emplace("id", std::move(item->id));
        fields.emplace("login", std::move(item->username));
        fields.emplace("title", std::move(item->title));
        summaries.push_back(std::move(entry));
    }
    return summaries;
}

Json unlocked_reply(std::string token, const Session& vault) {
    return Json{{"token", std::move(token)}, {"items", unlock_summaries(vault)}};
}

bool same_keys(const Vault& a, const Vault& b) {
    return a.salt_b64 == b.salt_b64 && a.wrapped_dek == b.wrapped_dek;
}

// Attempts before unlock gives up on a vault whose keys keep changing under it.
constexpr int kUnlockAttempts = 3;

}  // namespace

Json vault_unlock(const Json& body, ServerState& state) {
    std::string password = text_or_empty(body, "password");

    // Everything slow (reading and parsing the file, the derivation) runs
    // without the lock; the lock is taken again to join or open the vault,
    // and when the keys changed meanwhile the password is checked again.
    for (int attempt = 0; attempt < kUnlockAttempts; ++attempt) {
        std::optional<Vault> open_keys;
        std::filesystem::path path;
        {
            auto lock = state.lock();
            if (lock.poisoned()) return error_reply(kStatePoisoned);
            path = lock.vault_path();
            if (lock.vault() && lock.check_vault_file() != VaultCheck::KeyGone) {
                Session* vault = lock.vault();
                open_keys.emplace();
                open_keys->salt_b64 = vault->salt_b64;
                open_keys->wrapped_dek = vault->wrapped_dek;
            }
        }

        if (open_keys) {
            // The vault is open already: the password must open it as it is,
            // and the new token reaches that same vault.
            auto dek = unlock_dek(*open_keys, password);
            if (!dek) return error_reply("неверный мастер-пароль");
            auto lock = state.lock();
            if (lock.poisoned()) return error_reply(kStatePoisoned);
            Session* vault = lock.vault();
            if (!vault || !same_keys(*vault, *open_keys)) continue;
            return unlocked_reply(lock.add_token(), *vault);
        }

        // The whole file is read and parsed beside the derivation: its turn
        // is taken first, so that requests waiting for one hold no copy of
        // the vault.
        std::optional<DerivationTurn> turn(std::in_place);
        FileStamp stamp = file_stamp(path, state.clock());
        auto text = read_file(path);
        if (!text) return error_with("не удалось прочитать vault: ", text.error().message);
        auto session = unlock_vault_text(*text, password);
        turn.reset();
        if (!session) {
            // Only the reader reports Json; every failure of the key is the
            // same message, whatever its cause.
            if (session.error().kind() == VaultError::Kind::Json)
                return error_with("повреждённый vault: ", session.error().detail());
            return error_reply("неверный мастер-пароль");
        }
        // What the open vault remembers of the bytes it read; the bytes
        // themselves go before the lock is taken.
        const FileDigest digest = file_digest(*text);
        std::string().swap(*text);

        auto lock = state.lock();
        if (lock.poisoned()) {
            drop_session(std::move(*session));
            return error_reply(kStatePoisoned);
        }
        if (Session* vault = lock.vault()) {
            // Another unlock opened it meanwhile: join that copy when it is
            // the same vault, else check the password against it.
            bool same = same_keys(*vault, *session);
            drop_session(std::move(*session));
            if (!same) continue;
            return unlocked_reply(lock.add_token(), *vault);
        }
        std::string token = lock.open_vault(std::move(*session), digest, stamp);
        return unlocked_reply(std::move(token), *lock.vault());
    }
    return error_reply("неверный мастер-пароль");
}

Json vault_lock(const Json& body, ServerState& state) {
    std::string token = text_or_empty(body, "token");
    auto lock = state.lock();
    if (!lock.poisoned()) lock.end_token(token);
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
    if (auto failed = write_open_vault(scope)) return *failed;
    return Json{{"ok", true}, {"id", id}};
}

Json vault_delete(const Json& body, SessionScope& scope) {
    std::string id = text_or_empty(body, "id");
    if (!remove_item(scope.session, id)) return error_reply("запись не найдена");
    if (auto failed = record_sync_change(scope.vault_path(), [&](SyncState& s) { add_tombstone(s, id); }))
        return *failed;
    if (auto failed = write_open_vault(scope)) return *failed;
    return ok_reply();
}

std::optional<Json> vault_passwd_fields(const Json& body) {
    std::string old_password = text_or_empty(body, "old");
    auto new_password = text_field(body, "new");
    if (old_password.empty() || !new_password || !long_enough(*new_password))
        return error_reply("нужен текущий пароль и новый от 8 символов");
    return std::nullopt;
}

Json vault_passwd(const Json& body, ServerState& state) {
    if (auto refused = vault_passwd_fields(body)) return std::move(*refused);
    const std::string old_password = text_or_empty(body, "old");
    const std::string new_password = text_or_empty(body, "new");

    // The two derivations run without the lock, as unlock's does; the new
    // keys are put in place under it only when the open vault still has the
    // keys they were made from (another change meanwhile: try again on
    // what it holds now).
    for (int attempt = 0; attempt < kUnlockAttempts; ++attempt) {
        Session keys;
        Json refused = with_session(body, state, [&](SessionScope& scope) {
            keys.salt_b64 = scope.session.salt_b64;
            keys.wrapped_dek = scope.session.wrapped_dek;
            return Json();
        });
        if (!refused.is_null()) return refused;
        const Vault before = keys;

        auto dek = change_master_password(keys, old_password, new_password);
        if (!dek) return error_reply("неверный текущий пароль");

        std::optional<Json> reply;
        refused = with_session(body, state, [&](SessionScope& scope) {
            Session& session = scope.session;
            if (!same_keys(session, before)) return Json();
            std::string previous_salt = std::exchange(session.salt_b64, keys.salt_b64);
            WrappedDek previous_wrapped = std::exchange(session.wrapped_dek, keys.wrapped_dek);
            if (auto failed = write_open_vault(scope)) {
                // The file still opens with the old password only: the
                // session must keep the old keys too, or the next save would
                // write the new password into a vault the user believes
                // unchanged.
                session.salt_b64 = std::move(previous_salt);
                session.wrapped_dek = std::move(previous_wrapped);
                reply = std::move(*failed);
            } else {
                reply = ok_reply();
            }
            return Json();
        });
        if (!refused.is_null()) return refused;
        if (reply) return std::move(*reply);
    }
    return error_reply("неверный текущий пароль");
}

}  // namespace qm::server
