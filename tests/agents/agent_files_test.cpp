// The agent files' readers, their stored form and the lock between the two
// programs, on files in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>
#include <string>

#include "agents/agent_files.h"
#include "common/file.h"
#include "support/os_errors.h"
#include "support/temp_dir.h"

namespace qm::agents {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;
namespace fs = std::filesystem;

// Builds an empty array nested `levels` deep, e.g. nested(3) is "[[[]]]". The cases below use it
// to find the readers' depth limit.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Each case leaves the file in a given state and asks both readers. read_json_list gives only the
// entries, while load_json_list also says whether the file was clean. A missing file is empty and
// clean. Every other case that is not a single top-level array in strict UTF-8 JSON reads as an
// empty list that is not clean, so a caller can tell a damaged list from an absent one.
TEST(ListReader, EveryKindOfFile) {
    struct Case {
        std::string name;
        std::optional<std::string> bytes;  // none: no file at all
        JsonList expected;
        bool clean;
    } cases[] = {
        {"no file", std::nullopt, {}, true},
        {"empty list", "[]", {}, true},
        {"a number, a text and an empty object", R"([1,"a",{}])", {1, "a", Json::object()}, true},
        {"white space around", " \r\n\t[1]\n ", {1}, true},
        {"an object", R"({"id":"x"})", {}, false},
        {"null", "null", {}, false},
        {"a byte-order mark before the array", "\xEF\xBB\xBF[1]", {}, false},
        {"text after the array", "[1] []", {}, false},
        {"not UTF-8", "[\"\xFF\"]", {}, false},
        {"an empty file", "", {}, false},
        {"128 levels", nested(128), {Json::parse(nested(127))}, true},
        {"129 levels", nested(129), {}, false},
        {"200,000 levels", nested(200000), {}, false},
    };
    TempDir dir;
    const fs::path file = dir.path() / "vault.agent-pending.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared first, so a file left by the previous case cannot stand in for the "no file"
        // case.
        fs::remove(file);
        if (c.bytes) write_text(file, *c.bytes);
        // Both readers must agree on the entries in every case. The depth cases trace the limit:
        // nested(128) counts the outer array as one level and yields one entry, nested(127), while
        // nested(129) is refused outright.
        EXPECT_EQ(read_json_list(file), c.expected);
        ListFile loaded = load_json_list(file);
        EXPECT_EQ(loaded.entries, c.expected);
        EXPECT_EQ(loaded.clean, c.clean);
    }
    // A folder where the file should be reads as empty, and is no clean file.
    fs::remove(file);
    // A directory at the file's path cannot be read as a file. It still gives no entries, but
    // unlike a missing file it is reported as not clean.
    fs::create_directory(file);
    EXPECT_EQ(load_json_list(file).entries, JsonList{});
    EXPECT_FALSE(load_json_list(file).clean);
}

// The closed policy differs from the defaults only in daily_limit 0 and in allow_api_keys and
// allow_notes being off. Every other field keeps its default value.
TEST(PolicyReader, EachFieldOnItsOwn) {
    const AgentConfig defaults;
    EXPECT_EQ(agent_config_to_json(defaults), Json::parse(R"({
        "daily_limit": 50, "ttl_secs": 3600, "deny_cooldown_secs": 600, "max_leases_per_secret": 3,
        "process_check": "off", "allowed_processes": [], "allow_api_keys": true,
        "allow_site_passwords": false, "allow_notes": true, "auto_allow": [], "bridge_enabled": true})"));
    // A file that does not read holds every agent back: never looser than
    // what the user had set.
    const Json closed = Json::parse(R"({
        "daily_limit": 0, "ttl_secs": 3600, "deny_cooldown_secs": 600, "max_leases_per_secret": 3,
        "process_check": "off", "allowed_processes": [], "allow_api_keys": false,
        "allow_site_passwords": false, "allow_notes": false, "auto_allow": [], "bridge_enabled": true})");
    EXPECT_EQ(agent_config_to_json(closed_agent_config()), closed);

    struct Case {
        std::string name;
        std::optional<std::string> bytes;  // none: no file
        Json changed;                      // the fields that differ from the defaults; null: the closed policy
        // Set when the file is one readable object but some field has the wrong type or form. That
        // field keeps its default while the well-formed fields still apply: ttl_secs -5 stays 3600
        // beside daily_limit 10, which is taken as written. Unknown keys such as "colour" are
        // dropped without setting this flag.
        bool mistyped = false;             // the connector would not take it
    } cases[] = {
        {"no file", std::nullopt, Json::object()},
        {"negative ttl beside a good limit", R"({"ttl_secs": -5, "daily_limit": 10})", {{"daily_limit", 10}}, true},
        {"a fraction", R"({"ttl_secs": 7200.0})", Json::object(), true},
        {"minus zero", R"({"daily_limit": -0})", Json::object()},
        {"an exponent", R"({"deny_cooldown_secs": 1e3})", Json::object(), true},
        {"2^64", R"({"max_leases_per_secret": 18446744073709551616})", Json::object(), true},
        {"2^64 - 1", R"({"max_leases_per_secret": 18446744073709551615})",
         {{"max_leases_per_secret", std::numeric_limits<std::uint64_t>::max()}}},
        {"a number as text", R"({"ttl_secs": "60", "deny_cooldown_secs": 0})", {{"deny_cooldown_secs", 0}}, true},
        {"a flag as text", R"({"bridge_enabled": "false", "allow_notes": false})", {{"allow_notes", false}}, true},
        {"an empty process check", R"({"process_check": ""})", {{"process_check", ""}}},
        {"a process check kept as stored", R"({"process_check": " Strict "})", {{"process_check", " Strict "}}},
        {"a process check that is no text", R"({"process_check": 1})", Json::object(), true},
        {"lists as a text and null", R"({"allowed_processes": "claude.exe", "auto_allow": null})",
         {{"allowed_processes", "claude.exe"}, {"auto_allow", nullptr}}, true},
        {"lists as stored", R"({"auto_allow": ["GITHUB_TOKEN", 5, {"x": []}]})",
         {{"auto_allow", Json::parse(R"(["GITHUB_TOKEN", 5, {"x": []}])")}}, true},
        {"unknown keys", R"({"colour": "red", "ttl_secs": 60})", {{"ttl_secs", 60}}},
        {"the array form", "[1, 2, 3]", nullptr},
        {"a text", R"("ttl_secs")", nullptr},
        {"a byte-order mark", "\xEF\xBB\xBF{\"ttl_secs\": 60}", nullptr},
        {"not UTF-8", "{\"process_check\": \"\xC0\"}", nullptr},
        {"cut short", R"({"allow_api_keys": false, "daily_limit": 5)", nullptr},
        {"empty", "", nullptr},
        {"200,000 levels in a list", R"({"ttl_secs": 60, "auto_allow": )" + nested(200000) + "}", nullptr},
    };
    TempDir dir;
    const fs::path vault = dir.path() / "vault.json";
    const fs::path file = dir.path() / "vault.agent-config.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        if (c.bytes) write_text(file, *c.bytes);
        // A null `changed` expects the closed policy. Otherwise the expected value is the defaults
        // with the listed fields laid over them, so Json::object() means the defaults unchanged.
        Json expected = c.changed.is_null() ? closed : agent_config_to_json(defaults);
        if (c.changed.is_object())
            for (auto& [k, v] : c.changed.items()) expected[k] = v;
        // The policy file is found from the vault's path: vault.json here leads to
        // vault.agent-config.json beside it. Text fields come back as stored, with no trimming or
        // case folding, as the " Strict " case shows.
        EXPECT_EQ(agent_config_to_json(load_agent_config(vault)), expected);
        const AgentPolicy policy = read_agent_policy(vault);
        // Damaged exactly when the closed policy was expected. Mistyped is a separate flag and is
        // left unset in every damaged case here.
        EXPECT_EQ(policy.damaged, c.changed.is_null());
        EXPECT_EQ(policy.mistyped, c.mistyped);
    }
    // A folder in the file's place cannot be read: damaged too.
    fs::remove(file);
    // Unlike the list reader, which only marks a directory as unclean, the policy reader answers
    // it with the closed policy and reports damage.
    fs::create_directory(file);
    EXPECT_EQ(agent_config_to_json(load_agent_config(vault)), closed);
    EXPECT_TRUE(read_agent_policy(vault).damaged);
}

// number_value accepts only a non-negative integer within 64 bits written as plain digits. "-0", a
// fraction, an exponent, a quoted number, a flag, null and an array all give none. entry_text and
// entry_time read one field of an object entry and give none for a wrong type, a missing key or an
// entry that is not an object. entry_time applies the number rule, so 12 is taken and 1.5 is not.
TEST(EntryRules, TextsTimesAndTheNumberRule) {
    // The number rule applies to values as the strict reader makes them.
    auto read = [](std::string_view text) { return *parse_agent_file(text); };
    EXPECT_EQ(number_value(read("0")), 0u);
    EXPECT_EQ(number_value(read("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
    for (std::string_view text : {"-0", "-1", "1.0", "1e3", "\"60\"", "true", "null", "[]"}) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(number_value(read(text)), std::nullopt);
    }
    const Json entry = read(R"({"secret": "S", "agent": 7, "expires_at": 12, "created_at": 1.5})");
    EXPECT_EQ(entry_text(entry, "secret"), "S");
    EXPECT_EQ(entry_text(entry, "agent"), std::nullopt);
    EXPECT_EQ(entry_text(entry, "missing"), std::nullopt);
    EXPECT_EQ(entry_time(entry, "expires_at"), 12u);
    EXPECT_EQ(entry_time(entry, "created_at"), std::nullopt);
    EXPECT_EQ(entry_text(read(R"(["secret"])"), "secret"), std::nullopt);

    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // saturating_add stops at the 64-bit maximum instead of wrapping. 1700000000 + 3600 is
    // 1700003600, kMax - 5 + 5 lands exactly on kMax, and kMax + 1 stays at kMax.
    EXPECT_EQ(saturating_add(1700000000, 3600), 1700003600u);
    EXPECT_EQ(saturating_add(1700000000, kMax), kMax);
    EXPECT_EQ(saturating_add(kMax, 1), kMax);
    EXPECT_EQ(saturating_add(kMax - 5, 5), kMax);
}

// The writer's exact bytes are fixed here. Keys come out as "agent", "expires_at", "secret", "x",
// "y" whatever order they were given in, and empty containers stay on one line as [] and {}.
TEST(ListWriter, StoredFormByteForByte) {
    TempDir dir;
    const fs::path file = dir.path() / "vault.agent-grants.json";
    ASSERT_TRUE(write_json_list(file, {}).has_value());
    EXPECT_EQ(read_text(file), "[]");

    // Keys in byte order, two spaces a level, UTF-8 as it is, no final line break.
    JsonList one = {Json::parse(R"({"secret": "Почта", "agent": "Тест", "expires_at": 5, "x": [], "y": {}})")};
    ASSERT_TRUE(write_json_list(file, one).has_value());
    EXPECT_EQ(read_text(file),
              "[\n"
              "  {\n"
              "    \"agent\": \"Тест\",\n"
              "    \"expires_at\": 5,\n"
              "    \"secret\": \"Почта\",\n"
              "    \"x\": [],\n"
              "    \"y\": {}\n"
              "  }\n"
              "]");
    EXPECT_EQ(read_json_list(file), one);

    // A list as deep as a file may be is written and reads back the same.
    JsonList deep = *parse_json_list(nested(128));
    // A list at the 128-level limit is written in a form the reader still accepts.
    ASSERT_TRUE(write_json_list(file, deep).has_value());
    EXPECT_EQ(read_json_list(file), deep);
}

TEST(ListWriter, FailuresAreTheSystemsText) {
    TempDir dir;
    const fs::path file = dir.path() / "vault.agent-denials.json";
    fs::create_directory(file);
    auto written = write_json_list(file, {1});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, qm::test_support::folder_in_the_way_text());

    const fs::path other = dir.path() / "vault.agent-pending.json";
    // A test hook makes writes to this one path fail with the EACCES text. It is cleared with an
    // empty path before the checks, so a failed assertion cannot leave it set for later writes.
    testing::fail_list_writes_to(other);
    auto hooked = write_json_list(other, {});
    testing::fail_list_writes_to({});
    ASSERT_FALSE(hooked.has_value());
    EXPECT_EQ(hooked.error().message, os_error_text(EACCES));
    // The failed write left nothing at the path, and once the hook is gone the same write goes
    // through.
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(write_json_list(other, {}).has_value());
}

// The lock file sits beside the vault with a name taken from it. It must be private to its owner
// (mode 0600) and empty.
TEST(AgentFilesLock, OneHolderAtATime) {
    TempDir dir;
    const fs::path vault = dir.path() / "vault.json";
    const fs::path lock_file = dir.path() / "vault.agent-files.lock";
    {
        auto held = lock_agent_files(vault);
        ASSERT_TRUE(held.has_value()) << held.error().message;
#ifndef _WIN32
        struct stat st {};
        ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
#else
        EXPECT_EQ(fs::file_size(lock_file), 0u);
#endif

        // A second holder, even in the same process, waits and then gives up.
        auto busy = lock_agent_files(vault, std::chrono::milliseconds(30));
        ASSERT_FALSE(busy.has_value());
        EXPECT_EQ(busy.error().message, "agent files are locked by another process");

        // Releasing the first hold lets a new attempt succeed within the same 30 ms wait, while
        // `held` is still in scope.
        held->release();
        EXPECT_TRUE(lock_agent_files(vault, std::chrono::milliseconds(30)).has_value());
    }
    // Never deleted, never written.
    EXPECT_EQ(read_text(lock_file), "");

    // A lock file that cannot be opened gives the system's text.
    fs::remove(lock_file);
    fs::create_directory(lock_file);
    auto refused = lock_agent_files(vault, std::chrono::milliseconds(30));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, qm::test_support::folder_in_the_way_text());
}

}  // namespace
}  // namespace qm::agents
