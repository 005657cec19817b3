// The sync, device and transfer-code arms over HTTP: real servers on free
// ports, real curl, and the fake sync server standing in for the sync server
// and the maker's sync service.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/file.h"
#include "platform/curl_post.h"
#include "server/sync_endpoints.h"
#include "server_testing.h"
#include "support/os_errors.h"
#include "support/fake_sync_server.h"
#include "support/temp_dir.h"
#include "sync/sync_state.h"
#include "sync/transfer_code.h"
#include "vault/log.h"
#include "vault/vault_file.h"

namespace qm::server {
namespace {

namespace fs = std::filesystem;
using test_support::FakeSyncServer;
using test_support::Fault;
using test_support::read_text;
using test_support::TempDir;
using testing::TestServer;

const std::string kPassword = "пароль-для-синка";

// Options that send the maker's registration to the fake.
SyncOptions options_for(const FakeSyncServer& fake) {
    SyncOptions o;
    o.maker_url = fake.maker_url();
    o.maker_protocols = std::string(platform::kHttpOrHttps);
    return o;
}

// One device: a server on its own folder, and the calls a page would make.
struct Device {
    TempDir dir;
    fs::path vault = dir.path() / "vault.json";
    std::unique_ptr<TestServer> server;
    std::string token;

    explicit Device(SyncOptions sync) {
        ServerOptions options;
        options.sync = std::move(sync);
        server = std::make_unique<TestServer>(vault, std::move(options));
    }
    // Another server over the same folder (a second start of the program).
    Device(const Device& other, SyncOptions sync) : vault(other.vault) {
        ServerOptions options;
        options.sync = std::move(sync);
        server = std::make_unique<TestServer>(vault, std::move(options));
    }

    Json call(std::string_view path, Json body = Json::object()) {
        if (!body.contains("token") && !token.empty()) body["token"] = token;
        return testing::post(server->port(), path, body);
    }
    void create() {
        Json r = call("/api/create", {{"password", kPassword}});
        ASSERT_TRUE(r.contains("token")) << r;
        token = r["token"];
    }
    void unlock() {
        Json r = call("/api/unlock", {{"password", kPassword}});
        ASSERT_TRUE(r.contains("token")) << r;
        token = r["token"];
    }
    std::string save(Json fields) {
        Json r = call("/api/save", std::move(fields));
        EXPECT_EQ(r.value("ok", false), true) << r;
        return r.value("id", "");
    }
    // Titles by id, from the list.
    std::map<std::string, std::string> titles() {
        std::map<std::string, std::string> out;
        Json r = call("/api/list");
        for (const Json& e : r["items"]) EXPECT_TRUE(out.emplace(e["id"], e["title"]).second) << "doubled " << e["id"];
        return out;
    }
    SyncState state() const { return load_sync_state(vault); }
    void set_state(const SyncState& s) const { ASSERT_TRUE(save_sync_state(vault, s)); }
};

SyncState without_last_sync(SyncState s) {
    s.last_sync_at = 0;
    s.last_sync_ok = false;
    s.last_sync_error.clear();
    return s;
}

class SyncApi : public ::testing::Test {
protected:
    FakeSyncServer fake_;
    Device a_{options_for(fake_)};
};

TEST_F(SyncApi, SettingsSave) {
    a_.create();
    SyncState base;
    base.server = "http://sync.lan:8095";
    base.device_id = "dev-a";
    base.token = "secret-bearer";
    base.revs = {{"x", 2}};
    base.pushed_revs = {{"x", 2}};
    base.pushed_tombstones = {{"y", 1}};
    auto registered = [](SyncState s) { return s; };
    auto unregistered = [](SyncState s) {
        s.token.clear();
        s.device_id.clear();
        s.pushed_revs.clear();
        s.pushed_tombstones.clear();
        return s;
    };
    struct Case {
        const char* name;
        std::optional<std::string> stored_key;
        Json body;
        std::string server_after;
        std::optional<std::string> key_after;
        bool kept;
    };
    const Case cases[] = {
        {"spaces and three slashes, same server", std::nullopt, {{"server", "  http://sync.lan:8095///  "}},
         "http://sync.lan:8095", std::nullopt, true},
        {"same server, empty key", "k1", {{"server", "http://sync.lan:8095"}, {"vault_key", " \t"}},
         "http://sync.lan:8095", "k1", true},
        {"same server, same key", "k1", {{"server", "http://sync.lan:8095"}, {"vault_key", " k1 "}},
         "http://sync.lan:8095", "k1", true},
        {"first key", std::nullopt, {{"server", "http://sync.lan:8095"}, {"vault_key", "family"}},
         "http://sync.lan:8095", "family", false},
        {"changed server", "k1", {{"server", "https://other.example/"}, {"vault_key", ""}},
         "https://other.example", "k1", false},
        {"no server in the body", std::nullopt, {{"vault_key", 5}}, "", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncState before = base;
        before.vault_key = c.stored_key;
        a_.set_state(before);
        EXPECT_EQ(a_.call("/api/sync-settings-save", c.body), Json({{"ok", true}}));
        SyncState want = c.kept ? registered(before) : unregistered(before);
        want.server = c.server_after;
        want.vault_key = c.key_after;
        EXPECT_EQ(a_.state(), want);
    }

    // The summary never holds the bearer token.
    a_.set_state(base);
    Json summary = a_.call("/api/sync-settings");
    EXPECT_EQ(summary, Json({{"server", "http://sync.lan:8095"},
                             {"device_id", "dev-a"},
                             {"registered", true},
                             {"vault_key", ""},
                             {"last_sync_at", 0},
                             {"last_sync_ok", false},
                             {"last_sync_error", ""}}));
    EXPECT_EQ(summary.dump().find("secret-bearer"), std::string::npos);

    // A state that cannot be written.
    fs::remove(sync_state_path(a_.vault));
    fs::create_directory(sync_state_path(a_.vault));
    Json refused = a_.call("/api/sync-settings-save", {{"server", "http://x"}});
    EXPECT_TRUE(refused.value("error", "").starts_with("не удалось сохранить: ")) << refused;
}

TEST_F(SyncApi, DevicesAndRevoke) {
    const Json not_configured = {{"ok", false}, {"devices", Json::array()}, {"error", "синхронизация не настроена"}};
    // The target is checked before the session.
    EXPECT_EQ(a_.call("/api/device-revoke", {{"token", "nobody"}}), Json({{"error", "не указано устройство"}}));
    EXPECT_EQ(a_.call("/api/device-revoke", {{"target_id", ""}}), Json({{"error", "не указано устройство"}}));
    EXPECT_EQ(a_.call("/api/device-revoke", {{"token", "nobody"}, {"target_id", "d"}}),
              Json({{"error", "сессия истекла — разблокируйте снова"}}));
    a_.create();
    EXPECT_EQ(a_.call("/api/devices"), not_configured);
    EXPECT_EQ(a_.call("/api/device-revoke", {{"target_id", "dev-2"}}), Json({{"error", "синхронизация не настроена"}}));

    ASSERT_EQ(a_.call("/api/sync-settings-save", {{"server", fake_.url()}, {"vault_key", "fam"}}), Json({{"ok", true}}));
    ASSERT_EQ(a_.call("/api/sync-now").value("ok", false), true);
    // A second device of the same vault key, registered straight at the fake.
    platform::CurlPost reg;
    reg.protocols = std::string(platform::kHttpOrHttps);
    reg.url = fake_.url() + "/v1/device/register";
    reg.body = R"({"device_name":"phone","vault_key":"fam"})";
    ASSERT_TRUE(platform::curl_post(reg));

    Json listed = a_.call("/api/devices");
    ASSERT_EQ(listed.value("ok", false), true) << listed;
    ASSERT_EQ(listed["devices"].size(), 2u);
    EXPECT_EQ(listed["devices"][0]["current"], true);
    EXPECT_EQ(listed["devices"][1]["name"], "phone");

    // A refused revoke is an error, not a success.
    EXPECT_EQ(a_.call("/api/device-revoke", {{"target_id", "dev-9"}}),
              Json({{"error", "HTTP-ошибка: сервер ответил 404"}}));
    EXPECT_EQ(a_.call("/api/device-revoke", {{"target_id", "dev-2"}}), Json({{"ok", true}}));
    EXPECT_TRUE(fake_.devices().at(1).revoked);

    fake_.http().set_fault("/v1/devices", Fault::answer(503, "down"));
    EXPECT_EQ(a_.call("/api/devices"),
              Json({{"ok", false}, {"devices", Json::array()}, {"error", "HTTP-ошибка: сервер ответил 503"}}));
}

TEST_F(SyncApi, RegisterServer) {
    struct Case {
        const char* name;
        std::optional<test_support::HttpAnswer> answer;
        Json reply;
    };
    const std::string url = fake_.url();
    const Case cases[] = {
        {"registered", std::nullopt, {{"ok", true}, {"server", url}}},
        {"the service's own error object", test_support::HttpAnswer{200, R"({"ok":false,"error":{"code":7,"text":"full"}})"},
         {{"error", {{"code", 7}, {"text", "full"}}}}},
        {"refused without a reason", test_support::HttpAnswer{200, R"({"ok":false})"}, {{"error", "ошибка регистрации"}}},
        {"refused with an empty reason", test_support::HttpAnswer{200, R"({"ok":"yes","error":""})"},
         {{"error", "ошибка регистрации"}}},
        {"no token", test_support::HttpAnswer{200, R"({"ok":true,"device_id":"d1"})"},
         {{"error", "сервер не вернул устройство/токен"}}},
        {"not JSON", test_support::HttpAnswer{200, "<html>hello</html>"}, {{"error", "некорректный ответ сервера"}}},
        {"no server", test_support::HttpAnswer{200, R"({"ok":true,"device_id":"d2","token":"t2"})"},
         {{"ok", true}, {"server", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncState before;
        before.server = "http://old";
        before.device_id = "old-dev";
        before.token = "old-token";
        before.revs = {{"x", 1}};
        before.pushed_revs = {{"x", 1}};
        before.vault_key = "fam";
        a_.set_state(before);
        fake_.set_maker_reply(c.answer);
        Json reply = a_.call("/api/onboarding/register-server", nullptr);
        EXPECT_EQ(reply, c.reply);
        SyncState after = a_.state();
        if (reply.contains("ok")) {
            // A new registration: the new server has none of the entries.
            EXPECT_EQ(after.server, c.reply["server"]);
            EXPECT_FALSE(after.token.empty());
            EXPECT_NE(after.token, "old-token");
            EXPECT_TRUE(after.pushed_revs.empty());
            EXPECT_EQ(after.revs, before.revs);
            EXPECT_EQ(after.vault_key, "fam");
        } else {
            EXPECT_EQ(after, before);
        }
    }
    auto seen = fake_.http().requests_to(std::string(FakeSyncServer::kMakerPath));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].body, R"({"action":"register","device_name":"QuelMora desktop"})");
    EXPECT_EQ(seen[0].header("authorization"), "");
}

TEST_F(SyncApi, RegisterServerCurlFailures) {
    SyncOptions quick = options_for(fake_);
    quick.maker_max_time_seconds = 1;
    Device slow(a_, quick);
    fake_.http().set_fault(std::string(FakeSyncServer::kMakerPath), Fault::with(Fault::Kind::NoAnswer));
    EXPECT_EQ(slow.call("/api/onboarding/register-server"), Json({{"error", "сервер: "}}));

    SyncOptions no_curl = options_for(fake_);
    no_curl.curl = (a_.dir.path() / "no-curl").string();
    Device broken(a_, no_curl);
    EXPECT_EQ(broken.call("/api/onboarding/register-server"),
              Json({{"error", std::string("нет связи: ") + qm::test_support::no_such_file_text()}}));
    EXPECT_FALSE(fs::exists(sync_state_path(a_.vault)));

    // The program's own address is https only.
    EXPECT_EQ(SyncOptions{}.maker_protocols, "=https");
    EXPECT_TRUE(SyncOptions{}.maker_url.starts_with("https://"));
}

// The registration runs without the lock: while the service keeps it
// waiting, session requests are answered.
TEST_F(SyncApi, RegisterServerLeavesTheLockFree) {
    a_.create();
    fake_.http().set_fault(std::string(FakeSyncServer::kMakerPath), Fault::with(Fault::Kind::Hold));
    auto registering = std::async(std::launch::async, [&] { return a_.call("/api/onboarding/register-server"); });
    while (fake_.http().requests_to(std::string(FakeSyncServer::kMakerPath)).empty()) {
        ASSERT_NE(registering.wait_for(std::chrono::milliseconds(20)), std::future_status::ready) << registering.get();
    }
    auto settings = std::async(std::launch::async, [&] { return a_.call("/api/sync-settings"); });
    // Only a lock held across the call would keep this waiting.
    ASSERT_EQ(settings.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(settings.get().value("registered", true), false);
    fake_.http().release();
    EXPECT_EQ(registering.get(), Json({{"ok", true}, {"server", fake_.url()}}));
}

// Every way a round can fail: its text, the vault file byte for byte, the
// state untouched but for the last-sync fields and a kept registration; and
// the next healthy round leaves nothing doubled or missing.
TEST_F(SyncApi, SyncNowFailures) {
    a_.create();
    a_.save({{"title", "first"}});
    ASSERT_EQ(a_.call("/api/sync-settings-save", {{"server", fake_.url()}, {"vault_key", "fam"}}), Json({{"ok", true}}));
    SyncOptions quick = options_for(fake_);
    quick.max_time_seconds = 1;
    Device slow(a_, quick);
    slow.unlock();
    SyncOptions no_curl = options_for(fake_);
    no_curl.curl = (a_.dir.path() / "no-curl").string();
    Device broken(a_, no_curl);
    broken.unlock();
    SyncOptions small_replies = options_for(fake_);
    small_replies.max_reply_bytes = 4096;
    Device small(a_, small_replies);
    small.unlock();

    enum Step { Register, Push, Pull };
    struct Case {
        const char* name;
        Step step;
        std::optional<Fault> fault;
        std::string error;
        Device* device = nullptr;  // the one that runs the failing round
    };
    const std::map<Step, std::string> paths = {
        {Register, "/v1/device/register"}, {Push, "/v1/sync/push"}, {Pull, "/v1/sync/pull"}};
    std::vector<Case> cases;
    for (Step step : {Register, Push, Pull}) {
        for (int status : {500, 401, 302}) {
            cases.push_back({"status", step, Fault::answer(status, "{\"items\":[]}"),
                             "HTTP-ошибка: сервер ответил " + std::to_string(status)});
        }
    }
    cases.push_back({"garbage", Pull, Fault::with(Fault::Kind::Garbage), "HTTP-ошибка: curl завершился с кодом Some(1)"});
    cases.push_back({"cut short", Pull, Fault::with(Fault::Kind::CutShort), "HTTP-ошибка: curl завершился с кодом Some(18)"});
    cases.push_back({"no answer", Pull, Fault::with(Fault::Kind::NoAnswer), "HTTP-ошибка: curl завершился с кодом Some(28)",
                     &slow});
    cases.push_back({"no curl", Pull, std::nullopt, std::string("curl не запустился: ") + qm::test_support::no_such_file_text(),
                     &broken});
    // A server that answers 200 with what is not the protocol's object.
    const std::string bad_reply = "ошибка синхронизации: неверный ответ сервера";
    const std::string garbage("\x00\xff garbage <html>", 18);
    for (const std::string& body : {garbage, std::string("\"text\""), std::string("{}"),
                                    std::string(R"({"items":{"id":"x"}})"),
                                    std::string(200000, '[') + std::string(200000, ']')}) {
        cases.push_back({"not a pull reply", Pull, Fault::answer(200, body), bad_reply});
    }
    for (const std::string& body : {garbage, std::string("[{\"ok\":true}]")})
        cases.push_back({"not a push reply", Push, Fault::answer(200, body), bad_reply});
    // A reply over the limit: refused by curl when it announces its size,
    // cut off when it does not.
    const std::string large = R"({"items":[)" + std::string(5000, ' ') + "]}";
    cases.push_back({"too large, announced", Pull, Fault::answer(200, large),
                     "HTTP-ошибка: curl завершился с кодом Some(63)", &small});
    Fault unsized = Fault::answer(200, large);
    unsized.kind = Fault::Kind::Unsized;
    cases.push_back({"too large, unannounced", Pull, unsized, bad_reply, &small});

    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + paths.at(c.step) + ": " + c.error);
        // Saves go through a_; the other two servers over the same files
        // only run the failing rounds (their sessions do not see a_'s saves,
        // which a failed round never writes anyway).
        Device& d = c.device ? *c.device : a_;
        if (c.step != Pull) {
            // The round registers first: at a failed push the registration
            // was made in the same round.
            SyncState s = d.state();
            s.token.clear();
            s.device_id.clear();
            d.set_state(s);
        }
        a_.save({{"title", "entry " + std::to_string(++n)}});  // something to push
        const std::string vault_before = read_text(d.vault);
        const SyncState state_before = d.state();
        if (c.fault) fake_.http().set_fault(paths.at(c.step), *c.fault);

        EXPECT_EQ(d.call("/api/sync-now"), Json({{"error", c.error}}));
        EXPECT_EQ(read_text(d.vault), vault_before);
        SyncState after = d.state();
        EXPECT_FALSE(after.last_sync_ok);
        EXPECT_EQ(after.last_sync_error, c.error);
        EXPECT_GT(after.last_sync_at, 0u);
        if (c.step == Register) {
            EXPECT_EQ(without_last_sync(after), without_last_sync(state_before));
        } else {
            // Registered in an earlier round or in this one; kept either way.
            EXPECT_FALSE(after.token.empty());
            SyncState expected = state_before;
            expected.token = after.token;
            expected.device_id = after.device_id;
            EXPECT_EQ(without_last_sync(after), without_last_sync(expected));
        }

        fake_.http().clear_faults();
        Json healthy = a_.call("/api/sync-now");
        ASSERT_EQ(healthy.value("ok", false), true) << healthy;
        auto local = a_.titles();
        auto stored = fake_.entries(std::string("fam"));
        std::set<std::string> live;
        for (const auto& [id, e] : stored) {
            if (!e["deleted"].get<bool>()) live.insert(id);
        }
        std::set<std::string> local_ids;
        for (const auto& [id, title] : local) local_ids.insert(id);
        EXPECT_EQ(live, local_ids);
        EXPECT_EQ(local.size(), static_cast<std::size_t>(n + 1));
        EXPECT_TRUE(a_.state().last_sync_ok);
    }
    // One registration for each round that had to register: the three healthy
    // rounds after the refused registrations, and the five rounds that
    // failed at their push. Nothing registered twice.
    EXPECT_EQ(fake_.devices().size(), 8u);
}

// A vault that cannot be written after a successful round leaves the state
// as it was, so the next round pulls the same entries again.
TEST_F(SyncApi, VaultWriteFailureLeavesTheStateAlone) {
    a_.create();
    a_.save({{"title", "mine"}});
    ASSERT_EQ(a_.call("/api/sync-settings-save", {{"server", fake_.url()}}), Json({{"ok", true}}));
    ASSERT_EQ(a_.call("/api/sync-now").value("ok", false), true);

    // Another device's entry under this vault's key.
    Device b(options_for(fake_));
    std::string code = a_.call("/api/pair-code").value("code", "");
    ASSERT_FALSE(code.empty());
    Json setup = b.call("/api/import-code", {{"code", code}, {"password", kPassword}});
    ASSERT_TRUE(setup.contains("token")) << setup;
    b.token = setup["token"];
    ASSERT_EQ(b.call("/api/sync-settings-save", {{"server", fake_.url()}}), Json({{"ok", true}}));
    b.save({{"title", "theirs"}});
    ASSERT_EQ(b.call("/api/sync-now").value("pushed", 0), 1);

    const std::string state_before = read_text(sync_state_path(a_.vault));
    const fs::path aside = a_.dir.path() / "vault.aside";
    fs::rename(a_.vault, aside);
    fs::create_directory(a_.vault);
    Json failed = a_.call("/api/sync-now");
    EXPECT_TRUE(failed.value("error", "").starts_with("синк прошёл, но запись vault не удалась: ")) << failed;
    EXPECT_EQ(read_text(sync_state_path(a_.vault)), state_before);
    fs::remove(a_.vault);
    fs::rename(aside, a_.vault);

    Json healthy = a_.call("/api/sync-now");
    EXPECT_EQ(healthy.value("merged", 0), 1) << healthy;
    std::set<std::string> titles;
    for (const auto& [id, title] : a_.titles()) titles.insert(title);
    EXPECT_EQ(titles, (std::set<std::string>{"mine", "theirs"}));
}

TEST_F(SyncApi, ImportCodeChecks) {
    a_.create();
    test_support::write_text(sync_state_path(a_.vault), R"({"vault_key": "family"})");
    const std::string code = a_.call("/api/pair-code").value("code", "");
    ASSERT_EQ(code.size(), 16 + 215u) << code;  // "k" is "family" here

    // A vault at the path is never replaced, and the password is not tried.
    const std::string existing = read_text(a_.vault);
    EXPECT_EQ(a_.call("/api/import-code", {{"code", code}, {"password", "wrong password"}}),
              Json({{"error", "файл хранилища уже существует — импорт отменён"}}));
    EXPECT_EQ(read_text(a_.vault), existing);

    Device b(options_for(fake_));
    EXPECT_EQ(b.call("/api/import-code", {{"code", code}, {"password", "wrong password"}}),
              Json({{"error", "неверный мастер-пароль для этого кода"}}));
    EXPECT_FALSE(fs::exists(b.vault));

    // The sync key cannot be kept (a folder stands where its file goes): no
    // vault and no session, so trying again once the way is clear works.
    fs::create_directory(sync_state_path(b.vault));
    EXPECT_EQ(b.call("/api/import-code", {{"code", code}, {"password", kPassword}}),
              Json({{"error", "не удалось сохранить ключ синхронизации: " + test_support::folder_in_the_way_text()}}));
    EXPECT_FALSE(fs::exists(b.vault));
    EXPECT_EQ(b.server->state().lock().token_count(), 0u);
    fs::remove(sync_state_path(b.vault));

    // Over a leftover state of another key: its registration goes.
    SyncState leftover;
    leftover.server = fake_.url();
    leftover.token = "old-token";
    leftover.device_id = "old-dev";
    leftover.pushed_revs = {{"x", 4}};
    leftover.vault_key = "another";
    b.set_state(leftover);
    Json setup = b.call("/api/import-code", {{"code", code}, {"password", kPassword}});
    ASSERT_TRUE(setup.contains("token")) << setup;
    EXPECT_EQ(setup["items"], Json::array());
    SyncState s = b.state();
    EXPECT_EQ(s.server, fake_.url());
    EXPECT_EQ(s.vault_key, "family");
    EXPECT_TRUE(s.token.empty());
    EXPECT_TRUE(s.device_id.empty());
    EXPECT_TRUE(s.pushed_revs.empty());

    // A code of only "s", "n" and "c" writes no sync state.
    Device c(options_for(fake_));
    Vault v = *vault_from_json(existing);
    Json payload = {{"s", v.salt_b64}, {"n", v.wrapped_dek.nonce_b64}, {"c", v.wrapped_dek.ciphertext_b64}};
    std::string bare = base64url_encode(as_bytes(payload.dump()));
    Json minimal = c.call("/api/import-code", {{"code", bare}, {"password", kPassword}});
    ASSERT_TRUE(minimal.contains("token")) << minimal;
    EXPECT_FALSE(fs::exists(sync_state_path(c.vault)));
    c.token = minimal["token"];
    EXPECT_EQ(c.call("/api/list"), Json({{"items", Json::array()}}));

    // A vault key too long for any QR symbol.
    test_support::write_text(sync_state_path(a_.vault), Json{{"vault_key", std::string(2000, 'k')}}.dump());
    EXPECT_EQ(a_.call("/api/pair-code"), Json({{"error", "qr: data too long"}}));
}

// Two devices share a vault through the transfer code and one sync server.
// Every curl they start is recorded: no argument holds a token, a key or a
// body, and neither log holds a secret afterwards.
TEST_F(SyncApi, TwoDevicesThroughTheTransferCode) {
    TempDir tools;
    const fs::path argv_log = tools.path() / "argv.log";
    SyncOptions recorded = options_for(fake_);
#ifndef _WIN32
    // A shell wrapper records every command line. (On Windows the system's
    // curl runs as it is: the command line's form is checked on both sides
    // by the curl tests.)
    const fs::path wrapper = tools.path() / "curl";
    test_support::write_text(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + argv_log.string() + "'\nexec curl \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    recorded.curl = wrapper.string();
#endif
    Device a(recorded), b(recorded);

    a.create();
    const std::string mail = a.save({{"title", "Почта"}, {"login", "me"}, {"password", "pw-mail-1"}});
    const std::string bank = a.save({{"title", "Банк"}, {"password", "pw-bank-2"}});
    const std::string notes = a.save({{"title", "Notes"}, {"notes", "keep"}});
    ASSERT_EQ(a.call("/api/sync-settings-save", {{"server", fake_.url() + "/"}, {"vault_key", "семья-42"}}),
              Json({{"ok", true}}));
    Json first = a.call("/api/sync-now");
    EXPECT_EQ(first, Json({{"ok", true}, {"pushed", 3}, {"merged", 0}, {"deleted", 0}, {"server", fake_.url()}}));

    Json pair = a.call("/api/pair-code");
    const std::string code = pair.value("code", "");
    ASSERT_TRUE(code.starts_with("quelmora://pair/")) << pair;
    EXPECT_TRUE(pair.value("qr", "").starts_with("<svg")) << pair;
    // Pasted without the prefix and broken over lines.
    std::string pasted;
    for (std::size_t i = 16; i < code.size(); i += 50) pasted += code.substr(i, 50) + "\n";
    Json setup = b.call("/api/import-code", {{"code", pasted}, {"password", kPassword}});
    ASSERT_TRUE(setup.contains("token")) << setup;
    b.token = setup["token"];
    EXPECT_EQ(b.call("/api/sync-settings").value("vault_key", ""), "семья-42");
    ASSERT_EQ(b.call("/api/sync-settings-save", {{"server", fake_.url()}}), Json({{"ok", true}}));
    Json pulled = b.call("/api/sync-now");
    EXPECT_EQ(pulled.value("merged", 0), 3) << pulled;
    EXPECT_EQ(b.titles(), a.titles());
    EXPECT_EQ(b.call("/api/item", {{"id", bank}}).value("password", ""), "pw-bank-2");

    b.save({{"id", mail}, {"title", "Почта (новая)"}, {"login", "me"}, {"password", "pw-mail-3"}});
    ASSERT_EQ(b.call("/api/delete", {{"id", bank}}), Json({{"ok", true}}));
    // The edit, the deletion, and the entry it pulled (pulled entries go back
    // once with the revision they came with).
    EXPECT_EQ(b.call("/api/sync-now").value("pushed", 0), 3);
    Json back = a.call("/api/sync-now");
    EXPECT_EQ(back.value("merged", 0), 1) << back;
    EXPECT_EQ(back.value("deleted", 0), 1) << back;
    EXPECT_EQ(a.titles(), (std::map<std::string, std::string>{{mail, "Почта (новая)"}, {notes, "Notes"}}));
    EXPECT_EQ(a.call("/api/item", {{"id", mail}}).value("password", ""), "pw-mail-3");

#ifndef _WIN32
    // Only the fixed options ever reached curl's command line.
    const std::set<std::string> fixed = {"-q", "-sS", "--proto", "=http,https", "--max-time",
                                         "25", "-X", "POST", "-K", "-"};
    std::istringstream lines(read_text(argv_log));
    int arguments = 0;
    for (std::string line; std::getline(lines, line); ++arguments) EXPECT_TRUE(fixed.count(line)) << line;
    // Eight requests: A's first round (register, push, pull), B's first
    // (register, pull) and second (push, pull), A's second (pull).
    EXPECT_EQ(arguments, 8 * 10);
#endif
    const std::vector<std::string> secrets = {a.state().token, b.state().token, "семья-42", kPassword, a.token,
                                              b.token, "pw-mail", "pw-bank", code.substr(16, 40)};
    for (const fs::path& log : {log_path(a.vault), log_path(b.vault)}) {
        const std::string text = read_text(log);
        for (const std::string& secret : secrets) {
            ASSERT_FALSE(secret.empty());
            EXPECT_EQ(text.find(secret), std::string::npos) << log << " holds " << secret;
        }
    }
}

}  // namespace
}  // namespace qm::server
