// Arbitrary bytes as the connector's standard input: the line loop and the
// MCP server behind it, with tools that answer without touching any file.
// No input may crash it, and every reply is one line of compact JSON: an
// object with "jsonrpc" and "id", and either "result" or an "error" of an
// integer code and a text message.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "connector/mcp_server.h"

namespace {

class Tools final : public qm::connector::ToolBackend {
public:
    std::vector<std::string> list_secrets() override { return {"a", "\xc3\xa9"}; }
    Reply get_secret(std::string_view name) override {
        if (name.size() % 2 == 0) return Reply{true, std::string(name), 0, {}};
        return Reply{false, {}, -32003, "confirmation required: request " + std::string(name)};
    }
};

void check_reply(std::string_view reply) {
    if (reply.empty() || reply.back() != '\n') std::abort();
    reply.remove_suffix(1);
    if (reply.find('\n') != std::string_view::npos) std::abort();
    auto value = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object() || value.value("jsonrpc", "") != "2.0" || !value.contains("id")) std::abort();
    const bool result = value.contains("result");
    const bool error = value.contains("error");
    if (result == error) std::abort();
    if (error) {
        const auto& e = value["error"];
        if (!e.is_object() || !e["code"].is_number_integer() || !e["message"].is_string()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Tools tools;
    qm::connector::McpServer server(tools);
    std::size_t at = 0;
    // Pieces of varying size, as a pipe hands them over.
    qm::connector::serve_lines(
        server,
        [&](std::span<std::uint8_t> buf) -> qm::Result<std::size_t> {
            std::size_t n = std::min<std::size_t>({buf.size(), size - at, 1 + (at * 31 + size) % 4096});
            std::memcpy(buf.data(), data + at, n);
            at += n;
            return n;
        },
        check_reply);
    return 0;
}
