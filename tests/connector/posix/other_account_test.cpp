// The bridge token goes only to a program of our own account: a listener of
// another account on the bridge port (runuser as "nobody"; needs root) gets
// a connection, never a byte, and the connector answers as when the program
// does not run.
#include <gtest/gtest.h>

#include "connector/bridge_client.h"
#include "connector_testing.h"
#include "platform/platform.h"
#include "support/other_account.h"

namespace qm::connector {
namespace {

using namespace testing;

const std::string kToken = "5f3a9c0e1b2d4f6a8c0e2b4d6f8a1c3e5a7c9e0b2d4f6a8c";

class OtherAccountBridge : public ::testing::Test {
protected:
    void SetUp() override {
        clear_connector_env(env);
        env.set("QUELMORA_AGENT_NAME", "bot");
        write_text(agent_file(vault, "agent-bridge.token"), kToken + "\n");
    }
    EnvGuard env;
    TempDir dir{"qm-other-bridge-"};
    std::filesystem::path vault = dir.path() / "vault.json";
};

TEST_F(OtherAccountBridge, AListenerOfAnotherAccountGetsNotOneByte) {
    if (auto why = test_support::other_account_unavailable()) GTEST_SKIP() << *why;
    // Bound to the loopback address itself, or to every IPv6 and IPv4 address.
    for (std::string address : {"127.0.0.1", "::"}) {
        SCOPED_TRACE(address);
        test_support::OtherAccountListener other(address, 0);
        ASSERT_NE(other.port(), 0) << other.error();
        const std::string port = std::to_string(other.port());
        env.set("QUELMORA_BRIDGE_PORT", port);
        const std::string refused = "bridge connect: port " + port + " is held by another user's program";

        auto listed = bridge_list_secrets(vault);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().message, refused);
        auto fetched = bridge_fetch_secret(vault, "API");
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().message, refused);

        // The real program, in bridge mode: the command line and a tool call.
        auto list = platform::run_process({connector_program(), "list", "--vault", vault.string()});
        ASSERT_TRUE(list) << list.error().message;
        EXPECT_EQ(list->exit_code, 1);
        EXPECT_EQ(list->out, "");
        EXPECT_EQ(list->err, "error: " + refused + "\n");
        auto mcp = platform::run_process(
            {connector_program(), "--vault", vault.string()},
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_secret","arguments":{"name":"API"}}})"
            "\n");
        ASSERT_TRUE(mcp) << mcp.error().message;
        EXPECT_NE(mcp->out.find("\"error\""), std::string::npos) << mcp->out;
        for (const std::string* text : {&list->err, &mcp->out, &mcp->err}) EXPECT_EQ(text->find(kToken), std::string::npos);

        const auto received = other.finish();
        EXPECT_GT(received.connections, 0);  // it was the one asked
        EXPECT_EQ(received.bytes, 0);
    }
}

TEST_F(OtherAccountBridge, AListenerOfOurOwnGetsTheToken) {
    FakeBridge ours([](const std::string&) { return FakeBridge::http(R"({"secrets":["API"]})"); });
    env.set("QUELMORA_BRIDGE_PORT", std::to_string(ours.port()));
    auto listed = bridge_list_secrets(vault);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(*listed, std::vector<std::string>{"API"});
    ASSERT_EQ(ours.requests().size(), 1u);
    EXPECT_NE(ours.requests()[0].find(kToken), std::string::npos);
}

}  // namespace
}  // namespace qm::connector
