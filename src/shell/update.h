// Self-update and rollback: the four update arms of the API. The page
// downloads a file named in the update manifest (accepted only when its
// SHA-256 matches), then applies it, which ends the program so that the new
// one can take its place; an applied installer is kept so that a rollback can
// run the previous version's installer again.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/api.h"
#include "server/router.h"

namespace qm::shell {

using server::Json;

// Texts of the replies.
inline constexpr std::string_view kBadUpdateAddress = "недопустимый адрес обновления";
inline constexpr std::string_view kBadManifestSha = "в манифесте нет корректного sha256";
inline constexpr std::string_view kExpectedExe = "ожидался .exe установщик";
inline constexpr std::string_view kCurlUnavailable = "curl недоступен: ";
inline constexpr std::string_view kCurlFailed = "curl: ";
inline constexpr std::string_view kShaMismatch = "sha256 не совпадает — файл отклонён";
inline constexpr std::string_view kUpdateFileNotFound = "файл обновления не найден во временной папке";
inline constexpr std::string_view kInstallPrepareFailed = "не удалось подготовить установку";
inline constexpr std::string_view kInstallerStartFailed = "не удалось запустить установщик: ";
inline constexpr std::string_view kInstallersOnlyOnWindows = "установщики обновлений запускаются только в Windows";
inline constexpr std::string_view kProgramPathUnknown = "не удалось определить путь приложения: ";
inline constexpr std::string_view kUpdateScriptFailed = "не удалось создать скрипт обновления: ";
inline constexpr std::string_view kProgramReplaceFailed = "не удалось заменить файл программы: ";
inline constexpr std::string_view kUpdateStartFailed = "не удалось запустить обновление: ";
inline constexpr std::string_view kNoAppdata = "нет папки APPDATA";
inline constexpr std::string_view kNoSavedInstaller = "нет сохранённого установщика";
inline constexpr std::string_view kRollbackStartFailed = "не удалось запустить откат: ";
inline constexpr std::string_view kPortableLogLine = "portable update scheduled: ";

// Names in the update folder and beside the vault's data.
inline constexpr std::string_view kUpdateFilePrefix = "quelmora-update-";
inline constexpr std::string_view kDownloadTempPrefix = "quelmora-download-";
inline constexpr std::string_view kLastSetupName = "last-setup.exe";
inline constexpr std::string_view kCurrentSetupName = "current-setup.exe";

inline constexpr int kCurlMaxSeconds = 900;
inline constexpr std::chrono::milliseconds kInstallerExitDelay{300};
inline constexpr std::chrono::milliseconds kPortableExitDelay{800};
inline constexpr std::chrono::milliseconds kRollbackExitDelay{800};

// The switches the saved installer is run with, in this order.
inline constexpr std::string_view kRollbackSwitches[] = {"/S", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                         "/CLOSEAPPLICATIONS"};

// What the update arms take from outside. The program fills it once
// (default_update_config); tests fill it with their own folders and server.
// No environment variable or command-line switch of the program changes it.
struct UpdateConfig {
    // Downloads must begin with exactly these bytes (the build setting).
    std::string trusted_prefix;
    // The per-user update folder; created on first use, always used in its
    // canonical form.
    std::filesystem::path update_dir;
    // The curl program (its full path in the system folder on Windows).
    std::string curl;
    // The running program and its arguments after its name.
    std::function<Result<std::filesystem::path>()> program_path;
    std::vector<std::string> program_args;
    // APPDATA when set and valid Unicode.
    std::function<std::optional<std::string>()> appdata;
    // The vault, beside which the program's log lies.
    std::filesystem::path vault_path;
    // Ends the process after the delay without holding up the reply (the
    // program starts a detached thread that runs exit_after_delay).
    std::function<void(std::chrono::milliseconds)> exit_after;
};

// The program's own configuration: the build's trusted prefix, the
// platform's update folder and curl, this process's path and arguments, the
// real APPDATA, and a delayed exit of the process.
UpdateConfig default_update_config(std::filesystem::path vault_path);

// Binds /api/update-download, /api/update-apply, /api/update-rollback and
// /api/update-rollback-status. The server does not link the shell, so the
// shell (and the test server) binds them into the router it hands over.
void register_update_arms(server::Router& router, UpdateConfig config);

// ---- The arms ---------------------------------------------------------------

// /api/update-download {"url", "sha256"} → {"ok", "path", "size", "sha256"}.
Json download_update(const Json& body, const UpdateConfig& config);
// /api/update-apply {"path"} → {"ok", "mode": "installer" | "portable_exe"},
// and the process ends shortly after.
Json apply_update(const Json& body, const UpdateConfig& config);
// /api/update-rollback → {"ok", "mode": "rollback"}, and the process ends.
Json rollback_update(const UpdateConfig& config);
// /api/update-rollback-status → {"available"}.
Json rollback_status(const UpdateConfig& config);

// ---- Parts of the arms --------------------------------------------------------

// SHA-256 of a file read in 64 KiB blocks: 64 upper-case hexadecimal digits,
// or the system's error text.
Result<std::string> file_sha256(const std::filesystem::path& path);

// APPDATA\QuelMora\last-setup.exe, built without touching the disk.
std::filesystem::path last_setup_path(std::string_view appdata);
// APPDATA\QuelMora\current-setup.exe: the installer the last installer
// update applied.
std::filesystem::path current_setup_path(std::string_view appdata);

// Keeps installers for a rollback, once the installer has been handed over.
// The installer that the previous installer update applied
// (current-setup.exe) becomes last-setup.exe, the installer of the version
// about to be replaced; then `installer` is copied to current-setup.exe
// through a temporary name and a rename, so that a half-written copy is
// never run. When current-setup.exe already holds the same bytes (same
// SHA-256), nothing changes. Failures are ignored.
void keep_installers_for_rollback(std::string_view appdata, const std::filesystem::path& installer);

// Sleeps for the delay, then ends the process with exit code 0 without
// running static destructors (other threads are still running).
[[noreturn]] void exit_after_delay(std::chrono::milliseconds delay);

// A name taken from a download address: ASCII letters, digits, ".", "-"
// and "_", not starting with ".".
bool acceptable_update_name(std::string_view name);

// curl's arguments for one download.
std::vector<std::string> curl_download_argv(const std::string& curl, const std::string& output,
                                            const std::string& url);
// The saved installer with the rollback switches.
std::vector<std::string> rollback_argv(const std::string& setup);

// The location test of apply: the canonical form of `path` when its parent is
// the canonical update folder, its name is "quelmora-update-" + an
// acceptable name ending in ".exe" (any letter case), and it exists.
std::optional<std::filesystem::path> accepted_update_file(std::string_view path,
                                                          const std::filesystem::path& update_dir);

enum class ApplyMode { Installer, Portable };
// Installer when the file's name holds "setup" in any letter case.
ApplyMode apply_mode(const std::filesystem::path& file);

}  // namespace qm::shell
