// The agent bridge over HTTP on a real server, with a vault made over the
// API: the token check, the vault's state, the categories, the order of the
// names, what fetch finds, the rotation, and the connector's own request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/agent_files.h"
#include "common/json_record.h"
#include "platform/platform.h"
#include "server_testing.h"
#include "support/read_only_folder.h"
#include "support/temp_dir.h"
#include "vault/log.h"
#include "vault/vault_file.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qm::server {
namespace {

namespace fs = std::filesystem;
using testing::ServerFixture;
using test_support::read_text;
using test_support::ReadOnlyFolder;
using test_support::write_text;

// This is the master password for every vault that a test creates or unlocks.
const std::string kPassword = "password1";
// The error bodies below are compared whole, so their wording and the em dash must match the
// server byte for byte.
const Json kRejected = {{"error", "bridge token rejected"}};
const Json kLocked = {{"error", "vault is locked — unlock QuelMora first"}};
const Json kNotFound = {{"error", "secret not found"}};
const Json kNotShared = {{"error", "record is not shared with agents"}};
const Json kCategory = {{"error", "record category is not allowed for agents"}};

// Tests set only the fields that differ, using designated initializers. By default an entry is
// shared and has the password "pw".
struct Entry {
    std::string title;
    std::string password = "pw";
    std::string login = "";
    std::string url = "";
    std::string notes = "";
    bool shared = true;
};

// Each test gets its own server and vault. `token_file` and `policy_file` are declared after `f`
// because they are initialized from `f.vault`, and members initialize in declaration order.
class Bridge : public ::testing::Test {
protected:
    ServerFixture f;
    fs::path token_file = agents::agent_file_path(f.vault, agents::kBridgeTokenFile);
    fs::path policy_file = agents::agent_file_path(f.vault, agents::kAgentConfigFile);

    Json call(std::string_view path, const Json& body) { return testing::post(f.port(), path, body); }
    // The file is read afresh on each call, so after a rotation this returns the new token.
    std::string token() { return read_text(token_file); }
    // On failure the result is an empty string, so later calls fail visibly instead of throwing
    // here.
    std::string create() { return call("/api/create", {{"password", kPassword}}).value("token", ""); }
    std::string unlock() { return call("/api/unlock", {{"password", kPassword}}).value("token", ""); }
    // An empty `id` creates a new entry, while a given id overwrites that entry (as the withdrawal
    // test does). The reply must say ok, and the new or updated id is returned.
    std::string save(const std::string& session, const Entry& e, const std::string& id = "") {
        Json r = call("/api/save", {{"token", session}, {"id", id}, {"title", e.title}, {"password", e.password},
                                    {"login", e.login}, {"url", e.url}, {"notes", e.notes},
                                    {"agent_allow", e.shared}});
        EXPECT_EQ(r.value("ok", false), true) << r;
        return r.value("id", "");
    }
    void policy(const Json& value) { write_text(policy_file, value.dump()); }
    Json list(const std::string& given) { return call("/api/agent-bridge-list", {{"token", given}}); }
    Json list() { return list(token()); }
    // `name` is Json rather than a string so that non-text names, such as 5, can be sent.
    Json fetch(const Json& name) { return call("/api/agent-bridge-fetch", {{"token", token()}, {"name", name}}); }
    static Json names(std::vector<std::string> v) { return Json{{"secrets", v}}; }
    static Json value(const std::string& v, const std::string& login = "") {
        return Json{{"value", v}, {"username", login}};
    }
};

TEST_F(Bridge, TheTokenMustBeTheFilesExactly) {
    save(create(), {.title = "API", .password = "secret-value"});
    const std::string good = token();
    // The token is 48 characters, and the rotation test checks that they are lowercase hex.
    ASSERT_EQ(good.size(), 48u);
    std::string other_digit = good;
    // Any character other than '0' becomes '0' and '0' becomes '1', so the token always differs in
    // exactly one place.
    other_digit[17] = other_digit[17] == '0' ? '1' : '0';
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string good_body = Json{{"token", good}}.dump();

    struct Case {
        const char* name;
        std::string file;    // content of the token file; "<none>" removes it
        std::string policy;  // content of the policy file; empty: none
        std::string body;    // the raw request body
        bool accepted;
        bool closed = false;  // accepted, under the policy of a damaged file
    } cases[] = {
        {"exact", good, "", good_body, true},
        {"file with a trailing line break", good + "\n", "", good_body, true},
        {"body with a trailing space", good, "", Json{{"token", good + " "}}.dump(), false},
        {"body with a trailing line break", good, "", Json{{"token", good + "\n"}}.dump(), false},
        {"upper case", good, "", Json{{"token", upper}}.dump(), false},
        {"one digit changed", good, "", Json{{"token", other_digit}}.dump(), false},
        {"no token", good, "", "{}", false},
        {"token as a number", good, "", "{\"token\":123}", false},
        {"not JSON", good, "", "token=" + good, false},
        {"empty token, no file", "<none>", "", "{\"token\":\"\"}", false},
        {"empty token, blank file", " \n\t", "", "{\"token\":\"\"}", false},
        {"bridge_enabled false", good, "{\"bridge_enabled\":false}", good_body, false},
        {"bridge_enabled as the text false", good, "{\"bridge_enabled\":\"false\"}", good_body, true},
        // The bridge stays on for the token, but a policy that does not
        // read shares nothing until it is saved again.
        {"policy that does not parse", good, "{\"bridge_enabled\":false", good_body, true, true},
    };
    // Both files are reset on every case, so no token or policy carries over into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(token_file);
        if (c.file != "<none>") write_text(token_file, c.file);
        fs::remove(policy_file);
        if (!c.policy.empty()) write_text(policy_file, c.policy);
        // post_raw sends the body untouched, which lets non-JSON bodies and wrongly typed tokens
        // reach the server.
        Json listed = testing::post_raw(f.port(), "/api/agent-bridge-list", c.body).json();
        // The same body with the name beside the token, for fetch.
        std::string fetch_body = c.body;
        // This parse does not throw. For "token=…" it gives a non-object, so fetch gets the same
        // raw body with no name added.
        Json body_json = Json::parse(c.body, nullptr, false);
        if (body_json.is_object()) {
            body_json["name"] = "API";
            fetch_body = body_json.dump();
        }
        Json fetched = testing::post_raw(f.port(), "/api/agent-bridge-fetch", fetch_body).json();
        // In the closed case the token is accepted but the unreadable policy allows no category.
        // The list comes back empty and the fetch gets the category error, not a rejection.
        if (c.closed) {
            EXPECT_EQ(listed, names({}));
            EXPECT_EQ(fetched, kCategory);
        } else if (c.accepted) {
            EXPECT_EQ(listed, names({"API"}));
            EXPECT_EQ(fetched, value("secret-value"));
        } else {
            EXPECT_EQ(listed, kRejected);
            EXPECT_EQ(fetched, kRejected);
        }
    }
}

TEST_F(Bridge, ALockedVaultIsSaidSo) {
    // The token file already exists before any vault does, so the answer is "locked" rather than
    // "rejected".
    EXPECT_EQ(list(), kLocked);  // no vault at all yet
    std::string session = create();
    save(session, {.title = "API"});
    EXPECT_EQ(list(), names({"API"}));
    call("/api/lock", {{"token", session}});
    EXPECT_EQ(list(), kLocked);
    EXPECT_EQ(fetch("API"), kLocked);
    // A wrong token is refused before the vault's state is told.
    EXPECT_EQ(list("0"), kRejected);
}

TEST_F(Bridge, CategoriesFollowThePolicyInListAndFetch) {
    std::string session = create();
    struct Item {
        const char* title;
        const char* url;
        const char* notes;
    } items[] = {
        {"key", "", ""},           {"key+notes", "", "n"},
        {"spaces", "   ", ""},     {"spaces+notes", "   ", "n"},
        {"site", "https://x", ""}, {"site+notes", "https://x", "n"},
    };
    // Each password equals its title, so a fetched value shows which entry was served.
    for (const auto& it : items) save(session, {.title = it.title, .password = it.title, .url = it.url, .notes = it.notes});

    // The three bits of `flags` cover all eight policies: bit 0 is API keys, bit 1 is site
    // passwords, and bit 2 is notes. For example, 5 allows API keys and notes but not sites.
    for (int flags = 0; flags < 8; ++flags) {
        const bool api = flags & 1, site = flags & 2, notes = flags & 4;
        SCOPED_TRACE("api " + std::to_string(api) + " site " + std::to_string(site) + " notes " + std::to_string(notes));
        policy({{"allow_api_keys", api}, {"allow_site_passwords", site}, {"allow_notes", notes}});
        std::vector<std::string> expected;
        for (const auto& it : items) {
            // A URL that is empty or only spaces makes the entry an API key; any other URL makes
            // it a site password. Non-empty notes then also need allow_notes. For example,
            // "site+notes" is served under flags 6 but refused under flags 2.
            bool allowed = std::string(it.url).find_first_not_of(' ') == std::string::npos ? api : site;
            if (allowed && *it.notes) allowed = notes;
            if (allowed) expected.push_back(it.title);
            EXPECT_EQ(fetch(it.title), allowed ? value(it.title) : kCategory) << it.title;
        }
        // The list comes back sorted, so the expected names are sorted the same way before
        // comparing.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(list(), names(expected));
    }
    // Without a policy file: API keys and notes yes, site passwords no.
    fs::remove(policy_file);
    // With no policy file the default shares API keys, including those with notes, and withholds
    // every site password.
    EXPECT_EQ(list(), names({"key", "key+notes", "spaces", "spaces+notes"}));
}

TEST_F(Bridge, NamesInByteOrderWithDuplicatesAndWithoutWhatDoesNotOpen) {
    std::string session = create();
    EXPECT_EQ(list(), names({}));  // an empty vault
    // Byte order puts "B" (0x42) before "_" (0x5F) before "a" and "b", with "Ä" last because its
    // UTF-8 starts at 0xC3. Both "a" entries stay, and the unshared "hidden" is never listed.
    for (const char* title : {"a", "B", "Ä", "b", "a", "_"}) save(session, {.title = title});
    save(session, {.title = "hidden", .shared = false});
    const std::string broken_id = save(session, {.title = "altered"});
    EXPECT_EQ(list(), names({"B", "_", "a", "a", "altered", "b", "Ä"}));

    // An entry altered in the file while the vault is closed: left out.
    call("/api/lock", {{"token", session}});
    // While the vault is locked, one base64 character of the entry's ciphertext is switched
    // between 'A' and 'B' and the file is rewritten directly. After unlocking, that entry no
    // longer decrypts.
    auto vault = vault_from_json(read_text(f.vault));
    ASSERT_TRUE(vault.has_value());
    for (auto& item : vault->items) {
        if (item.id == broken_id) item.ciphertext_b64[4] = item.ciphertext_b64[4] == 'A' ? 'B' : 'A';
    }
    ASSERT_TRUE(write_file(f.vault, vault_to_json(*vault)));
    unlock();
    // The entry that fails to decrypt is dropped from the list, and fetching it gives "not found"
    // rather than an error.
    EXPECT_EQ(list(), names({"B", "_", "a", "a", "b", "Ä"}));
    EXPECT_EQ(fetch("altered"), kNotFound);
}

TEST_F(Bridge, FetchTakesTheFirstEntryOfTheName) {
    std::string session = create();
    save(session, {.title = "Dup", .password = "first", .login = "one"});
    save(session, {.title = "Dup", .password = "second"});
    save(session, {.title = "Late", .password = "unshared", .shared = false});
    save(session, {.title = "Late", .password = "shared"});
    save(session, {.title = "Мой ключ", .password = "ключ ✓", .login = "я"});
    EXPECT_EQ(fetch("Dup"), value("first", "one"));
    // Only the first "Late" is checked. It is unshared, so the answer is "not shared" even though
    // a later "Late" is shared.
    EXPECT_EQ(fetch("Late"), kNotShared);  // the later shared one is not looked at
    EXPECT_EQ(fetch("Мой ключ"), value("ключ ✓", "я"));
    EXPECT_EQ(fetch("dup"), kNotFound);    // case counts
    EXPECT_EQ(fetch("Dup "), kNotFound);   // nothing is trimmed
    // No name, or a name that is no text: an entry with an empty title is
    // looked for, and the page cannot make one.
    EXPECT_EQ(call("/api/agent-bridge-fetch", {{"token", token()}}), kNotFound);
    // A numeric name is treated as an empty title, as is a missing name.
    EXPECT_EQ(fetch(5), kNotFound);
}

TEST_F(Bridge, AShareWithdrawnOnAnyPageEndsAtOnce) {
    // `a` comes from create and `b` from unlock: two sessions on one vault.
    std::string a = create();
    std::string b = unlock();
    const std::string id = save(a, {.title = "API", .password = "v"});
    EXPECT_EQ(list(), names({"API"}));
    // Saving through `b` with `a`'s id withdraws the share, and the next list and fetch already
    // reflect it.
    save(b, {.title = "API", .password = "v", .shared = false}, id);
    EXPECT_EQ(list(), names({}));
    EXPECT_EQ(fetch("API"), kNotShared);
    // Locking one token leaves the vault open for the other.
    call("/api/lock", {{"token", b}});
    EXPECT_EQ(fetch("API"), kNotShared);
    call("/api/lock", {{"token", a}});
    // The vault counts as locked only once every session that had opened it has been locked.
    EXPECT_EQ(fetch("API"), kLocked);
}

TEST_F(Bridge, RotationWritesANewTokenAndRepliesOkAlone) {
    const std::string session = create();
    save(session, {.title = "API"});
    const std::string old = token();
    ASSERT_EQ(old.size(), 48u);
#ifndef _WIN32
    // A token file someone left readable by others is the user's alone again.
    fs::permissions(token_file, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
#endif
    // The bridge token is no session token: the rotation needs the session.
    EXPECT_EQ(call("/api/agent-bridge-rotate", {{"token", old}}),
              Json({{"error", "сессия истекла — разблокируйте снова"}}));
    // The refused rotation leaves the token file unchanged.
    EXPECT_EQ(token(), old);
    testing::HttpReply reply =
        testing::post_raw(f.port(), "/api/agent-bridge-rotate", Json{{"token", session}}.dump());
    // The reply body must be exactly `{"ok":true}`, with nothing else beside it.
    EXPECT_EQ(reply.body, "{\"ok\":true}");
    const std::string fresh = token();
    EXPECT_EQ(fresh.size(), 48u);
    EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos) << fresh;
    EXPECT_NE(fresh, old);
    // The new token works at once, the old one no more.
    EXPECT_EQ(list(fresh), names({"API"}));
    EXPECT_EQ(list(old), kRejected);

    // The vault log records the rotation but contains neither the old nor the new token.
    const std::string log = read_text(log_path(f.vault));
    EXPECT_NE(log.find("] bridge-токен пересоздан\n"), std::string::npos);
    EXPECT_EQ(log.find(fresh), std::string::npos);
    EXPECT_EQ(log.find(old), std::string::npos);
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
    // The file is back to owner-only 0600 after the rotation, even though group and other read
    // were added just before.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

    // Without a token file the rotation makes one.
    fs::remove(token_file);
    // With no token file, even an empty token is rejected.
    EXPECT_EQ(list(""), kRejected);
    EXPECT_EQ(call("/api/agent-bridge-rotate", {{"token", session}}), Json({{"ok", true}}));
    EXPECT_EQ(list(), names({"API"}));
}

TEST_F(Bridge, ARotationThatCannotWriteKeepsTheOldToken) {
    const std::string session = create();
    save(session, {.title = "API"});
    const std::string old = token();
    ReadOnlyFolder read_only(f.dir.path());
    if (!read_only.active()) GTEST_SKIP() << "no way to make a folder read-only here";
    Json r = call("/api/agent-bridge-rotate", {{"token", session}});
    // The only key in the reply is `error`. Its message starts with the Russian prefix and
    // includes the OS error, and the old token keeps working because nothing was replaced.
    ASSERT_EQ(r.size(), 1u) << r;
    const std::string text = r.value("error", "");
    EXPECT_TRUE(text.starts_with("не удалось обновить токен: ")) << text;
    EXPECT_NE(text.find("(os error"), std::string::npos) << text;
    EXPECT_EQ(token(), old);
    EXPECT_EQ(list(old), names({"API"}));
}

TEST_F(Bridge, TheConnectorsOwnRequestAndCurl) {
    save(create(), {.title = "API", .password = "s3cr3t", .login = "bot"});
    // Byte for byte what the connector writes: compact body, keys in order.
    auto connector_request = [&](const std::string& path, const Json& body) {
        // json::compact gives the body exactly as the connector sends it, and Content-Length is
        // that text's byte count.
        std::string text = json::compact(body);
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    };
    testing::HttpReply r = testing::request(f.port(), connector_request("/api/agent-bridge-list", {{"token", token()}}));
    EXPECT_EQ(r.status, 200);
    // The status and the body are checked byte for byte, not as parsed JSON.
    EXPECT_EQ(r.body, "{\"secrets\":[\"API\"]}");
    r = testing::request(f.port(),
                         connector_request("/api/agent-bridge-fetch", {{"name", "API"}, {"token", token()}}));
    EXPECT_EQ(r.body, "{\"username\":\"bot\",\"value\":\"s3cr3t\"}");

    // Real curl with the body on its standard input: the token never
    // appears on a command line.
    const std::string url = "http://127.0.0.1:" + std::to_string(f.port()) + "/api/agent-bridge-fetch";
    // `--data-binary @-` makes curl read the body from its standard input, which run_process fills
    // with its second argument.
    auto out = platform::run_process({platform::system_program("curl"), "-sS", "-X", "POST", url, "-H",
                                      "Content-Type: application/json", "--data-binary", "@-"},
                                     json::compact({{"name", "API"}, {"token", token()}}));
    // The test is skipped when curl cannot be started.
    if (!out) GTEST_SKIP() << "no curl: " << out.error().message;
    EXPECT_EQ(out->exit_code, 0) << out->err;
    EXPECT_EQ(out->out, "{\"username\":\"bot\",\"value\":\"s3cr3t\"}");
}

TEST(BridgePoisoned, TheTokenCheckRejectsAndRotationSaysPoisoned) {
    ServerFixture f(testing::poisoning_options());
    // The good token is read before the self-test call, so its rejection afterwards is caused by
    // the poisoned state and not by a bad token.
    const std::string good = read_text(agents::agent_file_path(f.vault, agents::kBridgeTokenFile));
    EXPECT_EQ(testing::post_raw(f.port(), "/api/self-test", "{}").status, 0);
    EXPECT_EQ(testing::post(f.port(), "/api/agent-bridge-list", {{"token", good}}), kRejected);
    EXPECT_EQ(testing::post(f.port(), "/api/agent-bridge-fetch", {{"token", good}, {"name", "x"}}), kRejected);
    // Rotation answers "state poisoned" even with an empty body, while list and fetch only report
    // a rejected token.
    EXPECT_EQ(testing::post(f.port(), "/api/agent-bridge-rotate", Json::object()),
              Json({{"error", "state poisoned"}}));
}

}  // namespace
}  // namespace qm::server
