// Standard streams, arguments and the parent process on POSIX systems.
#include "platform/console.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/file.h"
#include "common/unicode.h"

namespace qm::platform {

namespace fs = std::filesystem;

// Returns the count that one read gave, 0 at end of input; a read cut short by a signal is tried
// again rather than reported.
Result<std::size_t> read_stdin(std::span<std::uint8_t> out) {
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
    }
}

namespace {

// Loops because one write may take only part of the bytes; each pass drops what was written from
// the front.
Status write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // A write that takes nothing and reports no error would loop forever, so it is turned into
        // an EIO failure.
        if (n == 0) return fail(os_error_text(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Status write_stdout(std::string_view bytes) { return write_fd(STDOUT_FILENO, bytes); }
Status write_stderr(std::string_view bytes) { return write_fd(STDERR_FILENO, bytes); }

// With SIGPIPE ignored, writing to a closed reader fails with EPIPE through write_fd instead of
// ending the process.
void ignore_broken_pipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> out;
    // Starts at 1, leaving out argv[0], the program's own name.
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

std::optional<ParentProcess> parent_process() {
    pid_t parent = ::getppid();
    if (parent <= 0) return std::nullopt;
    std::error_code ec;
    // The parent's executable comes from the /proc/<pid>/exe link; when it cannot be read, no
    // parent is reported.
    fs::path target = fs::read_symlink("/proc/" + std::to_string(parent) + "/exe", ec);
    if (ec || target.empty()) return std::nullopt;
    ParentProcess p;
    p.path = path_text(target);
    p.name = path_text(target.filename());
    return p;
}

}  // namespace qm::platform
