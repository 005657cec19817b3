/*
 * Checks how app settings are found, read and saved beside a vault file. settings.json sits in the
 * vault's folder. A missing file, or one with any fault, reads as all defaults; partial data is
 * never kept. A save always writes all ten fields in declared order with a fixed pretty layout.
 * Before a save replaces a file that did not read cleanly, it copies that file aside under a
 * "settings.json.corrupt-" name and logs one line. The fixture gives each test an empty temporary
 * folder and a vault path inside it that is never created.
 */
#include "vault/settings.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using qm::AppSettings;
using namespace qm::test_support;

namespace {

// Each test starts from an empty folder. Only the folder of vault_ matters, because settings_path
// puts settings.json beside it.
class SettingsFile : public ::testing::Test {
protected:
    void put(const std::string& name, const std::string& bytes) { write_text(dir_ / name, bytes); }
    std::string get(const fs::path& p) { return read_text(p); }
    // Kept-aside copies differ only in the text after this prefix, so tests find them by prefix
    // and count or read them rather than naming one.
    std::vector<fs::path> corrupt_copies() { return files_starting_with(dir_, "settings.json.corrupt-"); }

    TempDir tmp_{"qm-settings-"};
    // dir_ and vault_ are declared after tmp_, so tmp_ is already built when their initializers
    // call tmp_.path().
    const fs::path dir_ = tmp_.path();
    const fs::path vault_ = dir_ / "vault.json";
};

// The exact bytes a save of AppSettings{} produces: two-space indent, keys in kSettingsKeys order,
// no newline after the closing brace.
const char* const kDefaultText =
    "{\n"
    "  \"autostart\": false,\n"
    "  \"start_minimized\": false,\n"
    "  \"lock_minutes\": 5,\n"
    "  \"clipboard_seconds\": 20,\n"
    "  \"language\": \"ru\",\n"
    "  \"check_updates\": true,\n"
    "  \"capture_protection\": true,\n"
    "  \"notify_remote\": true,\n"
    "  \"sound_notifications\": true,\n"
    "  \"onboarding_done\": false\n"
    "}";

}  // namespace

// Lookup is an exact byte match. A different case, a trailing space, a camelCase spelling, the
// empty key or an unknown key all give no index.
TEST(Settings, FieldIndexIsExactAndMatchesTheDeclaredOrder) {
    for (std::size_t i = 0; i < qm::kSettingsKeys.size(); ++i) {
        EXPECT_EQ(qm::settings_field_index(qm::kSettingsKeys[i]), i) << qm::kSettingsKeys[i];
    }
    EXPECT_EQ(qm::settings_field_index("lock_minutes"), 2u);
    EXPECT_EQ(qm::settings_field_index("onboarding_done"), 9u);
    for (const char* other : {"", "Autostart", "autostart ", "lockMinutes", "theme"}) {
        EXPECT_FALSE(qm::settings_field_index(other).has_value()) << other;
    }
}

// A vault path with no folder part falls back to ".", so settings land in the current directory.
TEST(Settings, PathIsTheVaultFolderOrDot) {
    EXPECT_EQ(qm::settings_path("/data/q/vault.json"), fs::path("/data/q/settings.json"));
    EXPECT_EQ(qm::settings_path("vault.json"), fs::path("./settings.json"));
}

// A missing file is not an error. It reads as defaults, and defaults survive a save and a reload
// unchanged.
TEST_F(SettingsFile, MissingFileGivesDefaultsAndDefaultsSaveToTheExactLayout) {
    EXPECT_EQ(qm::load_settings(vault_), AppSettings{});
    EXPECT_EQ(qm::settings_file_text(AppSettings{}), kDefaultText);
    ASSERT_TRUE(qm::save_settings(vault_, AppSettings{}));
    EXPECT_EQ(get(dir_ / "settings.json"), kDefaultText);
    EXPECT_EQ(qm::load_settings(vault_), AppSettings{});
}

// Numbers must be plain non-negative integer literals that fit in 32 bits, so 5.0 and 1e1 are
// refused even though their values are whole. An array fills fields by position in declared order:
// "[true]" sets only autostart and leaves the rest default, while eleven values are one too many.
TEST_F(SettingsFile, StrictReadingOfTheFile) {
    AppSettings only_autostart;
    only_autostart.autostart = true;
    AppSettings stored;
    stored.lock_minutes = 1000;
    stored.clipboard_seconds = 0;
    stored.language = "de";
    AppSettings max_lock;
    max_lock.lock_minutes = 4294967295u;
    // Aggregate order is the declared field order, the same order the "ten values" array case
    // uses.
    AppSettings from_ten{true, true, 7, 9, "en", false, false, false, false, true};

    struct Case {
        const char* name;
        std::string text;
        AppSettings want;
    };
    const AppSettings d{};
    const std::vector<Case> cases = {
        // One bad field throws away the good ones too.
        {"lock -1", R"({"autostart": true, "lock_minutes": -1})", d},
        {"lock 5.5", R"({"autostart": true, "lock_minutes": 5.5})", d},
        {"lock 1e1", R"({"autostart": true, "lock_minutes": 1e1})", d},
        {"lock 5.0", R"({"autostart": true, "lock_minutes": 5.0})", d},
        {"lock text", R"({"autostart": true, "lock_minutes": "5"})", d},
        {"lock too large", R"({"autostart": true, "lock_minutes": 4294967296})", d},
        {"bool as number", R"({"autostart": 1})", d},
        {"null field", R"({"autostart": true, "language": null})", d},
        {"language number", R"({"language": 1})", d},
        {"duplicate key", R"({"autostart": true, "autostart": true})", d},
        {"trailing value", R"({"autostart": true} {})", d},
        {"trailing comma", "{\"autostart\": true,}", d},
        {"comment", "{\"autostart\": true} // x", d},
        {"byte-order mark", "\xEF\xBB\xBF{\"autostart\": true}", d},
        {"empty file", "", d},
        {"null", "null", d},
        {"text", "\"x\"", d},
        {"number", "5", d},
        {"boolean", "true", d},
        {"eleven values", "[true,true,7,9,\"en\",false,false,false,false,true,true]", d},
        {"array wrong type", "[5]", d},
        // What does read.
        {"array [true]", "[true]", only_autostart},
        {"ten values", "[true,true,7,9,\"en\",false,false,false,false,true]", from_ten},
        {"values as stored", R"({"lock_minutes": 1000, "clipboard_seconds": 0, "language": "de"})", stored},
        {"largest u32", R"({"lock_minutes": 4294967295})", max_lock},
        {"unknown keys skipped", R"({"theme": {"a": [1, null, {"b": -2.5}]}, "x": null, "autostart": true})",
         only_autostart},
        {"whitespace around", " \t\r\n{\"autostart\": true}\n\t \r", only_autostart},
        {"empty object", "{}", d},
    };
    // Every case rewrites the same settings.json, so each load sees only that case's text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("settings.json", c.text);
        EXPECT_EQ(qm::load_settings(vault_), c.want);
    }
}

// A save rebuilds the text from the fields, not from the old file. Key order follows the
// declaration, "theme" is dropped, and absent fields such as clipboard_seconds come out as their
// defaults (20).
TEST_F(SettingsFile, SaveRewritesInDeclaredOrderAndDropsUnknownKeys) {
    put("settings.json",
        R"({"onboarding_done": true, "theme": "dark", "language": "en", "lock_minutes": 0, "autostart": true})");
    AppSettings s = qm::load_settings(vault_);
    EXPECT_TRUE(s.onboarding_done);
    EXPECT_TRUE(s.autostart);
    EXPECT_EQ(s.language, "en");
    EXPECT_EQ(s.lock_minutes, 0u);

    ASSERT_TRUE(qm::save_settings(vault_, s));
    EXPECT_EQ(get(dir_ / "settings.json"),
              "{\n"
              "  \"autostart\": true,\n"
              "  \"start_minimized\": false,\n"
              "  \"lock_minutes\": 0,\n"
              "  \"clipboard_seconds\": 20,\n"
              "  \"language\": \"en\",\n"
              "  \"check_updates\": true,\n"
              "  \"capture_protection\": true,\n"
              "  \"notify_remote\": true,\n"
              "  \"sound_notifications\": true,\n"
              "  \"onboarding_done\": true\n"
              "}");
    // A file that read cleanly is simply replaced, nothing kept aside.
    EXPECT_TRUE(corrupt_copies().empty());
    // Nothing but the file itself is left in the folder by the write.
    std::size_t entries = 0;
    // One entry means the write left no temporary or kept-aside file next to settings.json.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsFile, LanguageTextIsEscapedAndRoundTrips) {
    AppSettings s;
    s.language = "рус \"q\" \\ \x01 ✓";
    s.lock_minutes = 4294967295u;
    ASSERT_TRUE(qm::save_settings(vault_, s));
    const std::string text = get(dir_ / "settings.json");
    EXPECT_NE(text.find("\"language\": \"рус \\\"q\\\" \\\\ \\u0001 ✓\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"lock_minutes\": 4294967295,"), std::string::npos) << text;
    EXPECT_EQ(qm::load_settings(vault_), s);
    ASSERT_TRUE(qm::save_settings(vault_, qm::load_settings(vault_)));
    EXPECT_EQ(get(dir_ / "settings.json"), text);
}

// The error text comes from os_error_text for the system code. A missing parent folder is ENOENT
// on POSIX and code 3 on Windows.
TEST_F(SettingsFile, SaveIntoAMissingFolderReportsTheSystemError) {
    auto r = qm::save_settings(dir_ / "no-such-folder" / "vault.json", AppSettings{});
    ASSERT_FALSE(r);
#ifdef _WIN32
    EXPECT_EQ(r.error().message, qm::os_error_text(3));  // ERROR_PATH_NOT_FOUND
#else
    EXPECT_EQ(r.error().message, qm::os_error_text(ENOENT));
#endif
}

// A damaged file reads as defaults; the save that follows must not destroy
// what it held.
TEST_F(SettingsFile, AnUnreadableFileIsKeptAsideBeforeASaveReplacesIt) {
    // The trailing comma and the missing closing brace make the whole file unreadable, although
    // the first three fields are well formed.
    const std::string damaged = R"({"autostart": true, "lock_minutes": 15, "language": "en",)";
    put("settings.json", damaged);
    EXPECT_EQ(qm::load_settings(vault_), AppSettings{});

    AppSettings s;
    s.start_minimized = true;
    // This save must first copy the unreadable file aside and only then write the new settings.
    ASSERT_TRUE(qm::save_settings(vault_, s));
    EXPECT_EQ(qm::load_settings(vault_), s);

    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(get(copies[0]), damaged);
    const std::string log = get(dir_ / "quelmora.log");
    EXPECT_NE(log.find(copies[0].filename().string()), std::string::npos) << log;
    // One newline means exactly one log line was written for the kept-aside copy.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

    // The next save finds a clean file and keeps nothing more aside.
    ASSERT_TRUE(qm::save_settings(vault_, AppSettings{}));
    // The file written just before read cleanly, so this save adds no copy.
    EXPECT_EQ(corrupt_copies().size(), 1u);

    // A second damaged file in the same second does not overwrite the first copy.
    put("settings.json", "[1]");
    ASSERT_TRUE(qm::save_settings(vault_, AppSettings{}));
    copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 2u);
    std::vector<std::string> kept = {get(copies[0]), get(copies[1])};
    // Directory order is not fixed, so contents are sorted before comparing.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"[1]", damaged}));
}

// settings_from_json works on parsed JSON with the same rules as file reading: an object supplies
// any subset of known keys and ignores others, and an array supplies fields by position.
TEST(SettingsJson, FromJsonTakesObjectsAndArraysOnly) {
    using nlohmann::json;
    EXPECT_EQ(qm::settings_from_json(json::object()).value(), AppSettings{});

    AppSettings partial;
    partial.language = "en";
    partial.clipboard_seconds = 300;
    EXPECT_EQ(qm::settings_from_json(json{{"language", "en"}, {"clipboard_seconds", 300}, {"extra", 1}}).value(),
              partial);
    AppSettings first_two;
    first_two.autostart = true;
    first_two.start_minimized = true;
    EXPECT_EQ(qm::settings_from_json(json::array({true, true})).value(), first_two);

    const std::vector<std::pair<const char*, json>> bad = {
        {"null", json()},
        {"text", json("x")},
        {"number", json(5)},
        {"boolean", json(true)},
        {"autostart text", json{{"autostart", "yes"}}},
        {"lock negative", json{{"lock_minutes", -1}}},
        {"lock fraction", json{{"lock_minutes", 5.5}}},
        {"lock too large", json{{"lock_minutes", 4294967296ull}}},
        {"language null", json{{"language", nullptr}}},
        {"eleven values", json::array({true, true, 7, 9, "en", false, false, false, false, true, true})},
    };
    for (const auto& [name, value] : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(qm::settings_from_json(value).has_value());
    }
}

// nlohmann::json compares objects regardless of key order, so this checks the ten key/value pairs
// and not the layout.
TEST(SettingsJson, ToJsonHoldsTheTenFields) {
    AppSettings s{true, false, 30, 0, "en", false, true, false, true, true};
    const nlohmann::json j = qm::settings_to_json(s);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.size(), 10u);
    EXPECT_EQ(j, nlohmann::json::parse(R"({"autostart": true, "start_minimized": false, "lock_minutes": 30,
        "clipboard_seconds": 0, "language": "en", "check_updates": false, "capture_protection": true,
        "notify_remote": false, "sound_notifications": true, "onboarding_done": true})"));
    EXPECT_EQ(qm::settings_from_json(j).value(), s);
}
