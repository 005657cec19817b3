// The texts and argument vectors with which the program hands itself over
// to an update once it has ended. Plain functions of their inputs, built on
// every side, so that the Windows scripts are tested here as well.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

inline constexpr std::string_view kInstallerScriptName = "quelmora-update-apply.cmd";
inline constexpr std::string_view kPortableScriptName = "quelmora-portable-update.cmd";
inline constexpr std::string_view kOldProgramName = "quelmora-old.exe";
inline constexpr std::string_view kSilentInstallSwitch = "/S";

// A value as it goes into a script line: double quotes removed (the value
// stands between quotes of the line), and every "%" doubled, because cmd
// expands "%" even inside quotes.
std::string script_value(std::string_view text);
// The program's arguments for the start line: each as script_value, in
// double quotes, joined by single spaces; empty when there are none.
std::string script_arguments(const std::vector<std::string>& args);

// The installer script, three lines ended by CR LF: wait 2 s, then run the
// installer silently and wait for it. `installer` is put in as script_value.
std::string installer_script_text(std::string_view installer);
// The portable script, seven lines ended by CR LF: wait 2 s, move the
// program aside as quelmora-old.exe, copy the new file in its place (or,
// when that fails, move the old program back), start whichever program is
// there with its arguments, delete the old copy and the script itself.
// `exe`, `new_file` and `old` are put in as script_value.
std::string portable_script_text(std::string_view exe, std::string_view new_file,
                                 const std::vector<std::string>& args, std::string_view old);

// cmd /C script (started hidden and detached).
std::vector<std::string> installer_script_argv(const std::string& cmd, const std::string& script);
// cmd /C start "" script: start takes the empty argument as the window title.
std::vector<std::string> portable_script_argv(const std::string& cmd, const std::string& script);

// Here a running program's file is replaced by a rename, so no script does
// the swap: a shell waits 2 s and then runs the program with its arguments.
// The program and its arguments reach the shell as positional parameters,
// never as part of its text.
inline constexpr std::string_view kPosixShell = "/bin/sh";
inline constexpr std::string_view kPosixRestartText = "sleep 2 && exec \"$@\"";
std::vector<std::string> posix_restart_argv(const std::string& exe, const std::vector<std::string>& args);

}  // namespace qm::platform
