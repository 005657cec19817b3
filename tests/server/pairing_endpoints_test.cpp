// The four pairing arms over HTTP, against a fake relay and a fake own server
// through real curl.
#include "server/pairing_endpoints.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay_testing.h"
#include "server_testing.h"

namespace qm::server {
namespace {

using namespace testing;
using test_support::Fault;

const std::string kBuiltinBot(kTelegramBot);

// f_ is declared after relay_ and own_ because options() reads relay_ while f_ is built, and
// members are built in declaration order.
class Pairing : public ::testing::Test {
protected:
    FakeRelay relay_;  // the maker's relay
    FakeRelay own_;    // the user's own server
    ServerFixture f_{options()};

    ServerOptions options() const {
        ServerOptions o;
        o.relay = relay_at(relay_);
        return o;
    }
    Json call(std::string_view path) { return post(f_.port(), path, Json::object()); }

    // The defaults are kDevice and kSyncToken. A case passes "" to make the device id or the token
    // blank, and leaves server unset to have no sync state file at all.
    struct Setup {
        std::optional<std::string> server;  // none: no sync state at all
        std::string device_id = kDevice;
        std::string token = kSyncToken;
    };
    // One case: the sync state, the fakes' answer on `path`, and no requests
    // left from the case before.
    void prepare(const Setup& s, FakeRelay& fake, const std::string& path, const std::string& action,
                 const std::optional<HttpAnswer>& answer, const std::optional<Fault>& fault) {
        // The old state file is removed first, so a case without a server really has none, rather
        // than the state from the case before.
        fs::remove(sync_state_path(f_.vault));
        if (s.server) plant_sync(f_.vault, *s.server, s.device_id, s.token);
        // Both fakes are cleared, not only the one this arm uses, so requests() counts just this
        // case and also catches a request sent to the wrong service.
        for (FakeRelay* r : {&relay_, &own_}) {
            r->http().clear_requests();
            r->http().clear_faults();
        }
        // The answer and the fault go only to the fake this arm talks to, on its path and action.
        if (answer) fake.set_reply(path, action, *answer, 1);
        if (fault) fake.http().set_fault(path, *fault);
    }
    std::size_t requests() const { return relay_.http().requests().size() + own_.http().requests().size(); }
};

// The code is six digits; `expected` names it "CODE". A reply without a code
// is compared as it is.
void expect_reply_with_code(const Json& got, Json expected) {
    // Example: expected {"ok":true,"code":"CODE"}, and the reply has code "042917". It is checked
    // to be six digits, then copied into expected, so the final comparison is exact for every
    // other member.
    if (expected.contains("code")) {
        const std::string code = got.value("code", "");
        ASSERT_EQ(code.size(), 6u) << got;
        EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << got;
        expected["code"] = code;
    }
    EXPECT_EQ(got, expected);
}

Json built_in(std::string bot = kBuiltinBot) {
    return {{"ok", true}, {"code", "CODE"}, {"bot", bot}, {"link", "https://t.me/" + bot}};
}

// Each arm of both services: the page's path, the fake that stands for the
// service and where on it the arm asks, the cases, and what the requests
// that reached the fake carry.
TEST_F(Pairing, BothServicesBothArms) {
    struct Case {
        std::string name;
        Setup setup;
        std::optional<HttpAnswer> answer;
        std::optional<Fault> fault;
        Json expected;
        // When false, the arm must answer without sending any request, and check_sent functions
        // skip the case.
        bool reaches_service = true;
    };
    using SentCheck = std::function<void(const Case&, const Json& got, const std::vector<HttpRequest>& sent)>;
    struct Arm {
        std::string api;
        FakeRelay* service;
        std::string path;
        std::string action;
        std::vector<Case> cases;
        SentCheck check_sent;
    };
    const Json tg_needs_sync = {{"error", std::string(kTelegramNeedsSync)}};
    const Json tg_no_code = {{"error", std::string(kTelegramNoCode)}};
    const Json vk_needs_server = {{"error", std::string(kVkNeedsServer)}};
    const Json vk_ok = {{"ok", true}, {"code", "CODE"}};
    const Json not_linked = {{"linked", false}};
    // Each arm names its page path, the fake standing for its service, the path and action to
    // answer on, its cases, and an optional check of the requests sent. An empty action marks the
    // own server's plain paths.
    const Arm arms[] = {
        {"/api/telegram/pair", &relay_, std::string(kRelayTgPath), "pair",
         {
             {"sync not set up", {std::nullopt}, {}, {}, tg_needs_sync, false},
             {"no device id", {maker_server(), ""}, {}, {}, tg_needs_sync, false},
             {"blank server", {"   "}, {}, {}, tg_needs_sync, false},
             // Never a credential of the own server to the maker's relay; its
             // users are sent to the VK pairing.
             {"own server", {own_.url()}, {}, {}, {{"error", std::string(kTelegramOwnServer)}}, false},
             {"own server without a device id", {own_.url(), ""}, {}, {}, tg_needs_sync, false},
             {"ok without a bot: the built-in one", {maker_server()}, {}, {}, built_in()},
             {"ok with a bot", {maker_server()}, HttpAnswer{200, R"({"ok":true,"bot":"FamilyVaultBot"})"}, {},
              built_in("FamilyVaultBot")},
             {"a bot that is no text", {maker_server()}, HttpAnswer{200, R"({"ok":true,"bot":7})"}, {}, built_in()},
             {"the relay's error object, unchanged", {maker_server()},
              HttpAnswer{200, R"({"ok":false,"error":{"code":429,"text":"slow down"}})"}, {},
              {{"error", {{"code", 429}, {"text", "slow down"}}}}},
             {"the relay's error text", {maker_server()}, HttpAnswer{200, R"({"ok":false,"error":"код занят"})"}, {},
              {{"error", "код занят"}}},
             {"an error page is read like any reply", {maker_server()}, HttpAnswer{503, R"({"error":"maintenance"})"},
              {}, {{"error", "maintenance"}}},
             {"ok as a text", {maker_server()}, HttpAnswer{200, R"({"ok":"true"})"}, {}, tg_no_code},
             {"not JSON", {maker_server()}, HttpAnswer{200, "<html>oops</html>"}, {}, tg_no_code},
             // An error the page would take for none.
             {"a null error", {maker_server()}, HttpAnswer{200, R"({"ok":false,"error":null})"}, {}, tg_no_code},
             {"an empty error", {maker_server()}, HttpAnswer{200, R"({"ok":false,"error":""})"}, {}, tg_no_code},
             {"curl fails: its output", {maker_server()}, {}, Fault::with(Fault::Kind::CutShort),
              {{"error", "сервер: {\"ok\""}}},
         },
         // The sync token in the body, no authorization header.
         [](const Case& c, const Json& got, const std::vector<HttpRequest>& sent) {
             // A case that got no request or no parseable request is skipped. Otherwise the token
             // must travel in the body with no authorization header, and a returned code must
             // match the one sent.
             if (!c.reaches_service || sent.empty()) return;
             Json body = Json::parse(sent[0].body);
             EXPECT_EQ(sent[0].header("authorization"), "");
             EXPECT_EQ(body.value("token", ""), kSyncToken);
             if (got.contains("code")) {
                 EXPECT_EQ(body.value("code", ""), got["code"]);
             }
         }},
        {"/api/telegram/status", &relay_, std::string(kRelayTgPath), "poll",
         {
             {"sync not set up", {std::nullopt}, {}, {}, not_linked, false},
             {"own server", {own_.url()}, {}, {}, not_linked, false},
             {"the reply, unchanged", {maker_server()}, HttpAnswer{200, R"({"linked":true,"user":"@me","n":1.5})"}, {},
              {{"linked", true}, {"user", "@me"}, {"n", 1.5}}},
             {"any JSON", {maker_server()}, HttpAnswer{200, R"([1,"x"])"}, {}, Json::parse(R"([1,"x"])")},
             {"without a device id it still asks", {maker_server(), ""},
              HttpAnswer{200, R"({"linked":false,"why":"x"})"}, {}, {{"linked", false}, {"why", "x"}}},
             {"not JSON", {maker_server()}, HttpAnswer{200, "linked"}, {}, not_linked},
             {"curl fails", {maker_server()}, {}, Fault::with(Fault::Kind::CutShort), not_linked},
         },
         {}},
        {"/api/vk-pair-code", &own_, "/v1/vk-pair", "",
         {
             {"sync not set up", {std::nullopt}, {}, {}, vk_needs_server, false},
             {"no device id", {own_.url(), ""}, {}, {}, vk_needs_server, false},
             {"no token", {own_.url(), kDevice, ""}, {}, {}, vk_needs_server, false},
             {"ok", {own_.url() + "/"}, {}, {}, vk_ok},
             {"whatever the server answers", {own_.url()}, HttpAnswer{500, "<html>error</html>"}, {}, vk_ok},
             {"curl fails: its output", {own_.url()}, {}, Fault::with(Fault::Kind::CutShort),
              {{"error", "сервер: {\"ok\""}}},
         },
         // The code and the device in the body, the sync token as the bearer.
         [](const Case& c, const Json& got, const std::vector<HttpRequest>& sent) {
             // The body is compared as exact text, key order included, with kDevice expected to be
             // "dev-7". Only cases that returned a code are checked.
             if (!c.reaches_service || sent.empty() || !got.contains("code")) return;
             EXPECT_EQ(sent[0].body, R"({"code":")" + got["code"].get<std::string>() + R"(","device_id":"dev-7"})");
             EXPECT_EQ(sent[0].header("authorization"), "Bearer " + kSyncToken);
         }},
        {"/api/vk-pair-status", &own_, "/v1/vk-pair-status", "",
         {
             {"sync not set up", {std::nullopt}, {}, {}, not_linked, false},
             {"no token", {own_.url(), kDevice, ""}, {}, {}, not_linked, false},
             {"the reply, unchanged", {own_.url()}, HttpAnswer{200, R"({"linked":true,"vk_id":12345})"}, {},
              {{"linked", true}, {"vk_id", 12345}}},
             {"without a device id it still asks", {own_.url(), ""}, HttpAnswer{200, R"({"linked":true})"}, {},
              {{"linked", true}}},
             {"not JSON", {own_.url()}, HttpAnswer{200, "yes"}, {}, not_linked},
             {"curl fails", {own_.url()}, {}, Fault::with(Fault::Kind::CutShort), not_linked},
         },
         // The device in the body, the sync token as the bearer.
         [](const Case& c, const Json&, const std::vector<HttpRequest>& sent) {
             // Every request is checked, and the device id comes from the case's own setup. So
             // when it is empty, the body must still carry "device_id":"".
             for (const auto& r : sent) {
                 EXPECT_EQ(r.header("authorization"), "Bearer " + kSyncToken);
                 EXPECT_EQ(r.body, R"({"device_id":")" + c.setup.device_id + "\"}");
             }
         }},
    };
    for (const Arm& arm : arms) {
        for (const Case& c : arm.cases) {
            SCOPED_TRACE(arm.api + ": " + c.name);
            prepare(c.setup, *arm.service, arm.path, arm.action, c.answer, c.fault);
            Json got = call(arm.api);
            expect_reply_with_code(got, c.expected);
            // Exactly one request in total across both fakes when the service is reached, and none
            // otherwise.
            EXPECT_EQ(requests(), c.reaches_service ? 1u : 0u);
            // Only the requests on this arm's path and action are handed to the check.
            if (arm.check_sent) arm.check_sent(c, got, arm.service->requests_to(arm.path, arm.action));
        }
    }
}

TEST(PairingWithoutCurl, TheSystemsTextOrNotLinked) {
    TempDir tools;
    FakeRelay relay;
    ServerOptions o;
    o.relay = relay_at(relay);
    // The curl path points to a file that is never created, so the program cannot be started at
    // all.
    o.relay.curl = (tools.path() / "no-curl").string();
    ServerFixture f(std::move(o));

    plant_sync(f.vault, maker_server());
    const std::string pair = post(f.port(), "/api/telegram/pair", Json::object()).value("error", "");
    // The Telegram pair arm prefixes the system's own error with "нет связи: ". On Windows only
    // the length shows that some text follows the prefix.
    EXPECT_TRUE(pair.starts_with("нет связи: ")) << pair;
    // The system's own text follows.
#ifdef _WIN32
    EXPECT_GT(pair.size(), std::string("нет связи: ").size() + 4) << pair;
#else
    EXPECT_NE(pair.find("No such file"), std::string::npos) << pair;
#endif
    // The status arm turns the same failure into a plain not-linked reply instead of an error.
    EXPECT_EQ(post(f.port(), "/api/telegram/status", Json::object()), Json({{"linked", false}}));

    // Sync now points at the fake's own URL, which routes to the VK arms. Their pair error carries
    // a different prefix from the Telegram one.
    plant_sync(f.vault, relay.url());
    const std::string vk = post(f.port(), "/api/vk-pair-code", Json::object()).value("error", "");
    EXPECT_TRUE(vk.starts_with("нет связи с сервером: ")) << vk;
    EXPECT_EQ(post(f.port(), "/api/vk-pair-status", Json::object()), Json({{"linked", false}}));
    // No request ever reached the fake, since curl never ran.
    EXPECT_TRUE(relay.http().requests().empty());
}

TEST(PairingPoisoned, AllFourRefuse) {
    FakeRelay relay;
    ServerOptions o = poisoning_options();
    o.relay = relay_at(relay);
    ServerFixture f(std::move(o));
    plant_sync(f.vault, maker_server());

    // The self-test call answers null, and afterwards each of the four arms refuses with "state
    // poisoned" and sends nothing to the relay.
    EXPECT_EQ(post(f.port(), "/api/self-test", Json::object()), nullptr);
    for (const char* path : {"/api/telegram/pair", "/api/telegram/status", "/api/vk-pair-code", "/api/vk-pair-status"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(post(f.port(), path, Json::object()), Json({{"error", "state poisoned"}}));
    }
    EXPECT_TRUE(relay.http().requests().empty());
}

}  // namespace
}  // namespace qm::server
