// flock, not fcntl locks: an fcntl lock belongs to the process, so two
// threads of one process would never exclude each other, and closing any
// descriptor of the file would drop it.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/file.h"

namespace qm::platform {

namespace {

// The wait polls: pauses grow from 1 ms to this, so a short hold costs
// little, and a waiter still looks often enough to find the lock free
// between two holds of a busy other program.
constexpr std::chrono::milliseconds kLongestPause{5};

}  // namespace

void FileLock::release() noexcept {
    if (handle_ == kNone) return;
    ::close(static_cast<int>(handle_));  // closing the descriptor frees the lock
    handle_ = kNone;
}

Result<FileLock, FileLockError> lock_file_exclusive(const std::filesystem::path& path,
                                                    std::chrono::milliseconds max_wait) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return unexpected(FileLockError{false, os_error_text(errno)});
    FileLock lock(fd);

    const auto deadline = std::chrono::steady_clock::now() + max_wait;
    std::chrono::milliseconds pause{1};
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
        int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) return unexpected(FileLockError{false, os_error_text(err)});
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return unexpected(FileLockError{true, {}});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        std::this_thread::sleep_for(std::min(pause, std::max(left, std::chrono::milliseconds(1))));
        pause = std::min(pause * 2, kLongestPause);
    }
}

}  // namespace qm::platform
