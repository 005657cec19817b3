// The API router: route table, session check, lock discipline and the
// failure mark of the shared state.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>

#include "server/router.h"
#include "server_testing.h"
#include "web/assets.h"

namespace qm::server {
namespace {

using testing::ServerFixture;

// Builds the session that every test here opens a vault with; its salt comes back unchanged in the
// replies that the list arm and the vault checks compare against.
Session some_session() {
    Session s;
    s.salt_b64 = "c2FsdA==";
    return s;
}

// Each path must be unique, start with "/api/", have 9 to 31 characters and be unbound on a fresh
// Router. Guards are counted per kind; Open is not counted, so it takes the rest: 59 − (33 + 1 + 2
// + 1 + 3) = 19 routes.
TEST(RouteTable, EveryPathOnceWithItsGuard) {
    Router r;
    std::set<std::string_view> paths;
    int session = 0, session_password = 0, bridge = 0, unchecked = 0, open_password = 0;
    for (const Route& route : r.routes()) {
        EXPECT_TRUE(route.path.starts_with("/api/")) << route.path;
        // "/api/" is 5 characters, so every path names at least 4 more.
        EXPECT_GE(route.path.size(), 9u);
        EXPECT_LE(route.path.size(), 31u);
        // insert() returns false in second when the path is already in the set, which flags a
        // duplicate route.
        EXPECT_TRUE(paths.insert(route.path).second) << route.path;
        // No route has an arm until set_arm or set_session_arm binds one.
        EXPECT_FALSE(route.bound());
        switch (route.guard) {
            case Guard::Session: ++session; break;
            case Guard::SessionPassword: ++session_password; break;
            case Guard::BridgeToken: ++bridge; break;
            case Guard::TokenUnchecked: ++unchecked; break;
            case Guard::OpenPassword: ++open_password; break;
            case Guard::Open: break;
        }
    }
    EXPECT_EQ(paths.size(), 59u);
    EXPECT_EQ(session, 33);
    EXPECT_EQ(session_password, 1);
    EXPECT_EQ(bridge, 2);
    EXPECT_EQ(unchecked, 1);
    EXPECT_EQ(open_password, 3);
    // This is the single TokenUnchecked route counted above.
    EXPECT_EQ(r.find("/api/lock")->guard, Guard::TokenUnchecked);
    EXPECT_EQ(r.find("/api/agent-key-create")->guard, Guard::SessionPassword);
    // What decides, changes or reads the agents' state, and the log arms.
    for (std::string_view path : {"/api/agent-pending", "/api/agent-approve", "/api/agent-deny", "/api/agent-grants",
                                  "/api/agent-revoke", "/api/agent-revoke-all", "/api/agent-test-request",
                                  "/api/agent-audit", "/api/agent-stats", "/api/agent-config",
                                  "/api/agent-config-save", "/api/agent-key-status", "/api/agent-key-revoke",
                                  "/api/agent-bridge-rotate", "/api/open-log", "/api/clear-log"}) {
        // Puts the path into any failure message from the check below.
        SCOPED_TRACE(std::string(path));
        EXPECT_EQ(r.find(path)->guard, Guard::Session);
    }
    // Binding an arm to a path that is not in the table throws, so a misspelt path cannot fail
    // silently.
    EXPECT_THROW(r.set_arm("/api/not-a-path", {}), std::logic_error);
}

// Matching is exact: case, a trailing slash, a query string and a shortened path all miss. A route
// that is in the table but has no arm, like /api/list here, gives the same reply as an unknown
// path.
TEST(Router, UnknownPathsAndUnboundArms) {
    Router r;
    std::atomic<int> calls{0};
    r.set_arm("/api/status", [&](const Json&, ServerState&) {
        ++calls;
        return Json{{"exists", false}};
    });
    ServerState state("vault.json");
    for (std::string_view path : {"/api/Status", "/api/status/", "/API/status", "/api/statu", "/api/", "",
                                  "/api/status?x=1", "/api/list"}) {
        SCOPED_TRACE(std::string(path));
        EXPECT_EQ(r.handle(path, Json::object(), state), Json({{"error", "unknown api"}}));
    }
    // None of the near-miss paths reached the status arm.
    EXPECT_EQ(calls.load(), 0);
    // A null body still reaches the arm, which ignores its body.
    EXPECT_EQ(r.handle("/api/status", nullptr, state), Json({{"exists", false}}));
}

TEST(Router, UnknownPathDoesNotTakeTheLock) {
    ServerState state("vault.json");
    // `held` keeps the state lock for the whole test on this thread.
    auto held = state.lock();
    // Would wait for ever if it took the lock.
    EXPECT_EQ(handle_api("/api/no-such-path", Json::object(), state), Json({{"error", "unknown api"}}));
}

// The fixture binds two session arms. One echoes the scope's token and session salt. The other has
// a field check that runs before the session check. Members are built in declaration order before
// the constructor body runs, so `state` already exists when the body opens the vault.
class SessionArms : public ::testing::Test {
protected:
    SessionArms() {
        router.set_session_arm("/api/list", [](const Json&, SessionScope& s) {
            return Json{{"token", s.token}, {"salt", s.session.salt_b64}};
        });
        router.set_session_arm(
            "/api/passwd", [](const Json&, SessionScope&) { return ok_reply(); },
            [](const Json& body) -> std::optional<Json> {
                if (text_or_empty(body, "old").empty()) return error_reply("field check first");
                return std::nullopt;
            });
        // The lock is released when the constructor returns, so the tests can take it again
        // through the router.
        auto lock = state.lock();
        // Opening the vault returns the one token that is valid when a test starts.
        token = lock.open_vault(some_session(), file_digest(""));
    }
    Router router;
    ServerState state{"vault.json"};
    std::string token;
};

// Every body that does not carry the open token as a string gets the expired-session reply. This
// covers a body that is not an object, a missing or non-string token, an empty token and an
// unknown token. Uppercase 'A' can never match, because tokens are lowercase hex.
TEST_F(SessionArms, TokenMustNameAnOpenSession) {
    const Json expired = {{"error", "сессия истекла — разблокируйте снова"}};
    struct Case {
        std::string name;
        Json body;
    } cases[] = {
        {"null body (not JSON)", nullptr},
        {"array body", Json::array({token})},
        {"no token", Json::object()},
        {"numeric token", Json{{"token", 12345}}},
        {"empty token", Json{{"token", ""}}},
        {"unknown token", Json{{"token", new_session_token()}}},
        {"token in other case", Json{{"token", std::string(32, 'A')}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(router.handle("/api/list", c.body, state), expired);
    }
    // Only the real token reaches the arm, and its scope carries the session from some_session().
    EXPECT_EQ(router.handle("/api/list", Json{{"token", token}}, state),
              Json({{"token", token}, {"salt", "c2FsdA=="}}));
}

// With a bad token, a missing "old" field still yields the field error. Once the field is present,
// the bad token fails the session check. With the real token as well, the arm runs.
TEST_F(SessionArms, FieldChecksRunBeforeTheSessionCheck) {
    EXPECT_EQ(router.handle("/api/passwd", Json{{"token", "nope"}}, state),
              Json({{"error", "field check first"}}));
    EXPECT_EQ(router.handle("/api/passwd", Json{{"token", "nope"}, {"old", "x"}}, state),
              Json({{"error", "сессия истекла — разблокируйте снова"}}));
    EXPECT_EQ(router.handle("/api/passwd", Json{{"token", token}, {"old", "x"}}, state), ok_reply());
}

TEST(SessionTable, TokensReachOneVault) {
    std::string a = new_session_token(), b = new_session_token();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);

    ServerState state("vault.json");
    auto lock = state.lock();
    // There is no vault until open_vault is called.
    EXPECT_EQ(lock.vault(), nullptr);
    std::string first = lock.open_vault(some_session(), file_digest(""));
    // add_token gives a second token for the same open vault.
    std::string second = lock.add_token();
    EXPECT_NE(first, second);
    EXPECT_EQ(lock.token_count(), 2u);
    // A change made through vault() must still be visible after the first token ends, which shows
    // both tokens share one vault.
    lock.vault()->salt_b64 = "b3RoZXI=";
    EXPECT_TRUE(lock.end_token(first));
    // Ending a token that is already gone returns false.
    EXPECT_FALSE(lock.end_token(first));
    EXPECT_FALSE(lock.has_token(first));
    ASSERT_NE(lock.vault(), nullptr);  // the other token keeps it open
    EXPECT_EQ(lock.vault()->salt_b64, "b3RoZXI=");
    EXPECT_TRUE(lock.end_token(second));
    EXPECT_EQ(lock.vault(), nullptr);  // the last token closed it

    // Opening a vault afresh ends every older token.
    std::string old_token = lock.open_vault(some_session(), file_digest(""));
    // The second open_vault drops the old token, leaving a count of 1.
    std::string fresh = lock.open_vault(some_session(), file_digest(""));
    EXPECT_FALSE(lock.has_token(old_token));
    EXPECT_TRUE(lock.has_token(fresh));
    EXPECT_EQ(lock.token_count(), 1u);
}

// Arms that misbehave on purpose.
std::shared_ptr<Router> faulty_router() {
    // Each arm below fails in a different way, so the test can tell a throw while holding the lock
    // from a throw without it.
    auto r = std::make_shared<Router>();
    // Throws while holding the lock.
    r->set_arm("/api/self-test", [](const Json&, ServerState& state) -> Json {
        auto lock = state.lock();
        throw std::runtime_error("internal fault");
    });
    // Throws without the lock.
    r->set_arm("/api/version", [](const Json&, ServerState&) -> Json { throw std::runtime_error("no lock"); });
    // A lock-taking arm, as the real ones are.
    r->set_arm("/api/status", [](const Json&, ServerState& state) {
        auto lock = state.lock();
        // Arms that take the lock must check the mark themselves and reply with kStatePoisoned.
        if (lock.poisoned()) return error_reply(kStatePoisoned);
        return Json{{"exists", false}};
    });
    // This session arm never runs once the state is marked; the poisoned reply comes back before
    // its token is checked.
    r->set_session_arm("/api/list", [](const Json&, SessionScope&) { return Json{{"items", Json::array()}}; });
    return r;
}

TEST(PoisonedState, AnArmThatDiesHoldingTheLockMarksItForGood) {
    ServerOptions o;
    o.router = faulty_router();
    ServerFixture f(std::move(o));
    const auto port = f.port();

    // Dying without the lock: no reply, nothing marked.
    EXPECT_EQ(testing::exchange(port, "POST /api/version HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}").bytes, "");
    // A throw that never took the lock leaves the state usable.
    EXPECT_EQ(testing::post(port, "/api/status", Json::object()), Json({{"exists", false}}));

    // Dying with the lock: no reply, and every later holder sees the mark.
    EXPECT_EQ(testing::exchange(port, "POST /api/self-test HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}").bytes, "");
    EXPECT_EQ(testing::post(port, "/api/status", Json::object()), Json({{"error", "state poisoned"}}));
    // The session route reports the mark even though "x" is not a valid token, so the poison check
    // runs before the token check.
    EXPECT_EQ(testing::post(port, "/api/list", Json{{"token", "x"}}), Json({{"error", "state poisoned"}}));
    EXPECT_EQ(testing::post(port, "/api/status", Json::object()), Json({{"error", "state poisoned"}}));
    // Paths that take no lock answer as before; page files are still served.
    EXPECT_EQ(testing::post(port, "/api/nothing", Json::object()), Json({{"error", "unknown api"}}));
    // Page files do not touch the state, so their status depends only on whether the asset is
    // built in.
    EXPECT_EQ(testing::get(port, "/ui.js").status, web::find_asset("ui.js") ? 200 : 404);
}

TEST(LockDiscipline, PageFilesAreServedWhileAnArmHoldsTheLock) {
    // `entered` signals that the arm holds the lock; `release` lets it finish.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    // Only the first call to /api/unlock blocks; exchange(false) clears the flag atomically.
    std::atomic<bool> first = true;
    auto r = std::make_shared<Router>();
    // `released` is captured as a shared_future copy; the flag and `entered` are captured by
    // reference and outlive the server fixture.
    r->set_arm("/api/unlock", [&, released](const Json&, ServerState& state) {
        auto lock = state.lock();
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();  // stands for a long key derivation
        }
        return ok_reply();
    });
    r->set_arm("/api/status", [](const Json&, ServerState& state) {
        auto lock = state.lock();
        return Json{{"exists", false}};
    });
    ServerOptions o;
    o.router = r;
    ServerFixture f(std::move(o));
    const auto port = f.port();

    auto slow = std::async(std::launch::async, [&] { return testing::post(port, "/api/unlock", Json::object()); });
    // Waiting here makes sure the lock is held before the next requests are sent.
    entered.get_future().wait();
    // This status request has to wait for the lock that the unlock arm holds.
    auto waiting = std::async(std::launch::async, [&] { return testing::post(port, "/api/status", Json::object()); });

    // Answered at once while the lock is held.
    testing::HttpReply page = testing::get(port, "/ui.js");
    // The page is answered while the lock is still held.
    EXPECT_EQ(page.status, web::find_asset("ui.js") ? 200 : 404);
    // An unknown API path takes no lock, so it is answered at once too.
    EXPECT_EQ(testing::post(port, "/api/other", Json::object()), Json({{"error", "unknown api"}}));
    // The API request that needs the lock is still waiting.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    // Releasing the arm frees the lock, so both pending requests can finish.
    release.set_value();
    EXPECT_EQ(slow.get(), ok_reply());
    // The status request finishes only after the unlock arm releases the lock.
    EXPECT_EQ(waiting.get(), Json({{"exists", false}}));
}

}  // namespace
}  // namespace qm::server
