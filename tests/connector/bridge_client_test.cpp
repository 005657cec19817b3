// The bridge client against a small fake server on loopback: what it makes
// of each kind of reply, of a refused connection and of a silent peer, and
// when bridge mode is chosen at all.
#include "connector/bridge_client.h"

#include <gtest/gtest.h>

#include "connector/environment.h"
#include "connector_testing.h"

namespace qm::connector {
namespace {

using namespace testing;

// Every test starts with the connector's environment variables cleared and a token file holding
// "tok\n" beside the vault. Bridge calls therefore carry a token unless a test removes the file;
// env is the handle through which tests set and unset variables.
class BridgeClient : public ::testing::Test {
protected:
    void SetUp() override {
        clear_connector_env(env);
        // The token is written with a trailing line feed. The mode table below shows that "tok\n"
        // still counts as a token, while a token made only of white space does not.
        write_text(agent_file(vault, "agent-bridge.token"), "tok\n");
    }
    EnvGuard env;
    TempDir dir{"qm-bridge-client-"};
    std::filesystem::path vault = dir.path() / "vault.json";
};

// Each raw reply is judged twice, once as a list and once as a value. For example,
// {"secrets":["a",5,"b"]} lists "a|b" because the number is skipped, yet the fetch fails with
// "bridge returned no value" because the reply has no "value" member.
TEST_F(BridgeClient, RepliesAsTheCallersSeeThem) {
    struct Case {
        const char* what;
        std::string reply;  // sent as is, then the connection closes
        std::string list;   // names joined by "|", or "error: " and the text
        std::string fetch;  // the value, or "error: " and the text
    };
    const Case cases[] = {
        {"names and value", FakeBridge::http(R"({"secrets":["b","a"],"username":"u","value":"v"})"), "b|a", "v"},
        {"non-texts skipped", FakeBridge::http(R"({"secrets":["a",5,"b"]})"), "a|b", "error: bridge returned no value"},
        {"a value that is no text", FakeBridge::http(R"({"value":5})"), "", "error: bridge returned no value"},
        {"an error reply", FakeBridge::http(R"({"error":"bridge token rejected"})"), "error: bridge token rejected",
         "error: bridge token rejected"},
        {"an error status is read like a success", "HTTP/1.1 500 Oops\r\n\r\n{\"value\":\"v\",\"secrets\":[]}", "",
         "v"},
        {"no blank line: the whole text is the body", R"({"secrets":["x"],"value":"w"})", "x", "w"},
        {"not JSON", FakeBridge::http("<html>"), "error: bridge json: expected value at line 1 column 1",
         "error: bridge json: expected value at line 1 column 1"},
        {"nothing at all", "", "error: bridge json: EOF while parsing a value at line 1 column 0",
         "error: bridge json: EOF while parsing a value at line 1 column 0"},
        {"a list that is no array", FakeBridge::http(R"({"secrets":"a"})"), "", "error: bridge returned no value"},
        {"not an object", FakeBridge::http(R"(["a"])"), "", "error: bridge returned no value"},
        {"invalid UTF-8 is replaced", FakeBridge::http("{\"value\":\"a\xff\"}"), "", "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fake server is made for each case, so its port changes every time and
        // QUELMORA_BRIDGE_PORT must be set again right after. The handler ignores the request text
        // and sends the case's reply.
        FakeBridge bridge([&](const std::string&) { return c.reply; });
        env.set("QUELMORA_BRIDGE_PORT", std::to_string(bridge.port()));
        auto list = bridge_list_secrets(vault);
        std::string listed;
        if (list) {
            // Names are joined in the order the client returns them. The "b|a" case therefore
            // shows that the client keeps the server's order rather than sorting.
            for (const auto& n : *list) listed += (listed.empty() ? "" : "|") + n;
        } else {
            // A failure is flattened to "error: " plus its message, so that success and failure
            // compare against the same one expected string.
            listed = "error: " + list.error().message;
        }
        EXPECT_EQ(listed, c.list);
        auto fetched = bridge_fetch_secret(vault, "K");
        EXPECT_EQ(fetched ? *fetched : "error: " + fetched.error().message, c.fetch);
    }
}

TEST_F(BridgeClient, ConnectionFailuresAndTheSilentPeer) {
    // A port that nobody listens on.
    env.set("QUELMORA_BRIDGE_PORT", "1");
    // Nothing listens on loopback port 1, so the connect fails. The message is "bridge connect: "
    // followed by the system's own text for a refused connection.
    auto refused = bridge_fetch_secret(vault, "K");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "bridge connect: " + os_error_text(kErrRefused));

    // The read wait is cut to 200 ms so the silent peer ends the call quickly. It is set back
    // before the ASSERT below, so a failing assertion cannot leave the short wait in place for
    // later tests.
    testing::set_bridge_read_timeout(std::chrono::milliseconds(200));
    // The handler gives no reply, so the client's read runs into the wait limit. The error is then
    // the system's text for a timed-out operation, with no prefix.
    FakeBridge silent([](const std::string&) { return std::nullopt; });
    env.set("QUELMORA_BRIDGE_PORT", "+" + std::to_string(silent.port()));
    auto waited = bridge_list_secrets(vault);
    testing::set_bridge_read_timeout(std::chrono::milliseconds(0));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message, os_error_text(kErrTimedOut));
    // The port with its "+" reached the silent peer.
    EXPECT_EQ(silent.requests().size(), 1u);
}

// "-1", "70000" (above 65535) and "abc" all fall back to 8097. A leading "+" is accepted as part
// of a number, as the successful list through the fake shows.
TEST_F(BridgeClient, UnusablePortsFallBackTo8097) {
    FakeBridge bridge([](const std::string&) { return FakeBridge::http(R"({"secrets":["a"]})"); });
    for (std::string port : {"-1", "70000", "abc"}) {
        SCOPED_TRACE(port);
        env.set("QUELMORA_BRIDGE_PORT", port);
        EXPECT_EQ(bridge_port(), 8097);
    }
    env.set("QUELMORA_BRIDGE_PORT", "+" + std::to_string(bridge.port()));
    auto names = bridge_list_secrets(vault);
    ASSERT_TRUE(names) << names.error().message;
    EXPECT_EQ(*names, std::vector<std::string>{"a"});
}

// Any QUELMORA_PASSWORD, even an empty one, turns bridge mode off. A policy turns it off only with
// bridge_enabled as the boolean false; the string "false" leaves it on.
TEST_F(BridgeClient, BridgeModeNeedsNoPasswordTheBridgeEnabledAndAToken) {
    struct Case {
        const char* what;
        std::optional<std::string> password;
        std::optional<std::string> policy;
        std::optional<std::string> token;
        bool bridge;
    };
    const Case cases[] = {
        {"token, no password", std::nullopt, std::nullopt, "tok\n", true},
        {"an empty password turns it off", "", std::nullopt, "tok", false},
        {"bridge disabled", std::nullopt, R"({"bridge_enabled": false})", "tok", false},
        {"a damaged policy keeps it on", std::nullopt, R"({"bridge_enabled": "false"})", "tok", true},
        {"a token of white space", std::nullopt, std::nullopt, " \r\n\t", false},
        {"no token file", std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.password) env.set("QUELMORA_PASSWORD", *c.password);
        else env.unset("QUELMORA_PASSWORD");
        // Both files are removed on every round, so one case's policy or token cannot carry into
        // the next. The cases that give no file rely on this.
        std::filesystem::remove(agent_file(vault, "agent-config.json"));
        std::filesystem::remove(agent_file(vault, "agent-bridge.token"));
        if (c.policy) write_text(agent_file(vault, "agent-config.json"), *c.policy);
        if (c.token) write_text(agent_file(vault, "agent-bridge.token"), *c.token);
        EXPECT_EQ(use_bridge(vault), c.bridge);
    }
    // Without a token a call does not even connect.
    auto missing = bridge_list_secrets(vault);
    // The last table case leaves no token file behind, so this call sees none.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "bridge token missing");
}

}  // namespace
}  // namespace qm::connector
