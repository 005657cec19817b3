// The MCP server as a function from a line to a reply, and the thin loop
// around it, fed from strings.
#include "connector/mcp_server.h"

#include <gtest/gtest.h>

#include <cstring>

#include "connector/tools.h"
#include "connector_testing.h"

namespace qm::connector {
namespace {

using nlohmann::json;

// Tools that answer by rule: "ok" gives its value, anything else -32004.
class FakeTools final : public ToolBackend {
public:
    // Records each backend call in order, so every case checks which tool calls a line caused and
    // not just its reply.
    std::vector<std::string> calls;
    std::vector<std::string> list_secrets() override {
        calls.push_back("list");
        return {"a", "b"};
    }
    Reply get_secret(std::string_view name) override {
        calls.push_back("get " + std::string(name));
        // The granted value carries a non-ASCII character, a line feed and quotes, so the expected
        // reply shows how each is escaped inside the text field.
        if (name == "ok") return Reply{true, "s3cr\u00e9t\n\"q\"", 0, {}};
        // Every other name is refused with -32004 and a fixed message, which lets the cases see
        // that the server passes the backend's code and text through unchanged.
        return Reply{false, {}, -32004, "denied by user, retry in 5s"};
    }
};

// The server answers with this protocol version even though the first case's request asks for a
// different one; keys are in alphabetical order, as in every expected text here.
const std::string kInitResult =
    R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"quelmora-agent","version":"0.2.0"}})";
const std::string kTools =
    R"({"tools":[{"description":"List secret names shared with agents (values are never returned).","inputSchema":{"properties":{},"type":"object"},"name":"list_secrets"},{"description":"Return a secret value if allowed or explicitly approved. Otherwise creates a confirmation request.","inputSchema":{"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"},"name":"get_secret"}]})";

// The id is passed as JSON text already, so "null", a quoted string and an object go into the
// reply exactly as given.
std::string ok(const std::string& id, const std::string& result) {
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}
// The message goes through json(...).dump(), so quotes and control characters come out escaped as
// in the server's reply.
std::string err(const std::string& id, int code, const std::string& message) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" + json(message).dump() + R"(},"id":)" + id +
           R"(,"jsonrpc":"2.0"})";
}

TEST(McpServer, EachLineGetsItsExactReplyOrNone) {
    // 1 << 20 is 1,048,576 bytes, used for both an overlong secret name and an overlong tool name.
    const std::string big(1 << 20, 'x');
    // 200 nested arrays: the case expects such a line to get no reply at all, like text that is
    // not JSON.
    std::string deep = std::string(200, '[') + std::string(200, ']');
    struct Case {
        const char* what;
        std::string line;
        std::optional<std::string> reply;
        std::vector<std::string> calls;
    };
    // Lines that are not a JSON object get no reply rather than an error reply; an object without
    // an id is a notification and is not answered, while an explicit null id is; a missing or
    // non-text method or tool name is reported as the empty name; a get without a text name still
    // reaches the backend, with an empty name.
    const std::vector<Case> cases = {
        {"initialize", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
         ok("0", kInitResult), {}},
        {"id null is a request", R"({"id":null,"method":"initialize"})", ok("null", kInitResult), {}},
        {"string id", R"({"id":"a1","method":"tools/list"})", ok(R"("a1")", kTools), {}},
        {"object id", R"({"id":{"k":[1]},"method":"tools/list"})", ok(R"({"k":[1]})", kTools), {}},
        {"spaces and a carriage return", "  \t{\"id\":7,\"method\":\"initialize\"} \r\n", ok("7", kInitResult), {}},
        {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt, {}},
        {"not JSON", "{\"id\":1,", std::nullopt, {}},
        {"not an object", "[1,2]", std::nullopt, {}},
        {"blank", " \r\n", std::nullopt, {}},
        {"too deep", deep, std::nullopt, {}},
        {"ping", R"({"id":1,"method":"ping"})", err("1", -32601, "unknown method: ping"), {}},
        {"no method", R"({"id":1})", err("1", -32601, "unknown method: "), {}},
        {"method not a text", R"({"id":1,"method":5})", err("1", -32601, "unknown method: "), {}},
        {"case matters", R"({"id":1,"method":"Initialize"})", err("1", -32601, "unknown method: Initialize"), {}},
        {"call without params", R"({"id":2,"method":"tools/call"})", err("2", -32601, "unknown tool: "), {}},
        {"unknown tool", R"({"id":2,"method":"tools/call","params":{"name":"rm"}})", err("2", -32601, "unknown tool: rm"),
         {}},
        {"list", R"({"id":3,"method":"tools/call","params":{"name":"list_secrets"}})",
         ok("3", R"({"content":[{"text":"{\"secrets\":[\"a\",\"b\"]}","type":"text"}]})"), {"list"}},
        {"get granted", R"({"id":4,"method":"tools/call","params":{"name":"get_secret","arguments":{"name":"ok"}}})",
         ok("4", R"({"content":[{"text":"s3cr)" "\u00e9" R"(t\n\"q\"","type":"text"}]})"), {"get ok"}},
        {"get refused", R"({"id":5,"method":"tools/call","params":{"name":"get_secret","arguments":{"name":"no"}}})",
         err("5", -32004, "denied by user, retry in 5s"), {"get no"}},
        {"get without arguments", R"({"id":6,"method":"tools/call","params":{"name":"get_secret"}})",
         err("6", -32004, "denied by user, retry in 5s"), {"get "}},
        {"name not a text", R"({"id":6,"method":"tools/call","params":{"name":"get_secret","arguments":{"name":1}}})",
         err("6", -32004, "denied by user, retry in 5s"), {"get "}},
        {"a 1 MiB name", R"({"id":8,"method":"tools/call","params":{"name":"get_secret","arguments":{"name":")" + big +
                              R"("}}})",
         err("8", -32004, "denied by user, retry in 5s"), {"get " + big}},
        {"a 1 MiB tool name", R"({"id":9,"method":"tools/call","params":{"name":")" + big + R"("}})",
         err("9", -32601, "unknown tool: " + big), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh backend and server for every case, so the recorded calls of one case never carry
        // into the next.
        FakeTools tools;
        McpServer server(tools);
        // handle_line gives no value when nothing is to be written back.
        EXPECT_EQ(server.handle_line(c.line), c.reply);
        EXPECT_EQ(tools.calls, c.calls);
    }
}

// serve_lines over a string handed out in pieces of `chunk` bytes.
std::string serve(const std::string& input, std::size_t chunk = 7) {
    FakeTools tools;
    McpServer server(tools);
    std::size_t at = 0;
    std::string output;
    serve_lines(
        server,
        [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
            // n is the smallest of the chunk size, the room in the buffer and what is left; once
            // the input is used up it is 0, which the loop takes as the end of input, as serve("")
            // returning nothing shows.
            std::size_t n = std::min({chunk, buf.size(), input.size() - at});
            std::memcpy(buf.data(), input.data() + at, n);
            at += n;
            return n;
        },
        [&](std::string_view reply) { output += reply; });
    return output;
}

TEST(McpServerLoop, AnswersLinesInOrderAndStopsAtInvalidUtf8) {
    const std::string a = R"({"id":1,"method":"ping"})";
    const std::string b = R"({"id":2,"method":"ping"})";
    const std::string ra = err("1", -32601, "unknown method: ping") + "\n";
    const std::string rb = err("2", -32601, "unknown method: ping") + "\n";
    // Lines sent at once, in every chunking, come back in order.
    for (std::size_t chunk : {1, 7, 65536}) {
        SCOPED_TRACE(chunk);
        // The garbage line and the empty line give no reply, and the carriage return before the
        // last line feed does not stop that line from being answered.
        EXPECT_EQ(serve(a + "\n" + "garbage\n\n" + b + "\r\n", chunk), ra + rb);
    }
    // The last line needs no line feed.
    EXPECT_EQ(serve(a + "\n" + b), ra + rb);
    // A line that is not valid UTF-8 ends the loop: nothing after it is read.
    EXPECT_EQ(serve(a + "\n{\"id\":3,\"method\":\"\xff\"}\n" + b + "\n"), ra);
    EXPECT_EQ(serve(""), "");
}

TEST(McpServerLoop, AReadErrorEndsTheLoop) {
    FakeTools tools;
    McpServer server(tools);
    int reads = 0;
    std::string output;
    serve_lines(
        server,
        [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
            // The first read hands over one whole line and the start of a second; the second read
            // fails.
            if (++reads > 1) return fail("Input/output error (os error 5)");
            const std::string first = "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2";
            std::memcpy(buf.data(), first.data(), first.size());
            return first.size();
        },
        [&](std::string_view reply) { output += reply; });
    // Only the whole line is answered: after a read error the unfinished line is dropped, while
    // after a clean end of input the last line is answered without a line feed.
    EXPECT_EQ(output, err("1", -32601, "unknown method: ping") + "\n");
}

TEST(McpServerTools, LocalModeBehindTheWire) {
    testing::EnvGuard env;
    testing::clear_connector_env(env);
    env.set("QUELMORA_AGENT_NAME", "bot");
    testing::TempDir dir("qm-mcp-tools-");
    const auto vault_path = dir.path() / "vault.json";
    // B and A are shared and H is not; the vault order B, A lets the list reply show that titles
    // come back sorted.
    LocalVault vault = testing::memory_vault({{"B", "vb"}, {"A", "va"}, {"H", "vh", false}});
    std::vector<json> audit;
    // The audit factory gets the vault path and returns a trail over a local vector, so the test
    // sees every entry the tools append, one per call.
    ConnectorTools tools(vault_path, &vault, [&](const std::filesystem::path&) {
        struct Recorder final : AuditTrail {
            std::vector<json>& out;
            explicit Recorder(std::vector<json>& o) : out(o) {}
            const std::vector<json>& entries() override { return out; }
            void append(const json& e) override { out.push_back(e); }
        };
        return std::make_unique<Recorder>(audit);
    });
    McpServer server(tools);
    // H is left out of the list because it is not shared.
    EXPECT_EQ(server.handle_line(R"({"id":1,"method":"tools/call","params":{"name":"list_secrets"}})"),
              ok("1", R"({"content":[{"text":"{\"secrets\":[\"A\",\"B\"]}","type":"text"}]})"));
    // Set after the tools were built, yet it grants A, so the allowance is read when the call is
    // made.
    env.set("QUELMORA_AGENT_ALLOW", "A");
    EXPECT_EQ(server.handle_line(R"({"id":2,"method":"tools/call","params":{"name":"get_secret","arguments":{"name":"A"}}})"),
              ok("2", R"({"content":[{"text":"va","type":"text"}]})"));
    // The reply only says "secret not found", while the audit entry records that the record is not
    // shared.
    EXPECT_EQ(server.handle_line(R"({"id":3,"method":"tools/call","params":{"name":"get_secret","arguments":{"name":"H"}}})"),
              err("3", -32002, "secret not found"));
    ASSERT_EQ(audit.size(), 3u);
    // The timestamp differs on every run, so it is checked for type and then removed before
    // comparing.
    auto without_ts = [](json e) {
        EXPECT_TRUE(e["ts"].is_string());
        e.erase("ts");
        return e;
    };
    // A list call has no secret, so its entry carries "-".
    EXPECT_EQ(without_ts(audit[0]), (json{{"agent", "bot"}, {"result", "granted"}, {"secret", "-"}, {"tool", "list_secrets"}}));
    EXPECT_EQ(without_ts(audit[1]), (json{{"agent", "bot"}, {"result", "granted"}, {"secret", "A"}, {"tool", "get_secret"}}));
    EXPECT_EQ(without_ts(audit[2]),
              (json{{"agent", "bot"}, {"result", "denied_record_not_shared"}, {"secret", "H"}, {"tool", "get_secret"}}));
}

TEST(McpServerTools, AnOverlongNameIsNotFoundBeforeAnyOtherWork) {
    // Agents choose the names: a name of more than 1,024 bytes is answered
    // at once (no policy, process, limit or bridge is looked at), and the
    // audit log keeps its first 1,024 bytes, never half a character.
    testing::EnvGuard env;
    testing::clear_connector_env(env);
    env.set("QUELMORA_AGENT_NAME", "bot");
    testing::TempDir dir("qm-mcp-long-");
    const auto vault_path = dir.path() / "vault.json";
    const std::string token(48, 'b');
    // A token, a strict process policy and a live fake bridge are all in place, so any of them
    // being consulted would show: a process refusal in the reply or a request at the bridge.
    testing::write_text(testing::agent_file(vault_path, "agent-bridge.token"), token);
    testing::write_text(testing::agent_file(vault_path, "agent-config.json"),
                        R"({"process_check": "strict", "allowed_processes": ["no-such-program"]})");
    testing::FakeBridge bridge([](const std::string&) -> std::optional<std::string> {
        return testing::FakeBridge::http(R"({"secrets":[]})");
    });
    env.set("QUELMORA_BRIDGE_PORT", std::to_string(bridge.port()));
    testing::MemoryAudit audit;
    // No local vault is given, so the tools work in bridge mode.
    ConnectorTools tools(vault_path, nullptr, [&](const std::filesystem::path&) {
        struct Shared final : AuditTrail {
            testing::MemoryAudit& to;
            explicit Shared(testing::MemoryAudit& t) : to(t) {}
            const std::vector<json>& entries() override { return to.entries(); }
            void append(const json& e) override { to.append(e); }
        };
        return std::make_unique<Shared>(audit);
    });
    McpServer server(tools);
    auto ask = [&](const std::string& name) {
        return server.handle_line(json{{"id", 1}, {"method", "tools/call"},
                                       {"params", {{"name", "get_secret"}, {"arguments", {{"name", name}}}}}}
                                      .dump());
    };
    std::string cyrillic;
    // Each of these characters is 2 bytes in UTF-8: 513 × 2 = 1,026, so "x" + cyrillic is 1,027
    // bytes, over the limit.
    for (int i = 0; i < 513; ++i) cyrillic += "я";  // 1,026 bytes
    // 1,025 bytes is one over the limit; 1 MiB is far over it; the third name puts a character
    // boundary off the cut point.
    for (const std::string& name : {std::string(1025, 'N'), std::string(1 << 20, 'N'), "x" + cyrillic}) {
        SCOPED_TRACE(name.size());
        audit.log.clear();
        EXPECT_EQ(ask(name), err("1", -32002, "secret not found"));
        ASSERT_EQ(audit.log.size(), 1u);
        EXPECT_EQ(audit.log[0]["result"], "not_found");
        const std::string kept = audit.log[0]["secret"].get<std::string>();
        EXPECT_EQ(kept, name.substr(0, kept.size()));
        // Cutting the third name at 1,024 bytes would leave "x" plus 511½ characters, so it keeps
        // "x" plus 511 characters: 1 + 1,022 = 1,023 bytes.
        EXPECT_EQ(kept.size(), name[0] == 'x' ? 1023u : 1024u);
    }
    // None of the three overlong names reached the bridge.
    EXPECT_TRUE(bridge.requests().empty());
    // 1,024 bytes is a name like any other: the process check refuses it.
    audit.log.clear();
    // value_or("") turns a missing reply into text without -32006, so the check fails instead of
    // crashing.
    const std::string refused = ask(std::string(1024, 'N')).value_or("");
    EXPECT_NE(refused.find("-32006"), std::string::npos) << refused;
    EXPECT_EQ(audit.log.at(0)["secret"], std::string(1024, 'N'));
}

}  // namespace
}  // namespace qm::connector
