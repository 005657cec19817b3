/*
 * Puts the loopback TCP interface on POSIX calls. A Socket owns one file descriptor and closes it
 * when destroyed or move-assigned. Each blocking call retries on EINTR and turns any other failure
 * into the errno text through last_error. Listener::bind_loopback wraps the new descriptor in a
 * Socket straight after socket(), so every early return closes it, and then reads back the port
 * actually bound. Descriptors are made with CLOEXEC, so programs started later do not inherit
 * them.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/file.h"

namespace qm::platform {

namespace {

// The shared header widens the handle to intptr_t; here it narrows back to the int descriptor that
// the POSIX calls take.
int fd(NativeSocket h) { return static_cast<int>(h); }

// Must run straight after the failing call, before anything else can change errno.
Unexpected<Error> last_error() { return fail(os_error_text(errno)); }

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port and address both go in network byte order; port 0 lets bind choose a free port.
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    // The self-check keeps a self-move from closing the very handle it would keep.
    if (this != &other) {
        // Our own descriptor is closed first, so it does not leak when another takes its place.
        close();
        handle_ = other.release();
    }
    return *this;
}

void Socket::close() {
    if (handle_ != kNoSocket) {
        ::close(fd(handle_));
        // Resetting lets a second close, or the destructor after an explicit close, pass without
        // closing a descriptor number the system may have reused.
        handle_ = kNoSocket;
    }
}

Status Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
    timeval tv{};
    // Worked: 2500 ms gives tv_sec 2 and tv_usec 500000.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd(handle_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return last_error();
    return {};
}

Result<std::size_t> Socket::receive(std::span<std::uint8_t> out) {
    for (;;) {
        ssize_t n = ::recv(fd(handle_), out.data(), out.size(), 0);
        // A result of 0 is passed through as the peer's end of stream, not as an error.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return last_error();
    }
}

Status Socket::send_all(ByteView bytes) {
    std::size_t sent = 0;
    // send may take fewer bytes than asked, so the loop resumes from the offset until every byte
    // is out.
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a peer that went away gives EPIPE, not a SIGPIPE that
        // would end the whole process.
        ssize_t n = ::send(fd(handle_), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

Status Socket::send_all(ByteView first, ByteView second) {
    // iovec wants a non-const pointer; sendmsg only reads through it.
    iovec parts[2] = {
        {const_cast<std::uint8_t*>(first.data()), first.size()},
        {const_cast<std::uint8_t*>(second.data()), second.size()},
    };
    iovec* next = parts;
    int count = 2;
    while (count > 0) {
        // An empty piece is skipped before any call, so two empty pieces send nothing and return
        // success.
        if (next->iov_len == 0) {
            ++next;
            --count;
            continue;
        }
        msghdr msg{};
        msg.msg_iov = next;
        msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
        ssize_t n = ::sendmsg(fd(handle_), &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        auto done = static_cast<std::size_t>(n);
        // Worked: pieces of 10 and 20 bytes with n = 15 drop the first piece and leave done at 5,
        // so the second resumes at its sixth byte with 15 bytes left.
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return {};
}

void Socket::shutdown_send() {
    // Only our sending side ends; receive still works until the peer closes.
    if (handle_ != kNoSocket) ::shutdown(fd(handle_), SHUT_WR);
}

Result<Listener> Listener::bind_loopback(std::uint16_t port, int backlog) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return last_error();
    Socket sock(s);
    // Here SO_REUSEADDR only lets a restarted server bind while old
    // connections linger in TIME_WAIT; a second listener on the port is still
    // refused (unlike Windows, where the option would allow exactly that).
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback_address(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return last_error();
    if (::listen(s, backlog) != 0) return last_error();
    // With port 0 the system chose the port, and getsockname reads which one.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return last_error();
    Listener l;
    l.socket_ = std::move(sock);
    l.port_ = ntohs(bound.sin_port);
    return l;
}

Result<Socket> Listener::accept() {
    for (;;) {
        int c = ::accept4(fd(socket_.native()), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) return Socket(c);
        if (errno == EINTR) continue;
        return last_error();
    }
}

// No timeout is set; connect blocks until the peer accepts or refuses.
Result<Socket> connect_loopback(std::uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return last_error();
    Socket sock(s);
    sockaddr_in addr = loopback_address(port);
    for (;;) {
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return sock;
        if (errno == EINTR) continue;
        return last_error();
    }
}

}  // namespace qm::platform
