// Standard streams, arguments and the parent process on Windows. The streams
// are read and written through their handles, below the C runtime, so no
// text-mode translation ever touches the bytes.
#include "platform/console.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <filesystem>
#include <string>

#include "common/file.h"

namespace qm::platform {

namespace {

// UTF-16 to UTF-8 with every lone surrogate replaced (the path layer's rule).
std::string lossy_utf8(const wchar_t* text, std::size_t n) {
    return path_text(std::filesystem::path(std::wstring(text, n)));
}

// WriteFile may write fewer bytes than asked, so the loop resends the rest; each call takes at
// most 1 GiB to fit a DWORD (3 GiB goes out in three calls), and a call that writes zero bytes
// counts as a failure so the loop cannot spin.
Status write_handle(DWORD which, std::string_view bytes) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return fail(os_error_text(ERROR_INVALID_HANDLE));
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
            return fail(os_error_text(static_cast<int>(::GetLastError())));
        }
        if (written == 0) return fail(os_error_text(ERROR_WRITE_FAULT));
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace

Result<std::size_t> read_stdin(std::span<std::uint8_t> out) {
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    // A process with no standard input reads as empty input: zero bytes, not an error.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::size_t{0};
    // One call reads at most 1 GiB, so callers loop until a read returns zero.
    DWORD chunk = out.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(out.size());
    DWORD n = 0;
    if (!::ReadFile(h, out.data(), chunk, &n, nullptr)) {
        DWORD err = ::GetLastError();
        // The writer closed its end of the pipe: the end of the input.
        if (err == ERROR_BROKEN_PIPE) return std::size_t{0};
        return fail(os_error_text(static_cast<int>(err)));
    }
    return static_cast<std::size_t>(n);
}

Status write_stdout(std::string_view bytes) { return write_handle(STD_OUTPUT_HANDLE, bytes); }
Status write_stderr(std::string_view bytes) { return write_handle(STD_ERROR_HANDLE, bytes); }

// Nothing to do here: on Windows a write to a closed pipe comes back as an error from WriteFile,
// which write_handle returns.
void ignore_broken_pipe() {}

// argc and argv are ignored: the wide command line is parsed again so that arguments outside the
// ANSI code page arrive whole; entry 0, the program itself, is skipped, and a failed parse gives
// no arguments.
std::vector<std::string> program_arguments(int, char**) {
    std::vector<std::string> out;
    int n = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!wide) return out;
    for (int i = 1; i < n; ++i) out.push_back(lossy_utf8(wide[i], std::wcslen(wide[i])));
    ::LocalFree(wide);
    return out;
}

// The snapshot is walked twice: once for our own entry and its parent's id, then for the parent's
// entry and its file name.
std::optional<ParentProcess> parent_process() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
    const DWORD self = ::GetCurrentProcessId();
    DWORD parent = 0;
    bool found_self = false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = ::Process32FirstW(snap, &entry); ok; ok = ::Process32NextW(snap, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            found_self = true;
            break;
        }
    }
    ParentProcess p;
    if (found_self && parent != 0) {
        entry.dwSize = sizeof entry;
        for (BOOL ok = ::Process32FirstW(snap, &entry); ok; ok = ::Process32NextW(snap, &entry)) {
            if (entry.th32ProcessID == parent) {
                p.name = lossy_utf8(entry.szExeFile, std::wcslen(entry.szExeFile));
                break;
            }
        }
    }
    ::CloseHandle(snap);
    if (!found_self || parent == 0) return std::nullopt;

    if (HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent)) {
        wchar_t buf[1024];
        // In: the buffer's capacity in characters; out: the length of the path, without its
        // terminator, which is why it is passed to lossy_utf8.
        DWORD size = 1024;
        if (::QueryFullProcessImageNameW(h, 0, buf, &size)) p.path = lossy_utf8(buf, size);
        ::CloseHandle(h);
    }
    // A parent that can be neither named nor opened is treated as unknown.
    if (p.name.empty() && p.path.empty()) return std::nullopt;
    return p;
}

}  // namespace qm::platform
