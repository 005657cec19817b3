/*
 * Runs the qm-listen tool as another account through runuser and talks to it over two pipes, one
 * line at a time. The tool's first line must be "port N". The line "let-go" is answered with "let
 * go". Closing its standard input makes it print "connections C bytes B" and exit. The constructor
 * starts the tool, let_go sends one command, and finish closes the pipes, reads the counts and
 * reaps the child. The destructor calls finish, so the child is always waited for.
 */
#ifndef _WIN32

#include "support/other_account.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace qm::test_support {

namespace fs = std::filesystem;

namespace {

// The same name is used for runuser's -u argument and in the start-up error text.
constexpr const char* kOtherAccount = "nobody";

// Everything the descriptor gives until its end (or only up to the first line
// feed, with `one_line`).
std::string read_from(int fd, bool one_line) {
    std::string out;
    char c;
    for (;;) {
        // Reads one byte at a time so that nothing past the line feed is taken from the pipe, and
        // the next read_from call still sees it.
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.push_back(c);
        if (one_line && c == '\n') break;
    }
    return out;
}

bool runuser_found() {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        if (::access((std::string(dir) + "/runuser").c_str(), X_OK) == 0) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> other_account_unavailable() {
    // runuser can only switch accounts for root, so without root the tests are skipped rather than
    // failed.
    if (::geteuid() != 0) return std::string("starting a program as another account needs root");
    if (!runuser_found()) return std::string("runuser is not installed");
    return std::nullopt;
}

OtherAccountListener::OtherAccountListener(const std::string& address, std::uint16_t port) {
    // The build folder may lie where the other account cannot reach: the
    // tool runs from a folder of its own that every account can read.
    const fs::path tool = dir_.path() / "qm-listen";
    std::error_code ec;
    fs::copy_file(fs::path(QM_BIN_DIR) / "qm-listen", tool, ec);
    if (ec) {
        error_ = "cannot copy qm-listen: " + ec.message();
        return;
    }
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(tool.c_str(), 0755);

    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
        error_ = "pipe failed";
        return;
    }
    const std::string port_text = std::to_string(port);
    std::vector<const char*> argv = {"runuser", "-u", kOtherAccount, "--", tool.c_str(), address.c_str(),
                                     port_text.c_str(), nullptr};
    pid_ = ::fork();
    // The child makes the pipes its standard input and output and closes all four original ends.
    // Otherwise the parent's later close of in[1] would never reach the tool as end of input.
    // _exit(127) reports a failed exec.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        ::execvp("runuser", const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The descriptors are kept before the fork result is checked, so finish still closes them when
    // the fork failed.
    input_ = in[1];
    output_ = out[0];
    if (pid_ < 0) {
        error_ = "fork failed";
        return;
    }
    const std::string first = read_from(output_, true);
    unsigned bound = 0;
    // Example: "port 40123\n" gives 40123. An empty first line, such as when the child exits
    // before printing, fails the scan and is reported with the error.
    if (std::sscanf(first.c_str(), "port %u", &bound) != 1 || bound == 0 || bound > 65535) {
        error_ = "qm-listen did not start as " + std::string(kOtherAccount) + ": " + first;
        return;
    }
    port_ = static_cast<std::uint16_t>(bound);
}

bool OtherAccountListener::let_go() {
    if (input_ < 0 || output_ < 0) return false;
    constexpr std::string_view kLine = "let-go\n";
    if (::write(input_, kLine.data(), kLine.size()) != static_cast<ssize_t>(kLine.size())) return false;
    return read_from(output_, true) == "let go\n";
}

OtherAccountListener::Received OtherAccountListener::finish() {
    // A cached result makes the destructor's call after an explicit finish return at once.
    if (received_) return *received_;
    Received r;
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    if (output_ >= 0) {
        const std::string rest = read_from(output_, false);
        ::close(output_);
        output_ = -1;
        // When the reply does not match, the fields keep their -1 defaults.
        std::sscanf(rest.c_str(), "connections %ld bytes %lld", &r.connections, &r.bytes);
    }
    if (pid_ > 0) {
        int status = 0;
        // Repeats waitpid when a signal interrupts it, so the child is reaped.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    received_ = r;
    return r;
}

OtherAccountListener::~OtherAccountListener() { (void)finish(); }

}  // namespace qm::test_support

#endif
