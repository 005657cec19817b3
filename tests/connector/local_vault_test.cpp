// Local mode: the vault file opened with the master password or the agent
// key, on the committed vault that the main program's code wrote.
#include "connector/local_vault.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "connector/policy.h"
#include "connector_testing.h"
#include "vault/keys.h"

namespace qm::connector {
namespace {

using namespace testing;

// Each test copies this fixture into its own folder in SetUp, so the removals and rewrites in the
// failure cases never touch the fixture itself.
const std::filesystem::path kFixtureVault = std::filesystem::path(QM_FIXTURES_DIR) / "vault" / "vault.json";
// The password the fixture vault's data key is unlocked with, both by open_local_vault and by
// write_agent_key; it is not plain ASCII text.
const char* const kFixturePassword = "fixture пароль 1";
// The same text goes into agent-key.json through write_agent_key and into QUELMORA_AGENT_KEY; the
// fallback opens the vault only when the two match.
const char* const kAgentKey = "0123456789abcdef0123456789abcdef";

class LocalVaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing every connector variable first means a value left in the outer environment
        // cannot decide which key opens the vault.
        clear_connector_env(env);
        std::filesystem::copy_file(kFixtureVault, vault);
    }
    // agent-key.json as the main program writes it: the vault's data key
    // wrapped under the key derived from the agent key text.
    void write_agent_key(std::string_view key_text) {
        // Unlocks the copied vault with the master password, so the agent key wraps the same data
        // key that the vault's items are encrypted under.
        Vault v = *vault_from_text();
        auto dek = unlock_dek(v, kFixturePassword);
        ASSERT_TRUE(dek);
        // derive_key takes a span of exactly 16 bytes, so the salt is made that long; the failure
        // cases check that a 15-byte salt is rejected.
        Bytes salt = random_bytes(16);
        auto wrapping = derive_key(key_text, std::span<const std::uint8_t, 16>(salt.data(), 16));
        ASSERT_TRUE(wrapping);
        auto wrapped = wrap_dek(*wrapping, *dek);
        ASSERT_TRUE(wrapped);
        // Salt and the wrapped key's nonce and ciphertext are stored as base64 text; created_at is
        // a fixed number that no test reads back.
        nlohmann::json file = {{"version", 1},
                               {"created_at", 1765700000},
                               {"salt_b64", base64_encode(salt)},
                               {"wrapped_dek",
                                {{"nonce_b64", wrapped->nonce_b64}, {"ciphertext_b64", wrapped->ciphertext_b64}}}};
        write_text(agent_file(vault, "agent-key.json"), file.dump(2));
    }
    std::optional<Vault> vault_from_text() {
        auto r = json::read<Vault>(read_text(vault));
        if (!r) return std::nullopt;
        return *r;
    }
    // Turns success into the text "opened", so every case compares one string whatever the
    // outcome.
    std::string error_of(const std::filesystem::path& path) {
        auto r = open_local_vault(path);
        return r ? std::string("opened") : r.error().message;
    }

    EnvGuard env;
    TempDir dir{"qm-local-"};
    std::filesystem::path vault = dir.path() / "vault.json";
};

TEST_F(LocalVaultTest, TheMasterPasswordOpensTheMainProgramsVault) {
    env.set("QUELMORA_PASSWORD", kFixturePassword);
    auto opened = open_local_vault(vault);
    ASSERT_TRUE(opened) << opened.error().message;
    // The fixture holds three items, but with the default AgentConfig only one title is listed as
    // shared.
    EXPECT_EQ(opened->vault.items.size(), 3u);
    EXPECT_EQ(list_shared_titles(*opened, AgentConfig{}), std::vector<std::string>{"GitHub API"});
    auto item = find_item_by_title(*opened, "GitHub API");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->password, "ghp_exampletokenvalue");
    // Title lookup is case-sensitive: the same title in lower case finds nothing.
    EXPECT_FALSE(find_item_by_title(*opened, "github api"));
}

TEST_F(LocalVaultTest, AnEmptyOrWrongPasswordFallsBackToTheAgentKey) {
    write_agent_key(kAgentKey);
    env.set("QUELMORA_AGENT_KEY", kAgentKey);
    // An empty password does not stop the search: the agent key still opens the vault.
    env.set("QUELMORA_PASSWORD", "");
    auto opened = open_local_vault(vault);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(find_item_by_title(*opened, "GitHub API")->password, "ghp_exampletokenvalue");

    // A wrong agent key is reported with the agent key's text, even after a
    // wrong master password.
    env.set("QUELMORA_PASSWORD", "wrong");
    env.set("QUELMORA_AGENT_KEY", "wrong");
    EXPECT_EQ(error_of(vault), "agent key rejected");
}

TEST_F(LocalVaultTest, FailuresBeforeAnyDerivation) {
    env.set("QUELMORA_AGENT_KEY", kAgentKey);
    struct Case {
        const char* what;
        std::optional<std::string> vault_text;      // none: the fixture
        std::optional<std::string> agent_key_text;  // none: no file
        std::string error;
    };
    // Valid base64 that decodes to 15 bytes, one short of the 16 the salt needs, so it fails on
    // length rather than on decoding.
    const std::string salt15 = base64_encode(random_bytes(15));
    const Case cases[] = {
        {"no agent key file", std::nullopt, std::nullopt, "agent key is not created (create it in QuelMora)"},
        {"agent key file not UTF-8", std::nullopt, "{\"salt_b64\":\"\xff\"}",
         "agent key is not created (create it in QuelMora)"},
        {"agent key file without the wrapped key", std::nullopt, R"({"salt_b64": "AAAA"})",
         "parse agent key: missing field `wrapped_dek` at line 1 column 20"},
        {"agent key file not JSON", std::nullopt, "key", "parse agent key: expected value at line 1 column 1"},
        {"a salt of 15 bytes", std::nullopt,
         R"({"salt_b64":")" + salt15 + R"(","wrapped_dek":{"nonce_b64":"","ciphertext_b64":""}})",
         "agent key rejected"},
        {"a salt that is no base64", std::nullopt,
         R"({"salt_b64":"!","wrapped_dek":{"nonce_b64":"","ciphertext_b64":""}})", "agent key rejected"},
        {"vault not JSON", "{", std::nullopt, "parse vault: EOF while parsing an object at line 1 column 1"},
        {"vault not UTF-8", "\xff", std::nullopt, "read vault: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from nothing: the vault is rewritten or copied again and any agent key
        // file left by the case before is removed.
        std::filesystem::remove(vault);
        if (c.vault_text) write_text(vault, *c.vault_text);
        else std::filesystem::copy_file(kFixtureVault, vault);
        std::filesystem::remove(agent_file(vault, "agent-key.json"));
        if (c.agent_key_text) write_text(agent_file(vault, "agent-key.json"), *c.agent_key_text);
        EXPECT_EQ(error_of(vault), c.error);
    }
    // The missing-file text comes from os_error_text with the platform's own number, so the
    // expectation holds on each system.
    EXPECT_EQ(error_of(dir.path() / "none.json"), "read vault: " + os_error_text(kErrNotFound));
    env.unset("QUELMORA_AGENT_KEY");
    std::filesystem::remove(vault);
    std::filesystem::copy_file(kFixtureVault, vault);
    // With neither variable set, the error names both ways in.
    EXPECT_EQ(error_of(vault), "QUELMORA_PASSWORD / QUELMORA_AGENT_KEY are not set");
}

}  // namespace
}  // namespace qm::connector
