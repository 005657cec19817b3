/*
 * Serves the settings, diagnostics and maintenance arms of the API against the shared server
 * state. Each arm that takes the lock itself checks poisoned() first and answers kStatePoisoned.
 * Saved settings are parsed from the body, clamped by limit_settings, applied to autostart outside
 * the lock, and only then written under it. Diagnostics and the self-test read the sync record,
 * the program's neighbours and the agent files and report them as JSON. The two log buttons run
 * inside with_session, while the folder button needs only the lock.
 */
#include "server/settings_endpoints.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "agents/agent_files.h"
#include "common/file.h"
#include "platform/autostart.h"
#include "platform/platform.h"
#include "server/router.h"
#include "sync/sync_state.h"
#include "vault/log.h"

namespace qm::server {

namespace fs = std::filesystem;

namespace {

// A file's size in bytes; 0 when it cannot be examined.
std::uint64_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// One self-test entry; self_test builds each of its seven results through this, so every entry has
// the same two members.
Json check(bool ok, std::string detail) {
    Json j = Json::object();
    j["detail"] = std::move(detail);
    j["ok"] = ok;
    return j;
}

// Three parts joined by " · ": the server address or its fallback, whether a device token is
// stored, and the last outcome. With an empty server and token and last_sync_ok false, all three
// give their fallback text.
std::string sync_detail(const SyncState& sync) {
    std::string detail = sync.server.empty() ? "не настроена" : sync.server;
    detail += " · ";
    detail += sync.token.empty() ? "устройство не зарегистрировано" : "устройство зарегистрировано";
    detail += " · последняя синхронизация: ";
    detail += sync.last_sync_ok ? "успешно" : "нет данных/ошибка";
    return detail;
}

}  // namespace

// Worked cases: lock_minutes 0 becomes 1 and 500 becomes 120. clipboard_seconds 900 becomes 300,
// while 0 passes since there is no lower bound. Language "de" becomes "ru".
AppSettings limit_settings(AppSettings s) {
    if (s.lock_minutes < kMinLockMinutes) s.lock_minutes = kMinLockMinutes;
    if (s.lock_minutes > kMaxLockMinutes) s.lock_minutes = kMaxLockMinutes;
    if (s.clipboard_seconds > kMaxClipboardSeconds) s.clipboard_seconds = kMaxClipboardSeconds;
    if (s.language != kLanguageRu && s.language != kLanguageEn) s.language = std::string(kDefaultLanguage);
    return s;
}

Json settings_get(const Json&, ServerState& state) {
    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    return Json{{"ok", true}, {"settings", settings_to_json(load_settings(lock.vault_path()))}};
}

Json settings_save(const Json& body, ServerState& state) {
    // A body that is not an object, or has no "settings", hands null to settings_from_json, so
    // whether that is kBadSettings is that parser's rule.
    Json value = nullptr;
    if (body.is_object()) {
        if (auto it = body.find("settings"); it != body.end()) value = *it;
    }
    auto parsed = settings_from_json(value);
    if (!parsed) return error_reply(kBadSettings);
    AppSettings settings = limit_settings(std::move(parsed).value());

    // The autostart entry is written on every save, whatever the stored value
    // was, and before the lock: it may start an external program. When it
    // fails, the settings file is left as it was.
    if (auto applied = platform::set_autostart(settings.autostart); !applied)
        return error_reply(std::string(kAutostartFailed) + applied.error().message);

    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    if (auto saved = save_settings(lock.vault_path(), settings); !saved)
        return error_reply(std::string(kSettingsNotSaved) + saved.error().message);
    // The reply echoes the clamped settings rather than the body, so the page shows the values
    // actually stored.
    return Json{{"ok", true}, {"settings", settings_to_json(settings)}};
}

// Checks no poisoned mark either, so the version still answers after an arm has failed under the
// lock.
Json version_get(const Json&, ServerState&) { return Json{{"version", app_version()}}; }

Json diagnostics_get(const Json&, ServerState& state) {
    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    const fs::path& vault = lock.vault_path();
    const SyncState sync = load_sync_state(vault);
    const fs::path log = log_path(vault);

    // Member by member: the sync record's token and vault key never get in.
    Json j = Json::object();
    j["ok"] = true;
    j["version"] = app_version();
    j["os"] = std::string(platform::build_os());
    j["arch"] = std::string(platform::build_arch());
    j["vault_path"] = path_text(vault);
    // size_or_zero turns a missing vault or log into 0 instead of an error, so diagnostics answer
    // before the vault is created.
    j["vault_size"] = size_or_zero(vault);
    j["sync_path"] = path_text(sync_state_path(vault));
    j["log_path"] = path_text(log);
    j["log_size"] = size_or_zero(log);
    j["server"] = sync.server;
    j["device_id"] = sync.device_id;
    j["last_sync_at"] = sync.last_sync_at;
    j["last_sync_ok"] = sync.last_sync_ok;
    j["last_sync_error"] = sync.last_sync_error;
    j["data_dir"] = path_text(vault.parent_path());
    return j;
}

Json self_test(const Json&, ServerState& state) {
    fs::path vault;
    bool unlocked = false;
    {
        // The lock is held only to copy the path and token count; every file read below runs
        // without it, so the self-test never keeps other arms waiting on disk.
        auto lock = state.lock();
        if (lock.poisoned()) return error_reply(kStatePoisoned);
        vault = lock.vault_path();
        unlocked = lock.token_count() > 0;
    }

    const SyncState sync = load_sync_state(vault);
    // All three are needed: a server configured but never synced, or synced without a stored
    // device token, reports false.
    const bool sync_ok = !sync.server.empty() && !sync.token.empty() && sync.last_sync_ok;

    const auto program = state.current_exe();
    // With the program path unknown, both lookups stay empty. The connector check then fails with
    // an empty detail and the sound check fails.
    const auto mcp = program ? mcp_exe_path(*program) : std::nullopt;
    const auto wav = program ? notification_wav_path(*program) : std::nullopt;
    const bool mcp_found = mcp && metadata_readable(*mcp);
    const bool wav_found = wav && metadata_readable(*wav);

    const bool audit_found = metadata_readable(agents::agent_file_path(vault, agents::kAuditLogFile));
    // Every entry counts, expired grants too; a missing or damaged list holds none.
    const std::size_t pending = agents::read_json_list(agents::agent_file_path(vault, agents::kPendingFile)).size();
    const std::size_t grants = agents::read_json_list(agents::agent_file_path(vault, agents::kGrantsFile)).size();

    Json j = Json::object();
    j["vault"] = check(metadata_readable(vault), path_text(vault));
    j["unlocked"] = check(unlocked, unlocked ? "да" : "нет — разблокируйте хранилище");
    j["sync"] = check(sync_ok, sync_detail(sync));
    j["mcp"] = check(mcp_found, mcp ? path_text(*mcp) : std::string());
    j["notifications"] = check(wav_found, wav_found ? "звук найден" : "нет notification.wav рядом с приложением");
    j["audit"] = check(audit_found, audit_found ? "журнал есть" : "пока нет событий");
    // Always ok: this entry only reports the two counts.
    j["agents"] = check(true, "запросов: " + std::to_string(pending) + ", аренд: " + std::to_string(grants));
    return j;
}

// The log tells what agents were given and when: it is the session's, like
// the agents' own lists.
Json open_log(const Json& body, ServerState& state) {
    return with_session(body, state, [](SessionScope& scope) {
        const fs::path log = log_path(scope.vault_path());
        // Writing a line first gives select_in_folder an existing file to point at when no log has
        // been written yet.
        if (!metadata_readable(log)) append_log(scope.vault_path(), kLogCreatedLine);
        platform::select_in_folder(log);
        return Json{{"ok", true}, {"log_path", path_text(log)}};
    });
}

Json clear_log(const Json& body, ServerState& state) {
    return with_session(body, state, [](SessionScope& scope) {
        std::error_code ec;
        // Remove then append: the log is left holding the line that records the clear.
        fs::remove(log_path(scope.vault_path()), ec);  // a missing log is no error
        append_log(scope.vault_path(), kLogClearedLine);
        return ok_reply();
    });
}

// The lock stays held while open_data_folder runs, since the path reference comes from it.
Json open_data_folder_arm(const Json&, ServerState& state) {
    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    open_data_folder(lock.vault_path());
    return ok_reply();
}

}  // namespace qm::server
