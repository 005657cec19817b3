// The settings, diagnostics and maintenance arms over HTTP, against the real
// server on a free port, with the user's folders in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "agents/agent_files.h"
#include "common/file.h"
#include "platform/autostart.h"
#include "platform/platform.h"
#include "server_testing.h"
#include "support/autostart.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "sync/sync_state.h"
#include "user_env.h"
#include "vault/log.h"
#include "vault/settings.h"

namespace qm::server {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// The record the settings arms answer with when no usable settings file exists. Tests build each
// expected reply by copying it and overriding one field, so every field the arms return must be
// listed here.
const Json kDefaults = {{"autostart", false},          {"start_minimized", false},
                        {"lock_minutes", 5},           {"clipboard_seconds", 20},
                        {"language", "ru"},            {"check_updates", true},
                        {"capture_protection", true},  {"notify_remote", true},
                        {"sound_notifications", true}, {"onboarding_done", false}};

// Each call reads settings.json again. The first post finds no file and gets kDefaults. The
// second, made after the file is written behind the server's back, gets the file's two fields
// merged over the defaults. The third, whose only field is out of range, gets plain defaults back.
TEST(SettingsApi, ReadsTheFileAfreshAndFallsBackToDefaults) {
    testing::ServerFixture f;
    const Json defaults = kDefaults;
    // A null body is accepted here just like an empty object. The reply wraps the record as {"ok":
    // true, "settings": ...}.
    EXPECT_EQ(testing::post(f.port(), "/api/settings", nullptr),
              Json({{"ok", true}, {"settings", defaults}}));

    auto settings = f.dir.path() / "settings.json";
    // The file is written atomically so the server never reads a half-written file between two
    // requests.
    ASSERT_TRUE(write_file_atomic(settings, R"({"language":"en","lock_minutes":1})").has_value());
    // Fields the file leaves out keep their defaults, so only language and lock_minutes differ
    // from kDefaults.
    Json changed = defaults;
    changed["language"] = "en";
    changed["lock_minutes"] = 1;
    EXPECT_EQ(testing::post(f.port(), "/api/settings", Json::object()),
              Json({{"ok", true}, {"settings", changed}}));

    // An unusable file reads as the defaults.
    ASSERT_TRUE(write_file_atomic(settings, R"({"lock_minutes":-1})").has_value());
    // A negative lock_minutes in the file is not clamped the way a saved value is: the whole
    // record reads as kDefaults.
    EXPECT_EQ(testing::post(f.port(), "/api/settings", Json::object())["settings"], defaults);
}

// One server with the user's folders set aside; the program lies in env.app.
using SettingsArms = testing::UserServer;

// Each case sends one field alone and expects it stored after limiting, with every other field at
// its default. lock_minutes is pulled into 1..120, so 0 becomes 1 and 500 becomes 120.
// clipboard_seconds is capped at 300 but 0 is kept. Any language other than exactly "en" is stored
// as "ru".
TEST_F(SettingsArms, SaveLimitsWhatItStores) {
    struct Case {
        const char* field;
        Json sent, stored;
    } cases[] = {
        {"lock_minutes", 0, 1},          {"lock_minutes", 1, 1},
        {"lock_minutes", 120, 120},      {"lock_minutes", 500, 120},
        {"clipboard_seconds", 1000, 300}, {"clipboard_seconds", 300, 300},
        {"clipboard_seconds", 0, 0},     {"language", "EN", "ru"},
        {"language", "en", "en"},        {"language", "", "ru"},
    };
    // All cases run on one server in order. The previous case's field does not carry over into the
    // next expected record, because fields a save leaves out take their defaults.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.sent.dump());
        Json want = kDefaults;
        want[c.field] = c.stored;
        EXPECT_EQ(call("/api/settings-save", {{"settings", {{c.field, c.sent}}}}),
                  Json({{"ok", true}, {"settings", want}}));
        EXPECT_EQ(call("/api/settings")["settings"], want);
        // The bytes on disk must equal what settings_file_text renders for the loaded record, so
        // the reply, a fresh read and the file all agree.
        EXPECT_EQ(read_text(settings_file()), settings_file_text(load_settings(env.vault)));
    }
}

// Every body that is not an object holding an acceptable "settings" object gets the same error
// reply. This covers a missing member, null, a string, a null field, a negative lock, or text that
// is not JSON.
TEST_F(SettingsArms, SaveRefusesAValueThatIsNoSettingsRecord) {
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"no settings member", R"({"other": {}})"},
        {"settings null", R"({"settings": null})"},
        // What the page sends for a value its select does not offer.
        {"clipboard_seconds null", R"({"settings": {"clipboard_seconds": null}})"},
        {"a text", R"({"settings": "ru"})"},
        {"a negative lock", R"({"settings": {"autostart": true, "lock_minutes": -1}})"},
        {"a body that is not JSON", "settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // post_raw sends the non-JSON body verbatim, and the reply is parsed whatever its status.
        auto reply = testing::post_raw(server->port(), "/api/settings-save", c.body);
        EXPECT_EQ(reply.json(), Json({{"error", "неверный формат настроек"}}));
    }
    // Refused saves write nothing: no settings.json, and no autostart entry under the config
    // folder, even for the case that also sent autostart true.
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_FALSE(fs::exists(env.config / "autostart"));
}

// onboarding_done is set by its own arm. A later form save that omits it resets it to false,
// because a field left out of a save takes its default rather than keeping the stored value.
TEST_F(SettingsArms, FieldsLeftOutTakeTheirDefaults) {
    ASSERT_EQ(call("/api/onboarding/finish"), Json({{"ok", true}}));
    ASSERT_EQ(call("/api/settings")["settings"]["onboarding_done"], true);

    // The nine fields of the settings form: onboarding_done is not among them.
    Json form = kDefaults;
    form.erase("onboarding_done");
    form["lock_minutes"] = 15;
    Json reply = call("/api/settings-save", {{"settings", form}});
    EXPECT_EQ(reply["settings"]["onboarding_done"], false) << reply;
    EXPECT_EQ(load_settings(env.vault).onboarding_done, false);
    EXPECT_EQ(load_settings(env.vault).lock_minutes, 15u);
}

// The autostart registration is written on every save with autostart true, not only when the value
// changes, and removed on a save with false.
TEST_F(SettingsArms, AutostartIsAppliedOnEverySave) {
    // Started from the program's own place (the test program's, here).
    const std::string program = path_text(*platform::current_exe());
    // The registered command must contain the running executable's path, which here is the test
    // binary.
    ASSERT_EQ(call("/api/settings-save", {{"settings", {{"autostart", true}}}})["ok"], true);
    auto registered = test_support::registered_autostart();
    ASSERT_TRUE(registered.has_value());
    EXPECT_NE(registered->find(program), std::string::npos) << *registered;

    // Saved again with the same value, the registration is written again.
    ASSERT_TRUE(platform::set_autostart(false).has_value());
    // The registration was removed behind the server's back while the stored value is still true,
    // so it reappears only if the save applies autostart regardless of the stored value.
    ASSERT_EQ(call("/api/settings-save", {{"settings", {{"autostart", true}}}})["ok"], true);
    EXPECT_TRUE(test_support::registered_autostart().has_value());

    ASSERT_EQ(call("/api/settings-save", {{"settings", {{"autostart", false}}}})["ok"], true);
    EXPECT_EQ(test_support::registered_autostart(), std::nullopt);
    EXPECT_EQ(load_settings(env.vault).autostart, false);
}

// A folder named settings.json, made by creating a child inside it, makes the settings write fail.
// The error carries a fixed prefix, yet the autostart registration applied before the write stays
// in place.
TEST_F(SettingsArms, AFailedSaveLeavesAutostartApplied) {
    fs::create_directories(settings_file() / "blocker");
    std::string err = call("/api/settings-save", {{"settings", {{"autostart", true}}}}).value("error", "");
    EXPECT_TRUE(err.starts_with("не удалось сохранить настройки: ")) << err;
    EXPECT_TRUE(test_support::registered_autostart().has_value());
    // Put back as it was: the next save removes the registration again.
    fs::remove_all(settings_file());
    // With the blocking folder gone, a save with false succeeds and removes the registration the
    // failed save left behind.
    EXPECT_EQ(call("/api/settings-save", {{"settings", {{"autostart", false}}}})["ok"], true);
    EXPECT_EQ(test_support::registered_autostart(), std::nullopt);
}

// The version comes from QUELMORA_APP_VERSION when it is set and valid UTF-8, else from the
// built-in "0.3.21". /api/version and /api/diagnostics must report the same value.
TEST(VersionApi, FromTheEnvironmentElseBuiltIn) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::string want;
    } cases[] = {
        {"set", "1.2.3-тест", "1.2.3-тест"},
        {"unset", std::nullopt, "0.3.21"},
#ifndef _WIN32
        // (On Windows the variable is UTF-16: there a lone surrogate stands
        // for this case, in win32/.)
        {"not valid UTF-8", std::string("1.\xff"), "0.3.21"},
#endif
    };
    // One server serves every case, so the variable has to be read on each request rather than
    // once at start-up.
    testing::ServerFixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScopedEnv version("QUELMORA_APP_VERSION", c.value);
        EXPECT_EQ(testing::post(f.port(), "/api/version", nullptr), Json({{"version", c.want}}));
        EXPECT_EQ(testing::post(f.port(), "/api/diagnostics", nullptr)["version"], c.want);
    }
}

// With no vault file yet, sizes and sync fields are zero or empty, but the paths are still
// derived: the sync state is vault.json.sync.json beside the vault, and data_dir is the vault's
// folder.
TEST_F(SettingsArms, DiagnosticsWithNoVaultYet) {
    test_support::ScopedEnv version("QUELMORA_APP_VERSION", std::nullopt);
    Json d = call("/api/diagnostics");
    const Json want = {
        {"ok", true},
        {"version", "0.3.21"},
#ifdef _WIN32
        {"os", "windows"},
#else
        {"os", "linux"},
#endif
        {"arch", std::string(platform::build_arch())},
        {"vault_path", path_text(env.vault)},
        {"vault_size", 0},
        {"sync_path", path_text(env.vault_dir / "vault.json.sync.json")},
        {"log_path", path_text(log())},
        {"log_size", fs::file_size(log())},  // start-up wrote its line
        {"server", ""},
        {"device_id", ""},
        {"last_sync_at", 0},
        {"last_sync_ok", false},
        {"last_sync_error", ""},
        {"data_dir", path_text(env.vault_dir)},
    };
    // The whole object is compared, so any added or missing field fails here.
    EXPECT_EQ(d, want);
#if defined(__x86_64__)
    // On x86-64 builds the architecture name is also pinned to its literal text.
    EXPECT_EQ(d["arch"], "x86_64");
#endif
}

// Diagnostics show the sync server, device id and last round's outcome. The sync token and vault
// key kept in the same state must appear in neither the diagnostics body nor the self-test body.
TEST_F(SettingsArms, DiagnosticsAndSelfTestNeverShowTheSyncSecrets) {
    const std::string token = "sync-token-e3b0c44298fc1c149afbf4c8996fb924";
    const std::string key = "vault-key-27ae41e4649b934ca495991b7852b855";
    SyncState sync;
    sync.server = "https://sync.example.test";
    sync.device_id = "device-7";
    sync.token = token;
    sync.last_sync_at = 1700000000;
    sync.last_sync_ok = false;
    sync.last_sync_error = "сервер недоступен";
    sync.vault_key = key;
    ASSERT_TRUE(save_sync_state(env.vault, sync).has_value());
    // Creating the vault gives vault_size and log_size real values to compare with the files on
    // disk.
    ASSERT_EQ(call("/api/create", {{"password", "пароль-для-теста"}}).count("token"), 1u);

    Json d = call("/api/diagnostics");
    EXPECT_EQ(d["server"], "https://sync.example.test");
    EXPECT_EQ(d["device_id"], "device-7");
    EXPECT_EQ(d["last_sync_at"], 1700000000);
    EXPECT_EQ(d["last_sync_ok"], false);
    EXPECT_EQ(d["last_sync_error"], "сервер недоступен");
    EXPECT_EQ(d["vault_size"], fs::file_size(env.vault));
    EXPECT_EQ(d["log_size"], fs::file_size(log()));
    // Fifteen fields, the same set as with no vault, so no field was added to carry the token or
    // the key.
    EXPECT_EQ(d.size(), 15u);

    for (const char* path : {"/api/diagnostics", "/api/self-test"}) {
        SCOPED_TRACE(path);
        // The raw body is searched, not the parsed JSON, so a secret at any depth of the reply is
        // caught.
        auto raw = testing::post_raw(server->port(), path, "{}");
        ASSERT_EQ(raw.status, 200);
        EXPECT_EQ(raw.body.find(token), std::string::npos) << raw.body;
        EXPECT_EQ(raw.body.find(key), std::string::npos) << raw.body;
    }
}

// Every file under a folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keys are full paths, and folders map to "<folder>", so a newly created empty folder also
    // changes the snapshot.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        out[e.path().string()] = e.is_regular_file() ? read_text(e.path()) : "<folder>";
    }
    return out;
}

// One self-test entry as the arm reports it: a pass flag and a detail text.
Json check(bool ok, const std::string& detail) { return {{"ok", ok}, {"detail", detail}}; }

// Each case gets a fresh environment and server, sets up one situation, and lists only the checks
// that differ from a fresh state. The full map of seven checks is built below and then overridden
// with those.
TEST(SelfTestApi, SevenChecksOverATableOfStates) {
    const std::string kNoSound = "нет notification.wav рядом с приложением";
    struct Case {
        const char* name;
        bool unlock = false;
        std::optional<std::string> sync_file = {};  // the sync state's text
        enum Program { InFolder, Unknown, NoFolder } program = InFolder;
        bool connector = false, sound = false, audit = false;
        std::optional<std::string> pending = {}, grants = {};  // the list files' text
        std::map<std::string, Json> want = {};  // the checks that differ from a fresh state
    };
    // Two pending requests, and three grants of which one expired long ago. Expired grants still
    // count, giving "аренд: 3".
    const std::string two_requests =
        R"([{"id":"req-1","agent":"a","secret":"s","created_at":1},{"id":"req-2","agent":"b","secret":"t","created_at":2}])";
    // One of the three has long expired: expired grants count too.
    const std::string three_grants =
        R"([{"secret":"s","agent":"a","expires_at":1,"request_id":"req-0"},)"
        R"({"secret":"s","agent":"a","expires_at":99999999999,"request_id":"req-1"},)"
        R"({"secret":"t","agent":"b","expires_at":99999999999,"request_id":"req-2"}])";
    // The sync detail joins three parts with " · ": the server or a not-configured text, whether
    // the token is non-empty, and the last round's result. The check passes in the case with both
    // server and token, and fails in each case lacking either. An unreadable grants file, or lists
    // that are not arrays, count as zero while the agents check still passes.
    const Case cases[] = {
        {.name = "fresh"},
        {.name = "a session open", .unlock = true},
        {.name = "registered, last round ok",
         .sync_file = R"({"server":"https://sync.example.test","token":"t","last_sync_ok":true})",
         .want = {{"sync", check(true, "https://sync.example.test · устройство зарегистрировано · "
                                       "последняя синхронизация: успешно")}}},
        {.name = "a server without registration, round failed",
         .sync_file = R"({"server":"https://own.example.test","token":"","last_sync_ok":false})",
         .want = {{"sync", check(false, "https://own.example.test · устройство не зарегистрировано · "
                                        "последняя синхронизация: нет данных/ошибка")}}},
        {.name = "registered without a server", .sync_file = R"({"token":"t","last_sync_ok":true})",
         .want = {{"sync", check(false, "не настроена · устройство зарегистрировано · "
                                        "последняя синхронизация: успешно")}}},
        {.name = "connector and sound beside the program", .connector = true, .sound = true,
         .want = {{"notifications", check(true, "звук найден")}}},
        {.name = "program path unknown", .program = Case::Unknown,
         .want = {{"mcp", check(false, "")}, {"notifications", check(false, kNoSound)}}},
        {.name = "program path without a folder", .program = Case::NoFolder,
         .want = {{"mcp", check(false, "")}, {"notifications", check(false, kNoSound)}}},
        {.name = "audit log present", .audit = true, .want = {{"audit", check(true, "журнал есть")}}},
        {.name = "two requests, three grants", .pending = two_requests, .grants = three_grants,
         .want = {{"agents", check(true, "запросов: 2, аренд: 3")}}},
        {.name = "unreadable grants file", .pending = two_requests, .grants = "[{\"secret\": ",
         .want = {{"agents", check(true, "запросов: 2, аренд: 0")}}},
        {.name = "lists that are no arrays", .pending = "{}", .grants = "null",
         .want = {{"agents", check(true, "запросов: 0, аренд: 0")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::UserEnv env;
        // Unknown clears the program path, and NoFolder gives a bare name with no parent folder.
        // Either way the mcp check fails with an empty detail, and the sound is reported missing.
        std::optional<fs::path> program = env.program;
        if (c.program == Case::Unknown) program.reset();
        if (c.program == Case::NoFolder) program = "quelmora";
        auto server = testing::start_server(env.vault, program);
        auto call = [&](std::string_view path, const Json& body) { return testing::post(server->port(), path, body); };
        if (c.unlock) {
            ASSERT_EQ(call("/api/create", {{"password", "пароль-для-теста"}}).count("token"), 1u);
        }
        // These files are written after the server has started, so the self-test must look at them
        // anew on each call.
        if (c.sync_file) write_text(sync_state_path(env.vault), *c.sync_file);
        if (c.connector) write_text(env.connector, "connector");
        if (c.sound) write_text(env.app / "notification.wav", "RIFF");
        if (c.audit) write_text(agents::agent_file_path(env.vault, agents::kAuditLogFile), "{}");
        if (c.pending) write_text(agents::agent_file_path(env.vault, agents::kPendingFile), *c.pending);
        if (c.grants) write_text(agents::agent_file_path(env.vault, agents::kGrantsFile), *c.grants);

        // Fresh-state results: vault passes only with a session open, mcp follows whether the
        // connector file exists, and agents passes with zero counts when no list files exist.
        std::map<std::string, Json> want = {
            {"vault", check(c.unlock, path_text(env.vault))},
            {"unlocked", c.unlock ? check(true, "да") : check(false, "нет — разблокируйте хранилище")},
            {"sync", check(false, "не настроена · устройство не зарегистрировано · "
                                  "последняя синхронизация: нет данных/ошибка")},
            {"mcp", check(c.connector, path_text(env.connector))},
            {"notifications", check(false, kNoSound)},
            {"audit", check(false, "пока нет событий")},
            {"agents", check(true, "запросов: 0, аренд: 0")},
        };
        for (const auto& [key, value] : c.want) want[key] = value;

        // Comparing snapshots before and after proves the self-test is read-only: it adds no log
        // line and creates no file, not even the missing audit log.
        const auto before = snapshot(env.dir.path());
        EXPECT_EQ(call("/api/self-test", nullptr), Json(want));
        // It writes nothing and logs nothing.
        EXPECT_EQ(snapshot(env.dir.path()), before);
    }
}

TEST_F(SettingsArms, ClearLogLeavesOneLineAndTheRotatedLog) {
    append_log(env.vault, "одна строка");
    append_log(env.vault, "другая строка");
    const fs::path rotated = env.vault_dir / "quelmora.log.1";
    write_text(rotated, "[1] старый лог\n");

    // clear-log needs a valid session but not the vault's content, so a bare session opened
    // directly in the state is enough.
    const Json session = {{"token", testing::open_bare_session(server->state())}};
    EXPECT_EQ(call("/api/clear-log", session), Json({{"ok", true}}));
    // The line is a bracketed run of digits, then the fixed text, then one newline. The regex
    // accepts any digits there.
    EXPECT_TRUE(std::regex_match(read_text(log()), std::regex(R"(\[[0-9]+\] лог очищен\n)"))) << read_text(log());
    EXPECT_EQ(read_text(rotated), "[1] старый лог\n");

    // With no log at all, it starts one.
    fs::remove(log());
    // With the log file deleted, the arm still answers ok and creates a new log holding just that
    // line.
    EXPECT_EQ(call("/api/clear-log", session), Json({{"ok", true}}));
    EXPECT_TRUE(std::regex_match(read_text(log()), std::regex(R"(\[[0-9]+\] лог очищен\n)")));
}

// After one arm throws while holding the state lock, each settings, onboarding, diagnostics and
// log arm listed below answers "state poisoned". /api/version still answers with a version.
TEST(PoisonedSettingsArms, EveryPathButVersionAnswersStatePoisoned) {
    // settings-save applies autostart before it finds the state poisoned.
    test_support::AutostartLock autostart_lock;
    testing::UserEnv env;
    // An arm that dies holding the lock marks the state failed for good.
    auto server = testing::start_server(env.vault, env.program, testing::poisoning_options("/api/agent-stats"));
    ASSERT_EQ(testing::post(server->port(), "/api/agent-stats", Json::object()), nullptr);

    const std::pair<const char*, Json> calls[] = {
        {"/api/settings", Json::object()},
        {"/api/settings-save", {{"settings", {{"lock_minutes", 9}}}}},
        {"/api/onboarding/finish", Json::object()},
        {"/api/onboarding/agent-config", Json::object()},
        {"/api/onboarding/save-claude", Json::object()},
        {"/api/diagnostics", Json::object()},
        {"/api/self-test", Json::object()},
        {"/api/open-log", Json::object()},
        {"/api/clear-log", Json::object()},
        {"/api/open-data-folder", Json::object()},
    };
    for (const auto& [path, body] : calls) {
        SCOPED_TRACE(path);
        EXPECT_EQ(testing::post(server->port(), path, body), Json({{"error", "state poisoned"}}));
    }
    // The refused settings-save and save-claude calls left no settings file and no Claude
    // configuration behind.
    EXPECT_FALSE(fs::exists(env.vault_dir / "settings.json"));
    EXPECT_FALSE(fs::exists(env.claude));
    EXPECT_EQ(testing::post(server->port(), "/api/version", Json::object()).count("version"), 1u);
}

}  // namespace
}  // namespace qm::server
