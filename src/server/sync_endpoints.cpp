#include "server/sync_endpoints.h"

#include <string>
#include <utility>
#include <vector>

#include "common/unicode.h"
#include "sync/sync_client.h"
#include "sync/sync_state.h"
#include "sync/transfer_code.h"
#include "vault/keys.h"
#include "vault/vault_file.h"

namespace qm::server {

namespace fs = std::filesystem;

namespace {

Json device_list_reply(bool ok, Json devices, std::string_view error = {}) {
    Json reply = Json::object();
    reply["ok"] = ok;
    reply["devices"] = std::move(devices);
    if (!error.empty()) reply["error"] = std::string(error);
    return reply;
}

// Records a failed round in the last-sync fields (a failed write of them is
// dropped) and answers with its text.
Json sync_failed(const fs::path& vault_path, const std::string& text) {
    SyncState state = load_sync_state(vault_path);
    record_sync_outcome(state, text);
    (void)save_sync_state(vault_path, state);
    return error_reply(text);
}

bool configured(const SyncState& s) { return !s.server.empty() && !s.token.empty() && !s.device_id.empty(); }

// The server address as saved: trimmed, without any trailing "/".
std::string clean_server(std::string_view text) {
    std::string server = trim(text);
    while (!server.empty() && server.back() == '/') server.pop_back();
    return server;
}

// The device must register anew and push everything: the entries it pushed
// went to another server, or to another vault's devices.
void forget_registration(SyncState& s) {
    s.token.clear();
    s.device_id.clear();
    s.pushed_revs.clear();
    s.pushed_tombstones.clear();
}

}  // namespace

Json sync_settings(const Json&, SessionScope& scope) {
    SyncState s = load_sync_state(scope.vault_path());
    // The bearer token itself never leaves the program.
    Json reply = Json::object();
    reply["server"] = s.server;
    reply["device_id"] = s.device_id;
    reply["registered"] = !s.token.empty();
    reply["vault_key"] = s.vault_key.value_or(std::string());
    reply["last_sync_at"] = s.last_sync_at;
    reply["last_sync_ok"] = s.last_sync_ok;
    reply["last_sync_error"] = s.last_sync_error;
    return reply;
}

Json sync_settings_save(const Json& body, SessionScope& scope) {
    const std::string server = clean_server(text_or_empty(body, "server"));
    const std::string vault_key = trim(text_or_empty(body, "vault_key"));

    SyncState s = load_sync_state(scope.vault_path());
    if (server != s.server) {
        s.server = server;
        forget_registration(s);
    }
    // An empty key never clears the stored one.
    if (!vault_key.empty() && s.vault_key != vault_key) {
        forget_registration(s);
        s.vault_key = vault_key;
    }
    if (auto saved = save_sync_state(scope.vault_path(), s); !saved)
        return error_reply("не удалось сохранить: " + saved.error().message);
    return ok_reply();
}

Json sync_run(const Json&, SessionScope& scope) {
    const fs::path& path = scope.vault_path();
    auto round = sync_now(scope.session, path, scope.lock.sync_options());
    if (!round) return sync_failed(path, round.error().message);

    // The vault first, then the state: a failed vault write leaves the state
    // as it was (the pulled entries are pulled again next time), and a death
    // between the two writes only repeats work.
    std::vector<EncryptedItem> before = std::exchange(scope.session.items, std::move(round->items));
    auto written = scope.lock.write_vault();
    if (written.kind != ServerState::Lock::WriteResult::Written) {
        scope.session.items = std::move(before);
        // Changed behind the program's back: the next session check reads
        // it again, and the next round pulls the same entries.
        if (written.kind == ServerState::Lock::WriteResult::FileChanged) return error_reply(kSessionExpired);
        return error_reply("синк прошёл, но запись vault не удалась: " + written.error);
    }
    record_sync_outcome(round->state, {});
    if (auto saved = save_sync_state(path, round->state); !saved) return sync_failed(path, saved.error().message);

    const SyncCounts& c = round->counts;
    return Json{{"ok", true}, {"pushed", c.pushed}, {"merged", c.merged}, {"deleted", c.deleted}, {"server", c.server}};
}

Json devices_list(const Json&, SessionScope& scope) {
    SyncState s = load_sync_state(scope.vault_path());
    if (!configured(s)) return device_list_reply(false, Json::array(), kSyncNotConfigured);
    auto devices = list_devices(scope.lock.sync_options(), s.server, s.token, s.device_id);
    if (!devices) return device_list_reply(false, Json::array(), devices.error().message);
    return device_list_reply(true, std::move(*devices));
}

std::optional<Json> device_revoke_fields(const Json& body) {
    if (text_or_empty(body, "target_id").empty()) return error_reply("не указано устройство");
    return std::nullopt;
}

Json device_revoke(const Json& body, SessionScope& scope) {
    SyncState s = load_sync_state(scope.vault_path());
    if (!configured(s)) return error_reply(kSyncNotConfigured);
    auto revoked = revoke_device(scope.lock.sync_options(), s.server, s.token, s.device_id,
                                 text_or_empty(body, "target_id"));
    if (!revoked) return error_reply(revoked.error().message);
    return ok_reply();
}

Json register_server(const Json&, ServerState& state) {
    // The call to the maker's service runs before the lock: other requests
    // go on meanwhile.
    auto registration = register_at_maker(state.sync_options());
    if (!registration) return Json{{"error", std::move(registration).error()}};

    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    SyncState s = load_sync_state(lock.vault_path());
    forget_registration(s);
    s.server = registration->server;
    s.device_id = registration->device_id;
    s.token = registration->token;
    if (auto saved = save_sync_state(lock.vault_path(), s); !saved) return error_reply(saved.error().message);
    return Json{{"ok", true}, {"server", s.server}};
}

Json pair_code(const Json&, SessionScope& scope) {
    std::string code = make_pair_code(scope.session, scope.vault_path());
    auto svg = pair_code_svg(code);
    if (!svg) return error_reply(svg.error().message);
    return Json{{"code", std::move(code)}, {"qr", std::move(*svg)}};
}

Json import_code(const Json& body, ServerState& state) {
    const std::string password = text_or_empty(body, "password");
    auto keys = read_pair_code(text_or_empty(body, "code"), password);
    if (!keys) return error_reply(keys.error().message);

    constexpr std::string_view kVaultExists = "файл хранилища уже существует — импорт отменён";
    {
        auto lock = state.lock();
        if (lock.poisoned()) return error_reply(kStatePoisoned);
        // An existing vault is never replaced, and the password not tried.
        if (metadata_readable(lock.vault_path())) return error_reply(kVaultExists);
    }
    // The key derivation runs without the lock; the checks are made again
    // under it, so two set-ups never both create the vault.
    auto session = open_session(keys->salt_b64, keys->wrapped_dek, password);
    if (!session) return error_reply("неверный мастер-пароль для этого кода");

    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    if (metadata_readable(lock.vault_path())) {
        drop_session(std::move(*session));
        return error_reply(kVaultExists);
    }
    // The sync key first: without it the device would register apart from
    // the user's others, unseen. When it cannot be kept, no vault is written
    // and no session opened, so the user can simply try again. The server
    // address is not in the code: the user enters it, and the device
    // registers at its first round.
    if (auto stored = store_vault_key(lock.vault_path(), keys->vault_key); !stored) {
        drop_session(std::move(*session));
        return error_reply("не удалось сохранить ключ синхронизации: " + stored.error().message);
    }
    std::string text = vault_to_json(*session);
    // The write never replaces a file, so one that another program put at
    // the path since the look above stays as it is.
    if (auto written = write_new_file(lock.vault_path(), text); !written) {
        drop_session(std::move(*session));
        if (metadata_readable(lock.vault_path())) return error_reply(kVaultExists);
        return error_reply("не удалось сохранить vault: " + written.error().message);
    }
    // The new vault replaces any open one and ends every older token.
    std::string token = lock.open_vault(std::move(*session), file_digest(text));
    return Json{{"token", token}, {"items", Json::array()}};
}

}  // namespace qm::server
