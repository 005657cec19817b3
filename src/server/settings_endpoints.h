// The settings, diagnostics and maintenance arms of the API: reading and
// saving the settings, the version, diagnostics, the self-test, and the
// buttons that open or clear the log and open the data folder. All are open:
// no session token, and no body field read except "settings" of
// /api/settings-save.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/api.h"
#include "server/state.h"
#include "vault/settings.h"

namespace qm::server {

// What the user may set; the save arm brings every value into these bounds.
inline constexpr std::uint32_t kMinLockMinutes = 1;
inline constexpr std::uint32_t kMaxLockMinutes = 120;
inline constexpr std::uint32_t kMaxClipboardSeconds = 300;  // 0 stays 0: never clear
inline constexpr std::string_view kLanguageRu = "ru";
inline constexpr std::string_view kLanguageEn = "en";
inline constexpr std::string_view kDefaultLanguage = kLanguageRu;

inline constexpr std::string_view kBadSettings = "неверный формат настроек";
inline constexpr std::string_view kAutostartFailed = "автозапуск: ";
inline constexpr std::string_view kSettingsNotSaved = "не удалось сохранить настройки: ";
inline constexpr std::string_view kLogCreatedLine = "лог запрошен пользователем (файл создан)";
inline constexpr std::string_view kLogClearedLine = "лог очищен";

// lock_minutes into 1..120, clipboard_seconds at most 300, language "ru" or
// "en" (anything else becomes "ru").
AppSettings limit_settings(AppSettings settings);

// /api/settings: {"ok": true, "settings": the ten fields}, read afresh from
// settings.json beside the vault (defaults when it is missing or unusable).
Json settings_get(const Json& body, ServerState& state);
// /api/settings-save: the body's "settings" (fields left out take their
// defaults), limited, autostart applied before the lock, the file written
// under it.
Json settings_save(const Json& body, ServerState& state);

// /api/version: {"version": app_version()}; never takes the lock.
Json version_get(const Json& body, ServerState& state);
// /api/diagnostics: paths, sizes, the sync status (never its token or the
// vault key), the version, the system and processor of the build.
Json diagnostics_get(const Json& body, ServerState& state);
// /api/self-test: seven checks, each {"ok", "detail"}. Reads only; writes
// and logs nothing.
Json self_test(const Json& body, ServerState& state);

// /api/open-log (session): creates a missing log with one line, then shows it
// in the file manager.
Json open_log(const Json& body, ServerState& state);
// /api/clear-log (session): deletes the log and starts it afresh with one line; the
// rotated log stays.
Json clear_log(const Json& body, ServerState& state);
// /api/open-data-folder: shows the vault's folder in the file manager.
Json open_data_folder_arm(const Json& body, ServerState& state);

}  // namespace qm::server
