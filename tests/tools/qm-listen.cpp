// A bare TCP listener for the tests of who holds a port, run as another
// account (runuser) where a test needs one:
//
//   qm-listen ADDRESS PORT
//
// binds ADDRESS (127.0.0.1, 0.0.0.0, ::, ::ffff:127.0.0.1, ::1) at PORT (0:
// any free port), listens, and writes "port N" and a line feed. It answers
// nothing. A line "let-go" on its standard input makes it take the first
// waiting connection, keep it, and close the listener, so that the port is
// free for another program while the connection stays this program's; it
// then writes "let go". When its standard input ends it takes every
// connection still waiting, reads each (and the one it kept) to its end,
// writes "connections C bytes B" (what all connections sent it) and exits.
// The test ends its input only after the program under test is done, so
// everything that program sent has arrived.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using Fd = SOCKET;
constexpr Fd kNoFd = INVALID_SOCKET;
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using Fd = int;
constexpr Fd kNoFd = -1;
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void close_fd(Fd fd) {
#ifdef _WIN32
    closesocket(fd);
#else
    ::close(fd);
#endif
}

void set_blocking(Fd fd, bool blocking) {
#ifdef _WIN32
    u_long mode = blocking ? 0 : 1;
    ioctlsocket(fd, FIONBIO, &mode);
#else
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
#endif
}

int usage() {
    std::fputs("usage: qm-listen ADDRESS PORT\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    const std::string address = argv[1];
    const int port = std::atoi(argv[2]);
    if (port < 0 || port > 65535) return usage();

    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (address.find(':') != std::string::npos) {
        family = AF_INET6;
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<unsigned short>(port));
        if (inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) != 1) return usage();
        length = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<unsigned short>(port));
        if (inet_pton(AF_INET, address.c_str(), &a4->sin_addr) != 1) return usage();
        length = sizeof(sockaddr_in);
    }

    Fd listener = socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (listener == kNoFd) {
        std::perror("socket");
        return 1;
    }
#ifndef _WIN32
    // Connections of an earlier holder of the port may still be closing
    // (TIME_WAIT); they must not keep this listener out.
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    if (family == AF_INET6) {
        // An IPv6 socket on :: or a mapped address takes IPv4 connections too.
        int off = 0;
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    }
    if (bind(listener, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(listener, 16) != 0) {
        std::perror("bind");
        return 1;
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    const int bound_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    std::printf("port %d\n", bound_port);
    std::fflush(stdout);

    char buf[4096];
    long connections = 0;
    long long bytes = 0;
    auto drain = [&](Fd peer) {
        set_blocking(peer, true);
        ++connections;
        for (;;) {
            const int n = static_cast<int>(recv(peer, buf, sizeof buf, 0));
            if (n <= 0) break;
            bytes += n;
        }
        close_fd(peer);
    };
    Fd kept = kNoFd;
    while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
        if (std::string(buf) == "let-go\n" && listener != kNoFd) {
            kept = accept(listener, nullptr, nullptr);
            close_fd(listener);
            listener = kNoFd;
            std::printf("let go\n");
            std::fflush(stdout);
        }
    }

    if (listener != kNoFd) {
        set_blocking(listener, false);
        for (;;) {
            Fd peer = accept(listener, nullptr, nullptr);
            if (peer == kNoFd) break;
            drain(peer);
        }
        close_fd(listener);
    }
    if (kept != kNoFd) drain(kept);
    std::printf("connections %ld bytes %lld\n", connections, bytes);
    std::fflush(stdout);
    return 0;
}
