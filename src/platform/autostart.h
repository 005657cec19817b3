// Starting the program with the user's session. Windows: one value under the
// current user's Run key, written and deleted by the system's reg program.
// Here: an XDG autostart entry, autostart/quelmora.desktop in the user's
// configuration folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/platform.h"

namespace qm::platform {

// Enables or disables starting with the session. Disabling when nothing is
// registered succeeds. The error is the system's text (on Windows, a refusal
// of reg add is "reg add: " followed by reg's own message).
Status set_autostart(bool enable);

// ---- Windows Run key: plain rules, built and tested on every side ----

inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValueName = "QuelMora";
inline constexpr std::string_view kRegProgram = "reg";

// The value's data: the executable's path in double quotes, so that Windows
// never reads a path with spaces as a shorter program followed by arguments.
std::string run_value_data(std::string_view exe_path);
// reg add HKCU\...\Run /v QuelMora /t REG_SZ /d "<path>" /f
std::vector<std::string> reg_add_argv(std::string_view exe_path);
// reg delete HKCU\...\Run /v QuelMora /f
std::vector<std::string> reg_delete_argv();
// "reg add: " + standard error + standard output, each read as UTF-8 (invalid
// sequences replaced) and trimmed, with nothing between them.
std::string reg_add_failure(const ProcessOutput& output);

using ExeLookup = std::function<Result<std::filesystem::path>()>;
using ProcessRunner = std::function<Result<ProcessOutput>(const std::vector<std::string>&)>;
// The Run-key steps with the executable lookup and the process start handed
// in: enable fails when the path is unknown, reg cannot start or ends with a
// code other than 0; disable fails only when reg cannot start.
Status apply_run_key(bool enable, const ExeLookup& exe, const ProcessRunner& run);

// ---- XDG autostart entry: plain rules ----

inline constexpr std::string_view kAutostartEntryName = "quelmora.desktop";

// XDG_CONFIG_HOME (absolute, non-empty), else HOME/.config, then
// autostart/quelmora.desktop; none when neither is usable.
std::optional<std::filesystem::path> xdg_autostart_entry(
    const std::optional<std::string>& xdg_config_home, const std::optional<std::string>& home);
// One Exec argument by the Desktop Entry rules: always in double quotes, with
// ", `, $ and \ escaped by a backslash, % written as %%, and then the string
// escapes of the file (\\, \n, \t, \r). None when the text holds another
// control character, which a desktop entry cannot carry.
std::optional<std::string> desktop_exec_arg(std::string_view arg);
// The whole entry that starts `exe_text` (UTF-8) with no arguments; none when
// the path cannot be written into an entry.
std::optional<std::string> desktop_entry_text(std::string_view exe_text);

}  // namespace qm::platform
