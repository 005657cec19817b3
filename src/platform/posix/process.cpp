// Starting programs on POSIX systems: fork and execvp with an argument
// vector, never a shell.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/file.h"
#include "platform/platform.h"

namespace qm::platform {

namespace {

// A pipe whose ends are closed on exec, so that a program that another thread
// starts at the same moment never inherits them (an inherited write end
// would keep our reader waiting for an end of file).
struct Pipe {
    int r = -1, w = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        r = fds[0];
        w = fds[1];
        return true;
    }
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The argument vector as execvp wants it, built before fork: the child may
// only make async-signal-safe calls.
struct Argv {
    std::vector<std::string> own;
    std::vector<char*> ptrs;
    explicit Argv(const std::vector<std::string>& argv) : own(argv) {
        for (auto& a : own) ptrs.push_back(a.data());
        ptrs.push_back(nullptr);
    }
};

// In the child: puts the three descriptors on standard input, output and
// error. They are first lifted above 2, so that none of them is overwritten
// by another's dup2 when the parent had a standard stream closed; dup2 then
// leaves the copies open across exec.
void child_stdio(int in, int out, int err) {
    int fds[3] = {in, out, err};
    for (int& fd : fds) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    for (int target = 0; target < 3; ++target) ::dup2(fds[target], target);
}

// In the child: a clean signal state for the new program (the mask of the
// thread that forked, and an ignored SIGPIPE, would otherwise carry over).
void child_reset_signals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void child_fail(int err_fd) {
    int err = errno;
    ssize_t ignored = ::write(err_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// Reads the errno that a child sends when exec fails; 0 when the pipe
// closes empty, that is when exec succeeded.
int read_exec_error(int fd) {
    int err = 0;
    ssize_t n;
    do n = ::read(fd, &err, sizeof err);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Blocks SIGPIPE in this thread while we write to a child that may already
// have ended, and consumes a SIGPIPE that this raised, so that the process
// is not killed by it whatever its own handling of the signal is.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                struct timespec zero = {0, 0};
                while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_;
    bool was_pending_ = false;
};

// An argument with a NUL byte cannot reach a program whole (the system would
// cut it there), so such a vector is refused rather than passed on changed.
bool holds_nul(const std::vector<std::string>& argv) {
    for (const auto& a : argv) {
        if (a.find('\0') != std::string::npos) return true;
    }
    return false;
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, std::string_view input, std::size_t max_out) {
    if (argv.empty() || argv[0].empty()) return fail(os_error_text(ENOENT));
    if (holds_nul(argv)) return fail(os_error_text(EINVAL));
    Argv args(argv);

    Pipe in, out, err, exec_err;
    auto close_all = [&] {
        for (Pipe* p : {&in, &out, &err, &exec_err}) {
            close_fd(p->r);
            close_fd(p->w);
        }
    };
    if (!in.open() || !out.open() || !err.open() || !exec_err.open()) {
        int e = errno;
        close_all();
        return fail(os_error_text(e));
    }

    SigpipeGuard sigpipe;
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        close_all();
        return fail(os_error_text(e));
    }
    if (pid == 0) {
        child_reset_signals();
        child_stdio(in.r, out.w, err.w);
        ::execvp(args.ptrs[0], args.ptrs.data());
        child_fail(exec_err.w);
    }

    close_fd(in.r);
    close_fd(out.w);
    close_fd(err.w);
    close_fd(exec_err.w);

    int exec_errno = read_exec_error(exec_err.r);
    close_fd(exec_err.r);
    if (exec_errno != 0) {
        close_all();
        wait_child(pid);
        return fail(os_error_text(exec_errno));
    }

    // Feed standard input and drain both outputs together, so that a child
    // that writes much before it reads (or fills one output while we wait on
    // the other) never blocks both sides.
    ProcessOutput result;
    ::fcntl(in.w, F_SETFL, ::fcntl(in.w, F_GETFL) | O_NONBLOCK);
    std::size_t sent = 0;
    if (input.empty()) close_fd(in.w);
    char buf[65536];
    while (in.w >= 0 || out.r >= 0 || err.r >= 0) {
        pollfd fds[3];
        int n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (in.w >= 0) fds[idx_in = n++] = {in.w, POLLOUT, 0};
        if (out.r >= 0) fds[idx_out = n++] = {out.r, POLLIN, 0};
        if (err.r >= 0) fds[idx_err = n++] = {err.r, POLLIN, 0};
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (idx_in >= 0 && fds[idx_in].revents) {
            ssize_t w = ::write(in.w, input.data() + sent, input.size() - sent);
            if (w > 0) sent += static_cast<std::size_t>(w);
            // A child that closed its input (EPIPE) just does not get the rest.
            if ((w < 0 && errno != EINTR && errno != EAGAIN) || sent == input.size()) close_fd(in.w);
        }
        auto drain = [&](int idx, int& fd, std::string& into, std::size_t limit, bool* over) {
            if (idx < 0 || !fds[idx].revents) return;
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) {
                const auto n = static_cast<std::size_t>(r);
                if (over && n > limit - into.size()) {
                    // Beyond the limit: keep what fits and close our end, so
                    // the program's next write fails instead of filling us.
                    into.append(buf, limit - into.size());
                    *over = true;
                    close_fd(fd);
                    return;
                }
                into.append(buf, n);
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                close_fd(fd);
            }
        };
        drain(idx_out, out.r, result.out, max_out, max_out == kNoOutputLimit ? nullptr : &result.out_over_limit);
        drain(idx_err, err.r, result.err, kNoOutputLimit, nullptr);
    }
    close_all();
    result.exit_code = wait_child(pid);
    return result;
}

Status spawn_detached(const std::vector<std::string>& argv, SpawnOptions) {
    // A detached program here never has a window or our streams: the option
    // has nothing left to do.
    if (argv.empty() || argv[0].empty()) return fail(os_error_text(ENOENT));
    if (holds_nul(argv)) return fail(os_error_text(EINVAL));
    Argv args(argv);

    // The program gets no share of our standard streams: the connector's
    // standard output, for one, carries its protocol.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return fail(os_error_text(errno));
    Pipe exec_err;
    if (!exec_err.open()) {
        int e = errno;
        ::close(null_fd);
        return fail(os_error_text(e));
    }

    // Fork twice: the middle child ends at once and is reaped here, the
    // program runs as a grandchild in a session of its own, adopted by init,
    // so no zombie is ever left behind.
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(null_fd);
        close_fd(exec_err.r);
        close_fd(exec_err.w);
        return fail(os_error_text(e));
    }
    if (pid == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild < 0) child_fail(exec_err.w);
        if (grandchild > 0) ::_exit(0);
        child_reset_signals();
        child_stdio(null_fd, null_fd, null_fd);
        ::execvp(args.ptrs[0], args.ptrs.data());
        child_fail(exec_err.w);
    }
    ::close(null_fd);
    close_fd(exec_err.w);
    wait_child(pid);
    int exec_errno = read_exec_error(exec_err.r);
    close_fd(exec_err.r);
    if (exec_errno != 0) return fail(os_error_text(exec_errno));
    return {};
}

}  // namespace qm::platform
