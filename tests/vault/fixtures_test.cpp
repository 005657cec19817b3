// The committed vault and encrypted export were written by this code; every
// later version must open them as they are. To write them again (only when
// the format is meant to change): qm_vault_tests
// --gtest_also_run_disabled_tests --gtest_filter='*WriteFixtures*'.
#include <gtest/gtest.h>

#include "common/file.h"
#include "vault/blob.h"
#include "vault/items.h"
#include "vault/vault_file.h"

namespace qm {
namespace {

// QM_FIXTURES_DIR comes from the build; both committed files sit in its vault folder.
const std::filesystem::path kDir = std::filesystem::path(QM_FIXTURES_DIR) / "vault";
// Both passwords hold non-ASCII letters, so opening the committed files checks non-ASCII passwords
// too.
const char* const kVaultPassword = "fixture пароль 1";
const char* const kExportPassword = "export пароль 2";
// A fixed export time keeps export_text the same on every run, so it can be compared with the
// committed export.
constexpr std::uint64_t kExportedAt = 1765700000;

// The entries cover quotes and backslashes, line breaks, a tab and a control character, non-ASCII
// text, and empty fields. The second entry has both flags set.
std::vector<Item> fixture_items() {
    return {
        Item{"item-1765699000000-0", "Почта", "user@example.org", "s3cr3t \"quoted\" \\ slash",
             "https://mail.example.org/", "первая строка\nвторая", "1765699000", false, false},
        Item{"item-1765699000000-1", "GitHub API", "", "ghp_exampletokenvalue", "", "", "1765699100",
             true, true},
        Item{"item-1765699000000-2", "Заметка ✓", "", "", "", "tab\there\u0001", "1765699200", false,
             false},
    };
}

// nlohmann::json objects keep their keys sorted, so dump gives one fixed text for the same items.
std::string export_text(const std::vector<Item>& items) {
    nlohmann::json doc = {{"exported_at", kExportedAt}, {"format", "quelmora-export-1"},
                          {"items", nlohmann::json::array()}};
    for (const auto& item : items) doc["items"].push_back(item_to_api(item));
    return doc.dump();
}

// This test runs only when disabled tests are asked for, and running it replaces both committed
// files.
TEST(Fixtures, DISABLED_WriteFixtures) {
    auto created = create_vault_keys(kVaultPassword);
    ASSERT_TRUE(created.has_value());
    Session s = std::move(created).value();
    for (const auto& item : fixture_items()) ASSERT_TRUE(encrypt_item(s, s.dek, item).has_value());
    std::filesystem::create_directories(kDir);
    ASSERT_TRUE(write_file(kDir / "vault.json", vault_to_json(s)).has_value());

    auto blob = encrypt_export(kExportPassword, export_text(fixture_items()));
    ASSERT_TRUE(blob.has_value());
    ASSERT_TRUE(write_file_atomic(kDir / "export.enc.json", blob_to_json(*blob).dump()).has_value());
}

TEST(Fixtures, CommittedVaultOpens) {
    auto text = read_file(kDir / "vault.json");
    ASSERT_TRUE(text.has_value()) << text.error().message;
    auto vault = vault_from_json(*text);
    ASSERT_TRUE(vault.has_value()) << vault.error().message;
    // Reading the vault and writing it back must give the file byte for byte, so any change in how
    // a vault is written fails here.
    EXPECT_EQ(vault_to_json(*vault), *text);

    // Only the last digit differs from the real password.
    auto wrong = unlock_vault_text(*text, "fixture пароль 2");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind(), VaultError::Kind::WrongPassword);

    auto session = unlock_vault_text(*text, kVaultPassword);
    ASSERT_TRUE(session.has_value()) << session.error().display();
    // decrypt_items gives one optional per stored entry, in stored order, and each is compared
    // with the fixture entry at the same index.
    auto items = decrypt_items(session->items, session->dek);
    auto expected = fixture_items();
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        ASSERT_TRUE(items[i].has_value()) << i;
        EXPECT_EQ(*items[i], expected[i]);
    }
    // The same key through the step-by-step road that the connector takes.
    auto dek = unlock_dek(*vault, kVaultPassword);
    ASSERT_TRUE(dek.has_value());
    EXPECT_EQ(decrypt_item(vault->items[1], *dek)->agent_allow, true);
}

TEST(Fixtures, CommittedExportOpens) {
    auto text = read_file(kDir / "export.enc.json");
    ASSERT_TRUE(text.has_value()) << text.error().message;
    auto value = json::read_value(*text);
    ASSERT_TRUE(value.has_value()) << value.error().message;
    auto blob = blob_from_json(*value);
    ASSERT_TRUE(blob.has_value()) << blob.error().message;
    // As with the vault, the blob must write back to the exact file. Its plaintext must equal
    // export_text rebuilt now, which pins the output of item_to_api as well.
    EXPECT_EQ(blob_to_json(*blob).dump(), *text);
    auto plain = decrypt_blob(kExportPassword, *blob);
    ASSERT_TRUE(plain.has_value()) << plain.error().display();
    EXPECT_EQ(to_string(*plain), export_text(fixture_items()));
    // The vault password must not open the export.
    EXPECT_FALSE(decrypt_blob(kVaultPassword, *blob).has_value());
}

}  // namespace
}  // namespace qm
