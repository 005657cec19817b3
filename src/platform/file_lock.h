// An exclusive lock on a file that two programs share, with a bounded wait.
// The lock belongs to the open handle: when the holder closes it, or dies,
// the system frees it, so a crashed holder never blocks anyone for good.
// Threads of one process that each open the file also exclude each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace qm::platform {

struct FileLockError {
    bool timed_out = false;  // someone else held the lock for the whole wait
    std::string message;     // the system's text when the file could not be opened
    const std::string& display() const { return message; }
};

class FileLock {
public:
    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
    FileLock& operator=(FileLock&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = other.handle_;
            other.handle_ = kNone;
        }
        return *this;
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return handle_ != kNone; }
    // Lets go of the lock (closing the handle); nothing happens when none is held.
    void release() noexcept;

private:
    friend Result<FileLock, FileLockError> lock_file_exclusive(const std::filesystem::path&,
                                                               std::chrono::milliseconds);
    static constexpr std::intptr_t kNone = -1;  // also the invalid handle on Windows
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = kNone;
};

// Opens `path` (creating it empty, readable and writable by the owner only,
// when missing) and takes its exclusive lock, waiting at most `max_wait` for
// another holder to let go. The file is never deleted or written.
Result<FileLock, FileLockError> lock_file_exclusive(const std::filesystem::path& path,
                                                    std::chrono::milliseconds max_wait);

}  // namespace qm::platform
