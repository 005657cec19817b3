// The sync client against the fake sync server through real curl: the wire
// of the five requests, and the round's registration, push, pull and merge.
#include "sync/sync_client.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/file.h"
#include "support/os_errors.h"
#include "sync_test_support.h"

namespace qm::sync_testing {
namespace {

using Requests = std::vector<test_support::HttpRequest>;

using SyncClient = SyncFixture;

TEST_F(SyncClient, WireOfTheFiveRequests) {
    save_item("a", "Alpha");
    const EncryptedItem a = session_.items.at(0);
    round();
    const SyncState s = state();
    ASSERT_EQ(s.device_id, "dev-1");
    ASSERT_TRUE(list_devices(options_, s.server, s.token, s.device_id));
    ASSERT_TRUE(revoke_device(options_, s.server, s.token, s.device_id, "dev-1"));

    // Registration sends the vault key as a text when there is one.
    SyncState keyed = s;
    keyed.token.clear();
    keyed.vault_key = "shared key ключ";
    set_state(keyed);
    session_.items.clear();
    round();

    const std::string bearer = "Bearer " + s.token;
    struct Wire {
        std::string path, bearer, body;
    };
    const std::vector<Wire> want = {
        {"/v1/device/register", "", R"({"device_name":"quelmora-gui","vault_key":null})"},
        {"/v1/sync/push", bearer,
         R"({"device_id":"dev-1","items":[{"ciphertext_b64":")" + a.ciphertext_b64 +
             R"(","deleted":false,"id":"a","nonce_b64":")" + a.nonce_b64 + R"(","version":1}],"token":")" +
             s.token + R"("})"},
        {"/v1/sync/pull", bearer, R"({"device_id":"dev-1","since":0,"token":")" + s.token + R"("})"},
        {"/v1/devices", bearer, R"({"device_id":"dev-1"})"},
        {"/v1/device/revoke", bearer, R"({"device_id":"dev-1","target_id":"dev-1","token":")" + s.token + R"("})"},
        {"/v1/device/register", "", R"({"device_name":"quelmora-gui","vault_key":"shared key ключ"})"},
    };
    Requests seen = fake_.http().requests();
    ASSERT_GE(seen.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].path);
        EXPECT_EQ(seen[i].method, "POST");
        EXPECT_EQ(seen[i].path, want[i].path);
        EXPECT_EQ(seen[i].header("authorization"), want[i].bearer);
        EXPECT_EQ(seen[i].header("content-type"), "application/json");
        EXPECT_EQ(seen[i].body, want[i].body);
    }
}

TEST_F(SyncClient, AddressIsPlainConcatenation) {
    SyncState s = state();
    s.server = fake_.url() + "/";
    set_state(s);
    auto r = sync_now(session_, vault_, options_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "HTTP-ошибка: сервер ответил 404");
    ASSERT_EQ(fake_.http().requests().size(), 1u);
    EXPECT_EQ(fake_.http().requests()[0].path, "//v1/device/register");

    s.server.clear();
    set_state(s);
    r = sync_now(session_, vault_, options_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "укажите адрес сервера синхронизации");
    EXPECT_EQ(fake_.http().requests().size(), 1u);
}

TEST_F(SyncClient, FirstRoundRegistersPushesAndPullsLaterRoundsOnlyPull) {
    save_item("a", "Alpha");
    save_item("b", "Beta");
    SyncCounts c = round();
    EXPECT_EQ(c.server, fake_.url());
    EXPECT_EQ(c.pushed, 2u);
    EXPECT_EQ(c.merged, 0u);  // its own entries come back at equal versions
    EXPECT_EQ(c.deleted, 0u);
    SyncState s = state();
    EXPECT_FALSE(s.token.empty());
    EXPECT_EQ(s.pushed_revs, (RevMap{{"a", 1}, {"b", 1}}));
    EXPECT_TRUE(s.last_sync_ok);

    fake_.http().clear_requests();
    c = round();
    EXPECT_EQ(c.pushed, 0u);
    ASSERT_EQ(fake_.http().requests().size(), 1u);
    EXPECT_EQ(fake_.http().requests()[0].path, "/v1/sync/pull");

    // A deletion goes out once, with empty texts.
    delete_item("b");
    fake_.http().clear_requests();
    c = round();
    EXPECT_EQ(c.pushed, 1u);
    auto pushes = fake_.http().requests_to("/v1/sync/push");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(json::parse(pushes[0].body)["items"],
              json::parse(R"([{"ciphertext_b64":"","deleted":true,"id":"b","nonce_b64":"","version":2}])"));
    EXPECT_EQ(state().pushed_tombstones, (RevMap{{"b", 2}}));
    fake_.http().clear_requests();
    EXPECT_EQ(round().pushed, 0u);
    EXPECT_TRUE(fake_.http().requests_to("/v1/sync/push").empty());

    EXPECT_EQ(titles(), (std::vector<std::string>{"a=Alpha"}));
    auto stored = fake_.entries(std::nullopt);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored["b"]["deleted"], true);
}

TEST_F(SyncClient, UnrevisedItemIsPushedAsVersionOne) {
    // Saved before any bookkeeping: in the vault, not in the state.
    ASSERT_TRUE(encrypt_item(session_, session_.dek, new_item("old", "Old")));
    EXPECT_EQ(round().pushed, 1u);
    EXPECT_EQ(fake_.entries(std::nullopt).at("old")["version"], 1);
    EXPECT_EQ(state().pushed_revs, (RevMap{{"old", 1}}));
}

// The first entry to push is a 5 MB note and 2,000 small ones follow (and a
// deletion): the push sets aside room for exactly what it carries, not the
// large entry's size for every entry (on Windows, which does not overcommit,
// that reserve failed inside the locked sync arm), and every entry arrives.
// The body is checked on both systems; the round needs curl.
class SyncPush : public SyncFixture {};

TEST_F(SyncPush, OneLargeEntryAmongManySmallPushesThemAll) {
    SyncState s = state();
    Item big = new_item("big", "Big");
    big.notes = std::string(5'000'000, 'n');
    ASSERT_TRUE(encrypt_item(session_, session_.dek, big));
    bump_rev(s, "big");
    for (int i = 0; i < 2000; ++i) {
        const std::string id = "small-" + std::to_string(i);
        ASSERT_TRUE(encrypt_item(session_, session_.dek, new_item(id, "Small")));
        bump_rev(s, id);
    }
    add_tombstone(s, "gone");
    set_state(s);

    PushList push = push_list(session_, state());
    EXPECT_EQ(push.live.size(), 2001u);
    EXPECT_EQ(push.deleted.size(), 1u);
    EXPECT_EQ(push.reserved, push.body.size());  // nothing in it needs an escape
    auto body = json::parse(push.body);
    EXPECT_EQ(body["items"].size(), 2002u);
    EXPECT_EQ(body["items"][0]["id"], "big");

    EXPECT_EQ(round().pushed, 2002u);
    EXPECT_EQ(fake_.entries(std::nullopt).size(), 2002u);
    EXPECT_EQ(state().pushed_revs.size(), 2001u);
}

// What a pull brings, element by element, in one reply.
TEST_F(SyncClient, PulledEntriesMerge) {
    save_item("eq", "local eq");
    save_item("up", "local up");
    ASSERT_TRUE(encrypt_item(session_, session_.dek, new_item("dup", "dup first")));
    Vault second;
    second.items.push_back(sealed(session_.dek, "dup", "dup second"));
    session_.items.push_back(second.items[0]);
    ASSERT_TRUE(encrypt_item(session_, session_.dek, new_item("gone", "gone 1")));
    session_.items.push_back(sealed(session_.dek, "gone", "gone 2"));
    save_item("low", "local low");
    SyncState s = state();
    s.revs["eq"] = 3;
    s.revs["up"] = 3;
    // Registered already: the fake knows no such token, so the answers to
    // the push and the pull below come from faults.
    s.token = "tok-preset";
    s.device_id = "dev-0";
    set_state(s);

    Key32 other = Key32::random();
    EncryptedItem alien = sealed(other, "alien", "another vault");
    json items = json::array({
        server_entry("eq", 3, "server eq"),   // equal version: ignored
        server_entry("up", 4, "server up"),   // higher: replaced in place
        server_entry("dup", 2, "server dup"), // replaces the first of two
        sync_item_json("gone", 5, "", "", true),   // deletion removes both
        sync_item_json("ghost", 7, "", "", true),  // deletion of an unknown id
        sync_item_json("alien", 9, alien.nonce_b64, alien.ciphertext_b64, false),  // another data key
        server_entry("twice", 2, "twice v2"),
        server_entry("twice", 3, "twice v3"),
        server_entry("twice", 1, "twice v1"),  // older than what came just before
        42, "text", nullptr, json::array(),
        json{{"version", 1}}, json{{"id", ""}}, json{{"id", 5}},
        json{{"id", "nononce"}, {"version", 2}, {"ciphertext_b64", "AAAA"}, {"deleted", false}},
        json{{"id", "delstr"}, {"version", 2}, {"deleted", "true"}},  // not a deletion, and no texts
    });
    // Version missing, negative, fractional or with an exponent counts as 1.
    for (json v : {json(), json(-4), json(2.5), json::parse("1e3"), json("7")}) {
        const std::string id = "v" + std::to_string(items.size());
        json e = server_entry(id, 1, "weak " + id);
        if (v.is_null()) e.erase("version");
        else e["version"] = v;
        items.push_back(e);
        json low = server_entry("low", 1, "server low");
        low["version"] = v.is_null() ? json(0.5) : v;  // 1 for an id at revision 1: not newer
        items.push_back(low);
    }
    fake_.http().set_fault("/v1/sync/push", Fault::answer(200, "{}"));
    fake_.http().set_fault("/v1/sync/pull", Fault::answer(200, json{{"items", items}}.dump()));

    auto r = sync_now(session_, vault_, options_);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    session_.items = r->items;
    EXPECT_EQ(titles(), (std::vector<std::string>{"eq=local eq", "up=server up", "dup=server dup", "dup=dup second",
                                                  "low=local low", "twice=twice v3", "v18=weak v18", "v20=weak v20",
                                                  "v22=weak v22", "v24=weak v24", "v26=weak v26"}));
    EXPECT_EQ(r->counts.merged, 9u);
    EXPECT_EQ(r->counts.deleted, 2u);
    EXPECT_EQ(r->state.revs, (RevMap{{"dup", 2}, {"eq", 3}, {"low", 1}, {"twice", 3}, {"up", 4},
                                     {"v18", 1}, {"v20", 1}, {"v22", 1}, {"v24", 1}, {"v26", 1}}));
    EXPECT_EQ(r->state.tombstones, (RevMap{{"ghost", 7}, {"gone", 5}}));
    // Pulled entries leave the pushed marks alone.
    EXPECT_EQ(r->state.pushed_revs, (RevMap{{"dup", 1}, {"eq", 3}, {"gone", 1}, {"low", 1}, {"up", 3}}));
}

TEST_F(SyncClient, ConflictsGoToTheHigherRevision) {
    save_item("c3", "local c3");
    save_item("c5", "local c5");
    SyncState s = state();
    s.revs = {{"c3", 3}, {"c5", 5}};
    s.pushed_revs = {{"c3", 2}, {"c5", 2}};
    set_state(s);
    fake_.put_entry(std::nullopt, server_entry("c3", 4, "server c3"));
    fake_.put_entry(std::nullopt, server_entry("c5", 4, "server c5"));

    SyncCounts c = round();
    EXPECT_EQ(c.pushed, 2u);
    EXPECT_EQ(c.merged, 1u);
    EXPECT_EQ(titles(), (std::vector<std::string>{"c3=server c3", "c5=local c5"}));
    EXPECT_EQ(state().revs, (RevMap{{"c3", 4}, {"c5", 5}}));
    auto stored = fake_.entries(std::nullopt);
    EXPECT_EQ(stored.at("c3")["version"], 4);
    EXPECT_EQ(stored.at("c5")["version"], 5);
    EXPECT_EQ(title_of(EncryptedItem{"c5", 1, stored.at("c5")["nonce_b64"], stored.at("c5")["ciphertext_b64"]},
                       session_.dek),
              "local c5");
}

// A round whose program dies after the vault write and before the state
// write: the next round repeats work but loses, doubles and spoils nothing.
TEST_F(SyncClient, DeathBetweenVaultAndStateOnlyRepeatsWork) {
    save_item("x", "x local");
    save_item("y", "y local");
    round();
    save_item("x", "x local edit");  // revision 2, unpushed
    fake_.put_entry(std::nullopt, server_entry("x", 3, "x from B"));
    fake_.put_entry(std::nullopt, server_entry("z", 1, "z from B"));
    fake_.put_entry(std::nullopt, sync_item_json("y", 2, "", "", true));

    auto r = sync_now(session_, vault_, options_);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    session_.items = r->items;
    ASSERT_TRUE(write_file(vault_, vault_to_json(session_)));
    // ... and no state write. The next start reads the vault file.
    auto reread = vault_from_json(*read_file(vault_));
    ASSERT_TRUE(reread.has_value());
    session_.items = reread->items;

    round();
    EXPECT_EQ(titles(), (std::vector<std::string>{"x=x from B", "z=z from B"}));
    auto stored = fake_.entries(std::nullopt);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored.at("x")["version"], 3);
    EXPECT_EQ(title_of(EncryptedItem{"x", 1, stored.at("x")["nonce_b64"], stored.at("x")["ciphertext_b64"]},
                       session_.dek),
              "x from B");
    EXPECT_EQ(stored.at("y")["deleted"], true);
    EXPECT_EQ(state().tombstones, (RevMap{{"y", 2}}));
}

TEST_F(SyncClient, RegistrationIsKeptWhenTheRoundFailsLater) {
    save_item("a", "Alpha");
    fake_.http().set_fault("/v1/sync/push", Fault::answer(500, "{\"error\":\"down\"}"));
    auto r = sync_now(session_, vault_, options_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "HTTP-ошибка: сервер ответил 500");
    SyncState s = state();
    EXPECT_EQ(s.device_id, "dev-1");
    EXPECT_FALSE(s.token.empty());
    EXPECT_TRUE(s.pushed_revs.empty());  // the push did not count

    fake_.http().clear_faults();
    round();
    EXPECT_EQ(fake_.devices().size(), 1u);
    EXPECT_EQ(state().pushed_revs, (RevMap{{"a", 1}}));
}

TEST_F(SyncClient, RegistrationReplyWithoutTokenOrDevice) {
    for (std::string reply : {R"({"token":"t"})", R"({"device_id":"d","token":""})", R"("just text")", "not json"}) {
        SCOPED_TRACE(reply);
        fake_.http().set_fault("/v1/device/register", Fault::answer(200, reply));
        auto r = sync_now(session_, vault_, options_);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "сервер не вернул token/device_id");
        EXPECT_TRUE(state().token.empty());
    }
}

TEST_F(SyncClient, DevicesAndRevoke) {
    round();
    const SyncState s = state();
    auto devices = list_devices(options_, s.server, s.token, s.device_id);
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0]["device_id"], "dev-1");
    EXPECT_EQ((*devices)[0]["current"], true);
    EXPECT_EQ((*devices)[0]["name"], "quelmora-gui");

    // A reply without a list is an empty list; a refused revoke is an error.
    fake_.http().set_fault("/v1/devices", Fault::answer(200, "{\"ok\":true}", 1));
    EXPECT_EQ(*list_devices(options_, s.server, s.token, s.device_id), json::array());
    auto refused = revoke_device(options_, s.server, s.token, s.device_id, "dev-unknown");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "HTTP-ошибка: сервер ответил 404");
    ASSERT_TRUE(revoke_device(options_, s.server, s.token, s.device_id, s.device_id));
    auto after = list_devices(options_, s.server, s.token, s.device_id);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message, "HTTP-ошибка: сервер ответил 401");
}

TEST_F(SyncClient, CurlFailures) {
    options_.max_time_seconds = 1;
    fake_.http().set_fault("/v1/device/register", Fault::with(Fault::Kind::NoAnswer));
    auto r = sync_now(session_, vault_, options_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "HTTP-ошибка: curl завершился с кодом Some(28)");

    options_.curl = (dir_.path() / "no-curl-here").string();
    r = sync_now(session_, vault_, options_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, std::string("curl не запустился: ") + qm::test_support::no_such_file_text());
}

}  // namespace
}  // namespace qm::sync_testing
