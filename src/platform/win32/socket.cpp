// Winsock side of the socket layer. Differences from POSIX kept here:
// closesocket, SO_EXCLUSIVEADDRUSE (no other process may bind our port beside
// us), WSAESHUTDOWN counted as the peer's end, time-outs as DWORD milliseconds,
// and no SIGPIPE to guard against.
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <string>

namespace qm::platform {

namespace {

SOCKET sock(NativeSocket h) { return static_cast<SOCKET>(h); }

void ensure_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

std::string wsa_text(int err) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(err), 0,
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n && buf) {
        while (n && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
        int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(len));
        WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
    }
    if (buf) LocalFree(buf);
    // A system without a text for the number still names it.
    if (text.empty()) text = "Unknown error " + std::to_string(err);
    return text + " (os error " + std::to_string(err) + ")";
}

Unexpected<Error> last_error() { return fail(wsa_text(WSAGetLastError())); }

// A TCP socket that no started program inherits. It is an overlapped socket
// although every call on it blocks: a receive time-out (SO_RCVTIMEO) never
// takes effect on a socket made without WSA_FLAG_OVERLAPPED, and a client that
// sends nothing would hold its connection thread for ever. Sockets accepted
// from a listener take its flags.
SOCKET new_socket() {
    return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.release();
    }
    return *this;
}

void Socket::close() {
    if (handle_ != kNoSocket) {
        closesocket(sock(handle_));
        handle_ = kNoSocket;
    }
}

Status Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
    DWORD ms = static_cast<DWORD>(timeout.count());
    if (setsockopt(sock(handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                   sizeof ms) != 0)
        return last_error();
    return {};
}

Result<std::size_t> Socket::receive(std::span<std::uint8_t> out) {
    int want = out.size() > 0x7fffffff ? 0x7fffffff : static_cast<int>(out.size());
    int n = recv(sock(handle_), reinterpret_cast<char*>(out.data()), want, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (WSAGetLastError() == WSAESHUTDOWN) return std::size_t{0};
    return last_error();
}

Status Socket::send_all(ByteView bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        std::size_t left = bytes.size() - sent;
        int chunk = left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
        int n = send(sock(handle_), reinterpret_cast<const char*>(bytes.data() + sent), chunk, 0);
        if (n == SOCKET_ERROR) return last_error();
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

Status Socket::send_all(ByteView first, ByteView second) {
    // WSASend takes both pieces at once; partial sends do not happen on a
    // blocking socket, but the remainder is sent if one ever does.
    if (first.size() > 0x7fffffff || second.size() > 0x7fffffff) {
        auto r = send_all(first);
        if (!r) return r;
        return send_all(second);
    }
    WSABUF bufs[2] = {
        {static_cast<ULONG>(first.size()), reinterpret_cast<CHAR*>(const_cast<std::uint8_t*>(first.data()))},
        {static_cast<ULONG>(second.size()), reinterpret_cast<CHAR*>(const_cast<std::uint8_t*>(second.data()))},
    };
    DWORD sent = 0;
    if (WSASend(sock(handle_), bufs, 2, &sent, 0, nullptr, nullptr) != 0) return last_error();
    std::size_t total = first.size() + second.size();
    if (sent >= total) return {};
    if (sent < first.size()) {
        auto r = send_all(first.subspan(sent));
        if (!r) return r;
        return send_all(second);
    }
    return send_all(second.subspan(sent - first.size()));
}

void Socket::shutdown_send() {
    if (handle_ != kNoSocket) shutdown(sock(handle_), SD_SEND);
}

Result<Listener> Listener::bind_loopback(std::uint16_t port, int backlog) {
    ensure_winsock();
    SOCKET s = new_socket();
    if (s == INVALID_SOCKET) return last_error();
    Socket owner(static_cast<NativeSocket>(s));
    // Without this another process could bind 127.0.0.1:8097 beside us (with
    // SO_REUSEADDR) and take connections meant for the vault.
    BOOL one = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                   sizeof one) != 0)
        return last_error();
    sockaddr_in addr = loopback_address(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return last_error();
    if (listen(s, backlog) != 0) return last_error();
    sockaddr_in bound{};
    int len = sizeof bound;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return last_error();
    // Windows names the owning process of every listener in its TCP tables,
    // which is how a connector or a window of this account tells our server
    // from another account's. Wine names it only once the process itself
    // holds the socket's descriptor, which reading one of its options
    // brings about; on Windows the read changes nothing.
    DWORD no_delay = 0;
    int no_delay_len = sizeof no_delay;
    (void)getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&no_delay), &no_delay_len);
    Listener l;
    l.socket_ = std::move(owner);
    l.port_ = ntohs(bound.sin_port);
    return l;
}

Result<Socket> Listener::accept() {
    SOCKET c = ::accept(sock(socket_.native()), nullptr, nullptr);
    if (c == INVALID_SOCKET) return last_error();
    return Socket(static_cast<NativeSocket>(c));
}

Result<Socket> connect_loopback(std::uint16_t port) {
    ensure_winsock();
    SOCKET s = new_socket();
    if (s == INVALID_SOCKET) return last_error();
    Socket owner(static_cast<NativeSocket>(s));
    sockaddr_in addr = loopback_address(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return last_error();
    return owner;
}

}  // namespace qm::platform
