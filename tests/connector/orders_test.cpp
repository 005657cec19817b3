// The four roads to a secret on a temporary folder: the MCP tool and the
// command get, each through the bridge (a fake one on loopback) and from the
// vault (in memory). One row per outcome: its code, text and audit result.
#include <gtest/gtest.h>

#include <regex>

#include "common/bytes.h"
#include "connector/environment.h"
#include "connector/policy.h"
#include "connector_testing.h"

namespace qm::connector {
namespace {

using nlohmann::json;
using namespace testing;

// The two tools (MCP and the command get), each over the bridge and over the local vault.
enum class Road { McpLocal, McpBridge, CliBridge, CliLocal };

const char* road_name(Road r) {
    switch (r) {
        case Road::McpLocal: return "MCP local";
        case Road::McpBridge: return "MCP bridge";
        case Road::CliBridge: return "get bridge";
        case Road::CliLocal: return "get local";
    }
    return "";
}

class Orders : public ::testing::Test {
public:
    // Every test starts as agent "bot", pointed at the fake bridge, with the token file holding
    // the token the fake bridge accepts.
    void SetUp() override {
        clear_connector_env(env);
        env.set("QUELMORA_AGENT_NAME", "bot");
        env.set("QUELMORA_BRIDGE_PORT", std::to_string(bridge.port()));
        write_text(agent_file(vault_path, "agent-bridge.token"), token);
    }

    void policy(const json& p) { write_text(agent_file(vault_path, "agent-config.json"), p.dump()); }
    // A lease for KEY to "bot" that ends at expires_at; a time of now or earlier gives a lease
    // already over.
    void grant(std::uint64_t expires_at) {
        write_text(agent_file(vault_path, "agent-grants.json"), grants_text({{"KEY", "bot", expires_at, "r"}}));
    }
    // A denial of KEY for "bot" that lasts 300 seconds from now.
    void deny() {
        write_text(agent_file(vault_path, "agent-denials.json"), denials_text({{"KEY", "bot", now_secs() + 300, }}));
    }
    // A limit of 1 plus one granted entry timed now means the next request meets "(1/1)".
    void used_today() {
        policy({{"daily_limit", 1}});
        audit.log.push_back(make_audit_entry("bot", "get_secret", "X", "granted", now_secs()));
    }
    // Only a program of this name may call, which the test program's parent is not, so the process
    // check refuses.
    void strict() { policy({{"process_check", "strict"}, {"allowed_processes", {"no-such-program"}}}); }

    Outcome run(Road road, std::string_view name) {
        Access access{vault_path, agent_name(), audit};
        switch (road) {
            // Local roads read the in-memory vault; bridge roads get none and reach the fake
            // bridge through QUELMORA_BRIDGE_PORT.
            case Road::McpLocal: return mcp_local_get(access, vault, name);
            case Road::McpBridge: return mcp_bridge_get(access, name);
            case Road::CliBridge: return cli_bridge_get(access, name);
            case Road::CliLocal: return cli_local_get(access, vault, name);
        }
        return {};
    }

    EnvGuard env;
    TempDir dir{"qm-orders-"};
    std::filesystem::path vault_path = dir.path() / "vault.json";
    const std::string token = std::string(48, 'a');
    MemoryAudit audit;
    // KEY is shared, HIDDEN is not, and SITE is shared but has a URL; the rows expect SITE to be
    // refused as a category on local roads.
    LocalVault vault = memory_vault({
        {"KEY", "v-key"},
        {"HIDDEN", "v-hidden", false},
        {"SITE", "v-site", true, "https://site.example"},
    });
    // The main program as the bridge: it shares KEY, CAT and BROKEN; CAT's
    // category and BROKEN's locked vault fail the fetch.
    FakeBridge bridge{[this](const std::string& request) -> std::optional<std::string> {
        json body = request_body(request);
        // A wrong token gets an error body, so a road sending the wrong token could not be
        // granted.
        if (body.value("token", "") != token) return FakeBridge::http(R"({"error":"bridge token rejected"})");
        // The list and the fetch are told apart by the request line; every other request is
        // treated as a fetch by name.
        if (request.starts_with("POST /api/agent-bridge-list ")) {
            return FakeBridge::http(R"({"secrets":["BROKEN","CAT","KEY"]})");
        }
        std::string name = body.value("name", "");
        if (name == "KEY") return FakeBridge::http(R"({"username":"u","value":"v-key"})");
        if (name == "CAT") return FakeBridge::http(R"({"error":"record category is not allowed for agents"})");
        return FakeBridge::http(R"({"error":"vault is locked — unlock QuelMora first"})");
    }};
};

struct Row {
    Road road;
    const char* what;
    std::function<void(Orders&)> setup;
    std::string name;
    // When code is 0, message is the exact value compared with EXPECT_EQ, not a pattern.
    int code;                 // 0 with a value
    std::string message;      // a regular expression of the whole text
    std::string_view audit;
};

// The test program's parent (its name, or none found where the test runs
// without one, as under Wine) is not on the list.
const std::string kProcessRefused = "(process not allowed: .+|cannot detect parent process)";

TEST_F(Orders, EachOutcomeHasItsCodeTextAndAuditResult) {
    // The request id: "req-", digits, "-" and 16 hex digits.
    const std::string confirm = "confirmation required: request req-[0-9]+-[0-9a-f]{16}";
    const std::string not_available = "record is not available to agents \\(flag or category\\)";
    auto nothing = [](Orders&) {};
    auto env_allow = [](Orders& o) { o.env.set("QUELMORA_AGENT_ALLOW", "SITE, HIDDEN,KEY"); };
    auto auto_allow = [](Orders& o) { o.policy({{"auto_allow", {"KEY"}}}); };
    auto leased = [](Orders& o) { o.grant(now_secs() + 300); };
    // A lease that ends now is already over, so the denial is what decides.
    auto expired_lease_and_denial = [](Orders& o) {
        o.grant(now_secs());
        o.deny();
    };
    auto denied = [](Orders& o) { o.deny(); };
    auto denied_but_allowed = [](Orders& o) {
        o.deny();
        o.env.set("QUELMORA_AGENT_ALLOW", "KEY");
    };
    auto limited = [](Orders& o) { o.used_today(); };
    auto strict = [](Orders& o) { o.strict(); };
    // Port 1, where the rows expect no bridge to answer.
    auto bridge_gone = [](Orders& o) { o.env.set("QUELMORA_BRIDGE_PORT", "1"); };
    auto allow_all = [](Orders& o) { o.env.set("QUELMORA_AGENT_ALLOW", "KEY,CAT,BROKEN"); };

    // The rows show where roads differ: over the bridge, MCP lets an allowance beat a denial while
    // get lets a denial win; a fetch failure other than category is an error on MCP but a
    // confirmation request on get; the local MCP tool hides why a record is refused while get
    // names the reason; local get ignores the policy's auto_allow.
    const Row rows[] = {
        {Road::McpLocal, "process", strict, "KEY", kCodeProcessDenied, kProcessRefused, kProcessDenied},
        {Road::McpLocal, "daily limit", limited, "KEY", kCodeRateLimited, "daily limit exceeded \\(1/1\\)", kRateLimited},
        {Road::McpLocal, "no record", nothing, "NOPE", kCodeNotFound, "secret not found", kNotFound},
        {Road::McpLocal, "not shared", env_allow, "HIDDEN", kCodeNotFound, "secret not found", kDeniedRecordNotShared},
        {Road::McpLocal, "category", env_allow, "SITE", kCodeNotFound, "secret not found", kDeniedRecordNotShared},
        {Road::McpLocal, "environment allowance", env_allow, "KEY", 0, "v-key", kGranted},
        {Road::McpLocal, "policy allowance", auto_allow, "KEY", 0, "v-key", kGranted},
        {Road::McpLocal, "lease", leased, "KEY", 0, "v-key", kGranted},
        {Road::McpLocal, "denial after an expired lease", expired_lease_and_denial, "KEY", kCodeDeniedByUser,
         "denied by user, retry in [0-9]+s", kDeniedByUser},
        {Road::McpLocal, "confirmation", nothing, "KEY", kCodeConfirmation, confirm, kPendingConfirmation},

        {Road::McpBridge, "process", strict, "KEY", kCodeProcessDenied, kProcessRefused, kProcessDenied},
        {Road::McpBridge, "daily limit", limited, "KEY", kCodeRateLimited, "daily limit exceeded \\(1/1\\)", kRateLimited},
        {Road::McpBridge, "not in the list", env_allow, "NOPE", kCodeNotAvailable, not_available, kCategoryDenied},
        {Road::McpBridge, "main program not running", bridge_gone, "KEY", kCodeNotAvailable, not_available,
         kCategoryDenied},
        {Road::McpBridge, "allowed", allow_all, "KEY", 0, "v-key", kGranted},
        {Road::McpBridge, "policy allowance", auto_allow, "KEY", 0, "v-key", kGranted},
        {Road::McpBridge, "fetch refused by category", allow_all, "CAT", kCodeNotAvailable,
         "record category is not allowed for agents", kCategoryDenied},
        {Road::McpBridge, "other fetch failure", allow_all, "BROKEN", kCodeBridgeError,
         "vault is locked — unlock QuelMora first", kBridgeError},
        {Road::McpBridge, "denial", denied, "KEY", kCodeDeniedByUser, "denied by user, retry in [0-9]+s", kDeniedByUser},
        {Road::McpBridge, "allowance beats a denial", denied_but_allowed, "KEY", 0, "v-key", kGranted},
        {Road::McpBridge, "confirmation", nothing, "KEY", kCodeConfirmation, confirm, kPendingConfirmation},

        {Road::CliBridge, "process", strict, "KEY", kExitProcessDenied, kProcessRefused, kProcessDenied},
        {Road::CliBridge, "daily limit", limited, "KEY", kExitRateLimited, "daily limit exceeded \\(1/1\\)", kRateLimited},
        {Road::CliBridge, "a denial beats an allowance", denied_but_allowed, "KEY", kExitDeniedByUser,
         "denied by user, retry in [0-9]+s", kDeniedByUser},
        {Road::CliBridge, "not in the list", allow_all, "NOPE", kExitCategory, "denied: " + not_available,
         kCategoryDenied},
        {Road::CliBridge, "confirmation", nothing, "KEY", kExitConfirmation, confirm, kPendingConfirmation},
        {Road::CliBridge, "allowed", allow_all, "KEY", 0, "v-key", kGranted},
        {Road::CliBridge, "lease", leased, "KEY", 0, "v-key", kGranted},
        {Road::CliBridge, "fetch refused by category", allow_all, "CAT", kExitCategory,
         "denied: record category is not allowed for agents", kCategoryDenied},
        {Road::CliBridge, "other fetch failure asks the user", allow_all, "BROKEN", kExitConfirmation,
         "vault is locked — unlock QuelMora first / " + confirm, kPendingConfirmation},

        {Road::CliLocal, "process", strict, "KEY", kExitProcessDenied, kProcessRefused, kProcessDenied},
        {Road::CliLocal, "daily limit", limited, "KEY", kExitRateLimited, "daily limit exceeded \\(1/1\\)", kRateLimited},
        {Road::CliLocal, "no record", nothing, "NOPE", kExitNotFound, "not found", kNotFound},
        {Road::CliLocal, "not shared, though allowed", env_allow, "HIDDEN", kExitNotShared,
         "denied: record is not shared with agents", kDeniedRecordNotShared},
        {Road::CliLocal, "not shared, though leased", [](Orders& o) {
             // A lease on an unshared record does not make it available: the sharing flag is
             // checked regardless.
             write_text(agent_file(o.vault_path, "agent-grants.json"),
                        grants_text({{"HIDDEN", "bot", now_secs() + 300, "r"}}));
         }, "HIDDEN", kExitNotShared, "denied: record is not shared with agents", kDeniedRecordNotShared},
        {Road::CliLocal, "category, though allowed", env_allow, "SITE", kExitCategory,
         "denied: category is not allowed for agents", kCategoryDenied},
        {Road::CliLocal, "environment allowance", env_allow, "KEY", 0, "v-key", kGranted},
        {Road::CliLocal, "the policy's allowance is not looked at", auto_allow, "KEY", kExitConfirmation, confirm,
         kPendingConfirmation},
        {Road::CliLocal, "lease", leased, "KEY", 0, "v-key", kGranted},
        {Road::CliLocal, "denial", denied, "KEY", kExitDeniedByUser, "denied by user, retry in [0-9]+s", kDeniedByUser},
        {Road::CliLocal, "confirmation", nothing, "KEY", kExitConfirmation, confirm, kPendingConfirmation},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(road_name(row.road)) + ": " + row.what);
        // A fresh folder state for every row.
        for (auto name : {"agent-config.json", "agent-grants.json", "agent-denials.json", "agent-pending.json"})
            std::filesystem::remove(agent_file(vault_path, name));
        env.unset("QUELMORA_AGENT_ALLOW");
        // Set again because bridge_gone moves the port for its own row.
        env.set("QUELMORA_BRIDGE_PORT", std::to_string(bridge.port()));
        audit.log.clear();
        row.setup(*this);

        Outcome o = run(row.road, row.name);
        EXPECT_EQ(o.audit, row.audit);
        if (row.code == 0) {
            EXPECT_TRUE(o.granted);
            EXPECT_EQ(o.value, row.message);
        } else {
            EXPECT_FALSE(o.granted);
            EXPECT_EQ(o.code, row.code);
            EXPECT_TRUE(std::regex_match(o.message, std::regex(row.message))) << o.message;
        }
        const auto pending = read_pending_requests(vault_path);
        // A confirmation row must leave exactly one pending request, for "bot" and the asked name,
        // whose id appears in the message; every other row must leave none.
        if (row.audit == kPendingConfirmation) {
            ASSERT_EQ(pending.size(), 1u);
            EXPECT_EQ(pending[0].agent, "bot");
            EXPECT_EQ(pending[0].secret, row.name);
            EXPECT_NE(o.message.find(pending[0].id), std::string::npos);
        } else {
            EXPECT_TRUE(pending.empty());
        }
    }
}

TEST_F(Orders, TheBridgeIsAskedWithTheTokenAndTheName) {
    env.set("QUELMORA_AGENT_ALLOW", "KEY");
    // One allowed MCP bridge call makes two requests: the list first, then the fetch.
    EXPECT_TRUE(run(Road::McpBridge, "KEY").granted);
    auto requests = bridge.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Content-Length 60 is the body {"token":"…"}: 10 bytes before the token, 48 of token, 2
    // after.
    EXPECT_EQ(requests[0],
              "POST /api/agent-bridge-list HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Content-Length: 60\r\nConnection: close\r\n\r\n{\"token\":\"" + token + "\"}");
    // The fetch body is compared as JSON, so the order of its keys does not matter.
    EXPECT_EQ(request_body(requests[1]), (json{{"name", "KEY"}, {"token", token}}));
}

TEST_F(Orders, EveryRequestHasAnIdOfItsOwn) {
    // Ids end in random bytes: neither a request decided meanwhile nor two
    // programs at once can give one twice.
    EXPECT_EQ(run(Road::McpLocal, "KEY").code, kCodeConfirmation);
    // The same request twice leaves two pending requests, not one.
    EXPECT_EQ(run(Road::McpLocal, "KEY").code, kCodeConfirmation);
    auto pending = read_pending_requests(vault_path);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_NE(pending[0].id, pending[1].id);
    // Keeps only the second request, as though the first had been decided, and then asks again:
    // the new id must not repeat the one still pending.
    write_text(agent_file(vault_path, "agent-pending.json"), pending_text({pending[1]}));
    auto o = run(Road::McpLocal, "KEY");
    pending = read_pending_requests(vault_path);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_NE(pending[0].id, pending[1].id);
    // The new request is second in the file, and its id is the one the message reports.
    EXPECT_EQ(o.message, "confirmation required: request " + pending[1].id);
    for (const auto& r : pending) EXPECT_TRUE(std::regex_match(r.id, std::regex("req-[0-9]+-[0-9a-f]{16}"))) << r.id;
}

TEST_F(Orders, ADamagedPolicyHoldsEveryRoadBack) {
    // The user had switched API keys off and set a limit of 5. Whatever
    // damage the file takes, no road gives a value or asks the user: not an
    // allowed name, not a running lease.
    const std::string good = R"({"allow_api_keys": false, "daily_limit": 5, "auto_allow": ["KEY"]})";
    // Each kind of damage is tried on all four roads with an allowance, a lease and a running
    // bridge in place.
    const std::string damaged[] = {
        good.substr(0, good.size() - 2),                  // cut short
        std::string("\x00\x9F\xFF binary", 10),          // not text
        "\xEF\xBB\xBF" + good,                            // a byte-order mark
        std::string(200, '[') + std::string(200, ']'),    // too deep
        "\"daily_limit\"",                                // not an object
        "[]",                                             // a list, which would be every default
        "null",
        R"({"allow_api_keys": false, "daily_limit": 5, "allowed_processes": "x"})",  // a member of the wrong type
    };
    for (const std::string& bytes : damaged) {
        for (Road road : {Road::McpLocal, Road::McpBridge, Road::CliBridge, Road::CliLocal}) {
            SCOPED_TRACE(std::string(road_name(road)) + ": " + bytes.substr(0, 40));
            write_text(agent_file(vault_path, "agent-config.json"), bytes);
            env.set("QUELMORA_AGENT_ALLOW", "KEY,CAT,BROKEN");
            grant(now_secs() + 300);
            audit.log.clear();
            // Every road answers with the daily limit at 0/0, so no value is given and no request
            // is left pending.
            Outcome o = run(road, "KEY");
            EXPECT_FALSE(o.granted);
            // The MCP roads report a protocol code, the get roads an exit code.
            EXPECT_EQ(o.code, road == Road::McpLocal || road == Road::McpBridge ? kCodeRateLimited : kExitRateLimited);
            EXPECT_EQ(o.message, "daily limit exceeded (0/0)");
            EXPECT_EQ(o.audit, kRateLimited);
            EXPECT_TRUE(read_pending_requests(vault_path).empty());
        }
        const AgentConfig read = read_agent_config(vault_path);
        // However it is damaged, the file reads as damaged_agent_config(), under which even the
        // shared KEY is not listed.
        EXPECT_EQ(read, damaged_agent_config());
        EXPECT_TRUE(list_shared_titles(vault, read).empty());
    }
    // A missing file is the first run: the defaults.
    std::filesystem::remove(agent_file(vault_path, "agent-config.json"));
    // A missing file, unlike a damaged one, gives the plain defaults.
    EXPECT_EQ(read_agent_config(vault_path), AgentConfig{});
}

}  // namespace
}  // namespace qm::connector
