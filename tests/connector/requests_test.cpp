// The connector's changes to the agent files: confirmation requests,
// approval, denial and the daily limit, with damaged files and failed
// writes.
#include "connector/requests.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/bytes.h"
#include "connector_testing.h"
#include "platform/platform.h"
#include "server/server_testing.h"

namespace qm::connector {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Each test gets its own temporary folder with a vault path inside it. The helpers write the agent
// files beside that vault directly, so a test can set up any state, including damaged files,
// without going through the functions under test.
class Requests : public ::testing::Test {
public:
    // Goes through agent_file, the same lookup the code under test uses, so the tests never spell
    // out where the agent files live.
    fs::path file(std::string_view name) { return agent_file(vault, name); }
    void pending(const std::vector<PendingRequest>& list) { write_text(file("agent-pending.json"), pending_text(list)); }
    void grants(const std::vector<Grant>& list) { write_text(file("agent-grants.json"), grants_text(list)); }
    void denials(const std::vector<Denial>& list) { write_text(file("agent-denials.json"), denials_text(list)); }
    void policy(const std::string& text) { write_text(file("agent-config.json"), text); }
    // Returns the contents of every file in the vault's folder whose name starts with
    // "vault.<name>.corrupt-". For example, "vault.agent-config.json.corrupt-" is the prefix for
    // the config. Those are the copies made of a damaged file before it is written over. An empty
    // vector means nothing was set aside.
    std::vector<std::string> kept_aside(std::string_view name) {
        std::vector<std::string> out;
        for (const auto& p : test_support::files_starting_with(vault.parent_path(), "vault." + std::string(name) + ".corrupt-"))
            out.push_back(read_text(p));
        return out;
    }

    // dir must be declared before vault: members are built in declaration order, and vault is
    // built from dir.path().
    TempDir dir{"qm-requests-"};
    fs::path vault = dir.path() / "vault.json";
};

TEST_F(Requests, ApprovalMovesTheRequestIntoALease) {
    pending({{"req-1-1", "a1", "KEY", 1}, {"req-1-2", "a2", "OTHER", 2}});
    policy(R"({"ttl_secs": 120})");
    // now_secs is read before the approval and again after it, so the lease's expiry must fall
    // between before + 120 and the later reading + 120.
    const std::uint64_t before = now_secs();
    auto approved = approve_pending(vault, "req-1-2");
    ASSERT_TRUE(approved) << approved.error().message;
    EXPECT_EQ(*approved, (PendingRequest{"req-1-2", "a2", "OTHER", 2}));
    EXPECT_EQ(read_pending_requests(vault), (std::vector<PendingRequest>{{"req-1-1", "a1", "KEY", 1}}));
    auto leases = read_grants(vault);
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0].secret, "OTHER");
    EXPECT_EQ(leases[0].agent, "a2");
    EXPECT_EQ(leases[0].request_id, "req-1-2");
    EXPECT_GE(leases[0].expires_at, before + 120);
    EXPECT_LE(leases[0].expires_at, now_secs() + 120);

    // A repeated approval finds nothing. With an empty id the message keeps the gap where the id
    // would go, which is why it has two spaces.
    auto again = approve_pending(vault, "req-1-2");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "request req-1-2 not found");
    auto empty = approve_pending(vault, "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "request  not found");
}

TEST_F(Requests, AnApprovalAtTheLeaseLimitRemovesTheRequestAndAddsNoLease) {
    const std::uint64_t later = now_secs() + 3600;
    pending({{"req-1-1", "a3", "KEY", 1}});
    // Three leases for KEY, but the one for a3 expired at 5. The refusal reads "(2/2)", so only
    // the two unexpired leases count against the limit of 2. The expired one is still not pruned,
    // since the file is left exactly as it was.
    const std::vector<Grant> running = {{"KEY", "a1", later, "r1"}, {"KEY", "a2", later, "r2"}, {"KEY", "a3", 5, "r0"}};
    grants(running);
    policy(R"({"max_leases_per_secret": 2})");
    auto approved = approve_pending(vault, "req-1-1");
    ASSERT_FALSE(approved);
    EXPECT_EQ(approved.error().message, "лимит аренд на KEY достигнут (2/2) — отзовите старые");
    // Even though it is refused, the request is gone from the pending list.
    EXPECT_TRUE(read_pending_requests(vault).empty());
    EXPECT_EQ(read_grants(vault), running);
}

TEST_F(Requests, DenyingTwiceLeavesTheNewerDenialAndOthersStay) {
    pending({{"req-1-1", "a1", "KEY", 1}, {"req-1-2", "a1", "KEY", 2}});
    const Denial other_agent{"KEY", "a2", 5};
    const Denial other_secret{"OTHER", "a1", 5};
    // An earlier KEY/a1 denial (expiring at 7) sits in front of the two unrelated ones.
    denials({{"KEY", "a1", 7}, other_agent, other_secret});
    policy(R"({"deny_cooldown_secs": 60})");
    // Both requests are KEY for a1. After two denials only one KEY/a1 entry remains, placed last.
    // The older ones are dropped, and the other entries keep their order.
    ASSERT_TRUE(deny_pending(vault, "req-1-1"));
    const std::uint64_t before = now_secs();
    auto denied = deny_pending(vault, "req-1-2");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->id, "req-1-2");
    auto list = read_denials(vault);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], other_agent);
    EXPECT_EQ(list[1], other_secret);
    EXPECT_EQ(list[2].secret, "KEY");
    EXPECT_EQ(list[2].agent, "a1");
    EXPECT_GE(list[2].expires_at, before + 60);
    EXPECT_TRUE(read_pending_requests(vault).empty());
    EXPECT_EQ(deny_pending(vault, "req-1-2").error().message, "request req-1-2 not found");
}

TEST_F(Requests, ExpiriesNearTheTopHoldThereInsteadOfWrapping) {
    pending({{"req-1-1", "a", "KEY", 1}, {"req-1-2", "a", "KEY", 2}});
    // The first value is 2^64 - 1 and the second is just below it. Adding either to the current
    // time would overflow a uint64_t, so both expiries must stop at UINT64_MAX.
    policy(R"({"ttl_secs": 18446744073709551615, "deny_cooldown_secs": 18446744073709551000})");
    ASSERT_TRUE(approve_pending(vault, "req-1-1"));
    ASSERT_TRUE(deny_pending(vault, "req-1-2"));
    EXPECT_EQ(read_grants(vault).at(0).expires_at, UINT64_MAX);
    EXPECT_EQ(read_denials(vault).at(0).expires_at, UINT64_MAX);
}

TEST_F(Requests, SetLimitWritesTheWholeRecordInDeclaredOrder) {
    // Holds an unknown key ("colour"), the old limit and one known list.
    policy(R"({"colour": "red", "daily_limit": 10, "allowed_processes": ["code.exe"]})");
    ASSERT_TRUE(set_daily_limit(vault, 20));
    // The expected text is a default config with only these two fields set. So the unknown key is
    // dropped, every other field is written at its default, and the layout follows
    // agent_config_text.
    AgentConfig expected;
    expected.daily_limit = 20;
    expected.allowed_processes = {"code.exe"};
    EXPECT_EQ(read_text(file("agent-config.json")), agent_config_text(expected));
    EXPECT_TRUE(kept_aside("agent-config.json").empty());
}

// For each list file: plant a damaged copy in a new folder, then run an operation that rewrites
// that file. The damaged text must turn up exactly once among the corrupt- copies, and the file
// itself must hold something new.
TEST_F(Requests, FilesThatDoNotReadCleanlyAreKeptAsideBeforeAWrite) {
    struct Case {
        const char* file;
        std::string damaged;
        std::function<void(Requests&)> write;
    };
    // Damage by case: a pending entry missing fields, a grant whose expires_at is a string, and
    // text that is not JSON at all.
    const Case cases[] = {
        {"agent-pending.json", R"([{"id": "req-main", "agent": "a"}])",
         [](Requests& t) { (void)create_pending_request(t.vault, "bot", "KEY"); }},
        {"agent-grants.json", R"([{"secret": "KEY", "agent": "a", "expires_at": "soon"}])",
         [](Requests& t) {
             t.pending({{"req-1-1", "a", "KEY", 1}});
             ASSERT_TRUE(approve_pending(t.vault, "req-1-1"));
         }},
        {"agent-denials.json", "[{]",
         [](Requests& t) {
             t.pending({{"req-1-1", "a", "KEY", 1}});
             ASSERT_TRUE(deny_pending(t.vault, "req-1-1"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir fresh("qm-requests-aside-");
        // Pointing vault into a new folder on each pass changes where file() and kept_aside look.
        // That way the copies set aside by one case are not counted in the next.
        vault = fresh.path() / "vault.json";
        write_text(file(c.file), c.damaged);
        c.write(*this);
        EXPECT_EQ(kept_aside(c.file), std::vector<std::string>{c.damaged});
        EXPECT_NE(read_text(file(c.file)), c.damaged);
    }
}

// Unlike the list files, a config that does not read cleanly is neither set aside nor overwritten.
// The call fails, and the text stays byte for byte. The damaged inputs here include a truncated
// object, trailing text after JSON, an array instead of an object, and a leading byte-order mark.
TEST_F(Requests, SetLimitLeavesAPolicyItCannotReadAlone) {
    // Written over, the file would become the defaults plus the new limit: a
    // looser policy than the user's. A missing file is the first run.
    for (std::string damaged : {std::string(R"({"daily_limit": 5, "allow_api_keys": false, "process_check": 1})"),
                                std::string(R"({"daily_limit": 5, "allow_api_keys": false)"), std::string("[5] x"),
                                std::string("[]"),
                                std::string("\xEF\xBB\xBF{}")}) {
        SCOPED_TRACE(damaged);
        policy(damaged);
        auto limited = set_daily_limit(vault, 20);
        ASSERT_FALSE(limited);
        EXPECT_EQ(limited.error().message, "write config: policy file does not read cleanly");
        EXPECT_EQ(read_text(file("agent-config.json")), damaged);
        EXPECT_TRUE(kept_aside("agent-config.json").empty());
    }
    // Once the file is removed, the same call succeeds and writes the new limit.
    fs::remove(file("agent-config.json"));
    ASSERT_TRUE(set_daily_limit(vault, 20));
    EXPECT_EQ(read_agent_config(vault).daily_limit, 20u);
}

TEST_F(Requests, FailedWritesNameTheirFile) {
    pending({{"req-1-1", "a", "KEY", 1}, {"req-1-2", "a", "KEY", 2}});
    // A folder where a list file belongs: its rename fails, even for root.
    fs::create_directories(file("agent-grants.json") / "x");
    // Each path is made a folder holding a child, so it is a non-empty directory that no file can
    // be renamed onto.
    fs::create_directories(file("agent-denials.json") / "x");
    // The approval takes req-1-1 out of the pending list, fails to write the lease, then appends
    // the request again. That leaves the order {req-1-2, req-1-1}.
    auto approved = approve_pending(vault, "req-1-1");
    ASSERT_FALSE(approved);
    EXPECT_TRUE(approved.error().message.starts_with("write grants: ")) << approved.error().message;
    // Without its lease the approved request goes back to the end of the
    // list, as in the main program.
    EXPECT_EQ(read_pending_requests(vault),
              (std::vector<PendingRequest>{{"req-1-2", "a", "KEY", 2}, {"req-1-1", "a", "KEY", 1}}));
    // So does a denied one without its denial: the agent would otherwise ask
    // again at once, with no cooldown.
    auto denied = deny_pending(vault, "req-1-2");
    // The denial moves req-1-2 to the end the same way, which restores the original order.
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().message.starts_with("write denials: ")) << denied.error().message;
    EXPECT_EQ(read_pending_requests(vault),
              (std::vector<PendingRequest>{{"req-1-1", "a", "KEY", 1}, {"req-1-2", "a", "KEY", 2}}));
    // The commands end with the error and exit 1; the request stays.
    struct Command {
        const char* name;
        const char* id;
        std::string error;
        std::vector<PendingRequest> after;
    } commands[] = {
        {"approve", "req-1-1", approved.error().message, {{"req-1-2", "a", "KEY", 2}, {"req-1-1", "a", "KEY", 1}}},
        {"deny", "req-1-2", denied.error().message, {{"req-1-1", "a", "KEY", 1}, {"req-1-2", "a", "KEY", 2}}},
    };
    // The connector program, run as a separate process, must print "error: " plus the same message
    // to stderr, nothing to stdout, and exit 1. Each run again moves its request to the end:
    // approve req-1-1 gives {2, 1}, then deny req-1-2 gives {1, 2}, matching each row's after.
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        auto ran = platform::run_process({connector_program(), c.name, c.id, "--vault", vault.string()});
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_EQ(ran->exit_code, 1);
        EXPECT_EQ(ran->out, "");
        EXPECT_EQ(ran->err, "error: " + c.error + "\n");
        EXPECT_EQ(read_pending_requests(vault), c.after);
    }

    // A folder at the config path makes set_daily_limit fail under the "write config: " prefix.
    fs::create_directories(file("agent-config.json") / "x");
    auto limited = set_daily_limit(vault, 1);
    ASSERT_FALSE(limited);
    EXPECT_TRUE(limited.error().message.starts_with("write config: ")) << limited.error().message;
}

TEST_F(Requests, ALockThatStaysTakenIsAFailedWrite) {
    pending({{"req-1-1", "a", "KEY", 1}});
    // The lock is held here by the test itself. The wait is cut to 50 ms so each blocked call
    // gives up quickly.
    auto held = agents::lock_agent_files(vault);
    ASSERT_TRUE(held);
    agents::testing::set_lock_wait(std::chrono::milliseconds(50));
    // A request is still reported (its write is dropped); the commands fail.
    const std::string id = create_pending_request(vault, "bot", "KEY");
    // The id still has the req-<digits>-<16 hex digits> form, but the pending list keeps only
    // req-1-1 because the write never happened.
    EXPECT_TRUE(std::regex_match(id, std::regex("req-[0-9]+-[0-9a-f]{16}"))) << id;
    EXPECT_EQ(read_pending_requests(vault).size(), 1u);
    const std::string busy = "agent files are locked by another process";
    // Approve and deny both fail at the pending list, so that is the first file they write under
    // the lock.
    EXPECT_EQ(approve_pending(vault, "req-1-1").error().message, "write pending: " + busy);
    EXPECT_EQ(deny_pending(vault, "req-1-1").error().message, "write pending: " + busy);
    EXPECT_EQ(set_daily_limit(vault, 3).error().message, "write config: " + busy);
    // The wait is set back to zero, then the lock is released. The same approval then succeeds,
    // showing that the earlier failures came from the lock alone.
    agents::testing::set_lock_wait(std::chrono::milliseconds(0));
    held->release();
    EXPECT_TRUE(approve_pending(vault, "req-1-1"));
}

TEST(RequestIds, ADecidedIdIsNeverGivenAgain) {
    // An agent asks for one secret, the user denies it, and the agent asks
    // for another within the same second: an approval of the first id, sent
    // late from a second window or the phone, must find nothing.
    server::testing::ServerFixture main;
    const std::string token = server::testing::open_bare_session(main.server->state());
    // Requests are made against the fixture's vault, while deny and approve go through the
    // server's HTTP endpoints with a session token.
    const std::string low = create_pending_request(main.vault, "bot", "LOW_KEY");
    EXPECT_EQ(server::testing::post(main.port(), "/api/agent-deny", {{"token", token}, {"id", low}}),
              (nlohmann::json{{"ok", true}}));
    const std::string high = create_pending_request(main.vault, "bot", "HIGH_KEY");
    for (const auto& id : {low, high}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(std::regex_match(id, std::regex("req-[0-9]+-[0-9a-f]{16}")));
    }
    // Two requests from one agent within the same second must still get different ids.
    EXPECT_NE(low, high);
    EXPECT_EQ(server::testing::post(main.port(), "/api/agent-approve", {{"token", token}, {"id", low}}),
              (nlohmann::json{{"error", "запрос не найден"}}));
    // The late approval of the denied id matched nothing and created no lease, and only the second
    // request is still pending.
    EXPECT_TRUE(read_grants(main.vault).empty());
    const auto pending = read_pending_requests(main.vault);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, high);
    EXPECT_EQ(pending[0].secret, "HIGH_KEY");
}

}  // namespace
}  // namespace qm::connector
