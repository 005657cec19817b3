// The main program and a stand-in for the connector (tests/tools/
// qm-agent-files-writer, which links the same lock, readers and writer)
// rewrite the same agent files at the same time: no update may be lost and no
// read may meet a half-written file.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "agent_api_testing.h"
#include "platform/platform.h"

namespace qm::agents {
namespace {

using testing::AgentApi;
using test_support::read_text;
using test_support::write_text;

const std::string kWriter = std::string(QM_BIN_DIR) + "/qm-agent-files-writer";

using TwoPrograms = AgentApi;

TEST_F(TwoPrograms, NoUpdateIsLostAndEveryReadParses) {
    constexpr int kRounds = 150;
    constexpr int kSeeds = 40;
    // Seeded requests for the test to approve while the writers run; the
    // policy lifts the lease limit out of the way.
    Json seeds = Json::array();
    for (int i = 0; i < kSeeds; ++i)
        seeds.push_back({{"id", "seed-" + std::to_string(i)}, {"agent", "seeder"}, {"secret", "S"}, {"created_at", 1}});
    plant(kPendingFile, seeds);
    plant_text(kAgentConfigFile, R"({"max_leases_per_secret": 0})");

    // What is checked here is that nothing is lost, not how long anyone
    // waits: every hold writes two files through to the disk, and on a busy
    // disk one hold can take longer than a second, so three programs taking
    // turns may outwait the programs' own bound. Everyone waits as long as it
    // takes; the bound itself is tested with a holder that never lets go.
    constexpr auto kPatient = std::chrono::minutes(10);
    testing::set_lock_wait(kPatient);
    struct RestoreWait {
        ~RestoreWait() { testing::set_lock_wait(std::chrono::milliseconds(0)); }
    } restore_wait;
    auto run = [&](std::string name) {
        return platform::run_process({kWriter, "--vault", f.vault.string(), "--name", name, "--rounds",
                                      std::to_string(kRounds), "--lock-wait",
                                      std::to_string(std::chrono::milliseconds(kPatient).count())});
    };
    auto first = std::async(std::launch::async, run, "alpha");
    auto second = std::async(std::launch::async, run, "beta");

    int approved = 0, tests = 0, unreadable = 0;
    auto writers_done = [&] {
        return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
               second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    for (int i = 0; i < kSeeds || !writers_done(); ++i) {
        if (i < kSeeds) {
            Json r = call("/api/agent-approve", {{"id", "seed-" + std::to_string(i)}});
            EXPECT_EQ(r.value("ok", false), true) << r;
            ++approved;
        }
        if (call("/api/agent-test-request").value("ok", false)) ++tests;
        // Reads take no lock, as the page's polls do; with whole-file
        // replacements they never see half a file, and on Windows the
        // replacement's brief moment is waited out.
        for (auto name : {kPendingFile, kGrantsFile}) {
            if (!peek_json_list(file(name)).clean) ++unreadable;
        }
    }
    for (auto* run : {&first, &second}) {
        auto result = run->get();
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->exit_code, 0) << result->err;
    }
    EXPECT_EQ(unreadable, 0);

    // Every entry exactly once.
    std::map<std::string, int> pending, granted;
    int test_requests = 0;
    for (const Json& e : stored(kPendingFile)) {
        if (e["agent"] == "Тест") ++test_requests;
        else ++pending[e["id"].get<std::string>()];
    }
    for (const Json& g : stored(kGrantsFile)) ++granted[g["request_id"].get<std::string>()];
    EXPECT_EQ(test_requests, tests);
    EXPECT_EQ(approved, kSeeds);
    EXPECT_EQ(pending.size(), 2u * kRounds);
    EXPECT_EQ(granted.size(), 2u * kRounds + kSeeds);
    for (std::string name : {"alpha", "beta"}) {
        for (int i = 0; i < kRounds; ++i) {
            const std::string id = name + "-" + std::to_string(i);
            EXPECT_EQ(pending[id], 1) << id;
            EXPECT_EQ(granted[id], 1) << id;
        }
    }
    for (int i = 0; i < kSeeds; ++i) {
        const std::string id = "seed-" + std::to_string(i);
        EXPECT_EQ(pending.count(id), 0u) << id;
        EXPECT_EQ(granted[id], 1) << id;
    }
}

TEST_F(TwoPrograms, AHolderThatDiesBlocksNothing) {
    auto held = platform::run_process({kWriter, "--vault", f.vault.string(), "--hold-and-die"});
    ASSERT_TRUE(held.has_value()) << held.error().message;
    EXPECT_EQ(held->out, "locked\n");
    EXPECT_NE(held->exit_code, 0);
    // The system let go of its lock when it died.
    EXPECT_TRUE(lock_agent_files(f.vault, std::chrono::milliseconds(100)).has_value());
    EXPECT_EQ(call("/api/agent-test-request").value("ok", false), true);
}

}  // namespace
}  // namespace qm::agents
