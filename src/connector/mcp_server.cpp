/*
 * Turns each input line into at most one JSON-RPC reply and runs the read-and-write loop around
 * that. handle_line strips the line end, parses the JSON, answers initialize and tools/list from
 * fixed data, and sends tools/call to the ToolBackend's list_secrets or get_secret. serve_lines
 * collects raw reads in a buffer and cuts them at line feeds. It hands each line to handle_line
 * and writes any reply with a line feed before it reads again.
 */
#include "connector/mcp_server.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/unicode.h"

namespace qm::connector {

using Json = nlohmann::json;

namespace {

// The tool descriptions for tools/list: list_secrets takes no properties, and get_secret requires
// a string "name".
Json tool_list() {
    return Json{
        {"tools",
         Json::array({
             Json{{"name", "list_secrets"},
                  {"description", "List secret names shared with agents (values are never returned)."},
                  {"inputSchema", Json{{"type", "object"}, {"properties", Json::object()}}}},
             Json{{"name", "get_secret"},
                  {"description",
                   "Return a secret value if allowed or explicitly approved. Otherwise creates a "
                   "confirmation request."},
                  {"inputSchema", Json{{"type", "object"},
                                       {"properties", Json{{"name", Json{{"type", "string"}}}}},
                                       {"required", Json::array({"name"})}}}},
         })},
    };
}

// Wraps the text as a single MCP text content block; the list_secrets reply puts compact JSON
// inside this text.
Json text_content(std::string text) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}};
}

Json success(const Json& id, Json result) {
    return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// The id is echoed as it came, of any JSON type, null included, because only its presence decides
// whether a reply is sent.
Json error_reply(const Json& id, int code, std::string message) {
    return Json{{"error", Json{{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// A member that is a text, else the empty text.
std::string text_member(const Json& object, const char* key) {
    // Guards params that are arrays, null or scalars; a missing or non-string member yields "",
    // which then matches no method or tool name.
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> McpServer::handle_line(std::string_view raw) {
    try {
        std::string_view line = raw;
        // One LF and then one CR are stripped so CRLF input works the same; trim then removes the
        // remaining surrounding whitespace.
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string trimmed = trim(line);
        if (trimmed.empty()) return std::nullopt;
        auto parsed = qm::json::read_value(trimmed);
        // Unparseable lines are dropped silently; no JSON-RPC parse error is sent.
        if (!parsed) return std::nullopt;
        const Json& request = *parsed;
        // Objects without an id are notifications: nothing is done at all.
        if (!request.is_object() || !request.contains("id")) return std::nullopt;
        const Json& id = request["id"];
        const std::string method = text_member(request, "method");
        // Absent params become JSON null, and text_member turns that into an empty tool name,
        // answered as "unknown tool: ".
        const Json params = request.contains("params") ? request["params"] : Json();

        Json reply;
        if (method == "initialize") {
            reply = success(id, Json{{"protocolVersion", kProtocolVersion},
                                     {"capabilities", Json{{"tools", Json::object()}}},
                                     {"serverInfo", Json{{"name", kServerName}, {"version", kServerVersion}}}});
        } else if (method == "tools/list") {
            reply = success(id, tool_list());
        } else if (method == "tools/call") {
            const std::string tool = text_member(params, "name");
            if (tool == "list_secrets") {
                Json names = Json::array();
                for (auto& n : tools_.list_secrets()) names.push_back(std::move(n));
                reply = success(id, text_content(qm::json::compact(Json{{"secrets", std::move(names)}})));
            } else if (tool == "get_secret") {
                const Json arguments =
                    params.is_object() && params.contains("arguments") ? params["arguments"] : Json();
                auto got = tools_.get_secret(text_member(arguments, "name"));
                // The backend's error code and message reach the client unchanged.
                reply = got.ok ? success(id, text_content(std::move(got.value)))
                               : error_reply(id, got.code, std::move(got.message));
            } else {
                reply = error_reply(id, kCodeUnknownMethod, "unknown tool: " + tool);
            }
        } else {
            reply = error_reply(id, kCodeUnknownMethod, "unknown method: " + method);
        }
        // No line feed is added here; serve_lines appends it before writing.
        return qm::json::compact(reply);
    } catch (const std::exception&) {
        // Nothing a request holds may end the server; such a line gets no reply.
        return std::nullopt;
    }
}

void serve_lines(McpServer& server, const ReadFn& read, const WriteFn& write) {
    std::string pending;  // bytes read but not yet handled
    std::uint8_t buf[65536];
    bool at_end = false;
    // The next search starts where the last one ended, so a long line that arrives in many reads
    // is not rescanned from its start each time.
    std::size_t scanned = 0;  // bytes of `pending` known to hold no line feed
    while (true) {
        auto nl = pending.find('\n', scanned);
        // More input is read only while no complete line is buffered and the end has not been
        // seen.
        if (nl == std::string::npos && !at_end) {
            scanned = pending.size();
            auto n = read(buf);
            if (!n) return;  // a failed read ends the loop like the end of input
            if (*n == 0) {
                at_end = true;
            } else {
                pending.append(reinterpret_cast<const char*>(buf), *n);
            }
            continue;
        }
        // Once input has ended, leftover bytes without a line feed still form a last line; only an
        // empty buffer ends the loop here.
        if (nl == std::string::npos && pending.empty()) return;
        // The length includes the line feed. Example: with pending "ab\ncd", the line is 3 bytes;
        // after the end of input, "cd" goes through as a 2-byte line.
        const std::size_t length = nl == std::string::npos ? pending.size() : nl + 1;
        std::string_view line(pending.data(), length);
        // The first line that is not valid UTF-8 stops the whole loop, so no later line is
        // handled.
        if (!is_valid_utf8(line)) return;
        if (auto reply = server.handle_line(line)) {
            reply->push_back('\n');
            write(*reply);
        }
        // Handled bytes are dropped and the scan restarts at 0, since the remainder has not been
        // searched yet.
        pending.erase(0, length);
        scanned = 0;
    }
}

}  // namespace qm::connector
