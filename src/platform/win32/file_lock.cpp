// LockFileEx on a handle of our own: the lock belongs to that handle, so two
// threads that each open the file exclude each other, and the system frees
// it when the handle is closed or the process ends.
#include "platform/file_lock.h"

#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not the macros
#endif
#include <windows.h>

#include <algorithm>
#include <thread>

#include "common/file.h"

namespace qm::platform {

namespace {

// The wait polls: pauses grow from 1 ms to this, so a short hold costs
// little, and a waiter still looks often enough to find the lock free
// between two holds of a busy other program.
constexpr std::chrono::milliseconds kLongestPause{5};

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

void FileLock::release() noexcept {
    if (handle_ == kNone) return;
    ::CloseHandle(as_handle(handle_));  // closing the handle frees the lock
    handle_ = kNone;
}

Result<FileLock, FileLockError> lock_file_exclusive(const std::filesystem::path& path,
                                                    std::chrono::milliseconds max_wait) {
    // Every kind of sharing: the lock, not the open, is what excludes.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return unexpected(FileLockError{false, os_error_text(static_cast<int>(::GetLastError()))});
    FileLock lock(reinterpret_cast<std::intptr_t>(h));

    const auto deadline = std::chrono::steady_clock::now() + max_wait;
    std::chrono::milliseconds pause{1};
    for (;;) {
        OVERLAPPED at{};
        if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at))
            return lock;
        DWORD err = ::GetLastError();
        if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING)
            return unexpected(FileLockError{false, os_error_text(static_cast<int>(err))});
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return unexpected(FileLockError{true, {}});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        std::this_thread::sleep_for(std::min(pause, std::max(left, std::chrono::milliseconds(1))));
        pause = std::min(pause * 2, kLongestPause);
    }
}

}  // namespace qm::platform
