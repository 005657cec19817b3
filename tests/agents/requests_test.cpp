// Requests, approvals, denials and grants over HTTP, against the real server.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <regex>

#include "agent_api_testing.h"
#include "common/file.h"
#include "support/os_errors.h"
#include "server/agent_endpoints.h"

namespace qm::agents {
namespace {

using testing::AgentApi;
using test_support::read_text;
using test_support::write_text;
using testing::Window;
// kMax is the largest uint64_t, 18446744073709551615. The saturation test writes it into the
// policy as both the lease time and the cooldown, and expects it back unchanged as the reply's ttl
// and as the stored expires_at.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Builds one pending entry with the four keys the server stores. created_at defaults to a fixed
// time so that planted lists compare equal to what stored() and bytes() read back.
Json request(std::string id, std::string agent, std::string secret, std::uint64_t created_at = 1700000000) {
    return {{"id", std::move(id)}, {"agent", std::move(agent)}, {"secret", std::move(secret)}, {"created_at", created_at}};
}
// Builds one lease entry. Tests pass 1 as expires_at for a lease already over and now_secs() plus
// an offset for an active one. They pass their own request_id only when the surviving entries must
// be told apart.
Json grant(std::string secret, std::string agent, std::uint64_t expires_at, std::string request_id = "r") {
    return {{"secret", std::move(secret)}, {"agent", std::move(agent)}, {"expires_at", expires_at},
            {"request_id", std::move(request_id)}};
}
// Ids of a stored list's entries, in order.
std::vector<std::string> ids(const Json& list, std::string_view key = "id") {
    // Collects the chosen key of each entry. An entry without the key shows as "?", so a missing
    // id appears in a mismatch message instead of shortening the list.
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.value(std::string(key), "?"));
    return out;
}

using Requests = AgentApi;

// The pending list keeps only objects with a string id, even an empty one, and drops the number id
// 5 and the bare "text". A missing or non-string agent becomes "agent", and a missing or null
// secret becomes "". The reply leaves out created_at.
TEST_F(Requests, PendingListShowsTextIdsWithDefaults) {
    // With no pending file yet, the arm answers an empty array, not an error.
    EXPECT_EQ(call("/api/agent-pending"), Json({{"requests", Json::array()}}));
    plant(kPendingFile, Json::array({request("a", "claude", "GITHUB_TOKEN"), Json{{"id", 5}, {"agent", "x"}}, "text",
                                     Json{{"id", ""}, {"agent", 7}, {"secret", nullptr}}, Json{{"id", "b"}}}));
    // The body's id "b" filters nothing: all three kept entries come back, in file order.
    EXPECT_EQ(call("/api/agent-pending", {{"id", "b"}}), Json::parse(R"({"requests": [
        {"id": "a", "agent": "claude", "secret": "GITHUB_TOKEN"},
        {"id": "", "agent": "agent", "secret": ""},
        {"id": "b", "agent": "agent", "secret": ""}]})"));
}

// Approval removes the request from pending, appends a grant ending at now plus ttl_secs, writes
// one log line and replies with the secret, the agent and the ttl it used.
TEST_F(Requests, ApprovalMakesAGrantForTheLeaseTime) {
    plant(kPendingFile, Json::array({request("req-1", "claude", "GITHUB_TOKEN"), request("req-2", "cursor", "AWS")}));
    plant_text(kAgentConfigFile, R"({"ttl_secs": 7200})");
    // The Window brackets the call, so the server's own clock reading can be checked to lie
    // between w.t0 and w.t1.
    Window w;
    EXPECT_EQ(call("/api/agent-approve", {{"id", "req-1"}}),
              Json({{"ok", true}, {"secret", "GITHUB_TOKEN"}, {"agent", "claude"}, {"ttl", 7200}}));
    w.close();

    // Only the approved request leaves the queue; req-2 stays where it was.
    EXPECT_EQ(ids(stored(kPendingFile)), std::vector<std::string>{"req-2"});
    Json grants = stored(kGrantsFile);
    ASSERT_EQ(grants.size(), 1u);
    // With ttl_secs 7200, a call made at time t stores t + 7200. The bounds below allow for the
    // seconds the call may span.
    const std::uint64_t expires = grants[0]["expires_at"];
    EXPECT_GE(expires, w.t0 + 7200);
    EXPECT_LE(expires, w.t1 + 7200);
    // Byte for byte: keys in order, two spaces a level.
    EXPECT_EQ(bytes(kGrantsFile), "[\n  {\n    \"agent\": \"claude\",\n    \"expires_at\": " + std::to_string(expires) +
                                      ",\n    \"request_id\": \"req-1\",\n    \"secret\": \"GITHUB_TOKEN\"\n  }\n]");
    // The log names the agent and the secret.
    ASSERT_EQ(log_lines().size(), 1u);
    // Only the contents are checked here, not the exact wording of the line.
    EXPECT_NE(log_lines()[0].find("claude"), std::string::npos);
    EXPECT_NE(log_lines()[0].find("GITHUB_TOKEN"), std::string::npos);

    // Only once.
    EXPECT_EQ(call("/api/agent-approve", {{"id", "req-1"}}), Json({{"error", "запрос не найден"}}));
    // The refused second approval added nothing: the listing still holds the single grant.
    EXPECT_EQ(call("/api/agent-grants")["grants"].size(), 1u);
}

// The stored id is the string "7", so a numeric 7 must not match it. A number, an empty string, a
// missing key, a null body and a null id all get the same missing-id error from both arms.
TEST_F(Requests, ApproveAndDenyNeedATextId) {
    plant(kPendingFile, Json::array({request("7", "claude", "S")}));
    const std::string before = bytes(kPendingFile);
    for (std::string path : {"/api/agent-approve", "/api/agent-deny"}) {
        for (Json body : {Json{{"id", 7}}, Json{{"id", ""}}, Json::object(), Json(nullptr), Json{{"id", nullptr}}}) {
            // Each failing combination is named in the message, so one mismatch in the double loop
            // can be traced to its arm and body.
            SCOPED_TRACE(path + " " + body.dump());
            EXPECT_EQ(call(path, body), Json({{"error", "не указан id запроса"}}));
        }
        // A body that is not JSON has no id either.
        EXPECT_EQ(server::testing::post_raw(f.port(), path, "id=7").body, R"({"error":"не указан id запроса"})");
        // A well-formed id that is not in the list gets the not-found error instead.
        EXPECT_EQ(call(path, {{"id", "8"}}), Json({{"error", "запрос не найден"}}));
    }
    // None of the refusals rewrote the pending file, not even with identical bytes.
    EXPECT_EQ(bytes(kPendingFile), before);
}

// With no policy file the limit is 3 active leases per secret. Only a, b and c count here. The
// lease that ended at 1, the lease of T and the entry with no expires_at (counted as expired) do
// not, so r1 would be the fourth, giving 3/3.
TEST_F(Requests, LeaseLimitCountsActiveGrantsOfTheSecret) {
    const std::uint64_t later = now_secs() + 10000;
    plant(kGrantsFile, Json::array({grant("S", "a", later), grant("S", "b", later), grant("S", "c", later),
                                    grant("S", "d", 1),        // expired
                                    grant("T", "a", later),    // another secret
                                    Json{{"secret", "S"}}}));  // no expiry: expired
    plant(kPendingFile, Json::array({request("r1", "e", "S"), request("r2", "e", "T")}));
    const std::string grants_before = bytes(kGrantsFile);

    // The error names the secret and shows count/limit.
    EXPECT_EQ(call("/api/agent-approve", {{"id", "r1"}}),
              Json({{"error", "лимит аренд на S достигнут (3/3) — отзовите старые"}}));
    // Moved to the end, unchanged; no grant, nothing logged.
    EXPECT_EQ(stored(kPendingFile), Json::array({request("r2", "e", "T"), request("r1", "e", "S")}));
    EXPECT_EQ(bytes(kGrantsFile), grants_before);
    EXPECT_TRUE(log_lines().empty());

    // A limit of 4 admits r1 as the fourth active lease of S (a, b, c, e). r3 then makes 4/4
    // against the same limit and is refused.
    plant_text(kAgentConfigFile, R"({"max_leases_per_secret": 4})");
    EXPECT_EQ(call("/api/agent-approve", {{"id", "r1"}}).value("ok", false), true);
    plant(kPendingFile, Json::array({request("r3", "f", "S")}));
    EXPECT_EQ(call("/api/agent-approve", {{"id", "r3"}}),
              Json({{"error", "лимит аренд на S достигнут (4/4) — отзовите старые"}}));
    plant_text(kAgentConfigFile, R"({"max_leases_per_secret": 0})");  // no limit
    // With the limit at 0, r3 becomes the fifth active lease of S and is still allowed.
    EXPECT_EQ(call("/api/agent-approve", {{"id", "r3"}}).value("ok", false), true);
}

// Without a policy file, leases last 3600 s and denials 600 s. An entry whose agent is missing or
// not a string takes "agent" in the reply and in the stored grant or denial, and a missing secret
// is stored as "".
TEST_F(Requests, DefaultsOfEntryAndPolicy) {
    // No policy file: 3600 s; an entry without agent or secret.
    plant(kPendingFile, Json::array({Json{{"id", "r1"}}, Json{{"id", "r2"}, {"agent", 5}}}));
    Window w;
    EXPECT_EQ(call("/api/agent-approve", {{"id", "r1"}}),
              Json({{"ok", true}, {"secret", ""}, {"agent", "agent"}, {"ttl", 3600}}));
    // Denial replies carry only ok, unlike approval replies.
    EXPECT_EQ(call("/api/agent-deny", {{"id", "r2"}}), Json({{"ok", true}}));
    w.close();
    Json g = stored(kGrantsFile)[0];
    EXPECT_EQ(g["agent"], "agent");
    EXPECT_EQ(g["secret"], "");
    EXPECT_GE(g["expires_at"].get<std::uint64_t>(), w.t0 + 3600);
    EXPECT_LE(g["expires_at"].get<std::uint64_t>(), w.t1 + 3600);
    // The denial of r2, agent 5, is stored under the default name "agent", ending 600 s after the
    // call.
    Json d = stored(kDenialsFile)[0];
    EXPECT_EQ(d["agent"], "agent");
    EXPECT_GE(d["expires_at"].get<std::uint64_t>(), w.t0 + 600);
    EXPECT_LE(d["expires_at"].get<std::uint64_t>(), w.t1 + 600);
}

// now + 18446744073709551615 would wrap around in uint64_t. The expected values show the sum
// clamped at kMax instead: the grant ends at kMax and the reply's ttl is kMax.
TEST_F(Requests, LongLeasesAndCooldownsSaturate) {
    plant_text(kAgentConfigFile, R"({"ttl_secs": 18446744073709551615, "deny_cooldown_secs": 18446744073709551615})");
    plant(kPendingFile, Json::array({request("r1", "a", "S"), request("r2", "a", "S")}));
    EXPECT_EQ(call("/api/agent-approve", {{"id", "r1"}}),
              Json({{"ok", true}, {"secret", "S"}, {"agent", "a"}, {"ttl", kMax}}));
    // The clamped value is what reaches the file, not only the reply.
    EXPECT_EQ(stored(kGrantsFile)[0]["expires_at"], kMax);
    Window w;
    Json listed = call("/api/agent-grants");
    w.close();
    ASSERT_EQ(listed["grants"].size(), 1u);
    // The listing reports expires_in as kMax minus its clock reading, so it lies between kMax -
    // w.t1 and kMax - w.t0.
    const std::uint64_t left = listed["grants"][0]["expires_in"];
    EXPECT_GE(left, kMax - w.t1);
    EXPECT_LE(left, kMax - w.t0);

    // The cooldown sum clamps the same way for the denial.
    EXPECT_EQ(call("/api/agent-deny", {{"id", "r2"}}), Json({{"ok", true}}));
    // Compared as parsed JSON, so key order in the file does not matter here.
    EXPECT_EQ(stored(kDenialsFile), Json::parse(R"([{"secret": "S", "agent": "a", "expires_at": 18446744073709551615}])"));
}

// Before appending, a denial drops every entry whose cooldown is over. That means expires_at 1,
// the non-object "text", the entry without expires_at and the one with -1. Only the running entry
// survives, followed by the new denial: 2 in all.
TEST_F(Requests, DenialPrunesExpiredOnesAndKeepsRunningOnes) {
    const std::uint64_t later = now_secs() + 10000;
    plant_text(kAgentConfigFile, R"({"deny_cooldown_secs": 0})");
    plant(kDenialsFile, Json::array({Json{{"secret", "S"}, {"agent", "a"}, {"expires_at", 1}},
                                     Json{{"secret", "S"}, {"agent", "a"}, {"expires_at", later}}, "text",
                                     Json{{"secret", "S"}, {"agent", "a"}}, Json{{"secret", "S"}, {"expires_at", -1}}}));
    plant(kPendingFile, Json::array({request("r1", "a", "S")}));
    Window w;
    EXPECT_EQ(call("/api/agent-deny", {{"id", "r1"}}), Json({{"ok", true}}));
    w.close();
    // The emptied queue is written as the compact "[]", not as an indented empty array.
    EXPECT_EQ(bytes(kPendingFile), "[]");
    Json denials = stored(kDenialsFile);
    ASSERT_EQ(denials.size(), 2u);
    EXPECT_EQ(denials[0], Json({{"secret", "S"}, {"agent", "a"}, {"expires_at", later}}));
    // A cooldown of 0 ends at once.
    const std::uint64_t expires = denials[1]["expires_at"];
    EXPECT_GE(expires, w.t0);
    EXPECT_LE(expires, w.t1);
    // Only the last entry's bytes are compared: keys in alphabetical order, two spaces of indent
    // per level, and the array closed with no trailing newline.
    EXPECT_EQ(bytes(kDenialsFile).substr(bytes(kDenialsFile).rfind("  {")),
              "  {\n    \"agent\": \"a\",\n    \"expires_at\": " + std::to_string(expires) +
                  ",\n    \"secret\": \"S\"\n  }\n]");
    // The denial line names the secret but not the agent, unlike the approval and revoke lines.
    EXPECT_EQ(log_lines(), std::vector<std::string>{"агент запросил S: отклонено"});
    // A denied request is gone from the queue, so a second denial finds nothing.
    EXPECT_EQ(call("/api/agent-deny", {{"id", "r1"}}), Json({{"error", "запрос не найден"}}));
}

TEST_F(Requests, LogLinesCarryAgentNamesEscapedAndCut) {
    // Agents choose their names and the names of what they ask for: a line
    // break must not make a second log line, and a long name is cut.
    const std::string agent = "bot\n[1700000000] агент admin: доступ к ALL выдан";
    // After escaping, "KEY\r\n" becomes the seven characters KEY\r\n. The cut leaves 200
    // characters, so 193 of the 300 x's remain. The agent name is shorter than 200 and stays
    // whole.
    const std::string secret = "KEY\r\n" + std::string(300, 'x');
    plant(kPendingFile, Json::array({request("r1", agent, secret), request("r2", agent, secret)}));
    EXPECT_EQ(call("/api/agent-approve", {{"id", "r1"}}).value("ok", false), true);
    EXPECT_EQ(call("/api/agent-deny", {{"id", "r2"}}).value("ok", false), true);
    // Revoke matches the raw names as stored, not the escaped log forms.
    EXPECT_EQ(call("/api/agent-revoke", {{"secret", secret}, {"agent", agent}}).value("ok", false), true);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    // Line breaks are written as backslash-n and backslash-r, so the forged second line stays part
    // of the first.
    const std::string safe_agent = "bot\\n[1700000000] агент admin: доступ к ALL выдан";
    const std::string safe_secret = "KEY\\r\\n" + std::string(200 - 7, 'x');
    EXPECT_EQ(lines[0], "агент " + safe_agent + ": доступ к " + safe_secret + " выдан на 3600 с");
    EXPECT_EQ(lines[1], "агент запросил " + safe_secret + ": отклонено");
    EXPECT_EQ(lines[2], "агент " + safe_agent + ": аренда " + safe_secret + " отозвана");
    // The files and replies keep the names as they are.
    EXPECT_EQ(stored(kDenialsFile)[0]["secret"], secret);
}

// The listing drops the expired S2, the entry with the non-string secret 5 and the bare "text",
// keeping file order. S3 has no agent and is shown under "agent". The body's secret S2 filters
// nothing.
TEST_F(Requests, GrantListShowsActiveOnes) {
    const std::uint64_t later = now_secs() + 10000;
    plant(kGrantsFile, Json::array({grant("S1", "a", later), grant("S2", "a", 1), Json{{"secret", 5}, {"expires_at", later}},
                                    Json{{"secret", "S3"}, {"expires_at", later}}, "text", grant("S4", "b", later + 5)}));
    Json listed = call("/api/agent-grants", {{"secret", "S2"}})["grants"];
    ASSERT_EQ(listed.size(), 3u);
    // The surviving entries keep their file order: S1, S3, S4.
    EXPECT_EQ(ids(listed, "secret"), (std::vector<std::string>{"S1", "S3", "S4"}));
    EXPECT_EQ(listed[1]["agent"], "agent");
    // S4 ends 5 s after S1, and the difference must be exactly 5, so both remaining times are
    // expected to come from one clock reading.
    EXPECT_EQ(listed[2]["expires_in"].get<std::uint64_t>() - listed[0]["expires_in"].get<std::uint64_t>(), 5u);
    // expires_in is expires_at minus now, so a lease ending 10000 s after planting shows a value
    // between 1 and 10000.
    EXPECT_GE(listed[0]["expires_in"].get<std::uint64_t>(), 1u);
    EXPECT_LE(listed[0]["expires_in"].get<std::uint64_t>(), 10000u);
}

// Revoke removes every active grant matching both secret and agent, here request ids 1 and 4. It
// keeps the other agent's grant (2), the expired one (3) and the non-object "text", in their
// order.
TEST_F(Requests, RevokeRemovesActiveGrantsOfTheAgentAndSecret) {
    const std::uint64_t later = now_secs() + 10000;
    plant(kGrantsFile, Json::array({grant("S", "a", later, "1"), grant("S", "b", later, "2"), grant("S", "a", 1, "3"),
                                    grant("S", "a", later, "4"), "text"}));
    EXPECT_EQ(call("/api/agent-revoke", {{"secret", "S"}, {"agent", "a"}}), Json({{"ok", true}}));
    Json left = stored(kGrantsFile);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0]["request_id"], "2");
    EXPECT_EQ(left[1]["request_id"], "3");
    EXPECT_EQ(left[2], "text");
    EXPECT_EQ(log_lines(), std::vector<std::string>{"агент a: аренда S отозвана"});

    const std::string before = bytes(kGrantsFile);
    // After the first revoke nothing active matches S/a. A body without an agent, or with a
    // non-string secret, also finds nothing, and none of these rewrite the file.
    for (Json body : {Json{{"secret", "S"}, {"agent", "a"}}, Json{{"secret", "S"}}, Json{{"secret", 5}, {"agent", "a"}}}) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(call("/api/agent-revoke", body), Json({{"error", "аренда не найдена"}}));
    }
    EXPECT_EQ(bytes(kGrantsFile), before);
}

TEST_F(Requests, RevokeAllEmptiesTheList) {
    // Even with no grants file, revoke-all writes "[]" and reports 0 revoked.
    EXPECT_EQ(call("/api/agent-revoke-all"), Json({{"ok", true}, {"revoked", 0}}));
    EXPECT_EQ(bytes(kGrantsFile), "[]");
    plant(kGrantsFile, Json::array({grant("S", "a", 1), "text", grant("T", "b", now_secs() + 100)}));
    // revoked counts every entry that was in the file, including the expired grant and the bare
    // "text": 3. Each call logs its count.
    EXPECT_EQ(call("/api/agent-revoke-all"), Json({{"ok", true}, {"revoked", 3}}));
    EXPECT_EQ(bytes(kGrantsFile), "[]");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"все аренды агентов отозваны (0)", "все аренды агентов отозваны (3)"}));
}

// A test request goes to the end of the queue with the fixed agent and secret shown below. Its
// created_at is the same second that appears in its id, and it writes no log line.
TEST_F(Requests, TestRequestIsAppended) {
    plant(kPendingFile, Json::array({request("req-1", "claude", "S")}));
    Window w;
    Json reply = call("/api/agent-test-request");
    w.close();
    const std::string id = reply.value("id", "");
    // "req-test-" + the time + "-" + 8 random bytes in hex.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, std::regex("req-test-([0-9]+)-[0-9a-f]{16}"))) << reply;
    // m[1] is the time part of the id, which must fall inside the window.
    const std::uint64_t at = std::stoull(m[1]);
    EXPECT_GE(at, w.t0);
    EXPECT_LE(at, w.t1);
    EXPECT_EQ(reply, Json({{"ok", true}, {"id", id}}));
    const std::string t = std::to_string(at);
    // The whole file is rewritten in the indented, key-sorted form, including the planted entry.
    EXPECT_EQ(bytes(kPendingFile),
              "[\n  {\n    \"agent\": \"claude\",\n    \"created_at\": 1700000000,\n    \"id\": \"req-1\",\n"
              "    \"secret\": \"S\"\n  },\n  {\n    \"agent\": \"Тест\",\n    \"created_at\": " + t +
              ",\n    \"id\": \"" + id + "\",\n    \"secret\": \"TEST_SECRET\"\n  }\n]");
    EXPECT_TRUE(log_lines().empty());
    // It is decided like any request.
    EXPECT_EQ(call("/api/agent-deny", {{"id", id}}), Json({{"ok", true}}));
    // Two within one second are two requests.
    const std::string first = call("/api/agent-test-request").value("id", "");
    const std::string second = call("/api/agent-test-request").value("id", "");
    EXPECT_NE(first, second);
    // The denied test request is gone, so the queue holds the original request and the two new
    // ones, in order of creation.
    EXPECT_EQ(ids(stored(kPendingFile)), (std::vector<std::string>{"req-1", first, second}));
}

TEST_F(Requests, DeepFilesReadAsEmptyAndTheServerLives) {
    // Nesting 200000 levels deep is expected to be refused by the reader rather than exhaust the
    // stack. The three files below all use it.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    plant_text(kPendingFile, deep);
    plant_text(kGrantsFile, "[" + deep + "]");
    plant_text(kAgentConfigFile, R"({"ttl_secs": 5, "auto_allow": )" + deep + "}");
    // A list too deep to read is treated as empty, for pending and for grants alike.
    EXPECT_EQ(call("/api/agent-pending"), Json({{"requests", Json::array()}}));
    EXPECT_EQ(call("/api/agent-grants"), Json({{"grants", Json::array()}}));
    // A policy too deep to read holds agents back.
    Json closed = agent_config_to_json(closed_agent_config());
    closed["damaged"] = true;
    closed["daily_limit"] = AgentConfig{}.daily_limit;  // what a save of the form stores
    EXPECT_EQ(call("/api/agent-config"), closed);
    // The deep grants file counts as empty here too, so 0 are revoked.
    EXPECT_EQ(call("/api/agent-revoke-all"), Json({{"ok", true}, {"revoked", 0}}));
    // The server still answers an unrelated arm after all of the above.
    EXPECT_EQ(call("/api/status"), Json({{"exists", false}}));
}

// ---- the session -----------------------------------------------------------

// Every account on the computer reaches the port: the arms that decide,
// change or read the agents' state, and the log arms, answer nothing and
// change nothing without the session. The phone's decisions, which come from
// inside the program, need none (below).
TEST_F(AgentApi, TheAgentArmsAndTheLogNeedTheSession) {
    // Plants a pending request, an active grant, a key file, a bridge token and a log line, so a
    // refused arm has something it could have changed.
    plant(kPendingFile, Json::array({request("r1", "a", "S")}));
    plant(kGrantsFile, Json::array({grant("S", "a", now_secs() + 1000)}));
    plant_text(kAgentKeyFile, R"({"created_at": 1700000000})");
    plant_text(kBridgeTokenFile, std::string(48, 'b'));
    append_log(f.vault, "строка до проверок");
    // Snapshots the bytes of every agent file and the log, plus whether the denials and policy
    // files exist. Any write by a refused arm would show in the comparison at the end.
    auto files = [&] {
        std::vector<std::string> out;
        for (auto name : {kPendingFile, kGrantsFile, kAgentKeyFile, kBridgeTokenFile}) out.push_back(bytes(name));
        out.push_back(read_text(log_path(f.vault)));
        out.push_back(std::filesystem::exists(file(kDenialsFile)) ? "denials" : "");
        out.push_back(std::filesystem::exists(file(kAgentConfigFile)) ? "policy" : "");
        return out;
    };
    const auto before = files();

    // Each arm gets a body that would succeed under a valid session, so a refusal can only come
    // from the token check.
    const std::pair<std::string, Json> arms[] = {
        {"/api/agent-pending", Json::object()},
        {"/api/agent-approve", {{"id", "r1"}}},
        {"/api/agent-deny", {{"id", "r1"}}},
        {"/api/agent-grants", Json::object()},
        {"/api/agent-revoke", {{"secret", "S"}, {"agent", "a"}}},
        {"/api/agent-revoke-all", Json::object()},
        {"/api/agent-test-request", Json::object()},
        {"/api/agent-audit", Json::object()},
        {"/api/agent-stats", Json::object()},
        {"/api/agent-config", Json::object()},
        {"/api/agent-config-save", {{"auto_allow", Json::array({"S"})}, {"daily_limit", 0}}},
        {"/api/agent-key-status", Json::object()},
        {"/api/agent-key-revoke", Json::object()},
        {"/api/agent-bridge-rotate", Json::object()},
        {"/api/open-log", Json::object()},
        {"/api/clear-log", Json::object()},
    };
    // Every kind of bad token gets this same error, with nothing in it that tells the kinds apart.
    const Json expired = {{"error", "сессия истекла — разблокируйте снова"}};
    auto refused_with = [&](const std::string& what, const std::function<void(Json&)>& set_token) {
        for (const auto& [path, body] : arms) {
            SCOPED_TRACE(what + " " + path);
            Json sent = body;
            set_token(sent);
            EXPECT_EQ(server::testing::post(f.port(), path, sent), expired);
        }
    };
    refused_with("no token", [](Json&) {});
    refused_with("an empty token", [](Json& b) { b["token"] = ""; });
    // A well-formed token that no session holds.
    refused_with("another token", [](Json& b) { b["token"] = server::new_session_token(); });
    refused_with("a number", [](Json& b) { b["token"] = 12345; });
    // The uppercased copy must be refused, so the token is compared exactly, case included.
    std::string upper = session_token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    refused_with("the token in upper case", [&](Json& b) { b["token"] = upper; });
    // A session that was open: its token ends with the lock.
    const std::string ended = session_token;
    // Locking ends the session, and its old token is refused afterwards like any stranger's.
    EXPECT_EQ(call("/api/lock"), Json({{"ok", true}}));
    refused_with("an ended session", [&](Json& b) { b["token"] = ended; });
    // None of the refused calls changed a file, the log, or the existence of the denials and
    // policy files.
    EXPECT_EQ(files(), before);

    // The same request under an open session goes through.
    session_token = server::testing::open_bare_session(f.server->state());
    EXPECT_EQ(call("/api/agent-approve", {{"id", "r1"}}).value("ok", false), true);
}

// ---- failures --------------------------------------------------------------

class RequestFailures : public AgentApi {
protected:
    // Resets the injected write failure and the lock wait, so that neither carries over into the
    // next test.
    void TearDown() override {
        testing::fail_list_writes_to({});
        testing::set_lock_wait(std::chrono::milliseconds(0));
    }
    // kDenied is the system's text for EACCES, which the injected write failures report. kIsFolder
    // is the text reported when a folder stands where a file should be.
    const std::string kDenied = os_error_text(EACCES);
    const std::string kIsFolder = qm::test_support::folder_in_the_way_text();
};

// The pending list is written before any grant or denial, so when that write fails neither file
// appears and nothing is logged.
TEST_F(RequestFailures, PendingWriteFailsNothingElseChanges) {
    plant(kPendingFile, Json::array({request("r1", "a", "S")}));
    const std::string before = bytes(kPendingFile);
    testing::fail_list_writes_to(file(kPendingFile));
    for (std::string path : {"/api/agent-approve", "/api/agent-deny"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(call(path, {{"id", "r1"}}), Json({{"error", "не удалось обновить очередь: " + kDenied}}));
    }
    // The test-request arm reports the system text with no prefix.
    EXPECT_EQ(call("/api/agent-test-request"), Json({{"error", kDenied}}));
    EXPECT_EQ(bytes(kPendingFile), before);
    EXPECT_FALSE(std::filesystem::exists(file(kGrantsFile)));
    EXPECT_FALSE(std::filesystem::exists(file(kDenialsFile)));
    EXPECT_TRUE(log_lines().empty());
}

// When the grant write fails after the request has left the queue, the request is written back at
// the end ([r2, r1]) and the grants file keeps its bytes.
TEST_F(RequestFailures, GrantWriteFailsTheRequestGoesBackToTheEnd) {
    plant(kPendingFile, Json::array({request("r1", "a", "S"), request("r2", "b", "T")}));
    plant_text(kGrantsFile, "[]");
    testing::fail_list_writes_to(file(kGrantsFile));
    EXPECT_EQ(call("/api/agent-approve", {{"id", "r1"}}), Json({{"error", "не удалось сохранить аренду: " + kDenied}}));
    EXPECT_EQ(stored(kPendingFile), Json::array({request("r2", "b", "T"), request("r1", "a", "S")}));
    EXPECT_EQ(bytes(kGrantsFile), "[]");

    plant(kGrantsFile, Json::array({grant("S", "a", now_secs() + 100)}));
    // A failed revoke reports its own prefix and leaves the grant in place.
    EXPECT_EQ(call("/api/agent-revoke", {{"secret", "S"}, {"agent", "a"}}),
              Json({{"error", "не удалось сохранить: " + kDenied}}));
    EXPECT_EQ(stored(kGrantsFile).size(), 1u);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(RequestFailures, ALeaseLimitRefusalNeverLosesTheRequest) {
    // The refusal is known before the request leaves the list; the request
    // moves to the end in one write, and when that write fails the list stays
    // as it was, request included.
    const std::uint64_t later = now_secs() + 10000;
    plant(kGrantsFile, Json::array({grant("S", "a", later), grant("S", "b", later), grant("S", "c", later)}));
    plant(kPendingFile, Json::array({request("r1", "e", "S"), request("r2", "e", "T")}));
    const std::string before = bytes(kPendingFile);
    const Json refused = {{"error", "лимит аренд на S достигнут (3/3) — отзовите старые"}};
    // With queue writes failing, the limit refusal still comes back, not a write error, and the
    // queue keeps its bytes, r1 still first.
    testing::fail_list_writes_to(file(kPendingFile));
    EXPECT_EQ(call("/api/agent-approve", {{"id", "r1"}}), refused);
    EXPECT_EQ(bytes(kPendingFile), before);
    testing::fail_list_writes_to({});
    // Once writes work again, the same refusal moves r1 behind r2.
    EXPECT_EQ(call("/api/agent-approve", {{"id", "r1"}}), refused);
    EXPECT_EQ(ids(stored(kPendingFile)), (std::vector<std::string>{"r2", "r1"}));
    EXPECT_EQ(stored(kGrantsFile).size(), 3u);
}

TEST_F(RequestFailures, AFolderInPlaceOfTheFile) {
    plant(kPendingFile, Json::array({request("r1", "a", "S"), request("r2", "b", "T")}));
    // Folders stand where the grants and denials files would be, so both reads and writes of them
    // meet the folder error.
    std::filesystem::create_directory(file(kGrantsFile));
    std::filesystem::create_directory(file(kDenialsFile));
    EXPECT_EQ(call("/api/agent-approve", {{"id", "r1"}}), Json({{"error", "не удалось сохранить аренду: " + kIsFolder}}));
    // The failed grant write put r1 back behind r2.
    EXPECT_EQ(ids(stored(kPendingFile)), (std::vector<std::string>{"r2", "r1"}));
    EXPECT_EQ(call("/api/agent-revoke-all"), Json({{"error", "не удалось очистить: " + kIsFolder}}));
    // A denial that cannot be stored is reported, and the request goes back
    // to the end of the list: without its cooldown it must stay undecided.
    EXPECT_EQ(call("/api/agent-deny", {{"id", "r2"}}), Json({{"error", "не удалось сохранить отказ: " + kIsFolder}}));
    // r2 moved behind r1, and nothing was logged for the failed denial.
    EXPECT_EQ(ids(stored(kPendingFile)), (std::vector<std::string>{"r1", "r2"}));
    EXPECT_TRUE(log_lines().empty());
    std::filesystem::remove(file(kDenialsFile));
    // With the folder removed, the denial is stored and r2 leaves the queue for good.
    EXPECT_EQ(call("/api/agent-deny", {{"id", "r2"}}), Json({{"ok", true}}));
    EXPECT_EQ(ids(stored(kPendingFile)), std::vector<std::string>{"r1"});

    std::filesystem::remove(file(kPendingFile));
    std::filesystem::create_directory(file(kPendingFile));
    // With the queue itself a folder, appending reports the bare folder error.
    EXPECT_EQ(call("/api/agent-test-request"), Json({{"error", kIsFolder}}));
    // The unreadable queue reads as empty, so r1 is not found.
    EXPECT_EQ(call("/api/agent-approve", {{"id", "r1"}}), Json({{"error", "запрос не найден"}}));
}

TEST_F(RequestFailures, TheLockCannotBeHad) {
    plant(kPendingFile, Json::array({request("r1", "a", "S")}));
    plant(kGrantsFile, Json::array({grant("S", "a", now_secs() + 100)}));
    struct Case {
        std::string path;
        Json body;
        std::string prefix;
    } cases[] = {
        {"/api/agent-approve", {{"id", "r1"}}, "не удалось обновить очередь: "},
        {"/api/agent-deny", {{"id", "r1"}}, "не удалось обновить очередь: "},
        {"/api/agent-revoke", {{"secret", "S"}, {"agent", "a"}}, "не удалось сохранить: "},
        {"/api/agent-revoke-all", Json::object(), "не удалось очистить: "},
        {"/api/agent-test-request", Json::object(), ""},
        {"/api/agent-config-save", {{"ttl_secs", 5}}, "не удалось сохранить: "},
    };
    // Checks that the planted request and grant remain, and that no denial or policy file was
    // created.
    auto unchanged = [&] {
        EXPECT_EQ(ids(stored(kPendingFile)), std::vector<std::string>{"r1"});
        EXPECT_EQ(stored(kGrantsFile).size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(file(kDenialsFile)));
        EXPECT_FALSE(std::filesystem::exists(file(kAgentConfigFile)));
    };

    // Another holder keeps it past the wait.
    testing::set_lock_wait(std::chrono::milliseconds(50));
    {
        // Holds the lock from the test, in the role of another holder, until the end of this
        // block.
        auto held = lock_agent_files(f.vault);
        ASSERT_TRUE(held.has_value());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            EXPECT_EQ(call(c.path, c.body), Json({{"error", c.prefix + "agent files are locked by another process"}}));
        }
        unchanged();
        // Reading takes no lock.
        EXPECT_EQ(call("/api/agent-pending")["requests"].size(), 1u);
        EXPECT_EQ(call("/api/agent-grants")["grants"].size(), 1u);
        // 3600 is the default lease time, read with no policy file present while the lock is held.
        EXPECT_EQ(call("/api/agent-config")["ttl_secs"], 3600);
    }

    // The lock file cannot be opened.
    std::filesystem::remove(file(kLockFile));
    // With a folder where the lock file should be, every writing arm fails with the folder error
    // under its own prefix, and nothing changes.
    std::filesystem::create_directory(file(kLockFile));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(call(c.path, c.body), Json({{"error", c.prefix + kIsFolder}}));
    }
    unchanged();
    EXPECT_TRUE(log_lines().empty());
}

// ---- damaged files ---------------------------------------------------------

TEST_F(AgentApi, DamagedFilesAreKeptAsideBeforeAWrite) {
    // Each case names one damaged file, its bytes and an arm that must rewrite that file.
    struct Case {
        std::string name;
        std::string_view file;
        std::string corrupt;
        std::string path;
        Json body;
    } cases[] = {
        {"grants that are not UTF-8", kGrantsFile, "[{\"secret\": \"\xFF\"}]", "/api/agent-revoke-all", Json::object()},
        {"grants with text after the array", kGrantsFile, "[] [", "/api/agent-approve", {{"id", "r1"}}},
        {"denials that are an object", kDenialsFile, R"({"secret": "S"})", "/api/agent-deny", {{"id", "r2"}}},
        {"pending with a byte-order mark", kPendingFile, "\xEF\xBB\xBF[]", "/api/agent-test-request", Json::object()},
        {"pending too deep", kPendingFile, std::string(200, '[') + std::string(200, ']'), "/api/agent-test-request",
         Json::object()},
        {"a policy in the array form", kAgentConfigFile, "[50, 3600]", "/api/agent-config-save", {{"ttl_secs", 60}}},
    };
    // Each case gets its own directory and server, so set-aside files from one case cannot be
    // counted in another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        server::testing::TestServer server(dir.path() / "vault.json");
        auto path_of = [&](std::string_view name) { return agent_file_path(dir.path() / "vault.json", name); };
        // The queue gets two requests for S unless the queue itself is the damaged file, so
        // approve and deny have something to decide.
        if (c.file != kPendingFile)
            write_text(path_of(kPendingFile), Json::array({request("r1", "a", "S"), request("r2", "a", "S")}).dump());
        write_text(path_of(c.file), c.corrupt);

        Json body = c.body;
        body["token"] = server::testing::open_bare_session(server.state());
        Json reply = server::testing::post(server.port(), c.path, body);
        // The write still succeeds despite the damaged file.
        EXPECT_EQ(reply.value("ok", false), true) << reply;
        // The damaged bytes lie aside untouched, and a fresh file took the place.
        auto aside = test_support::files_starting_with(dir.path(), path_of(c.file).filename().string() + ".corrupt-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_text(aside[0]), c.corrupt);
        auto fresh = parse_agent_file(read_text(path_of(c.file)));
        ASSERT_TRUE(fresh.has_value());
        // The fresh file is an object for the policy and an array for the lists.
        EXPECT_EQ(fresh->is_object(), c.file == kAgentConfigFile);
        std::string log = read_text(log_path(dir.path() / "vault.json"));
        std::size_t lines = 0;
        // Counts occurrences of "kept aside" in the log: each case must report its damaged file
        // exactly once.
        for (std::size_t at = 0; (at = log.find("kept aside", at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, 1u) << log;
    }
}

// ---- the lock's mark -------------------------------------------------------

TEST(AgentApiPoisoned, EveryAgentPathRefuses) {
    // The server here is started with poisoning options; after the self-test call below, whose
    // reply is null, every agent path refuses.
    server::testing::ServerFixture f(server::testing::poisoning_options());
    // The create call opens a session whose token only the key-create body carries. The other
    // calls send none and still get "state poisoned" rather than the session error.
    const std::string token = server::testing::post(f.port(), "/api/create", {{"password", "пароль-для-теста"}})["token"];
    write_text(agent_file_path(f.vault, kPendingFile), Json::array({request("r1", "a", "S")}).dump());
    const std::string before = read_text(agent_file_path(f.vault, kPendingFile));

    EXPECT_EQ(server::testing::post(f.port(), "/api/self-test", Json::object()), nullptr);
    const std::pair<std::string, Json> calls[] = {
        {"/api/agent-pending", Json::object()},
        {"/api/agent-approve", {{"id", "r1"}}},
        {"/api/agent-deny", {{"id", "r1"}}},
        {"/api/agent-grants", Json::object()},
        {"/api/agent-revoke", {{"secret", "S"}, {"agent", "a"}}},
        {"/api/agent-revoke-all", Json::object()},
        {"/api/agent-test-request", Json::object()},
        {"/api/agent-key-create", {{"token", token}}},
        {"/api/agent-key-status", Json::object()},
        {"/api/agent-key-revoke", Json::object()},
        {"/api/agent-config", Json::object()},
        {"/api/agent-config-save", {{"ttl_secs", 5}}},
    };
    for (const auto& [path, body] : calls) {
        SCOPED_TRACE(path);
        EXPECT_EQ(server::testing::post(f.port(), path, body), Json({{"error", "state poisoned"}}));
    }
    // No refused call touched the queue or created the grants, key or policy file.
    EXPECT_EQ(read_text(agent_file_path(f.vault, kPendingFile)), before);
    EXPECT_FALSE(std::filesystem::exists(agent_file_path(f.vault, kGrantsFile)));
    EXPECT_FALSE(std::filesystem::exists(agent_file_path(f.vault, kAgentKeyFile)));
    EXPECT_FALSE(std::filesystem::exists(agent_file_path(f.vault, kAgentConfigFile)));
    // The id check comes before the lock.
    EXPECT_EQ(server::testing::post(f.port(), "/api/agent-approve", {{"id", 1}}), Json({{"error", "не указан id запроса"}}));
}

// ---- the decisions worker's way in -----------------------------------------

TEST_F(AgentApi, StateLevelDecisionsActLikeThePage) {
    // approve_request and deny_request take the server state directly and need no token. After the
    // lock they give the same replies and make the same file changes as the HTTP arms.
    plant(kPendingFile, Json::array({request("r1", "a", "S"), request("r2", "b", "T")}));
    // No session is open: the phone's decisions need none.
    ASSERT_EQ(call("/api/lock"), Json({{"ok", true}}));
    auto& state = f.server->state();
    EXPECT_EQ(server::approve_request(state, {{"id", "r1"}}), Json({{"ok", true}, {"secret", "S"}, {"agent", "a"}, {"ttl", 3600}}));
    EXPECT_EQ(server::deny_request(state, {{"id", "r2"}}), Json({{"ok", true}}));
    // The state-level deny also finds an already decided request gone.
    EXPECT_EQ(server::deny_request(state, {{"id", "r2"}}), Json({{"error", "запрос не найден"}}));
    // The empty id gets the same missing-id error as over HTTP.
    EXPECT_EQ(server::approve_request(state, {{"id", ""}}), Json({{"error", "не указан id запроса"}}));
    // Both requests are decided, leaving an empty queue, one grant and one denial.
    EXPECT_EQ(bytes(kPendingFile), "[]");
    EXPECT_EQ(stored(kGrantsFile).size(), 1u);
    EXPECT_EQ(stored(kDenialsFile).size(), 1u);
}

}  // namespace
}  // namespace qm::agents
