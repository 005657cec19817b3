// The Model Context Protocol server: JSON-RPC 2.0, one message a line on
// standard input and output, with the two tools list_secrets and get_secret.
// The core is a function from a line to a reply; the loop that reads and
// writes the lines is thin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qm::connector {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "quelmora-agent";
inline constexpr std::string_view kServerVersion = "0.2.0";
inline constexpr int kCodeUnknownMethod = -32601;

// What the tools do behind the wire; each call appends its audit entry.
class ToolBackend {
public:
    virtual ~ToolBackend() = default;
    virtual std::vector<std::string> list_secrets() = 0;
    struct Reply {
        bool ok = false;
        std::string value;  // ok: the secret
        int code = 0;       // otherwise: the JSON-RPC error
        std::string message;
    };
    virtual Reply get_secret(std::string_view name) = 0;
};

class McpServer {
public:
    explicit McpServer(ToolBackend& tools) : tools_(tools) {}

    // One line as read (its line feed included or not): the reply as compact
    // JSON without the line feed, or none (blank line, not JSON, no object,
    // no "id"). Never throws.
    std::optional<std::string> handle_line(std::string_view line);

private:
    ToolBackend& tools_;
};

// Reads `read` until its end, a read error or a line that is not valid
// UTF-8, and hands each reply with its line feed to `write` (whose failures
// are the caller's to ignore). Lines may be of any length; replies come in
// input order, each before the next line is read.
using ReadFn = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;
using WriteFn = std::function<void(std::string_view)>;
void serve_lines(McpServer& server, const ReadFn& read, const WriteFn& write);

}  // namespace qm::connector
