// The operating system behind small interfaces. One implementation for each
// side (posix/, win32/), chosen by the build; plain rules that do not touch
// the system (argument vectors, path rules, quoting) sit in rules.h and are
// built on every side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qm::platform {

// An environment variable: unset and "set but not valid Unicode" are told apart.
struct EnvVar {
    enum State { Unset, NotUnicode, Set } state = Unset;
    std::string value;  // UTF-8, when Set
    bool is_set() const { return state == Set; }
};
EnvVar get_env(std::string_view name);
// The value when set and valid Unicode, otherwise none.
std::optional<std::string> env_text(std::string_view name);
void set_env(std::string_view name, std::string_view value);

// The account the process runs as (here the effective user's name from the
// user database; Windows: GetUserNameW) and the computer's name (here the
// host name; Windows: GetComputerNameW, the name COMPUTERNAME holds). None
// when the system gives no name. Names that are not valid UTF-8 come back
// with U+FFFD in place of the bad bytes, so every program of this user gets
// the same text.
std::optional<std::string> user_name();
std::optional<std::string> computer_name();

// The running executable, as the system reports it.
std::optional<std::filesystem::path> current_exe();
// The same, with the system's error text when it cannot say.
Result<std::filesystem::path> current_exe_or_error();
// The program's own command-line arguments after the first (its name), as
// the system passed them (Windows: read back from the command line by the C
// runtime's rules).
std::vector<std::string> program_arguments();
std::filesystem::path temp_dir();

// The per-user folder that update downloads go to. Windows: the user's own
// temporary folder (GetTempPathW). Here the temporary folder is shared by
// every user, so a folder of the user's own: XDG_CACHE_HOME, else
// HOME/.cache, else ".", with QuelMora/update inside.
std::filesystem::path update_dir();
// Creates that folder when it is missing (here with mode 0700, the folder
// left to its owner alone; its parents as usual) and gives its canonical
// form. The error is the system's text.
Result<std::filesystem::path> prepare_update_dir(const std::filesystem::path& dir);

// The folder under which the program keeps its data ("QuelMora" goes inside):
// Windows: APPDATA, else USERPROFILE, else "."; here: XDG_DATA_HOME, else
// HOME/.local/share, else ".".
std::filesystem::path user_data_dir();

struct ProcessOutput {
    int exit_code = -1;  // -1 when the program did not end normally
    std::string out;
    std::string err;
    // Standard output went beyond the limit: `out` holds its first bytes up
    // to the limit, and the program's standard output was closed on it (a
    // program that writes on then fails or ends, as it does on a closed pipe).
    bool out_over_limit = false;
};
inline constexpr std::size_t kNoOutputLimit = static_cast<std::size_t>(-1);
// Starts `argv[0]` (looked up on PATH when it has no folder) with the given
// arguments, exactly as given: no shell ever sees them. Waits for it to end
// and collects what it writes to standard output (at most `max_out` bytes)
// and error. `input` is sent on standard input, which is then closed. The
// error is the system's text when the program could not be started.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  std::string_view input = {}, std::size_t max_out = kNoOutputLimit);
// The name to start one of the system's own programs by ("curl", "reg",
// "icacls", "explorer", "cmd"). On Windows it is the full path of the .exe in
// the system folder (the Windows folder for explorer), so that a file of the
// same name in the working folder is never the one that runs; here it is the
// bare name, looked up on PATH.
std::string system_program(std::string_view name);
// The system's text for an argument that cannot be passed to a program (one
// with a NUL byte): what run_process answers for such a vector.
std::string invalid_argument_text();

struct SpawnOptions {
    // Windows: no console window and no share of ours (CREATE_NO_WINDOW |
    // DETACHED_PROCESS, 0x08000008). Ignored here, where a detached program
    // never gets a window or our streams anyway.
    bool hidden_and_detached = false;
};
// Starts a program and does not wait for it.
Status spawn_detached(const std::vector<std::string>& argv, SpawnOptions options = {});

// Leaves access to the file to the current user alone (here: mode 0600;
// Windows: icacls with the user's name).
Status restrict_to_user(const std::filesystem::path& file);

// Keeps the program's data folder to its owner. Here the folder becomes 0700
// and each file directly in it that others could read or write keeps only
// its owner's bits; new files are created 0600 by the file routines. On
// Windows the per-user profile's access already does this: nothing changes.
void keep_folder_private(const std::filesystem::path& dir);

// Which file a path names, as the file system counts files: a file replaced
// through a rename has another identity, while a rewrite in place keeps it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

// What the file system says about a file, read at one look from one handle:
// its size, its last write time and its change time at the file system's own
// resolution (in nanoseconds since 1970; the C library's stat keeps whole
// seconds on Windows, far too coarse to notice a rewrite) and its identity.
// The change time (here st_ctim; Windows: ChangeTime) moves with every write
// and with every change of the file's times or attributes, and the usual
// calls that set a write time (utimensat, SetFileTime) cannot set it back: a
// writer that puts the write time back still leaves the change time moved. A file system
// that keeps no change time gives 0. None when the file cannot be looked at.
struct FileStatus {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    FileIdentity identity{};
};
std::optional<FileStatus> file_status(const std::filesystem::path& path);

// The system's clock now, on the scale of FileStatus::modified_ns.
std::int64_t clock_now_ns();

// Puts standard input and output into binary mode, for programs that speak a
// protocol on them: on Windows the C runtime would otherwise write "\n" as
// "\r\n" and read "\r\n" back as "\n". Nothing to do here.
void set_binary_stdio();

// The folder in which the AI client (Claude Desktop) keeps its configuration:
// Windows: APPDATA\Claude; here: XDG_CONFIG_HOME/Claude, else
// HOME/.config/Claude. None when the variable it needs is unset (or not valid
// Unicode).
std::optional<std::filesystem::path> ai_client_config_dir();

// The system and the processor the program was built for, in the names
// diagnostics shows ("windows", "linux"; "x86_64", "aarch64").
std::string_view build_os();
std::string_view build_arch();

// Tells the user something that stops the program before it has a window of
// its own. Windows: a message box that waits for its button; here nothing,
// since the same text goes to standard error.
void show_error_message(std::string_view title, std::string_view text);

// Opens a folder in the file manager; a missing file manager is ignored.
void open_folder(const std::filesystem::path& folder);
// Shows a file selected in its folder (where the file manager cannot select,
// its folder is opened).
void select_in_folder(const std::filesystem::path& file);

}  // namespace qm::platform
