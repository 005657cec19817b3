// The audit views over HTTP on a real server: under the session, nothing
// else of the body read, the log read afresh on every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agents/audit_log.h"
#include "platform/platform.h"
#include "common/bytes.h"
#include "server_testing.h"
#include "support/temp_dir.h"

namespace qm::server {
namespace {

using testing::ServerFixture;

Json entry(std::string ts, std::string agent, std::string result) {
    return Json{{"ts", ts}, {"agent", agent}, {"secret", "S"}, {"tool", "get_secret"}, {"result", result}};
}

// With no log file both views answer with empty lists. The stats call sends a date of its own, yet
// the reply carries the current UTC date, because only the token is read from the body. Taking the
// date before and after the calls lets the check pass even when midnight falls between them.
TEST(AuditEndpoints, EmptyWithoutFilesThenTheLogAsItIsNow) {
    ServerFixture f;
    const std::string token = testing::open_bare_session(f.server->state());
    const std::string before = agents::utc_date(now_secs());
    Json audit = testing::post(f.port(), "/api/agent-audit", {{"token", token}, {"entries", 5}});
    Json stats = testing::post(f.port(), "/api/agent-stats", {{"token", token}, {"date", "2000-01-01"}});
    const std::string after = agents::utc_date(now_secs());
    EXPECT_EQ(audit, Json({{"entries", Json::array()}}));
    ASSERT_TRUE(stats.is_object());
    EXPECT_EQ(stats["agents"], Json::array());
    EXPECT_TRUE(stats["date"] == before || stats["date"] == after) << stats;

    // The connector writes; the next call shows it.
    const std::string today = agents::utc_date(now_secs());
    // Three entries are written: one from today, one from 2000, and a bare number. The audit view
    // returns all three in order and turns the non-object into a record of empty strings. Stats
    // counts only today's entry.
    ASSERT_TRUE(agents::write_audit_log(f.vault, std::vector<Json>{entry(today + "T01:00:00Z", "claude", "granted"),
                                                                   entry("2000-01-01T00:00:00Z", "old", "granted"),
                                                                   Json(7)}));
    // The body holds only the token, and all three entries come back.
    audit = testing::post(f.port(), "/api/agent-audit", Json{{"token", token}});
    ASSERT_EQ(audit["entries"].size(), 3u);
    EXPECT_EQ(audit["entries"][0], entry(today + "T01:00:00Z", "claude", "granted"));
    EXPECT_EQ(audit["entries"][2],
              Json({{"ts", ""}, {"agent", ""}, {"secret", ""}, {"tool", ""}, {"result", ""}}));
    stats = testing::post(f.port(), "/api/agent-stats", Json{{"token", token}});
    // This guard skips the stats check if the UTC day changed since `today` was taken, since stats
    // covers only the current day.
    if (stats["date"] == today) {
        EXPECT_EQ(stats["agents"], Json::array({agents::stats_row("claude", 1, 1, 0)}));
    }
}

// The plain log has one line that parses and one that does not. The first view returns only the
// parsed line. It also removes the plain file and leaves an encrypted log that find_audit_log
// reports as Opened.
TEST(AuditEndpoints, APlainLogIsMigratedByTheFirstView) {
    ServerFixture f;
    const auto plain = agents::agent_file_path(f.vault, agents::kAuditPlainFile);
    test_support::write_text(plain, "{\"agent\":\"a\",\"ts\":\"x\"}\nbroken\n");
    const std::string token = testing::open_bare_session(f.server->state());
    Json audit = testing::post(f.port(), "/api/agent-audit", {{"token", token}});
    ASSERT_EQ(audit["entries"].size(), 1u);
    EXPECT_EQ(audit["entries"][0]["agent"], "a");
    EXPECT_FALSE(std::filesystem::exists(plain));
    EXPECT_EQ(agents::find_audit_log(f.vault).state, agents::AuditLogState::Opened);
}

// After the self-test call under poisoning_options, which gets no HTTP status (0), both views
// answer with the poisoned error instead of data.
TEST(AuditEndpoints, APoisonedStateAnswersBoth) {
    ServerFixture f(testing::poisoning_options());
    EXPECT_EQ(testing::post_raw(f.port(), "/api/self-test", "{}").status, 0);
    for (const char* path : {"/api/agent-audit", "/api/agent-stats"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(testing::post(f.port(), path, Json::object()), Json({{"error", "state poisoned"}}));
    }
}

// Three connectors append at once (each waits for the lock as long as it
// takes) while a plain log waits to be migrated and the page keeps asking
// for both views: every line lands exactly once and nothing is set aside.
TEST(AuditConcurrency, AppendsMigrationAndViewsLoseNothing) {
    ServerFixture f;
    const auto plain = agents::agent_file_path(f.vault, agents::kAuditPlainFile);
    // These three plain lines have to survive migration while the connectors append at the same
    // moment.
    test_support::write_text(plain, "{\"agent\":\"plain-1\"}\n{\"agent\":\"plain-2\"}\n{\"agent\":\"plain-3\"}\n");

    const Json session = {{"token", testing::open_bare_session(f.server->state())}};
    // `done` stops the page thread's loop. Malformed replies are counted in `bad_views` and
    // checked after the join rather than asserted inside that thread.
    std::atomic<bool> done{false};
    std::atomic<int> bad_views{0};
    std::thread page([&] {
        while (!done) {
            Json audit = testing::post(f.port(), "/api/agent-audit", session);
            Json stats = testing::post(f.port(), "/api/agent-stats", session);
            if (!audit.is_object() || !audit["entries"].is_array() || !stats.is_object() || !stats["agents"].is_array())
                ++bad_views;
        }
    });
    const std::string tool = std::string(QM_BIN_DIR) + "/qm-audit-append";
    std::vector<std::future<Result<platform::ProcessOutput>>> connectors;
    for (int i = 1; i <= 3; ++i) {
        // `i` is captured by value because the loop variable changes before the async task runs.
        connectors.push_back(std::async(std::launch::async, [&, i] {
            return platform::run_process({tool, f.vault.string(), "connector-" + std::to_string(i), "600000"});
        }));
    }
    for (auto& c : connectors) {
        auto out = c.get();
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(out->exit_code, 0) << out->err;
    }
    // `done` is set only after every connector has exited, so the views keep running through all
    // the appends and the migration.
    done = true;
    page.join();
    EXPECT_EQ(bad_views, 0);

    std::vector<std::string> agents_seen;
    // A record without an agent yields "?", which makes the sorted comparison fail instead of
    // dropping the record silently.
    for (const Json& v : agents::read_audit_log(f.vault)) agents_seen.push_back(v.value("agent", "?"));
    std::sort(agents_seen.begin(), agents_seen.end());
    EXPECT_EQ(agents_seen, (std::vector<std::string>{"connector-1", "connector-2", "connector-3", "plain-1",
                                                     "plain-2", "plain-3"}));
    EXPECT_FALSE(std::filesystem::exists(plain));
    // No `.corrupt-` file beside the log means no damaged log was set aside at any point during
    // the race.
    EXPECT_TRUE(test_support::files_starting_with(f.dir.path(), "vault.agents-audit.enc.corrupt-").empty());
}

}  // namespace
}  // namespace qm::server
