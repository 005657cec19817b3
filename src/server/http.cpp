#include "server/http.h"

#include <array>
#include <string>
#include <vector>

#include "common/json_record.h"
#include "common/unicode.h"
#include "platform/port_owner.h"
#include "web/assets.h"

namespace qm::server {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The page's files; "/" and "/index.html" are the same page. The script is
// split into modules that /ui.js imports, each served under its own fixed
// path: nothing else of the folder is reachable.
constexpr std::string_view kScriptType = "application/javascript; charset=utf-8";
constexpr std::array<PageFile, 11> kPageFiles = {{
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/ui.js", "ui.js", kScriptType},
    {"/core.js", "core.js", kScriptType},
    {"/entries.js", "entries.js", kScriptType},
    {"/agents.js", "agents.js", kScriptType},
    {"/settings.js", "settings.js", kScriptType},
    {"/devices.js", "devices.js", kScriptType},
    {"/build.js", "build.js", kScriptType},
    {"/ui.css", "ui.css", "text/css; charset=utf-8"},
    {"/notification.wav", "notification.wav", "audio/wav"},
}};

std::string_view status_text(int status) {
    switch (status) {
        case 200: return "200 OK";
        case 400: return "400 Bad Request";
        case 403: return "403 Forbidden";
        case 404: return "404 Not Found";
        default: return "500 Internal Server Error";
    }
}

void bad_request(Connection& c) { (void)write_response(c, 400, kTextType, as_bytes("bad request")); }
void not_found(Connection& c) { (void)write_response(c, 404, kTextType, as_bytes("not found")); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Decodes one code point of valid UTF-8 (the head has been through
// utf8_lossy, so it is valid) and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

// The first two pieces of the line split at runs of Unicode white space.
std::array<std::string, 2> first_two_words(std::string_view line) {
    std::array<std::string, 2> words;
    std::size_t found = 0;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < line.size() && found < 2) {
        std::size_t at = i;
        char32_t cp = next_code_point(line, i);
        if (is_white_space(cp)) {
            if (start != std::string_view::npos) {
                words[found++] = std::string(line.substr(start, at - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (found < 2 && start != std::string_view::npos) {
        words[found++] = std::string(line.substr(start, std::min(i, line.size()) - start));
    }
    return words;
}

// Splits at LF, dropping a CR before each LF. A text ending in LF gives no
// empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

bool allowed_host(const std::string& value, const std::string& port) {
    return value == "127.0.0.1" || value == "localhost" || value == "127.0.0.1:" + port ||
           value == "localhost:" + port;
}

bool allowed_origin(const std::string& value, const std::string& port) {
    return value == "http://127.0.0.1:" + port || value == "http://localhost:" + port;
}

}  // namespace

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

RequestHead parse_head(std::string_view raw, std::uint16_t port) {
    RequestHead head;
    std::string text = utf8_lossy(raw);
    std::vector<std::string_view> lines = split_lines(text);

    auto words = first_two_words(lines.empty() ? std::string_view() : lines.front());
    head.method = std::move(words[0]);
    head.path = words[1].empty() ? std::string("/") : std::move(words[1]);

    const std::string port_text = std::to_string(port);
    bool have_length = false;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string lower = ascii_lowercase(lines[n]);
        constexpr std::string_view kLength = "content-length:";
        if (!have_length && lower.starts_with(kLength)) {
            if (auto v = parse_decimal_u64(trim(std::string_view(lower).substr(kLength.size())))) {
                head.content_length = *v;
                have_length = true;
            }
        }
        // Host and Origin: a browser page elsewhere (or a name rebound to
        // 127.0.0.1) must not reach the API.
        if (n == 0) continue;
        if (lower.starts_with("host:")) {
            if (!allowed_host(trim(std::string_view(lower).substr(5)), port_text)) head.foreign = true;
        } else if (lower.starts_with("origin:")) {
            if (!allowed_origin(trim(std::string_view(lower).substr(7)), port_text)) head.foreign = true;
        }
    }
    return head;
}

Status write_response(Connection& connection, int status, std::string_view content_type,
                      ByteView body) {
    std::string head;
    head.reserve(160);
    head += "HTTP/1.1 ";
    head += status_text(status);
    head += "\r\nContent-Type: ";
    head += content_type;
    head += "\r\nContent-Length: ";
    head += std::to_string(body.size());
    head += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    return connection.send(as_bytes(head), body);
}

const PageFile* find_page_file(std::string_view path) {
    for (const PageFile& f : kPageFiles) {
        if (f.path == path) return &f;
    }
    return nullptr;
}

void handle_connection(Connection& connection, ServerState& state, const ConnectionOptions& options) {
    try {
        if (!connection.set_receive_timeout(options.receive_timeout)) return;

        // The head: until CR LF CR LF, the peer's end, or the limit.
        std::string buffer;
        for (;;) {
            std::size_t old = buffer.size();
            buffer.resize(old + kReceiveChunk);
            auto got = connection.receive(
                {reinterpret_cast<std::uint8_t*>(buffer.data()) + old, kReceiveChunk});
            if (!got) return;  // time-out or reset: no reply
            buffer.resize(old + *got);
            if (*got == 0) break;
            if (buffer.size() >= 4 && buffer.find(kHeadEnd, old >= 3 ? old - 3 : 0) != std::string::npos)
                break;
            if (buffer.size() > kHeadLimit) break;
        }
        std::size_t end = buffer.find(kHeadEnd);
        if (buffer.size() < 4 || end == std::string::npos) return bad_request(connection);
        std::size_t body_start = end + kHeadEnd.size();

        RequestHead head = parse_head(std::string_view(buffer).substr(0, body_start), options.port);
        if (head.foreign) return not_found(connection);
        if (head.content_length > kMaxBodyLength) return bad_request(connection);

        // The body: what came with the head, then more until the announced
        // length or the peer's end; surplus bytes are dropped.
        std::string body = buffer.substr(body_start);
        buffer = std::string();
        std::array<std::uint8_t, kReceiveChunk> chunk;
        while (body.size() < head.content_length) {
            auto got = connection.receive(chunk);
            if (!got) return;
            if (*got == 0) break;
            body.append(reinterpret_cast<const char*>(chunk.data()), *got);
        }
        if (body.size() > head.content_length) body.resize(static_cast<std::size_t>(head.content_length));

        if (head.method == "POST" && head.path.starts_with("/api/")) {
            // Asked once the whole request is in, when the client's program
            // certainly holds its end; nothing of another account's request
            // reaches an arm or the log.
            if (!connection.peer_is_own_account()) {
                const std::string text = json::compact(Json{{"error", kOtherAccountError}});
                (void)write_response(connection, 403, kJsonType, as_bytes(text));
                connection.end_reply();
                return;
            }
            Json value = nullptr;
            if (auto parsed = json::read_value(body, {.max_depth = kBodyMaxDepth})) value = std::move(*parsed);
            body = std::string();
            const Router& router = options.router ? *options.router : *standard_router();
            // An exception from the arm ends here: no reply.
            Json reply = router.handle(head.path, value, state);
            std::string text = json::compact(reply);
            (void)write_response(connection, 200, kJsonType, as_bytes(text));
            connection.end_reply();
            // A large reply (ten thousand entries) is released only after it
            // has been sent.
            return;
        }
        if (head.method == "GET") {
            if (const PageFile* page = find_page_file(head.path)) {
                if (auto bytes = web::find_asset(page->file)) {
                    (void)write_response(connection, 200, page->content_type, *bytes);
                    return;
                }
            }
        }
        not_found(connection);
    } catch (...) {
        // An arm that failed abnormally, or memory that ran out: the
        // connection closes without a reply.
    }
}

Status SocketConnection::set_receive_timeout(std::chrono::milliseconds timeout) {
    return socket_.set_receive_timeout(timeout);
}

Result<std::size_t> SocketConnection::receive(std::span<std::uint8_t> out) { return socket_.receive(out); }

Status SocketConnection::send(ByteView head, ByteView body) { return socket_.send_all(head, body); }
void SocketConnection::end_reply() { socket_.shutdown_send(); }

bool SocketConnection::peer_is_own_account() {
    if (!platform::peer_accounts_known()) return true;
    // An owner that cannot be found (a client gone already, tables that
    // cannot be read) is refused.
    auto owner = platform::connection_peer_owner(socket_);
    return owner && *owner == platform::PeerOwner::Us;
}

}  // namespace qm::server
