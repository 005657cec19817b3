// TCP sockets on the loopback address, behind one small interface so that the
// Winsock differences (closesocket, SO_EXCLUSIVEADDRUSE, WSAESHUTDOWN, no
// SIGPIPE) stay in win32/socket.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/result.h"

namespace qm::platform {

// The system's handle of a socket (a file descriptor here, a SOCKET on
// Windows), widened so that both fit.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kNoSocket = -1;

// One connected TCP socket; closes itself when destroyed.
class Socket {
public:
    Socket() = default;
    explicit Socket(NativeSocket handle) : handle_(handle) {}
    Socket(Socket&& other) noexcept : handle_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    bool valid() const { return handle_ != kNoSocket; }
    NativeSocket native() const { return handle_; }
    NativeSocket release() {
        NativeSocket h = handle_;
        handle_ = kNoSocket;
        return h;
    }
    void close();

    // Every later receive fails after this long without data.
    Status set_receive_timeout(std::chrono::milliseconds timeout);
    // Up to out.size() bytes; 0 means the peer ended its side (a shutdown by
    // the peer counts as that too). A time-out or a reset is an error.
    Result<std::size_t> receive(std::span<std::uint8_t> out);
    // Sends every byte, or fails. A closed peer gives an error, never a signal.
    Status send_all(ByteView bytes);
    // The same for two pieces in order, in as few system calls as the system
    // allows (a reply's head and body leave together, without a copy).
    Status send_all(ByteView first, ByteView second);
    // Ends our sending side; the peer then reads the end of the stream.
    void shutdown_send();

private:
    NativeSocket handle_ = kNoSocket;
};

// A listening socket on 127.0.0.1.
class Listener {
public:
    // Binds 127.0.0.1:`port` (0: any free port) and listens. The port is ours
    // alone: on Windows no other process may bind it beside us. The error is
    // the system's text.
    static Result<Listener> bind_loopback(std::uint16_t port, int backlog);

    Listener() = default;
    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&&) noexcept = default;

    // The port actually bound.
    std::uint16_t port() const { return port_; }
    // Waits for the next connection.
    Result<Socket> accept();
    void close() { socket_.close(); }

private:
    Socket socket_;
    std::uint16_t port_ = 0;
};

// A blocking connection to 127.0.0.1:`port`.
Result<Socket> connect_loopback(std::uint16_t port);

}  // namespace qm::platform
