// The connector's rules that touch no file: the process check, the daily
// count, the category rule, the lease limit, and how the policy file reads.
#include "connector/policy.h"

#include <gtest/gtest.h>

#include "agents/agent_files.h"
#include "connector/environment.h"
#include "connector_testing.h"

namespace qm::connector {
namespace {

using nlohmann::json;
using platform::ParentProcess;
using testing::TempDir;

// Windows separator set: both the backslash and the slash may come before a matching path end, so
// a parent started as "C:/Tools/code.exe" still matches "code.exe".
constexpr std::string_view kWin = "\\/";
constexpr std::string_view kPosix = "/";

// An allowed entry matches, with case folded, when it equals the process name, the whole path, or
// a path end that begins just after a separator. "Microsoft VS Code\code.exe" matches because a
// backslash comes before it. "s code\code.exe" fails because the character before it is "V".
// "vscode.exe" fails for "code.exe" because "s" comes before it. Only a mode that folds to exactly
// "strict" refuses, so warn, off, empty or padded modes let everything through.
TEST(ProcessCheck, MatchesNamesWholePathsAndPathEndsAfterASeparator) {
    const ParentProcess code{"Code.exe", "C:\\Program Files\\Microsoft VS Code\\Code.exe"};
    const ParentProcess vscode{"vscode.exe", "C:\\Tools\\vscode.exe"};
    const ParentProcess node{"node", "/usr/bin/node"};
    // No name but a path, so the refusal text falls back to naming the path.
    const ParentProcess path_only{"", "/opt/agent/run"};
    struct Case {
        const char* what;
        std::string mode;
        std::vector<std::string> allowed;
        std::optional<ParentProcess> parent;
        std::string_view separators;
        // std::nullopt means the parent is let through. Otherwise the expected refusal text names
        // the name, or the path when the name is empty.
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"name, case folded", "strict", {"code.exe"}, code, kWin, std::nullopt},
        {"whole path", "strict", {"c:\\program files\\microsoft vs code\\code.exe"}, code, kWin, std::nullopt},
        {"path end after a backslash", "strict", {"Microsoft VS Code\\code.exe"}, code, kWin, std::nullopt},
        {"path end after a slash on Windows", "strict", {"code.exe"}, ParentProcess{"", "C:/Tools/code.exe"}, kWin,
         std::nullopt},
        {"end without a separator does not match", "strict", {"code.exe"}, vscode, kWin,
         "process not allowed: vscode.exe"},
        {"part of a folder name", "strict", {"s code\\code.exe"}, code, kWin, "process not allowed: Code.exe"},
        {"an empty entry admits nobody", "strict", {""}, node, kPosix, "process not allowed: node"},
        {"empty entries are skipped", "strict", {"", "node"}, node, kPosix, std::nullopt},
        {"POSIX path end", "strict", {"bin/node"}, node, kPosix, std::nullopt},
        {"POSIX partial name", "strict", {"in/node"}, node, kPosix, "process not allowed: node"},
        {"a backslash is no separator here", "strict", {"node"}, ParentProcess{"", "/opt/x\\node"}, kPosix,
         "process not allowed: /opt/x\\node"},
        {"no name: the path is named", "strict", {"other"}, path_only, kPosix, "process not allowed: /opt/agent/run"},
        {"mode in capitals", "Strict", {"other"}, node, kPosix, "process not allowed: node"},
        {"a leading space is no strict mode", " strict", {"other"}, node, kPosix, std::nullopt},
        {"warn lets through", "warn", {"other"}, node, kPosix, std::nullopt},
        {"off", "off", {"other"}, node, kPosix, std::nullopt},
        {"empty mode", "", {"other"}, node, kPosix, std::nullopt},
        {"no parent, strict", "strict", {"node"}, std::nullopt, kPosix, "cannot detect parent process"},
        {"no parent, warn", "warn", {}, std::nullopt, kPosix, std::nullopt},
        {"neither name nor path", "strict", {""}, ParentProcess{"", ""}, kPosix, "cannot detect parent process"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The separators are passed in rather than taken from the build platform, so Windows and
        // POSIX matching are both checked on any system.
        EXPECT_EQ(process_refusal(c.mode, c.allowed, c.parent, c.separators), c.refusal);
    }
}

// The result is "rate_limited" on purpose: the daily count includes refused calls, not only the
// ones that succeeded.
json entry(std::string agent, std::string tool, json ts) {
    return json{{"agent", agent}, {"tool", tool}, {"ts", ts}, {"secret", "s"}, {"result", "rate_limited"}};
}

// count_today counts only JSON objects whose agent is a text equal to the agent's name, whose tool
// is "get_secret", and whose ts is a text on the given day. Entries of other types are skipped
// rather than thrown on, and only the newest kAuditKeep entries are looked at.
TEST(DailyCount, CountsTodaysGetSecretOfThisAgentAmongTheNewest5000) {
    const std::string today = "2026-03-14";
    struct Case {
        const char* what;
        std::vector<json> entries;
        std::uint64_t count;
    };
    // kAuditKeep entries of another agent, then one entry of "me" put at the front, make
    // kAuditKeep + 1 entries. The front entry lies just outside the newest kAuditKeep, so the
    // count is 0.
    std::vector<json> long_log(kAuditKeep, entry("other", "get_secret", "2026-03-14T10:00:00Z"));
    long_log.insert(long_log.begin(), entry("me", "get_secret", "2026-03-14T09:00:00Z"));
    std::vector<json> full_log = long_log;
    // Same log, with its newest entry replaced by one of "me". That entry is inside the window
    // while the front one still is not, so the count is 1.
    full_log.back() = entry("me", "get_secret", "2026-03-14T11:00:00Z");
    const Case cases[] = {
        {"today, refusals included", {entry("me", "get_secret", "2026-03-14T00:00:00Z"),
                                       entry("me", "get_secret", "2026-03-14T23:59:59Z")}, 2},
        {"yesterday", {entry("me", "get_secret", "2026-03-13T23:59:59Z")}, 0},
        {"another agent", {entry("you", "get_secret", "2026-03-14T01:00:00Z")}, 0},
        {"another tool", {entry("me", "list_secrets", "2026-03-14T01:00:00Z")}, 0},
        {"ts not a text", {entry("me", "get_secret", 20260314)}, 0},
        {"agent not a text", {json{{"agent", 5}, {"tool", "get_secret"}, {"ts", "2026-03-14T01:00:00Z"}}}, 0},
        {"not objects", {json(5), json("2026-03-14"), json::array({"me"})}, 0},
        {"beyond the newest 5000", long_log, 0},
        {"within the newest 5000", full_log, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(count_today(c.entries, "me", today), c.count);
    }
}

// The limit hits once the count reaches it, not only once it passes it: one entry against a limit
// of 1 already refuses. The result carries both numbers for the message.
TEST(DailyCount, TheLimitRefusesAtCountAndLimitAndZeroTurnsItOff) {
    testing::MemoryAudit audit;
    const std::uint64_t now = 1773446400;  // 2026-03-14T00:00:00Z
    AgentConfig config;
    config.daily_limit = 1;
    EXPECT_FALSE(check_daily_limit(config, audit, "me", now));
    // Stamped with utc_timestamp of the same now, so the entry falls on the day that
    // check_daily_limit counts.
    audit.log.push_back(entry("me", "get_secret", utc_timestamp(now)));
    auto hit = check_daily_limit(config, audit, "me", now);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->count, 1u);
    EXPECT_EQ(hit->limit, 1u);
    config.daily_limit = 0;
    // A limit of 0 means no limit, even with an entry already counted.
    EXPECT_FALSE(check_daily_limit(config, audit, "me", now));
}

TEST(Clock, UtcTextsArePadded) {
    EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
    // 3 * 3600 + 4 * 60 + 5 = 10845 seconds past the start of a day gives "03:04:05". This checks
    // that single-digit hours, minutes and seconds get a leading zero.
    EXPECT_EQ(utc_timestamp(951782400 + 3 * 3600 + 4 * 60 + 5), "2000-02-29T03:04:05Z");
    EXPECT_EQ(utc_date(4102444799), "2099-12-31");
}

// An item whose url is empty or only spaces counts as an API key; any other url makes it a site
// password. Notes that are not blank must be allowed as well, on top of the item's own category.
TEST(CategoryRule, ApiKeysSitePasswordsAndNotes) {
    struct Case {
        const char* what;
        std::string url, notes;
        bool api_keys, sites, notes_ok;
        bool allowed;
    };
    const Case cases[] = {
        {"blank url is an API key", "", "", true, false, true, true},
        {"url of spaces is an API key", "   ", "", true, false, true, true},
        {"API keys refused", "", "", false, true, true, false},
        {"site password refused by default", "https://x.example", "", true, false, true, false},
        {"site password allowed", "https://x.example", "", false, true, true, true},
        {"notes refused hide an API key", "", "note", true, false, false, false},
        {"blank notes do not count", "", " \n", true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AgentConfig config;
        config.allow_api_keys = c.api_keys;
        config.allow_site_passwords = c.sites;
        config.allow_notes = c.notes_ok;
        Item item = new_item("i", "t");
        item.url = c.url;
        item.notes = c.notes;
        EXPECT_EQ(item_category_allowed(config, item), c.allowed);
    }
}

// Every running grant for the secret is counted, whatever its agent: "a" and "b" together fill the
// limit of 2 on S, while T has only one.
TEST(LeaseLimit, CountsRunningLeasesOfTheSecretForEveryAgent) {
    const std::uint64_t now = 1000;
    AgentConfig config;
    config.max_leases_per_secret = 2;
    // Fields in order: secret, agent, expires_at, request_id.
    std::vector<Grant> grants = {{"S", "a", 2000, "r1"}, {"S", "b", 2000, "r2"}, {"T", "a", 2000, "r3"}};
    EXPECT_EQ(lease_limit_refusal(config, grants, "S", now), "лимит аренд на S достигнут (2/2) — отзовите старые");
    EXPECT_EQ(lease_limit_refusal(config, grants, "T", now), std::nullopt);
    // A grant whose expires_at equals now has ended, so S drops to one running lease and is let
    // through.
    grants[1].expires_at = now;  // expired at this very second
    EXPECT_EQ(lease_limit_refusal(config, grants, "S", now), std::nullopt);
    // As with the daily limit, 0 turns the lease limit off, even with both leases on S running
    // again.
    config.max_leases_per_secret = 0;
    grants[1].expires_at = 2000;
    EXPECT_EQ(lease_limit_refusal(config, grants, "S", now), std::nullopt);
}

// A missing file gives the ordinary defaults. A file that exists but breaks any rule gives the
// closed policy as a whole: a member of the wrong type, a negative number, a fraction, a number
// past the 64-bit range, a repeated key, a top level that is not an object, a byte-order mark, or
// trailing text. Unknown members are skipped, and -0 reads as 0.
TEST(PolicyFile, IsTakenWholeOrNotAtAll) {
    AgentConfig ten;
    ten.daily_limit = 10;
    AgentConfig empty_mode;
    empty_mode.process_check = "";
    AgentConfig listed;
    listed.allowed_processes = {"a", "b"};
    AgentConfig no_limit;
    no_limit.daily_limit = 0;
    // A file that does not read gives the closed policy, never the defaults:
    // no category, no allowance, no request answered.
    const AgentConfig closed = damaged_agent_config();
    EXPECT_EQ(closed.daily_limit, 0u);
    EXPECT_TRUE(closed.damaged);
    EXPECT_FALSE(closed.allow_api_keys || closed.allow_site_passwords || closed.allow_notes);
    struct Case {
        const char* what;
        std::optional<std::string> text;  // none: no file
        AgentConfig expected;
    };
    const Case cases[] = {
        {"no file", std::nullopt, AgentConfig{}},
        {"a number as text", R"({"daily_limit": "10"})", closed},
        {"one member", R"({"daily_limit": 10})", ten},
        {"a member twice", R"({"daily_limit": 10, "daily_limit": 10})", closed},
        {"one negative member spoils all", R"({"daily_limit": 10, "ttl_secs": -5})", closed},
        {"a fraction", R"({"daily_limit": 10, "ttl_secs": 3600.0})", closed},
        {"minus zero", R"({"daily_limit": -0})", no_limit},
        {"2^64", R"({"daily_limit": 18446744073709551616})", closed},
        {"a list holding a number", R"({"daily_limit": 10, "allowed_processes": ["a", 5]})", closed},
        {"a flag as text", R"({"daily_limit": 10, "bridge_enabled": "false"})", closed},
        // The policy is one object: a list is damage, not a record.
        {"array form", "[7]", closed},
        {"an empty list", "[]", closed},
        {"unknown members are skipped", R"({"colour": [1], "daily_limit": 10})", ten},
        {"the empty mode stays", R"({"process_check": ""})", empty_mode},
        {"lists", R"({"allowed_processes": ["a", "b"]})", listed},
        {"not JSON", "{daily_limit: 10}", closed},
        {"empty", "", closed},
        {"byte-order mark", "\xEF\xBB\xBF{\"daily_limit\": 10}", closed},
        {"trailing text", R"({"daily_limit": 10} x)", closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a fresh directory, so the "no file" row really finds no file left over
        // from the row before it.
        TempDir dir("qm-policy-");
        const auto vault = dir.path() / "vault.json";
        if (c.text) testing::write_text(testing::agent_file(vault, "agent-config.json"), *c.text);
        EXPECT_EQ(read_agent_config(vault), c.expected);
    }
}

TEST(PolicyFile, BothProgramsReadEveryFormAlike) {
    // The main program's reader decides what the agents screen shows and what
    // its bridge gives out; this one decides what the connector enforces.
    // Whatever the file holds, both call it damaged or neither does, and both
    // then hold the same values.
    struct Case {
        const char* what;
        std::optional<std::string> text;  // none: no file
        bool damaged;
        json changed;  // what differs from the defaults when not damaged
    };
    // The outer object plus these 127 nested lists makes 128 levels, which both readers still
    // accept. The next row adds one list, making 129, which both call damaged.
    const std::string deep_list = std::string(127, '[') + std::string(127, ']');
    const Case cases[] = {
        {"no file", std::nullopt, false, json::object()},
        {"an empty object", "{}", false, json::object()},
        {"API keys switched off", R"({"allow_api_keys": false})", false, {{"allow_api_keys", false}}},
        {"a whole policy",
         R"({"daily_limit": 5, "ttl_secs": 60, "deny_cooldown_secs": 0, "max_leases_per_secret": 1,
             "process_check": "strict", "allowed_processes": ["code.exe"], "allow_api_keys": false,
             "allow_site_passwords": true, "allow_notes": false, "auto_allow": ["KEY"], "bridge_enabled": false})",
         false,
         {{"daily_limit", 5}, {"ttl_secs", 60}, {"deny_cooldown_secs", 0}, {"max_leases_per_secret", 1},
          {"process_check", "strict"}, {"allowed_processes", {"code.exe"}}, {"allow_api_keys", false},
          {"allow_site_passwords", true}, {"allow_notes", false}, {"auto_allow", {"KEY"}}, {"bridge_enabled", false}}},
        {"unknown members nested to the depth limit", R"({"colour": )" + deep_list + "}", false, json::object()},
        {"one level deeper", R"({"colour": [)" + deep_list + "]}", true, {}},
        {"an empty list", "[]", true, {}},
        {"a list of one number", "[1]", true, {}},
        {"a list of every member", "[5, 3600, 600, 3, \"off\", [], false]", true, {}},
        {"null", "null", true, {}},
        {"a number", "3", true, {}},
        {"a text", "\"x\"", true, {}},
        {"true", "true", true, {}},
        {"bytes that are not text", std::string("\x00\x9F\xFF{}", 5), true, {}},
        {"a text that is not UTF-8", "{\"process_check\": \"\xC3\x28\"}", true, {}},
        {"a byte-order mark", "\xEF\xBB\xBF{}", true, {}},
        {"empty", "", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("qm-policy-both-");
        const auto vault = dir.path() / "vault.json";
        if (c.text) testing::write_text(testing::agent_file(vault, "agent-config.json"), *c.text);
        const agents::AgentPolicy main = agents::read_agent_policy(vault);
        // The main program's reader and the connector's own reader read the same file, so any
        // difference between them shows up in the same row.
        const AgentConfig connector = read_agent_config(vault);
        EXPECT_EQ(main.damaged, c.damaged);
        EXPECT_EQ(connector.damaged, c.damaged);
        // No row here should set the main program's mistyped flag, whether the file is damaged or
        // not.
        EXPECT_FALSE(main.mistyped);
        // Every field as the main program stores it: the closed policy when
        // damaged, else the defaults with the row's changes.
        json expected = agents::agent_config_to_json(c.damaged ? agents::closed_agent_config() : agents::AgentConfig{});
        // The row lists only the members that differ, laid over the defaults, so each row stays
        // short and every other field is still compared.
        for (const auto& [key, value] : c.changed.items()) expected[key] = value;
        EXPECT_EQ(agents::agent_config_to_json(main.config), expected);
        // The connector's config is turned into text and parsed back before comparing. That makes
        // the check ignore spacing, while still proving the connector holds the same values as the
        // main program.
        EXPECT_EQ(json::parse(agent_config_text(connector)), expected);
    }
}

// The text is compared byte for byte. It also fixes the defaults: a daily limit of 50, a ttl of
// 3600, a cooldown of 600, 3 leases per secret, and a process check of "off".
TEST(AgentFileText, MembersInDeclaredOrderTwoSpacesNoFinalLineBreak) {
    EXPECT_EQ(agent_config_text(AgentConfig{}),
              "{\n  \"daily_limit\": 50,\n  \"ttl_secs\": 3600,\n  \"deny_cooldown_secs\": 600,\n"
              "  \"max_leases_per_secret\": 3,\n  \"process_check\": \"off\",\n  \"allowed_processes\": [],\n"
              "  \"allow_api_keys\": true,\n  \"allow_site_passwords\": false,\n  \"allow_notes\": true,\n"
              "  \"auto_allow\": [],\n  \"bridge_enabled\": true\n}");
    // An empty list is written on one line, as "[]", not as an opened and closed bracket pair
    // spread over lines.
    EXPECT_EQ(pending_text({}), "[]");
    EXPECT_EQ(pending_text({{"req-1-1", "bot", "KEY", 1}}),
              "[\n  {\n    \"id\": \"req-1-1\",\n    \"agent\": \"bot\",\n    \"secret\": \"KEY\",\n"
              "    \"created_at\": 1\n  }\n]");
    EXPECT_EQ(grants_text({{"KEY", "bot", 9, "req-1-1"}}),
              "[\n  {\n    \"secret\": \"KEY\",\n    \"agent\": \"bot\",\n    \"expires_at\": 9,\n"
              "    \"request_id\": \"req-1-1\"\n  }\n]");
    EXPECT_EQ(denials_text({{"KEY", "bot", 9}}),
              "[\n  {\n    \"secret\": \"KEY\",\n    \"agent\": \"bot\",\n    \"expires_at\": 9\n  }\n]");
}

// One entry that lacks a member or has a mistyped member makes read_pending_requests return
// nothing at all, not the entries that did read. A top level that is not a list gives nothing as
// well.
TEST(ListFiles, AnIncompleteEntryEmptiesTheWholeList) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t size;
    };
    const Case cases[] = {
        {"complete", R"([{"id":"r","agent":"a","secret":"s","created_at":1}])", 1},
        {"keys in any order, unknown ones skipped", R"([{"created_at":1,"x":0,"secret":"s","agent":"a","id":"r"}])", 1},
        {"a member missing", R"([{"id":"r","agent":"a","secret":"s","created_at":1},{"id":"q","agent":"a"}])", 0},
        {"a time as text", R"([{"id":"r","agent":"a","secret":"s","created_at":"1"}])", 0},
        {"not a list", R"({"id":"r"})", 0},
        {"null", "null", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("qm-lists-");
        const auto vault = dir.path() / "vault.json";
        // Written directly, not through a helper, so the reader sees exactly these bytes.
        testing::write_text(testing::agent_file(vault, "agent-pending.json"), c.text);
        EXPECT_EQ(read_pending_requests(vault).size(), c.size);
    }
}

TEST(Environment, PortsNamesAndTheAllowList) {
    struct PortCase {
        std::string text;
        std::optional<std::uint16_t> port;
    };
    // parse_port accepts decimal digits with an optional leading plus, from 0 to 65535. A minus
    // sign, a value over the range, letters, an empty text, a lone plus or a leading space each
    // give no port.
    for (const auto& c : std::vector<PortCase>{{"8100", 8100}, {"+8100", 8100}, {"0", 0}, {"65535", 65535},
                                                {"-1", std::nullopt}, {"70000", std::nullopt},
                                                {"abc", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
                                                {" 8100", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_port(c.text), c.port);
    }
    // The largest 64-bit value parses, and one more gives std::nullopt rather than wrapping
    // around.
    EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);

    // EnvGuard holds the variables set below, and clearing the connector's variables first lets
    // the unset default show.
    testing::EnvGuard env;
    testing::clear_connector_env(env);
    EXPECT_EQ(agent_name(), "unknown-agent");
    // A name that is set but empty is kept as empty. Only an unset or unreadable name becomes
    // "unknown-agent".
    env.set("QUELMORA_AGENT_NAME", "");
    EXPECT_EQ(agent_name(), "");
#ifndef _WIN32
    // Bytes that are no UTF-8 (Windows keeps its environment as UTF-16).
    env.set("QUELMORA_AGENT_NAME", "\xff");
    EXPECT_EQ(agent_name(), "unknown-agent");
#endif
    env.set("QUELMORA_BRIDGE_PORT", "abc");
    // A port that does not parse falls back to 8097 rather than failing.
    EXPECT_EQ(bridge_port(), 8097);
    // Items are split on commas, trimmed of ordinary and non-breaking spaces, and dropped when
    // left empty. This keeps A, B and C, in that order.
    env.set("QUELMORA_AGENT_ALLOW", " A , ,B,\u00a0C\u00a0,");
    EXPECT_EQ(env_allow_list(), (std::vector<std::string>{"A", "B", "C"}));
}

}  // namespace
}  // namespace qm::connector
