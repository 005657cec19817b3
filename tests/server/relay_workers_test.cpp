// The relay workers against a fake relay and a fake own server, through real
// curl: single cycles run on the test's thread (announcements too), and the
// workers themselves in a real server with a short period.
#include "server/relay_workers.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "agents/requests.h"
#include "relay_testing.h"
#include "server_testing.h"

namespace qm::server {
namespace {

using namespace testing;
using agents::kDenialsFile;
using agents::kGrantsFile;
using agents::kPendingFile;
using test_support::Fault;

// Parses a sent body as JSON. This throws on anything else, so it is used only on messages the
// program builds as JSON.
Json body_of(const HttpRequest& r) { return Json::parse(r.body); }

// For each request in order, the string value under key, or "?" when the key is absent.
std::vector<std::string> field_of(const std::vector<HttpRequest>& requests, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(body_of(r).value(key, "?"));
    return out;
}

// A vault folder with a server state whose relay is the fake, and the push
// worker's memory: one run of the program.
struct ProgramRun {
    // Owns the temporary folder, so every state built over this vault lives only as long as the
    // run.
    TempDir dir;
    fs::path vault = dir.path() / "vault.json";
    std::unique_ptr<ServerState> state;
    // The push worker's memory of announced request ids. It carries over between push() calls of
    // one run, and each new ProgramRun starts it empty.
    AnnouncedIds announced;

    // The second constructor reuses an earlier run's vault path with a fresh state and an empty
    // memory. This is how a program restart is modelled.
    explicit ProgramRun(agents::RelayOptions relay) : state(state_with(vault, std::move(relay))) {}
    // Another run of the program over the same folder.
    ProgramRun(const ProgramRun& earlier, agents::RelayOptions relay)
        : vault(earlier.vault), state(state_with(vault, std::move(relay))) {}

    // Only the relay options differ from defaults, which sends every relay message to the fake.
    static std::unique_ptr<ServerState> state_with(const fs::path& vault, agents::RelayOptions relay) {
        ServerStateOptions options;
        options.relay = std::move(relay);
        return std::make_unique<ServerState>(vault, std::move(options));
    }

    // One cycle of the push worker on this thread. With relay_at's default spawn, its
    // announcements have been sent by the time it returns.
    void push() { relay_push_cycle(*state, announced); }
    // One decisions poll, applied to the agent files and the log.
    void decide() { decisions_cycle(*state); }
    // The tests treat "<missing>" as the text of an absent file.
    std::string file(std::string_view name) const { return read_text(agents::agent_file_path(vault, name)); }
    // Throws if the file is absent or is not JSON, so it is called only after a check or where the
    // list must exist.
    Json list(std::string_view name) const { return Json::parse(file(name)); }
};

// relay_ and own_ are declared before run_, so both fakes are running when run_'s initializer
// reads relay_'s address.
class RelayPush : public ::testing::Test {
protected:
    // This fake receives pushes always, and announcements and polls when the sync server is the
    // maker's.
    FakeRelay relay_;  // the maker's relay
    FakeRelay own_;    // the user's own server
    ProgramRun run_{relay_at(relay_)};
};

// English settings and the maker's address put the program in relay mode, where announcements go
// to the relay's Telegram path and both lists are pushed.
TEST_F(RelayPush, AnnouncesEachNewRequestAndPushesBothListsAsStored) {
    plant_settings(run_.vault, "en");
    plant_sync(run_.vault, maker_server());
    // Only req-1, req-2 and req-3 qualify for an announcement. A numeric id, a non-object, an
    // empty id and a second req-1 are skipped, while the push still carries all seven entries
    // unchanged.
    const Json pending = Json::parse(R"([
        {"id": "req-1", "agent": "claude", "secret": "GITHUB_TOKEN", "created_at": 1700000000},
        {"id": 5, "agent": "numeric id"},
        "not an object",
        {"id": "", "agent": "empty id"},
        {"id": "req-1", "agent": "the same id again"},
        {"id": "req-2"},
        {"id": "req-3", "secret": 7, "agent": ["x"], "extra": {"kept": 1.5}}])");
    plant_list(run_.vault, kPendingFile, pending);
    // Each grant is cut down to agent, expires_at and secret, with null for a missing field. So 42
    // becomes three nulls and request_id is dropped.
    plant_list(run_.vault, kGrantsFile, Json::parse(R"([
        {"secret": "S", "agent": "a", "expires_at": 5, "request_id": "r"},
        {"secret": "T"},
        42,
        {"secret": "U", "agent": "b", "expires_at": -1.5}])"));

    run_.push();
    auto notes = relay_.requests_to(kRelayTgPath, "notify");
    // Announcements follow the file's order, one per qualifying id.
    EXPECT_EQ(field_of(notes, "request"), (std::vector<std::string>{"req-1", "req-2", "req-3"}));
    ASSERT_EQ(notes.size(), 3u);
    // A field that is missing or no text is announced as "".
    EXPECT_EQ(body_of(notes[1]).value("agent", "?"), "");
    EXPECT_EQ(body_of(notes[2]).value("secret", "?"), "");
    EXPECT_EQ(body_of(notes[2]).value("agent", "?"), "");

    // Each announcement is followed by both lists: the requests exactly as
    // the file holds them, the grants (expired ones too) with three fields.
    auto pushes = relay_.requests_to(kRelayAgentPath);
    // 3 announcements × 2 pushes (pending, then grants) = 6 requests to the agent path.
    ASSERT_EQ(pushes.size(), 6u);
    for (std::size_t i = 0; i < pushes.size(); i += 2) {
        EXPECT_EQ(action_of(pushes[i]), "push_pending");
        EXPECT_EQ(body_of(pushes[i])["requests"], pending);
        // Pushes carry no authorization header; the sync token travels in the body, as the grants
        // body below shows.
        EXPECT_EQ(pushes[i].header("authorization"), "");
        EXPECT_EQ(action_of(pushes[i + 1]), "push_grants");
        // nlohmann::json keeps object keys sorted by default, so each object's keys are written
        // alphabetically: action, device_id, grants, token, and agent, expires_at, secret.
        EXPECT_EQ(pushes[i + 1].body,
                  R"({"action":"push_grants","device_id":"dev-7","grants":[{"agent":"a","expires_at":5,"secret":"S"},)"
                  R"({"agent":null,"expires_at":null,"secret":"T"},{"agent":null,"expires_at":null,"secret":null},)"
                  R"({"agent":"b","expires_at":-1.5,"secret":"U"}],"token":")" + kSyncToken + "\"}");
    }

    // The next cycle finds nothing new and sends nothing.
    run_.push();
    // 3 announcements + 6 pushes = 9. The second cycle added none because every id is already in
    // the memory.
    EXPECT_EQ(relay_.http().requests().size(), 9u);
}

// Who gets what, by the sync state and the settings: one new request each.
TEST_F(RelayPush, CounterpartsByTheSyncStateAndSettings) {
    struct Case {
        std::string name;
        std::optional<std::string> server;  // none: no sync state file
        std::string device_id;
        std::string token;
        bool notify_remote;
        // A null pointer means that neither fake may receive an announcement.
        FakeRelay* announced_at;  // null: no announcement
        std::string notify_path;
        bool pushes;
    };
    const std::string own = own_.url();
    // Announcements follow the sync server: the maker's address sends them to the relay's Telegram
    // path, any other to /v1/notify on that server, with trailing slashes dropped. Pushes happen
    // only in relay mode with a device id and a non-empty token.
    const Case cases[] = {
        {"relay", maker_server(), kDevice, kSyncToken, true, &relay_, std::string(kRelayTgPath), true},
        {"relay, notifications off: pushes only", maker_server(), kDevice, kSyncToken, false, nullptr, "", true},
        {"relay without a device id: an announcement, no pushes", maker_server(), "", kSyncToken, true, &relay_,
         std::string(kRelayTgPath), false},
        {"own server, three slashes dropped", own + "///", kDevice, kSyncToken, true, &own_, "/v1/notify", false},
        {"own server without a device id", own, "", kSyncToken, true, &own_, "/v1/notify", false},
        {"own server, notifications off", own, kDevice, kSyncToken, false, nullptr, "", false},
        // Announcements need a token that is not blank; the pushes only one
        // that is not empty.
        {"blank token", maker_server(), kDevice, " \t", true, nullptr, "", true},
        {"blank server", "  ", kDevice, kSyncToken, true, nullptr, "", false},
        {"no sync state", std::nullopt, "", "", true, nullptr, "", false},
    };
    // A fresh ProgramRun per case gives an empty memory and a new folder, and both fakes' logs are
    // cleared, so the counts are per case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay_.http().clear_requests();
        own_.http().clear_requests();
        ProgramRun run(relay_at(relay_));
        plant_settings(run.vault, "ru", c.notify_remote);
        if (c.server) plant_sync(run.vault, *c.server, c.device_id, c.token);
        plant_list(run.vault, kPendingFile, Json::array({request_entry("req-1", "claude", "GH")}));
        run.push();

        std::size_t announcements = 0;
        if (c.announced_at) {
            auto notes = c.announced_at->requests_to(c.notify_path);
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(body_of(notes[0]).value("device_id", "?"), c.device_id);
            // The announcement carries the sync token as a bearer header, in relay mode as well as
            // toward the own server.
            EXPECT_EQ(notes[0].header("authorization"), "Bearer " + c.token);
            announcements = 1;
        }
        const std::size_t pushes = c.pushes ? 2 : 0;
        EXPECT_EQ(relay_.requests_to(kRelayAgentPath).size(), pushes);
        // For example, the plain relay case expects 1 + 2 = 3 requests across both fakes.
        EXPECT_EQ(relay_.http().requests().size() + own_.http().requests().size(), announcements + pushes);
    }
}

// Within one run a request still pending is announced once. A restart forgets that and announces
// it again.
TEST_F(RelayPush, EachRunAnnouncesWhatIsStillPendingOnce) {
    plant_sync(run_.vault, own_.url());
    plant_list(run_.vault, kPendingFile, Json::array({request_entry("req-1", "claude", "GH")}));
    run_.push();
    run_.push();
    EXPECT_EQ(own_.requests_to("/v1/notify").size(), 1u);

    // The program started again: its memory is empty.
    ProgramRun again(run_, relay_at(relay_));
    again.push();
    EXPECT_EQ(field_of(own_.requests_to("/v1/notify"), "request"), (std::vector<std::string>{"req-1", "req-1"}));
}

// More than 200 waiting requests: each is announced once, not again in every
// cycle (with the lists pushed once per request each time). The announcement
// threads are counted here; only the last one is sent.
TEST_F(RelayPush, ManyWaitingRequestsAreAnnouncedOnce) {
    // Shared pointers let the copied std::function and the test see the same counters.
    auto started = std::make_shared<int>(0);
    auto send = std::make_shared<bool>(false);
    agents::RelayOptions options = relay_at(relay_);
    options.spawn = [started, send](std::function<void()> body) {
        ++*started;
        if (*send) body();
    };
    ProgramRun run(options);
    plant_sync(run.vault, own_.url());
    Json pending = Json::array();
    for (int i = 0; i < 250; ++i) pending.push_back(request_entry("req-" + std::to_string(i), "a", "S"));
    plant_list(run.vault, kPendingFile, pending);
    run.push();
    // One spawn per request on the first cycle.
    EXPECT_EQ(*started, 250);
    run.push();
    // The second cycle spawns nothing, so the memory holds all 250 ids rather than a capped
    // subset.
    EXPECT_EQ(*started, 250);

    // Decided requests leave the memory; a new one is announced, the rest
    // still are not.
    Json rest(pending.begin() + 100, pending.end());
    rest.push_back(request_entry("req-new", "a", "S"));
    plant_list(run.vault, kPendingFile, rest);
    *send = true;
    run.push();
    run.push();
    // Only req-new is new: 250 + 1.
    EXPECT_EQ(*started, 251);
    // own_ heard only of req-new, since the earlier 250 bodies were never run.
    EXPECT_EQ(field_of(own_.requests_to("/v1/notify"), "request"), std::vector<std::string>{"req-new"});
}

// ---- decisions --------------------------------------------------------------

class RelayDecisions : public RelayPush {
protected:
    // Also runs again at the start of every case below, to replant the two pending requests that
    // an earlier case may have removed.
    void SetUp() override {
        plant_settings(run_.vault);
        plant_sync(run_.vault, maker_server());
        plant_list(run_.vault, kPendingFile,
                   Json::array({request_entry("req-1", "claude", "GH"), request_entry("req-2", "cursor", "AWS")}));
    }
    // The fake answers the next `times` decisions polls on the Telegram path with this body.
    void reply(std::string body, int times = 1) {
        relay_.set_reply(std::string(kRelayTgPath), "decisions", HttpAnswer{200, std::move(body)}, times);
    }
    // The agent files as bytes.
    std::map<std::string, std::string> files() const {
        // The three agent files as raw bytes, for comparing before and after a poll.
        std::map<std::string, std::string> out;
        for (auto name : {kPendingFile, kGrantsFile, kDenialsFile}) out[std::string(name)] = run_.file(name);
        return out;
    }
    // An empty list for an absent file; otherwise, in file order, the value under key or "?".
    std::vector<std::string> ids(std::string_view file, const char* key) const {
        std::vector<std::string> out;
        if (run_.file(file) == "<missing>") return out;
        for (const auto& e : run_.list(file)) out.push_back(e.value(key, "?"));
        return out;
    }
};

// Only the exact word approve grants. Any other value, including a capital letter, an empty string
// or a missing field, denies. Entries without a text request id are skipped without a log line.
TEST_F(RelayDecisions, EachDecisionGoesThroughApproveOrDeny) {
    using Ids = std::vector<std::string>;
    struct Case {
        std::string name;
        std::string reply;
        Ids grants;     // request ids of the grants made
        Ids denied;     // secrets denied
        Ids announced;  // kinds announced
        std::vector<std::string> log;
    };
    // In the approve case the grant's own line is logged before the line recording the decision. A
    // repeated decision is logged twice but grants once.
    const Case cases[] = {
        {"approve", R"({"decisions":[{"request_id":"req-1","decision":"approve"}]})", {"req-1"}, {}, {"granted"},
         {"агент claude: доступ к GH выдан на 3600 с", "решение из Telegram: approve req-1"}},
        {"a capital letter denies", R"({"decisions":[{"request_id":"req-1","decision":"Approve"}]})", {}, {"GH"},
         {"denied"}, {"агент запросил GH: отклонено", "решение из Telegram: Approve req-1"}},
        {"deny", R"({"decisions":[{"request_id":"req-2","decision":"deny"}]})", {}, {"AWS"}, {"denied"},
         {"агент запросил AWS: отклонено", "решение из Telegram: deny req-2"}},
        {"an empty decision denies", R"({"decisions":[{"request_id":"req-1","decision":""}]})", {}, {"GH"},
         {"denied"}, {"агент запросил GH: отклонено", "решение из Telegram:  req-1"}},
        {"a missing decision denies", R"({"decisions":[{"request_id":"req-1"}]})", {}, {"GH"}, {"denied"},
         {"агент запросил GH: отклонено", "решение из Telegram:  req-1"}},
        {"no request id: skipped",
         R"({"decisions":[{"decision":"approve"},{"request_id":"","decision":"approve"},{"request_id":1,"decision":"deny"}]})",
         {}, {}, {}, {}},
        {"twice in one reply: one grant",
         R"({"decisions":[{"request_id":"req-1","decision":"approve"},{"request_id":"req-1","decision":"approve"}]})",
         {"req-1"}, {}, {"granted"},
         {"агент claude: доступ к GH выдан на 3600 с", "решение из Telegram: approve req-1",
          "решение из Telegram: approve req-1"}},
        {"decisions as an object", R"({"decisions":{"request_id":"req-1","decision":"approve"}})", {}, {}, {},
         {"decisions: неожиданный ответ сервера"}},
        {"not JSON", "<html>502</html>", {}, {}, {}, {"decisions: bad json"}},
        {"a line break in the relay's texts: one line",
         "{\"decisions\":[{\"request_id\":\"req-9\\n[1700000000] forged\",\"decision\":\"approve\\r\\nmore\"}]}", {},
         {}, {}, {"решение из Telegram: approve\\r\\nmore req-9\\n[1700000000] forged"}},
    };
    // Each case resets its inputs: pending list replanted, grants, denials and log removed, fake
    // requests cleared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayDecisions::SetUp();
        fs::remove(agents::agent_file_path(run_.vault, kGrantsFile));
        fs::remove(agents::agent_file_path(run_.vault, kDenialsFile));
        // Removing the log makes log_lines show only this case's lines.
        fs::remove(log_path(run_.vault));
        relay_.http().clear_requests();
        const auto before = files();
        reply(c.reply);

        run_.decide();
        EXPECT_EQ(ids(kGrantsFile, "request_id"), c.grants);
        EXPECT_EQ(ids(kDenialsFile, "secret"), c.denied);
        EXPECT_EQ(field_of(relay_.requests_to(kRelayTgPath, "notify"), "kind"), c.announced);
        EXPECT_EQ(log_lines(run_.vault), c.log);
        // When nothing was granted or denied, all three files, the pending list included, must
        // stay byte for byte as they were.
        if (c.grants.empty() && c.denied.empty()) {
            EXPECT_EQ(files(), before);
        }
    }
}

// The second poll approves req-1 again after it has left the pending list, so no file changes. An
// unknown id behaves the same for both decisions and is only logged.
TEST_F(RelayDecisions, AnUnknownOrRepeatedDecisionChangesNoFile) {
    // The same approval is served twice, one answer per poll.
    reply(R"({"decisions":[{"request_id":"req-1","decision":"approve"}]})", 2);
    run_.decide();
    const auto after_first = files();
    run_.decide();
    EXPECT_EQ(files(), after_first);
    EXPECT_EQ(ids(kGrantsFile, "request_id"), std::vector<std::string>{"req-1"});

    for (const char* decision : {"approve", "deny"}) {
        reply(std::string(R"({"decisions":[{"request_id":"req-404","decision":")") + decision + "\"}]}");
        run_.decide();
        EXPECT_EQ(files(), after_first) << decision;
    }
    ASSERT_FALSE(log_lines(run_.vault).empty());
    EXPECT_EQ(log_lines(run_.vault).back(), "решение из Telegram: deny req-404");
}

// A transport failure on the poll writes no log line and no grant, even though an approval is
// queued on the relay.
TEST_F(RelayDecisions, AFailedPollIsSilent) {
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        bool refused;
    };
    const Case cases[] = {
        {"body cut short", Fault::with(Fault::Kind::CutShort), false},
        {"garbage instead of HTTP", Fault::with(Fault::Kind::Garbage), false},
        {"connection refused", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults are cleared per case so the previous case's fault does not leak into this one.
        relay_.http().clear_faults();
        if (c.fault) relay_.http().set_fault(std::string(kRelayTgPath), *c.fault);
        agents::RelayOptions options = relay_at(relay_);
        // A fake that is started, pointed at, then stopped leaves an address that refuses
        // connections.
        if (c.refused) {
            FakeRelay gone;
            agents::point_relay_at(options, gone.url());
            gone.http().stop();
        }
        // Reuses run_'s vault with its planted pending list, so only the options differ between
        // cases.
        ProgramRun run(run_, options);
        reply(R"({"decisions":[{"request_id":"req-1","decision":"approve"}]})");
        run.decide();
        // No log file exists, so log_lines stops at "<missing>" and yields an empty list.
        EXPECT_EQ(log_lines(run.vault), std::vector<std::string>{});
        EXPECT_EQ(run.file(kGrantsFile), "<missing>");
    }
}

// Toward the own server the poll body holds only the device id, and the token goes in the bearer
// header. The address's trailing slash is dropped before the path.
TEST_F(RelayDecisions, TheOwnServerServesDecisionsWithTheBearer) {
    plant_sync(run_.vault, own_.url() + "/", "dev-own", "tok-own-5e1");
    own_.set_reply("/v1/agent-decisions", "",
                   HttpAnswer{200, R"({"decisions":[{"request_id":"req-2","decision":"approve"}]})"}, 1);
    run_.decide();
    auto polls = own_.requests_to("/v1/agent-decisions");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].body, R"({"device_id":"dev-own"})");
    EXPECT_EQ(polls[0].header("authorization"), "Bearer tok-own-5e1");
    EXPECT_EQ(ids(kGrantsFile, "request_id"), std::vector<std::string>{"req-2"});
    // The resulting announcement goes to the same own server, and the relay sees nothing.
    EXPECT_EQ(field_of(own_.requests_to("/v1/notify"), "kind"), std::vector<std::string>{"granted"});
    EXPECT_TRUE(relay_.http().requests().empty());

    // Without a device id nothing is polled.
    plant_sync(run_.vault, own_.url(), "", "tok-own-5e1");
    run_.decide();
    EXPECT_EQ(own_.requests_to("/v1/agent-decisions").size(), 1u);
}

// An announcement whose thread the system refuses is dropped; the approval
// stands.
TEST_F(RelayDecisions, ARefusedAnnouncementThreadIsDropped) {
    // The spawn hook throws what a failed thread start can throw. The announcement is lost, but
    // approve_request still answers ok and writes the grant.
    agents::RelayOptions options = relay_at(relay_);
    options.spawn = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    Json reply = agents::approve_request(run_.vault, Json{{"id", "req-1"}}, now_secs(), options);
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(ids(kGrantsFile, "request_id"), std::vector<std::string>{"req-1"});
    EXPECT_TRUE(relay_.http().requests().empty());
}

// ---- the workers in a running server ---------------------------------------

// While the own server holds a decisions poll, the lock is free: the page's
// requests are answered.
TEST(RelayWorkersRunning, NoLockIsHeldAcrossCurl) {
    // The fake keeps the decisions poll open until release(). With a 50 ms period the worker
    // starts polling right away.
    FakeRelay own;
    own.http().set_fault("/v1/agent-decisions", Fault::with(Fault::Kind::Hold));
    ServerOptions options;
    options.relay = relay_at(own, std::chrono::milliseconds(50));
    ServerFixture f(std::move(options));
    plant_sync(f.vault, own.url());
    // Blocks until the held poll has arrived, so the status request below is sent while curl is
    // waiting.
    own.wait_for("/v1/agent-decisions", "");

    auto status = std::async(std::launch::async, [&] { return post(f.port(), "/api/status", Json::object()); });
    // Thirty seconds gives a slow machine room without letting a lock held across curl pass.
    const bool answered = status.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Released before the assertion, so a failing test does not leave the server's shutdown stuck
    // on the held request.
    own.http().release();
    ASSERT_TRUE(answered);
    // No vault has been created, so the status answer reports none.
    EXPECT_EQ(status.get(), Json({{"exists", false}}));
}

// A second copy of the program, whose bind fails, never speaks to the relay:
// its workers would announce the pending requests and poll the decisions
// beside the first copy's. Meanwhile the first copy, over the same relay,
// announces and polls several times over.
TEST(RelayWorkersRunning, AServerWhoseBindFailsSendsNothing) {
    FakeRelay own;
    // An open listener holds the port, so the second server's bind must fail.
    auto taken = platform::Listener::bind_loopback(0, 4);
    ASSERT_TRUE(taken.has_value());

    TempDir second_dir;
    const fs::path second_vault = second_dir.path() / "vault.json";
    plant_settings(second_vault);
    // Everything the second copy could send carries "second" in its device id or token, so the
    // checks below can spot any of it.
    plant_sync(second_vault, own.url(), "dev-second", "tok-second");
    plant_list(second_vault, kPendingFile, Json::array({request_entry("req-second", "claude", "KEY")}));
    ServerOptions second_options;
    second_options.port = taken->port();
    second_options.relay = relay_at(own, std::chrono::milliseconds(20), /*threads=*/true);
    ::testing::internal::CaptureStderr();
    auto second = GuiServer::start(second_vault, std::move(second_options));
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(second, nullptr);

    ServerOptions first_options;
    first_options.relay = relay_at(own, std::chrono::milliseconds(20), /*threads=*/true);
    // The first copy uses the same fake with real threads and a 20 ms period.
    ServerFixture first(std::move(first_options));
    plant_settings(first.vault);
    plant_sync(first.vault, own.url(), "dev-first", "tok-first");
    plant_list(first.vault, kPendingFile, Json::array({request_entry("req-first", "claude", "KEY")}));
    own.wait_for("/v1/notify", "");
    // Waiting for five polls gives any worker of the second copy time to have sent something, if
    // it had started one.
    own.wait_for("/v1/agent-decisions", "", 5);

    const auto requests = own.http().requests();
    ASSERT_FALSE(requests.empty());
    for (const HttpRequest& r : requests) {
        SCOPED_TRACE(r.path + " " + r.body);
        EXPECT_EQ(r.header("authorization").find("second"), std::string::npos);
        EXPECT_EQ(r.body.find("second"), std::string::npos);
    }
}

// Every message the program sends, from the workers and the arms of two
// running servers (one with the maker's relay, one with its own server), as
// the fakes received them through real curl: path, bearer, body byte for
// byte, and the time limit curl was given. Nothing but the fixed options is
// ever on curl's command line, and neither log holds a token or a code.
TEST(RelayWorkersRunning, TheTenMessagesByteForByte) {
#ifdef _WIN32
    // The recording curl is a /bin/sh script, so the test cannot run on Windows.
    GTEST_SKIP() << "the recording curl is a shell script; the Linux build checks every message's argument vector";
#endif
    // Every curl the two servers start goes through this script, which saves the argument vector
    // and the config read from standard input.
    RecordingCurl curl;
    FakeRelay relay, own;
    const std::string token_a = "tok-relay-a81c0f", token_b = "tok-own-b62d95";
    // Real threads, a 50 ms period and the recording curl for whichever fake the server points at.
    auto options_for = [&](FakeRelay& fake) {
        ServerOptions o;
        o.relay = relay_at(fake, std::chrono::milliseconds(50), /*threads=*/true);
        o.relay.curl = curl.program();
        return o;
    };

    // The maker's relay, English notifications.
    TempDir dir_a;
    const fs::path vault_a = dir_a.path() / "vault.json";
    plant_settings(vault_a, "en");
    plant_sync(vault_a, maker_server(), kDevice, token_a);
    plant_list(vault_a, kPendingFile, Json::array({request_entry("req-1", "claude", "GITHUB_TOKEN")}));
    plant_list(vault_a, kGrantsFile, Json::parse(R"([{"secret": "S", "agent": "a", "expires_at": 5, "request_id": "r"}])"));
    std::string pair_code;
    {
        TestServer a(vault_a, options_for(relay));
        // Waits for the grants push and a first poll, so those messages are recorded before the
        // page's arms are called.
        relay.wait_for(kRelayAgentPath, "push_grants");
        relay.wait_for(kRelayTgPath, "decisions");
        Json pair = post(a.port(), "/api/telegram/pair", Json::object());
        pair_code = pair.value("code", "");
        // The pairing code must be six characters, and the same code must appear in the pairing
        // body below.
        ASSERT_EQ(pair_code.size(), 6u) << pair;
        EXPECT_EQ(post(a.port(), "/api/telegram/status", Json::object()), Json({{"linked", false}}));
        // A decision from the phone approves req-1; the page denies req-2.
        relay.set_reply(std::string(kRelayTgPath), "decisions",
                        HttpAnswer{200, R"({"decisions":[{"request_id":"req-1","decision":"approve"}]})"}, 1);
        relay.wait_for(kRelayTgPath, "notify", 2);
        plant_list(vault_a, kPendingFile, Json::array({request_entry("req-2", "cursor", "AWS")}));
        // The third notify announces req-2 as pending, after which the page's deny sends the
        // fourth, the denied one.
        relay.wait_for(kRelayTgPath, "notify", 3);
        const std::string session = open_bare_session(a.state());
        EXPECT_EQ(post(a.port(), "/api/agent-deny", {{"token", session}, {"id", "req-2"}}), Json({{"ok", true}}));
        relay.wait_for(kRelayTgPath, "notify", 4);
    }

    // The own server, whose address ends in slashes.
    TempDir dir_b;
    const fs::path vault_b = dir_b.path() / "vault.json";
    plant_settings(vault_b, "en");
    // The trailing slashes must be dropped: every expected URL below is own.url() plus the path.
    plant_sync(vault_b, own.url() + "///", "dev-8", token_b);
    plant_list(vault_b, kPendingFile, Json::array({request_entry("req-9", "агент", "SSH_KEY")}));
    std::string vk_code;
    {
        TestServer b(vault_b, options_for(own));
        own.wait_for("/v1/notify", "");
        own.wait_for("/v1/agent-decisions", "");
        Json vk = post(b.port(), "/api/vk-pair-code", Json::object());
        vk_code = vk.value("code", "");
        EXPECT_EQ(vk, Json({{"ok", true}, {"code", vk_code}}));
        EXPECT_EQ(post(b.port(), "/api/vk-pair-status", Json::object()), Json({{"linked", false}}));
    }

    // Every relay body ends with the sync token as a field, inserted here in sorted key order.
    const std::string a = "\"token\":\"" + token_a + "\"";
    struct Row {
        std::string name;
        FakeRelay* fake;
        std::string path;
        std::string bearer;
        std::string body;
        std::string max_time;
    };
    // Twelve rows: pushes, pairing and the Telegram status send no bearer. The time limits are 15
    // seconds for most, 20 for Telegram pairing, 25 for its status and 10 for VK status.
    const Row rows[] = {
        {"push of requests", &relay, std::string(kRelayAgentPath), "",
         R"({"action":"push_pending","device_id":"dev-7","requests":[{"agent":"claude","created_at":1700000000,"id":"req-1","secret":"GITHUB_TOKEN"}],)" + a + "}",
         "15"},
        {"push of grants", &relay, std::string(kRelayAgentPath), "",
         R"({"action":"push_grants","device_id":"dev-7","grants":[{"agent":"a","expires_at":5,"secret":"S"}],)" + a + "}", "15"},
        {"announcement, relay: pending", &relay, std::string(kRelayTgPath), token_a,
         R"({"action":"notify","agent":"claude","device_id":"dev-7","kind":"pending","lang":"en","request":"req-1","secret":"GITHUB_TOKEN","text":"🤖 QuelMora: запрос секрета\nсекрет: GITHUB_TOKEN\nагент: claude",)" + a + "}",
         "15"},
        {"announcement, relay: granted", &relay, std::string(kRelayTgPath), token_a,
         R"({"action":"notify","agent":"claude","device_id":"dev-7","kind":"granted","lang":"en","request":"","secret":"GITHUB_TOKEN","text":"🤖 QuelMora: доступ выдан\nсекрет: GITHUB_TOKEN\nагент: claude",)" + a + "}",
         "15"},
        {"announcement, relay: denied", &relay, std::string(kRelayTgPath), token_a,
         R"({"action":"notify","agent":"cursor","device_id":"dev-7","kind":"denied","lang":"en","request":"","secret":"AWS","text":"🤖 QuelMora: запрос отклонён\nсекрет: AWS\nагент: cursor",)" + a + "}",
         "15"},
        {"decisions, relay", &relay, std::string(kRelayTgPath), token_a,
         R"({"action":"decisions","device_id":"dev-7",)" + a + "}", "15"},
        {"Telegram pairing", &relay, std::string(kRelayTgPath), "",
         R"({"action":"pair","code":")" + pair_code + R"(","device_id":"dev-7","lang":"en",)" + a + "}", "20"},
        {"Telegram status", &relay, std::string(kRelayTgPath), "", R"({"action":"poll","device_id":"dev-7",)" + a + "}",
         "25"},
        {"announcement, own server", &own, "/v1/notify", token_b,
         R"({"agent":"агент","device_id":"dev-8","kind":"pending","request":"req-9","secret":"SSH_KEY"})", "15"},
        {"decisions, own server", &own, "/v1/agent-decisions", token_b, R"({"device_id":"dev-8"})", "15"},
        {"VK pairing", &own, "/v1/vk-pair", token_b, R"({"code":")" + vk_code + R"(","device_id":"dev-8"})", "15"},
        {"VK status", &own, "/v1/vk-pair-status", token_b, R"({"device_id":"dev-8"})", "10"},
    };
    // Read once, after both servers have stopped and nothing more can be recorded.
    const auto calls = curl.calls();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bool received = false;
        // A row counts as received when any request to its path has exactly its body. Headers are
        // checked on each such match.
        for (const auto& r : row.fake->requests_to(row.path)) {
            if (r.body != row.body) continue;
            received = true;
            EXPECT_EQ(r.header("content-type"), "application/json");
            EXPECT_EQ(r.header("authorization"), row.bearer.empty() ? "" : "Bearer " + row.bearer);
        }
        EXPECT_TRUE(received);
        bool sent = false;
        for (const auto& c : calls) {
            // The recorded URL is the fake's address plus the path with nothing in between, which
            // confirms the slashes were dropped.
            if (c.body != row.body || c.url != row.fake->url() + row.path) continue;
            sent = true;
            // URL, headers and body travel in the config on standard input (-K -), so the argument
            // vector is the same fixed list for every message.
            EXPECT_EQ(c.argv, (std::vector<std::string>{"-q", "-sS", "--proto", "=http,https", "--max-time", row.max_time,
                                                        "-X", "POST", "-K", "-"}));
        }
        EXPECT_TRUE(sent);
    }

    // Every call, the periodic polls included: the fixed options only.
    const std::set<std::string> fixed = {"-q", "-sS", "--proto", "=http,https", "--max-time", "10", "15", "20", "25",
                                         "-X", "POST", "-K", "-"};
    // At least one recorded call per row, with periodic polls adding more.
    ASSERT_GE(calls.size(), std::size(rows));
    for (const auto& c : calls) {
        for (const auto& arg : c.argv) EXPECT_TRUE(fixed.count(arg)) << arg;
    }
    // Neither program log may contain either token or either pairing code.
    for (const fs::path& vault : {vault_a, vault_b}) {
        for (const std::string& line : log_lines(vault)) {
            for (const std::string& secret : {token_a, token_b, pair_code, vk_code})
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace qm::server
