// Starting programs on Windows: CreateProcessW with a command line quoted by
// the C runtime's rules, never through cmd.
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "platform/platform.h"
#include "platform/rules.h"
#include "platform/win32/text.h"

namespace qm::platform {

namespace {

Unexpected<Error> last_error() { return fail(os_error_text(static_cast<int>(::GetLastError()))); }

void close_handle(HANDLE& h) {
    if (h) ::CloseHandle(h);
    h = nullptr;
}

// Reads until the child's end is closed (ReadFile then fails with
// ERROR_BROKEN_PIPE), or until more than `limit` bytes came: then what fits
// is kept and our end is closed at once, so the child's next write fails
// instead of waiting on a full pipe.
void read_all(HANDLE* h, std::string* into, std::size_t limit, bool* over) {
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(*h, buf, sizeof buf, &n, nullptr) && n > 0) {
        if (n > limit - into->size()) {
            into->append(buf, limit - into->size());
            *over = true;
            close_handle(*h);
            return;
        }
        into->append(buf, n);
    }
}

// An argument with a NUL byte cannot reach a program whole (the command line
// would end there and drop every later argument), so such a vector is
// refused rather than passed on changed.
bool holds_nul(const std::vector<std::string>& argv) {
    for (const auto& a : argv) {
        if (a.find('\0') != std::string::npos) return true;
    }
    return false;
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, std::string_view input, std::size_t max_out) {
    if (argv.empty() || argv[0].empty()) return fail(os_error_text(ERROR_FILE_NOT_FOUND));
    if (holds_nul(argv)) return fail(os_error_text(ERROR_INVALID_PARAMETER));
    std::wstring cmd = win32::widen(windows_command_line(argv));

    // Pipes whose child ends are inheritable; our ends are not.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE in_r = nullptr, in_w = nullptr, out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
    auto close_all = [&] {
        for (HANDLE* h : {&in_r, &in_w, &out_r, &out_w, &err_r, &err_w}) close_handle(*h);
    };
    if (!::CreatePipe(&in_r, &in_w, &sa, 0) || !::CreatePipe(&out_r, &out_w, &sa, 0) ||
        !::CreatePipe(&err_r, &err_w, &sa, 0)) {
        auto e = last_error();
        close_all();
        return e;
    }
    ::SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);

    // Only these three handles reach the child, even when another thread
    // starts a program at the same moment with pipes of its own.
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_buf(attr_size);
    auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
        auto e = last_error();
        close_all();
        return e;
    }
    HANDLE inherit[3] = {in_r, out_w, err_w};
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                     nullptr)) {
        auto e = last_error();
        ::DeleteProcThreadAttributeList(attrs);
        close_all();
        return e;
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in_r;
    si.StartupInfo.hStdOutput = out_w;
    si.StartupInfo.hStdError = err_w;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    BOOL started = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                    CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                    nullptr, nullptr, &si.StartupInfo, &pi);
    DWORD start_error = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    close_handle(in_r);
    close_handle(out_w);
    close_handle(err_w);
    if (!started) {
        close_all();
        return fail(os_error_text(static_cast<int>(start_error)));
    }
    ::CloseHandle(pi.hThread);

    // Both outputs are drained on threads of their own while this one feeds
    // standard input, so no side waits on a full pipe.
    ProcessOutput result;
    bool err_over = false;
    std::thread out_reader(read_all, &out_r, &result.out, max_out, &result.out_over_limit);
    std::thread err_reader(read_all, &err_r, &result.err, kNoOutputLimit, &err_over);
    while (!input.empty()) {
        DWORD n = 0;
        DWORD chunk = input.size() > 65536 ? 65536 : static_cast<DWORD>(input.size());
        if (!::WriteFile(in_w, input.data(), chunk, &n, nullptr) || n == 0) break;  // the child closed its input
        input.remove_prefix(n);
    }
    close_handle(in_w);
    out_reader.join();
    err_reader.join();
    close_handle(out_r);
    close_handle(err_r);

    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    result.exit_code = ::GetExitCodeProcess(pi.hProcess, &code) ? static_cast<int>(code) : -1;
    ::CloseHandle(pi.hProcess);
    return result;
}

Status spawn_detached(const std::vector<std::string>& argv, SpawnOptions options) {
    if (argv.empty() || argv[0].empty()) return fail(os_error_text(ERROR_FILE_NOT_FOUND));
    if (holds_nul(argv)) return fail(os_error_text(ERROR_INVALID_PARAMETER));
    std::wstring cmd = win32::widen(windows_command_line(argv));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (options.hidden_and_detached) flags |= CREATE_NO_WINDOW | DETACHED_PROCESS;  // 0x08000008
    if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
        return last_error();
    // Not waited for: both handles are released at once.
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
}

}  // namespace qm::platform
