// The agent key and the policy over HTTP, against the real server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <regex>

#include "agent_api_testing.h"
#include "agents/agent_key.h"
#include "common/base64.h"
#include "common/file.h"
#include "support/os_errors.h"
#include "vault/keys.h"
#include "vault/vault_file.h"

namespace qm::agents {
namespace {

using testing::AgentApi;
using test_support::read_text;
using test_support::write_text;
using testing::Window;

// The master password for every vault these tests create. It is reused later to open the written
// vault file and compare its key.
const std::string kPassword = "пароль-для-теста";

// Adds a real vault to the HTTP fixture and two ways to reach its data key: through the master
// password and through the agent key file. A test can then compare the two.
class AgentKey : public AgentApi {
protected:
    // The real vault's session replaces the fixture's.
    std::string create_vault() {
        // Creating the vault returns a session token. Keeping it in session_token makes every
        // later call() carry it.
        Json r = call("/api/create", {{"password", kPassword}});
        EXPECT_TRUE(r.contains("token")) << r;
        session_token = r.value("token", "");
        return session_token;
    }
    // The data key that the vault file opens with under the master password.
    Key32 vault_dek() {
        // Reads the vault file as saved on disk, not the server's memory, and unlocks it with the
        // master password.
        auto session = unlock_vault_text(read_text(f.vault), kPassword);
        EXPECT_TRUE(session.has_value());
        return std::move(session->dek);
    }
    // The data key that the key file opens with under `key_text`.
    VaultResult<Key32> open_with(const std::string& key_text) {
        // The key file is read through the strict reader. Only its salt and wrapped key are copied
        // into an otherwise empty Vault, and the key text is passed to unlock_dek in the
        // password's place.
        Json file = stored(kAgentKeyFile);
        Vault v;
        v.salt_b64 = file["salt_b64"];
        v.wrapped_dek.nonce_b64 = file["wrapped_dek"]["nonce_b64"];
        v.wrapped_dek.ciphertext_b64 = file["wrapped_dek"]["ciphertext_b64"];
        return unlock_dek(v, key_text);
    }
};

// Without a password the creation derives exactly one key, the one that wraps the data key under
// the new agent key. The key is 48 lowercase hex characters (24 bytes), and the reply holds
// nothing else.
TEST_F(AgentKey, TheKeyOpensTheVaultsDataKey) {
    const std::string token = create_vault();
    Window w;
    const auto derivations = qm::testing::derivation_count();
    Json reply = call("/api/agent-key-create", {{"token", token}});
    w.close();
    EXPECT_EQ(qm::testing::derivation_count() - derivations, 1u);  // no password: no check
    const std::string key = reply.value("agent_key", "");
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{48}"))) << reply;
    EXPECT_EQ(reply, Json({{"ok", true}, {"agent_key", key}}));

    auto opened = open_with(key);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    Key32 dek = vault_dek();
    // The key file unwraps to the same data key that the vault gives under the master password,
    // compared as text of the raw bytes.
    EXPECT_EQ(to_string(opened->view()), to_string(dek.view()));

    // Byte for byte, keys in order.
    Json file = stored(kAgentKeyFile);
    // created_at must fall inside the Window read around the request, so it is the time of this
    // creation.
    const std::uint64_t created = file["created_at"];
    EXPECT_GE(created, w.t0);
    EXPECT_LE(created, w.t1);
    const std::string salt = file["salt_b64"];
    EXPECT_EQ(base64_decode(salt)->size(), 16u);
    // The file's exact bytes: keys sorted at each level, the nested object indented by four
    // spaces, and no line feed after the last brace.
    EXPECT_EQ(bytes(kAgentKeyFile), "{\n  \"created_at\": " + std::to_string(created) + ",\n  \"salt_b64\": \"" + salt +
                                        "\",\n  \"version\": 1,\n  \"wrapped_dek\": {\n    \"ciphertext_b64\": \"" +
                                        file["wrapped_dek"]["ciphertext_b64"].get<std::string>() +
                                        "\",\n    \"nonce_b64\": \"" +
                                        file["wrapped_dek"]["nonce_b64"].get<std::string>() + "\"\n  }\n}");
    EXPECT_EQ(log_lines(), std::vector<std::string>{"создан ключ агента (работа при заблокированном хранилище)"});
    // Status reports the same creation time that the file holds.
    EXPECT_EQ(call("/api/agent-key-status"), Json({{"exists", true}, {"created_at", created}}));

    // The key text is in no file of the folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(f.dir.path())) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(read_text(entry.path()).find(key), std::string::npos);
    }

    // A second key replaces the first.
    const std::string second = call("/api/agent-key-create", {{"token", token}}).value("agent_key", "");
    ASSERT_EQ(second.size(), 48u);
    EXPECT_NE(second, key);
    auto old = open_with(key);
    ASSERT_FALSE(old.has_value());
    EXPECT_EQ(old.error().kind(), VaultError::Kind::WrongPassword);
    ASSERT_TRUE(open_with(second).has_value());
}

// With a password the server makes two derivations: first it checks the password, then it wraps
// under the new key. A wrong password costs only the one check, and the file stays byte for byte
// as before.
TEST_F(AgentKey, PasswordAndSessionChecks) {
    const std::string token = create_vault();
    const auto before_right = qm::testing::derivation_count();
    EXPECT_EQ(call("/api/agent-key-create", {{"token", token}, {"password", kPassword}}).value("ok", false), true);
    EXPECT_EQ(qm::testing::derivation_count() - before_right, 2u);  // the password, then the key
    const std::string file = bytes(kAgentKeyFile);

    const auto before_wrong = qm::testing::derivation_count();
    EXPECT_EQ(call("/api/agent-key-create", {{"token", token}, {"password", "не тот пароль"}}),
              Json({{"error", "неверный мастер-пароль"}}));
    EXPECT_EQ(qm::testing::derivation_count() - before_wrong, 1u);
    EXPECT_EQ(bytes(kAgentKeyFile), file);

    const Json expired = {{"error", "сессия истекла — разблокируйте снова"}};
    // An unknown token, a token that is not a string, and a null body all read as an expired
    // session. call() sends the null body without a token because it is not an object.
    for (Json body : {Json{{"token", "nope"}}, Json{{"token", 5}, {"password", kPassword}}, Json(nullptr)}) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(call("/api/agent-key-create", body), expired);
    }
    // After locking, the same token is refused and the key file is left untouched.
    EXPECT_EQ(call("/api/lock", {{"token", token}}), Json({{"ok", true}}));
    EXPECT_EQ(call("/api/agent-key-create", {{"token", token}}), expired);
    EXPECT_EQ(bytes(kAgentKeyFile), file);
}

TEST_F(AgentKey, WriteFailureKeepsTheOldFile) {
    const std::string token = create_vault();
    // A directory at the key file's path makes both the save and the revoke fail, each with its
    // own prefix before the system's text. Neither failure is logged.
    std::filesystem::create_directory(file(kAgentKeyFile));
    EXPECT_EQ(call("/api/agent-key-create", {{"token", token}}),
              Json({{"error", std::string("не удалось сохранить ключ: ") + qm::test_support::folder_in_the_way_text()}}));
    EXPECT_EQ(call("/api/agent-key-revoke"), Json({{"error", std::string("не удалось отозвать: ") + qm::test_support::folder_in_the_way_text()}}));
    EXPECT_TRUE(log_lines().empty());
}

// A hook freezes the creation inside its derivation: it signals `deriving`, then waits for
// `go_on`. The hook is cleared once entered, so no later derivation blocks. While the creation is
// held, status answers at once with no key. The creation then finishes, and the revoke removes its
// file, so no key remains and the log shows the creation before the revocation.
TEST_F(AgentKey, ARevokeDuringACreationLeavesNoKey) {
    const std::string token = create_vault();
    // The creation is held in its derivation, outside the server's lock.
    std::promise<void> deriving, go_on, revoke_waits;
    auto released = go_on.get_future().share();
    testing::on_key_derivation([&] {
        deriving.set_value();
        released.wait();
    });
    auto created = std::async(std::launch::async, [&] { return call("/api/agent-key-create", {{"token", token}}); });
    deriving.get_future().wait();
    testing::on_key_derivation({});

    // Other requests go on meanwhile; the revoke waits for the creation.
    EXPECT_EQ(call("/api/agent-key-status"), Json({{"exists", false}, {"created_at", 0}}));
    // The wait hook fires when the revoke starts waiting on the creation. Only then is the
    // creation released, so the revoke cannot run first.
    testing::on_agent_key_wait([&] { revoke_waits.set_value(); });
    auto revoked = std::async(std::launch::async, [&] { return call("/api/agent-key-revoke"); });
    revoke_waits.get_future().wait();
    testing::on_agent_key_wait({});
    go_on.set_value();

    EXPECT_EQ(created.get().value("ok", false), true);
    EXPECT_EQ(revoked.get(), Json({{"ok", true}}));
    EXPECT_FALSE(std::filesystem::exists(file(kAgentKeyFile)));
    EXPECT_EQ(call("/api/agent-key-status"), Json({{"exists", false}, {"created_at", 0}}));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"создан ключ агента (работа при заблокированном хранилище)",
                                                     "ключ агента отозван"}));
}

// The cases show how status treats the file. An empty file or one that is not UTF-8 counts as no
// key, and any other text counts as a key. created_at comes only from an object whose created_at
// passes the number rule; otherwise it is 0.
TEST_F(AgentKey, StatusAndRevoke) {
    struct Case {
        std::string name;
        std::optional<std::string> bytes;
        Json expected;
    } cases[] = {
        {"no file", std::nullopt, {{"exists", false}, {"created_at", 0}}},
        {"empty", "", {{"exists", false}, {"created_at", 0}}},
        {"not UTF-8", "\xFF", {{"exists", false}, {"created_at", 0}}},
        {"not JSON", "key", {{"exists", true}, {"created_at", 0}}},
        {"a fraction", R"({"created_at": 1.5})", {{"exists", true}, {"created_at", 0}}},
        {"an array", "[1700000000]", {{"exists", true}, {"created_at", 0}}},
        {"a time", R"({"created_at": 1700000000, "version": 1})", {{"exists", true}, {"created_at", 1700000000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file(kAgentKeyFile));
        // The bytes are planted directly, outside the server, so status reads them exactly as
        // left.
        if (c.bytes) plant_text(kAgentKeyFile, std::string_view(*c.bytes));
        EXPECT_EQ(call("/api/agent-key-status"), c.expected);
    }

    // Revoke deletes whatever file is there and logs it. A second revoke has nothing to delete and
    // returns the system's no-such-file text.
    EXPECT_EQ(call("/api/agent-key-revoke"), Json({{"ok", true}}));
    EXPECT_FALSE(std::filesystem::exists(file(kAgentKeyFile)));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"ключ агента отозван"});
    EXPECT_EQ(call("/api/agent-key-revoke"),
              Json({{"error", std::string("не удалось отозвать: ") + qm::test_support::no_such_file_text()}}));
    EXPECT_EQ(call("/api/agent-key-status"), Json({{"exists", false}, {"created_at", 0}}));
}

// ---- the policy ------------------------------------------------------------

using Policy = AgentApi;

// The read endpoint ignores body fields. With no file it returns the defaults and no "damaged"
// key.
TEST_F(Policy, ReadWithoutAFileGivesEveryDefault) {
    EXPECT_EQ(call("/api/agent-config", {{"daily_limit", 7}}), Json::parse(R"({
        "daily_limit": 50, "ttl_secs": 3600, "deny_cooldown_secs": 600, "max_leases_per_secret": 3,
        "process_check": "off", "allowed_processes": [], "allow_api_keys": true,
        "allow_site_passwords": false, "allow_notes": true, "auto_allow": [], "bridge_enabled": true})"));
}

// Each save starts from the defaults, not from the previous file. A field that fails the file
// rules keeps its default, unknown keys like "colour" are dropped, and the reply echoes the policy
// as stored. A mistyped save is still stored and reads back with its values, marked damaged only
// in the read reply.
TEST_F(Policy, SaveTakesEachFieldByTheFileRules) {
    struct Case {
        std::string name;
        Json body;
        Json changed;  // what differs from the defaults
        bool mistyped = false;
    } cases[] = {
        {"bad numbers and no flags", {{"ttl_secs", 1.5}, {"daily_limit", -1}}, Json::object()},
        {"an empty body", Json::object(), Json::object()},
        {"every field",
         Json::parse(R"({"daily_limit": 0, "ttl_secs": 18446744073709551615, "deny_cooldown_secs": 1,
             "max_leases_per_secret": 0, "process_check": "строго", "allowed_processes": ["claude.exe"],
             "allow_api_keys": false, "allow_site_passwords": true, "allow_notes": false,
             "auto_allow": ["Почта"], "bridge_enabled": false, "colour": "red"})"),
         Json::parse(R"({"daily_limit": 0, "ttl_secs": 18446744073709551615, "deny_cooldown_secs": 1,
             "max_leases_per_secret": 0, "process_check": "строго", "allowed_processes": ["claude.exe"],
             "allow_api_keys": false, "allow_site_passwords": true, "allow_notes": false,
             "auto_allow": ["Почта"], "bridge_enabled": false})")},
        // Stored as sent; the connector takes the record whole and cannot
        // read it, so the page is told that the policy needs saving again.
        {"lists as a text and null", {{"allowed_processes", "claude.exe"}, {"auto_allow", nullptr}},
         {{"allowed_processes", "claude.exe"}, {"auto_allow", nullptr}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json expected = agent_config_to_json(AgentConfig{});
        for (auto& [k, v] : c.changed.items()) expected[k] = v;
        EXPECT_EQ(call("/api/agent-config-save", c.body), Json({{"ok", true}, {"config", expected}}));
        Json read = expected;
        if (c.mistyped) read["damaged"] = true;
        EXPECT_EQ(call("/api/agent-config"), read);
        // The file holds exactly agent_json_text of the stored policy.
        EXPECT_EQ(bytes(kAgentConfigFile), agent_json_text(expected));
    }
    // The save in every case is logged once.
    EXPECT_EQ(log_lines().size(), std::size(cases));
    EXPECT_EQ(log_lines()[0], "настройки агентов обновлены");
}

// Each damaged file reads as the closed policy plus "damaged". The cases cover unreadable bytes, a
// byte-order mark, nesting too deep, and any top level other than an object.
TEST_F(Policy, ADamagedFileHoldsAgentsBackUntilSaved) {
    Json closed = agent_config_to_json(closed_agent_config());
    closed["damaged"] = true;
    closed["daily_limit"] = AgentConfig{}.daily_limit;  // what a save of the form stores
    const std::string good = R"({"allow_api_keys": false, "daily_limit": 5, "auto_allow": ["GITHUB_TOKEN"]})";
    struct Case {
        std::string name;
        std::string bytes;
    } cases[] = {
        {"cut short", good.substr(0, good.size() - 1)},
        {"binary", std::string("\x00\x01\xFE\xFF\x80", 5)},
        {"a byte-order mark", "\xEF\xBB\xBF" + good},
        {"too deep", R"({"daily_limit": 5, "auto_allow": )" + std::string(200, '[') + std::string(200, ']') + "}"},
        {"not an object", "[5, 3600]"},
        {"an empty list", "[]"},
        {"null", "null"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plant_text(kAgentConfigFile, c.bytes);
        EXPECT_EQ(call("/api/agent-config"), closed);
    }
    // A folder that cannot be read is no first run either.
    std::filesystem::remove(file(kAgentConfigFile));
    std::filesystem::create_directory(file(kAgentConfigFile));
    EXPECT_EQ(call("/api/agent-config"), closed);
    std::filesystem::remove(file(kAgentConfigFile));

    // Saving again ends it; a missing file (the first run) has the defaults.
    EXPECT_EQ(call("/api/agent-config"), agent_config_to_json(AgentConfig{}));
    plant_text(kAgentConfigFile, "\xEF\xBB\xBF" + good);
    // A save over a damaged file replaces it whole. The read after it shows the defaults with the
    // saved fields and is no longer damaged.
    ASSERT_EQ(call("/api/agent-config-save", Json::parse(good)).value("ok", false), true);
    Json saved = agent_config_to_json(AgentConfig{});
    saved["allow_api_keys"] = false;
    saved["daily_limit"] = 5;
    saved["auto_allow"] = Json::array({"GITHUB_TOKEN"});
    EXPECT_EQ(call("/api/agent-config"), saved);
}

// Non-empty arrays take one line per item at the next indent, keys are sorted, and Cyrillic is
// written as raw UTF-8.
TEST_F(Policy, StoredFormByteForByte) {
    ASSERT_EQ(call("/api/agent-config-save", {{"process_check", "строго"}, {"auto_allow", Json::array({"Почта", "API"})}}).value("ok", false),
              true);
    EXPECT_EQ(bytes(kAgentConfigFile),
              "{\n"
              "  \"allow_api_keys\": true,\n"
              "  \"allow_notes\": true,\n"
              "  \"allow_site_passwords\": false,\n"
              "  \"allowed_processes\": [],\n"
              "  \"auto_allow\": [\n"
              "    \"Почта\",\n"
              "    \"API\"\n"
              "  ],\n"
              "  \"bridge_enabled\": true,\n"
              "  \"daily_limit\": 50,\n"
              "  \"deny_cooldown_secs\": 600,\n"
              "  \"max_leases_per_secret\": 3,\n"
              "  \"process_check\": \"строго\",\n"
              "  \"ttl_secs\": 3600\n"
              "}");
    // A policy that another writer left with wrong types is replaced whole
    // (it reads cleanly: it is one object).
    plant_text(kAgentConfigFile, R"({"ttl_secs": "60"})");
    EXPECT_EQ(call("/api/agent-config-save", Json::object()).value("ok", false), true);
    // Replacing the wrong-typed file leaves no side file beside it whose name starts with the
    // ".corrupt-" form.
    EXPECT_TRUE(test_support::files_starting_with(f.dir.path(), "vault.agent-config.json.corrupt-").empty());
    // The saved value shows both in the reply and in the file as the strict reader sees it.
    EXPECT_EQ(call("/api/agent-config-save", {{"ttl_secs", 60}})["config"]["ttl_secs"], 60);
    EXPECT_EQ(stored(kAgentConfigFile)["ttl_secs"], 60);

    std::filesystem::remove(file(kAgentConfigFile));
    std::filesystem::create_directory(file(kAgentConfigFile));
    // A directory at the path makes the save fail with the save prefix and the system's text.
    EXPECT_EQ(call("/api/agent-config-save", Json::object()),
              Json({{"error", std::string("не удалось сохранить: ") + qm::test_support::folder_in_the_way_text()}}));
}

// ---- restriction -----------------------------------------------------------

// File modes are this side's form of the restriction; on Windows it is the
// access list that icacls sets, which Wine does not keep.
#ifndef _WIN32
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Every agent file is planted readable by others (0644). Starting the server must narrow each one
// to 0600, and each endpoint that rewrites one must keep it there.
TEST(AgentFileRestriction, HoldsAfterEveryRewrite) {
    test_support::TempDir dir;
    const auto vault = dir.path() / "vault.json";
    auto path_of = [&](std::string_view name) { return agent_file_path(vault, name); };
    const Json two = Json::array({Json{{"id", "r1"}, {"agent", "a"}, {"secret", "S"}},
                                  Json{{"id", "r2"}, {"agent", "a"}, {"secret", "T"}}});
    test_support::write_text(path_of(kPendingFile), two.dump());
    for (auto name : {kGrantsFile, kDenialsFile}) test_support::write_text(path_of(name), "[]");
    test_support::write_text(path_of(kAgentConfigFile), "{}");
    test_support::write_text(path_of(kAgentKeyFile), "{}");
    for (auto name : {kPendingFile, kGrantsFile, kDenialsFile, kAgentConfigFile, kAgentKeyFile})
        std::filesystem::permissions(path_of(name), std::filesystem::perms(0644));

    server::testing::TestServer server(vault);  // start-up restricts the files that exist
    auto post = [&](std::string_view path, const Json& body) { return server::testing::post(server.port(), path, body); };
    const std::string token = post("/api/create", {{"password", kPassword}}).value("token", "");
    for (auto name : {kPendingFile, kGrantsFile, kDenialsFile, kAgentConfigFile, kAgentKeyFile}) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(mode_of(path_of(name)), 0600u);
    }

    EXPECT_EQ(post("/api/agent-approve", {{"token", token}, {"id", "r1"}}).value("ok", false), true);  // pending, grants
    EXPECT_EQ(post("/api/agent-deny", {{"token", token}, {"id", "r2"}}).value("ok", false), true);     // pending, denials
    EXPECT_EQ(post("/api/agent-test-request", {{"token", token}}).value("ok", false), true);
    EXPECT_EQ(post("/api/agent-revoke-all", {{"token", token}}).value("ok", false), true);
    EXPECT_EQ(post("/api/agent-config-save", {{"token", token}, {"ttl_secs", 60}}).value("ok", false), true);
    EXPECT_EQ(post("/api/agent-key-create", {{"token", token}}).value("ok", false), true);
    // The modes are checked again after every endpoint above has run.
    for (auto name : {kPendingFile, kGrantsFile, kDenialsFile, kAgentConfigFile, kAgentKeyFile}) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(mode_of(path_of(name)), 0600u);
    }
    // The lock file is held to the same 0600 mode.
    EXPECT_EQ(mode_of(path_of(kLockFile)), 0600u);
}
#endif

}  // namespace
}  // namespace qm::agents
