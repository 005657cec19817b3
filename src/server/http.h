// One request per connection: read the head and body, serve a page file or
// hand the JSON body to the API router, write one response, close.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "platform/socket.h"
#include "server/router.h"
#include "server/state.h"

namespace qm::server {

inline constexpr std::chrono::milliseconds kReceiveTimeout{10'000};
inline constexpr std::size_t kReceiveChunk = 8192;
// Reading of the head stops once more than this many bytes have arrived.
inline constexpr std::size_t kHeadLimit = 262144;
// A larger Content-Length is refused before any of the body is read.
inline constexpr std::uint64_t kMaxBodyLength = 64ull * 1024 * 1024;
inline constexpr std::size_t kBodyMaxDepth = 128;

inline constexpr std::string_view kJsonType = "application/json";
// The API's answer to a program of another account, with status 403.
inline constexpr std::string_view kOtherAccountError = "доступ только для учётной записи, запустившей QuelMora";
inline constexpr std::string_view kTextType = "text/plain";

// The connection as handle_connection uses it, so that the same code runs on
// a socket and, in the fuzz target, on bytes in memory.
class Connection {
public:
    virtual ~Connection() = default;
    virtual Status set_receive_timeout(std::chrono::milliseconds timeout) = 0;
    // 0 bytes: the peer ended its side.
    virtual Result<std::size_t> receive(std::span<std::uint8_t> out) = 0;
    // Sends the head, then the body.
    virtual Status send(ByteView head, ByteView body) = 0;
    // The reply is complete: the peer may see the end of the stream now,
    // before the reply's memory is released and the connection closed.
    virtual void end_reply() {}
    // Whether the program at the other end runs under the server's own
    // account. Every account on the computer can reach the loopback port;
    // the API answers only the user's own programs.
    virtual bool peer_is_own_account() = 0;
};

class SocketConnection final : public Connection {
public:
    explicit SocketConnection(platform::Socket& socket) : socket_(socket) {}
    Status set_receive_timeout(std::chrono::milliseconds timeout) override;
    Result<std::size_t> receive(std::span<std::uint8_t> out) override;
    Status send(ByteView head, ByteView body) override;
    void end_reply() override;
    bool peer_is_own_account() override;

private:
    platform::Socket& socket_;
};

struct ConnectionOptions {
    // The port we listen on: Host and Origin headers must name it.
    std::uint16_t port = 0;
    std::chrono::milliseconds receive_timeout = kReceiveTimeout;
    std::shared_ptr<const Router> router;  // the program's router when null
};

struct RequestHead {
    std::string method;  // empty when the request line has none
    std::string path;    // "/" when the request line has none
    std::uint64_t content_length = 0;
    // A Host header naming another host, or an Origin header naming another
    // origin: the request may come from a web page the user visits.
    bool foreign = false;
};

// The head up to and including its CR LF CR LF, as raw bytes.
RequestHead parse_head(std::string_view head, std::uint16_t port);

// An unsigned decimal with an optional leading "+", no overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// Writes the status line, the fixed headers and the body.
Status write_response(Connection& connection, int status, std::string_view content_type,
                      ByteView body);

// Serves one request on the connection. Never throws; the caller closes the
// connection afterwards.
void handle_connection(Connection& connection, ServerState& state, const ConnectionOptions& options);

// The page file served for a GET of this path, if any.
struct PageFile {
    std::string_view path;
    std::string_view file;
    std::string_view content_type;
};
const PageFile* find_page_file(std::string_view path);

}  // namespace qm::server
