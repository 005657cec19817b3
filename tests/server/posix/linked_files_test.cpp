// The vault and the settings kept in another folder (a synced one) through
// symbolic links in the data folder: every save reaches the files the links
// lead to, and the links stay links.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server_testing.h"
#include "support/temp_dir.h"
#include "user_env.h"
#include "vault/settings.h"

namespace qm::server {
namespace {

namespace fs = std::filesystem;
using test_support::files_starting_with;
using test_support::read_text;
using test_support::write_text;

const std::string kPassword = "password1";

using LinkedFiles = testing::UserServer;

TEST_F(LinkedFiles, SavesGoWhereTheLinksLeadAndTheLinksStay) {
    const fs::path synced = env.home / "Sync";
    fs::create_directories(synced);
    // The vault's link leads to a file that the first save makes; the
    // settings' link to a file that does not parse, which a save keeps aside.
    fs::create_symlink(synced / "vault.json", env.vault);
    write_text(synced / "settings.json", "{ damaged");
    fs::create_symlink(synced / "settings.json", settings_file());

    const std::string token = call("/api/create", {{"password", kPassword}}).value("token", "");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(call("/api/save", {{"token", token}, {"title", "Почта"}}).value("ok", false), true);
    EXPECT_EQ(call("/api/settings-save", {{"settings", {{"lock_minutes", 15}}}}).value("ok", false), true);

    for (const fs::path& link : {env.vault, settings_file()}) {
        SCOPED_TRACE(link.string());
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
        EXPECT_EQ(fs::read_symlink(link).parent_path(), synced);
    }
    EXPECT_EQ(load_settings(env.vault).lock_minutes, 15u);
    const auto aside = files_starting_with(synced, "settings.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), "{ damaged");

    // The vault where the link leads holds the entry: a new unlock finds it.
    call("/api/lock", {{"token", token}});
    const std::string again = call("/api/unlock", {{"password", kPassword}}).value("token", "");
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(call("/api/list", {{"token", again}})["items"].size(), 1u);
    EXPECT_NE(read_text(synced / "vault.json").find("\"items\""), std::string::npos);
}

}  // namespace
}  // namespace qm::server
