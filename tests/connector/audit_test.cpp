// The connector's appends to the real audit log, read back with the reader
// the main program uses: the entry's shape, the 5,000 cap, the plain log
// moved in, a log that does not open kept aside (and nothing written when it
// cannot be), a log changed between the read and the write, and two
// programs appending at the same moment. Each append derives two keys, so
// these cases are few.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agents/audit_log.h"
#include "connector/policy.h"
#include "connector_testing.h"
#include "platform/platform.h"
#include "support/read_only_folder.h"

namespace qm::connector {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using json = nlohmann::json;

class Audit : public ::testing::Test {
protected:
    void SetUp() override {
        clear_connector_env(env);
        // The pass phrase's names, fixed for the test.
        env.set("USERNAME", "tester");
        env.set("COMPUTERNAME", "BENCH-1");
    }
    fs::path file() const { return agent_file(vault, "agents-audit.enc"); }
    std::vector<fs::path> aside() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().find("corrupt") != std::string::npos) out.push_back(e.path());
        return out;
    }
    static json entry(const std::string& agent, int n) {
        return make_audit_entry(agent, kToolGetSecret, "S" + std::to_string(n), kGranted, 1700000000 + n);
    }

    EnvGuard env;
    TempDir dir{"qm-audit-"};
    fs::path vault = dir.path() / "vault.json";
};

TEST_F(Audit, AnEntryIsOneCompactLineThatTheMainProgramReads) {
    AuditLog log(vault);
    EXPECT_TRUE(log.entries().empty());
    log.append(make_audit_entry("bot", kToolListSecrets, "-", kGranted, 1710417600));
    ASSERT_TRUE(fs::exists(file()));

    auto found = agents::find_audit_log(vault);
    ASSERT_EQ(found.state, agents::AuditLogState::Opened);
    EXPECT_EQ(found.text(),
              R"({"agent":"bot","result":"granted","secret":"-","tool":"list_secrets","ts":"2024-03-14T12:00:00Z"})"
              "\n");
    // The blob's members in declared order, nothing of the entry in clear.
    std::string bytes = read_text(file());
    EXPECT_LT(bytes.find("\"format\""), bytes.find("\"salt_b64\""));
    EXPECT_LT(bytes.find("\"nonce_b64\""), bytes.find("\"ciphertext_b64\""));
    EXPECT_EQ(bytes.find("list_secrets"), std::string::npos);

    // Another user's names give another pass phrase: the log does not open.
    env.set("USERNAME", "someone-else");
    EXPECT_EQ(agents::find_audit_log(vault).state, agents::AuditLogState::NotOpenable);
}

TEST_F(Audit, TheEntryAfterTheFiveThousandthPushesTheOldestOut) {
    std::vector<json> full;
    for (int i = 0; i < 5000; ++i) full.push_back(entry("old", i));
    ASSERT_TRUE(agents::write_audit_log(vault, full));

    AuditLog log(vault);
    EXPECT_EQ(log.entries().size(), 5000u);
    log.append(entry("new", 5000));
    auto now = agents::read_audit_log(vault);
    ASSERT_EQ(now.size(), 5000u);
    EXPECT_EQ(now.front(), full[1]);
    EXPECT_EQ(now.back(), entry("new", 5000));
}

TEST_F(Audit, APlainLogMovesIntoTheEncryptedOne) {
    const fs::path plain = agent_file(vault, "agents-audit.jsonl");
    write_text(plain, entry("a", 1).dump() + "\n" + entry("b", 2).dump() + "\n");
    AuditLog log(vault);
    EXPECT_EQ(log.entries().size(), 2u);  // what the daily count sees
    log.append(entry("c", 3));
    EXPECT_EQ(agents::read_audit_log(vault), (std::vector<json>{entry("a", 1), entry("b", 2), entry("c", 3)}));
    EXPECT_FALSE(fs::exists(plain));
}

TEST_F(Audit, ALogThatDoesNotOpenIsKeptAsideBeforeTheWrite) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::vector<Case> cases = {{"damaged", "{\"format\": \"x\""}};
    {
        // Sealed under another vault path text: it opens for that path only.
        ASSERT_TRUE(agents::write_audit_log(dir.path() / "other.json", std::vector<json>{entry("x", 1)}));
        cases.push_back({"another path's", read_text(agent_file(dir.path() / "other.json", "agents-audit.enc"))});
        fs::remove(agent_file(dir.path() / "other.json", "agents-audit.enc"));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& p : aside()) fs::remove(p);
        write_text(file(), c.bytes);
        AuditLog log(vault);
        EXPECT_TRUE(log.entries().empty());
        log.append(entry("bot", 1));
        EXPECT_EQ(agents::read_audit_log(vault), std::vector<json>{entry("bot", 1)});
        auto kept = aside();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_text(kept[0]), c.bytes);
    }
}

TEST_F(Audit, NothingIsWrittenWhenTheDamagedLogCannotGoAside) {
    const std::string damaged = "not a log";
    write_text(file(), damaged);
    test_support::ReadOnlyFolder frozen(dir.path());
    if (!frozen.active()) GTEST_SKIP() << "no way to make a folder read-only here";
    AuditLog log(vault);
    log.append(entry("bot", 1));  // dropped, as every failed audit write
    EXPECT_EQ(read_text(file()), damaged);
}

TEST_F(Audit, AnEntryWrittenMeanwhileByAnotherWriterStays) {
    ASSERT_TRUE(agents::write_audit_log(vault, std::vector<json>{entry("first", 1)}));
    AuditLog log(vault);
    ASSERT_EQ(log.entries().size(), 1u);
    // Another connector appends between this one's read and its write.
    AuditLog other(vault);
    other.append(entry("other", 2));
    log.append(entry("mine", 3));
    EXPECT_EQ(agents::read_audit_log(vault),
              (std::vector<json>{entry("first", 1), entry("other", 2), entry("mine", 3)}));
}

TEST_F(Audit, TwoProgramsAppendingAtOnceKeepEveryEntry) {
    // The real program's `get`, twice three times at the same moment: each
    // run appends one entry under the agent-files lock.
    ASSERT_EQ(platform::run_process({connector_program(), "init-test", vault.string(), "sample-pw"})->exit_code, 0);
    // The sample records have host names: site passwords, to be allowed.
    write_text(agent_file(vault, "agent-config.json"), R"({"allow_site_passwords": true})");
    env.set("QUELMORA_PASSWORD", "sample-pw");
    env.set("QUELMORA_AGENT_ALLOW", "OPENAI_API_KEY");
    env.set("QUELMORA_BRIDGE_PORT", "1");
    std::vector<std::thread> runs;
    // Each run's exit code, or the system's text when it did not start.
    std::vector<std::string> outcomes(6);
    for (int i = 0; i < 6; ++i) {
        runs.emplace_back([&, i] {
            auto r = platform::run_process({connector_program(), "get", "OPENAI_API_KEY", "--vault", vault.string()});
            outcomes[i] = r ? "exit " + std::to_string(r->exit_code) : "not started: " + r.error().message;
        });
    }
    for (auto& t : runs) t.join();
    EXPECT_EQ(outcomes, std::vector<std::string>(6, "exit 0"));
    auto log = agents::read_audit_log(vault);
    EXPECT_EQ(log.size(), 6u);
    for (const auto& e : log) EXPECT_EQ(e.value("result", ""), "granted");
}

}  // namespace
}  // namespace qm::connector
