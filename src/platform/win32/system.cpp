// Environment, paths, permissions and the file manager on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/file.h"
#include "platform/platform.h"
#include "platform/rules.h"
#include "platform/win32/text.h"

namespace qm::platform {

namespace fs = std::filesystem;
using win32::narrow_strict;
using win32::widen;

EnvVar get_env(std::string_view name) {
    std::wstring wname = widen(name);
    std::vector<wchar_t> buf(256);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            // 0 is either "not set" or a value that is empty.
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
            return {EnvVar::Set, {}};
        }
        if (n < buf.size()) {
            auto text = narrow_strict(std::wstring_view(buf.data(), n));
            if (!text) return {EnvVar::NotUnicode, {}};
            return {EnvVar::Set, std::move(*text)};
        }
        // Too small: n is the size needed, terminator included.
        buf.resize(n);
    }
}

std::string system_program(std::string_view name) {
    wchar_t buf[MAX_PATH + 1] = {0};
    UINT n = name == "explorer" ? ::GetWindowsDirectoryW(buf, MAX_PATH) : ::GetSystemDirectoryW(buf, MAX_PATH);
    std::string program = std::string(name) + ".exe";
    if (n == 0 || n > MAX_PATH) return program;
    return path_text(fs::path(std::wstring(buf, n)) / widen(program));
}

std::string invalid_argument_text() { return os_error_text(ERROR_INVALID_PARAMETER); }

void set_binary_stdio() {
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
}

std::optional<std::string> env_text(std::string_view name) {
    EnvVar v = get_env(name);
    if (!v.is_set()) return std::nullopt;
    return std::move(v.value);
}

void set_env(std::string_view name, std::string_view value) {
    ::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

namespace {

// UTF-16 from the system as UTF-8; a lone surrogate becomes U+FFFD.
std::optional<std::string> name_text(const wchar_t* name, DWORD length) {
    if (length == 0) return std::nullopt;
    return path_text(fs::path(std::wstring(name, length)));
}

}  // namespace

std::optional<std::string> user_name() {
    std::vector<wchar_t> buf(257);  // UNLEN + 1
    for (;;) {
        DWORD length = static_cast<DWORD>(buf.size());
        if (::GetUserNameW(buf.data(), &length)) {
            // The length counts the terminating null.
            return name_text(buf.data(), length > 0 ? length - 1 : 0);
        }
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || length <= buf.size()) return std::nullopt;
        buf.resize(length);
    }
}

std::optional<std::string> computer_name() {
    std::vector<wchar_t> buf(MAX_COMPUTERNAME_LENGTH + 1);
    for (;;) {
        DWORD length = static_cast<DWORD>(buf.size());
        // Here the length comes back without the terminating null.
        if (::GetComputerNameW(buf.data(), &length)) return name_text(buf.data(), length);
        if (::GetLastError() != ERROR_BUFFER_OVERFLOW || length <= buf.size()) return std::nullopt;
        buf.resize(length + 1);
    }
}

std::optional<fs::path> current_exe() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        // A result that fills the buffer is cut short: try a larger one.
        if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
        if (buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

Result<fs::path> current_exe_or_error() {
    ::SetLastError(ERROR_SUCCESS);
    auto path = current_exe();
    if (path) return *path;
    DWORD err = ::GetLastError();
    return fail(os_error_text(static_cast<int>(err != ERROR_SUCCESS ? err : ERROR_FILE_NOT_FOUND)));
}

std::vector<std::string> program_arguments() {
    // The command line read back by the C runtime's rules, as the program's
    // own main would see it (in UTF-16, so no character is lost to the ANSI
    // code page).
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return args;
    for (int i = 1; i < count; ++i) args.push_back(path_text(fs::path(std::wstring(wide[i]))));
    ::LocalFree(wide);
    return args;
}

fs::path temp_dir() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return ".";
    return fs::path(std::wstring(buf, n));
}

fs::path update_dir() { return temp_dir(); }

Result<fs::path> prepare_update_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    fs::path canonical = fs::canonical(dir, ec);
    if (ec) return fail(ec.message());
    return canonical;
}

fs::path user_data_dir() { return windows_data_dir(env_text("APPDATA"), env_text("USERPROFILE")); }

std::optional<fs::path> ai_client_config_dir() { return windows_ai_client_dir(env_text("APPDATA")); }

std::string_view build_os() { return "windows"; }

std::string_view build_arch() { return compiled_arch(); }

Status restrict_to_user(const fs::path& file) {
    // icacls removes the inherited permissions and grants the user alone full
    // control. Without a user name there is nobody to grant, and nothing is
    // changed.
    auto user = env_text("USERNAME");
    if (!user || user->empty()) return {};
    std::vector<std::string> argv{system_program("icacls")};
    for (auto& a : icacls_args(path_text(file), *user)) argv.push_back(std::move(a));
    auto r = run_process(argv);
    if (!r) return fail(r.error().message);
    if (r->exit_code != 0) return fail("icacls: exit code " + std::to_string(r->exit_code));
    return {};
}

void keep_folder_private(const fs::path&) {}

namespace {

// FILETIME counts 100 ns ticks since 1601; this many of them lie before 1970.
constexpr std::int64_t kTicksBefore1970 = 116444736000000000;

std::int64_t ticks_ns(std::int64_t ticks) { return (ticks - kTicksBefore1970) * 100; }

std::int64_t filetime_ns(const FILETIME& t) {
    return ticks_ns(
        static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime));
}

}  // namespace

std::optional<FileStatus> file_status(const fs::path& path) {
    // Attributes only, with every kind of sharing, so that no writer is kept
    // out while we look.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0 &&
                    ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0;
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    FileStatus status;
    status.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    status.modified_ns = filetime_ns(info.ftLastWriteTime);
    // Only the older call gives the identity, only this one the change time.
    status.changed_ns = basic.ChangeTime.QuadPart == 0 ? 0 : ticks_ns(basic.ChangeTime.QuadPart);
    status.identity = {info.dwVolumeSerialNumber,
                       (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return status;
}

std::int64_t clock_now_ns() {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    return filetime_ns(now);
}

void show_error_message(std::string_view title, std::string_view text) {
    ::MessageBoxW(nullptr, win32::widen(text).c_str(), win32::widen(title).c_str(),
                  MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void open_folder(const fs::path& folder) {
    (void)spawn_detached({system_program("explorer"), path_text(folder)});
}

void select_in_folder(const fs::path& file) {
    (void)spawn_detached({system_program("explorer"), "/select," + path_text(file)});
}

}  // namespace qm::platform
