// /api/settings over HTTP: the file beside the vault, read afresh each time.
#include <gtest/gtest.h>

#include "common/file.h"
#include "server_testing.h"

namespace qm::server {
namespace {

TEST(SettingsApi, ReadsTheFileAfreshAndFallsBackToDefaults) {
    testing::ServerFixture f;
    const Json defaults = {{"autostart", false},        {"start_minimized", false},
                           {"lock_minutes", 5},         {"clipboard_seconds", 20},
                           {"language", "ru"},          {"check_updates", true},
                           {"capture_protection", true}, {"notify_remote", true},
                           {"sound_notifications", true}, {"onboarding_done", false}};
    EXPECT_EQ(testing::post(f.port(), "/api/settings", nullptr),
              Json({{"ok", true}, {"settings", defaults}}));

    auto settings = f.dir.path() / "settings.json";
    ASSERT_TRUE(write_file_atomic(settings, R"({"language":"en","lock_minutes":1})").has_value());
    Json changed = defaults;
    changed["language"] = "en";
    changed["lock_minutes"] = 1;
    EXPECT_EQ(testing::post(f.port(), "/api/settings", Json::object()),
              Json({{"ok", true}, {"settings", changed}}));

    // An unusable file reads as the defaults.
    ASSERT_TRUE(write_file_atomic(settings, R"({"lock_minutes":-1})").has_value());
    EXPECT_EQ(testing::post(f.port(), "/api/settings", Json::object())["settings"], defaults);
}

}  // namespace
}  // namespace qm::server
