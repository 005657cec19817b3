// The vault arms over HTTP, against the real server on a free port and a
// temporary folder.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/base64.h"
#include "common/file.h"
#include "platform/platform.h"
#include "server_testing.h"
#include "support/file_time.h"
#include "support/temp_dir.h"
#include "sync/sync_state.h"
#include "vault/vault_file.h"

namespace qm::server {
namespace {

using testing::ServerFixture;
using test_support::read_text;

// Being non-ASCII, its 16 characters take 30 bytes (14 two-byte letters plus 2 hyphens), so any
// length rule the server applies is checked on characters rather than bytes.
const std::string kPassword = "пароль-для-теста";  // Cyrillic, 16 characters
// The exact reply every session arm gives for a missing, mistyped or unknown token; tests compare
// whole replies against it, so any extra field in that reply would fail them.
const Json kExpired = {{"error", "сессия истекла — разблокируйте снова"}};

// Each test gets a fresh ServerFixture, so every test starts with its own server and no vault
// file; the helpers below all go through the fixture's port.
class VaultApi : public ::testing::Test {
protected:
    ServerFixture f;
    // Sends body as JSON and returns the parsed reply; passing nullptr sends a JSON null, which
    // the arms treat like a body with no fields.
    Json call(std::string_view path, const Json& body) { return testing::post(f.port(), path, body); }
    // Creates the vault and returns the session token.
    std::string create() {
        Json r = call("/api/create", {{"password", kPassword}});
        // EXPECT rather than ASSERT: a failed create still returns an empty token, and the calling
        // test goes on to its own checks.
        EXPECT_TRUE(r.contains("token")) << r;
        return r.value("token", "");
    }
    std::string unlock(const std::string& password = kPassword) {
        // Returns an empty string when the reply carries no token, for example after a wrong
        // password.
        return call("/api/unlock", {{"password", password}}).value("token", "");
    }
    std::string save(const std::string& token, Json fields) {
        // The token travels in the same JSON object as the entry's fields and overwrites any
        // "token" key the caller put there.
        fields["token"] = token;
        Json r = call("/api/save", fields);
        EXPECT_EQ(r.value("ok", false), true) << r;
        // The id the server reports: the given id when one names an entry or is new, a fresh one
        // when none or an empty one was sent.
        return r.value("id", "");
    }
    // The full entry, secret fields included, or an error object when the id is unknown or does
    // not decrypt.
    Json item(const std::string& token, const std::string& id) { return call("/api/item", {{"token", token}, {"id", id}}); }
};

TEST_F(VaultApi, StatusBeforeAndAfterCreate) {
    // Before any create, status reports only exists false; an empty object here and a null body
    // below are both accepted.
    EXPECT_EQ(call("/api/status", Json::object()), Json({{"exists", false}}));
    std::string token = create();
    // Create both writes the file and opens a session, so it hands back a 32-character token.
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(call("/api/status", nullptr), Json({{"exists", true}}));
    // The file is a vault that opens with the password.
    auto text = read_file(f.vault);
    ASSERT_TRUE(text.has_value());
    // Decrypting the file outside the server shows that what was written is a complete vault under
    // kPassword.
    EXPECT_TRUE(unlock_vault_text(*text, kPassword).has_value());
}

TEST_F(VaultApi, CreateChecksThePasswordAndNeverOverwrites) {
    // Every case must get the same too-short reply: a missing password, a number or a null body
    // are refused exactly like a short string.
    struct Case {
        std::string name;
        Json body;
    } short_cases[] = {
        {"four Cyrillic letters", {{"password", "пароль"}}},
        {"seven characters", {{"password", "1234567"}}},
        {"no password", Json::object()},
        {"a number", {{"password", 123456789}}},
        {"not JSON", nullptr},
    };
    for (const auto& c : short_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("/api/create", c.body), Json({{"error", "пароль короче 8 символов"}}));
    }
    // None of the refused attempts may leave a vault file behind.
    EXPECT_FALSE(std::filesystem::exists(f.vault));

    // Eight Cyrillic letters are eight characters (sixteen bytes).
    Json made = call("/api/create", {{"password", "абвгдеёж"}});
    // A new vault starts with an empty item list.
    EXPECT_EQ(made["items"], Json::array());
    EXPECT_EQ(made["token"].get<std::string>().size(), 32u);
    std::string before = read_text(f.vault);
    // A second create is refused even with a valid password, and the file stays byte for byte the
    // same.
    EXPECT_EQ(call("/api/create", {{"password", kPassword}}), Json({{"error", "файл хранилища уже существует"}}));
    EXPECT_EQ(read_text(f.vault), before);
}

TEST_F(VaultApi, UnlockFailures) {
    // No vault exists yet, so the server's read of the file fails.
    Json missing = call("/api/unlock", {{"password", kPassword}});
    // The system's text for a missing file (error 2 on both sides).
    EXPECT_EQ(missing["error"], "не удалось прочитать vault: " + os_error_text(2));

    // Valid JSON whose salt field has the wrong type: unlock must report it as damaged, with the
    // prefix and then some detail that the test does not pin down.
    std::ofstream(f.vault) << "{\"salt_b64\": 5}";
    std::string err = call("/api/unlock", {{"password", kPassword}}).value("error", "");
    EXPECT_EQ(err.rfind("повреждённый vault: ", 0), 0u) << err;
    EXPECT_GT(err.size(), std::string("повреждённый vault: ").size());
    // The file is removed because create refuses to overwrite an existing one.
    std::filesystem::remove(f.vault);

    create();
    // Wrong, empty, absent and non-string passwords all get one and the same reply, so the reply
    // does not tell these cases apart.
    for (Json body : {Json{{"password", "wrong password"}}, Json{{"password", ""}}, Json::object(),
                      Json{{"password", 42}}}) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(call("/api/unlock", body), Json({{"error", "неверный мастер-пароль"}}));
    }
}

// Each unlock opens its own session, and the token from create counts as one more.
TEST_F(VaultApi, SessionsStayUntilEachIsLocked) {
    std::string created = create();
    std::string id = save(created, {{"title", "Почта"}, {"login", "me"}});
    Json first = call("/api/unlock", {{"password", kPassword}});
    Json second = call("/api/unlock", {{"password", kPassword}});
    // Unlock's items carry only id, title and login, fewer keys than /api/list returns.
    EXPECT_EQ(first["items"], Json::array({Json{{"id", id}, {"title", "Почта"}, {"login", "me"}}}));
    std::string a = first["token"], b = second["token"];
    EXPECT_NE(a, b);

    // Locking a ends only that session; b and the token from create still list below.
    EXPECT_EQ(call("/api/lock", {{"token", a}}), Json({{"ok", true}}));
    EXPECT_EQ(call("/api/list", {{"token", a}}), kExpired);
    EXPECT_EQ(call("/api/list", {{"token", b}})["items"].size(), 1u);
    EXPECT_EQ(call("/api/list", {{"token", created}})["items"].size(), 1u);
    // Unknown and missing tokens lock nothing and still answer ok.
    EXPECT_EQ(call("/api/lock", {{"token", "made-up"}}), Json({{"ok", true}}));
    EXPECT_EQ(call("/api/lock", nullptr), Json({{"ok", true}}));
    EXPECT_EQ(call("/api/list", {{"token", b}})["items"].size(), 1u);
}

TEST_F(VaultApi, SessionArmsRefuseWithoutAValidToken) {
    create();
    // Four session arms times three bad bodies; each must give exactly kExpired, even the one with
    // a title, so the token check comes before any field check of save.
    for (std::string path : {"/api/list", "/api/item", "/api/save", "/api/delete"}) {
        for (Json body : {Json(nullptr), Json{{"token", 7}}, Json{{"token", "nope"}, {"title", "x"}}}) {
            SCOPED_TRACE(path + " " + body.dump());
            EXPECT_EQ(call(path, body), kExpired);
        }
    }
    // Fields that pass passwd's own checks let the call reach the session check, which then
    // refuses the unknown token.
    EXPECT_EQ(call("/api/passwd", {{"token", "nope"}, {"old", "a"}, {"new", "12345678"}}), kExpired);
    // A body that is not JSON at all reaches the arm as null.
    EXPECT_EQ(testing::post_raw(f.port(), "/api/list", "token=abc").body,
              "{\"error\":\"сессия истекла — разблокируйте снова\"}");
}

TEST_F(VaultApi, SaveListItemAndWhatEachShows) {
    std::string token = create();
    std::string id = save(token, {{"title", "Банк"},
                                  {"login", "ivan"},
                                  {"password", "s3cret"},
                                  {"url", "https://bank.example"},
                                  {"notes", "PIN у жены"},
                                  {"favorite", true},
                                  {"agent_allow", true}});
    // Only the shape is pinned: item-, digits, a hyphen, digits.
    EXPECT_TRUE(std::regex_match(id, std::regex("item-[0-9]+-[0-9]+"))) << id;

    Json full = item(token, id);
    EXPECT_EQ(full, Json({{"id", id},
                          {"title", "Банк"},
                          {"login", "ivan"},
                          {"password", "s3cret"},
                          {"url", "https://bank.example"},
                          {"notes", "PIN у жены"},
                          {"favorite", true},
                          {"agent_allow", true}}));

    Json list = call("/api/list", {{"token", token}})["items"];
    ASSERT_EQ(list.size(), 1u);
    Json entry = list[0];
    // Six keys: id, title, login, favorite, agent_allow and updated_at; password, url and notes
    // stay out of the list.
    EXPECT_EQ(entry.size(), 6u) << entry;
    for (auto key : {"password", "url", "notes"}) EXPECT_FALSE(entry.contains(key)) << key;
    EXPECT_EQ(entry["login"], "ivan");
    EXPECT_EQ(entry["favorite"], true);
    EXPECT_EQ(entry["agent_allow"], true);
    std::string updated = entry["updated_at"];
    // updated_at is a string of exactly ten digits; the test checks the shape, not the value.
    EXPECT_TRUE(std::regex_match(updated, std::regex("[0-9]{10}"))) << updated;

    EXPECT_EQ(item(token, "item-0-0"), Json({{"error", "запись не найдена"}}));
    // A missing id gets the same not-found reply as an unknown one.
    EXPECT_EQ(call("/api/item", {{"token", token}}), Json({{"error", "запись не найдена"}}));
}

TEST_F(VaultApi, SaveReplacesTextsAndKeepsFlags) {
    std::string token = create();
    std::string id = save(token, {{"title", "Old"}, {"login", "l"}, {"password", "p"}, {"url", "u"},
                                  {"notes", "n"}, {"favorite", true}, {"agent_allow", true}});
    // Saving under an existing id replaces the entry: text fields not given become empty strings,
    // while favorite and agent_allow keep their stored values.
    EXPECT_EQ(save(token, {{"id", id}, {"title", "New"}}), id);
    EXPECT_EQ(item(token, id), Json({{"id", id}, {"title", "New"}, {"login", ""}, {"password", ""},
                                     {"url", ""}, {"notes", ""}, {"favorite", true}, {"agent_allow", true}}));
    // Flags given in the body win; a flag of another type counts as absent.
    save(token, {{"id", id}, {"title", "New"}, {"favorite", false}, {"agent_allow", "false"}});
    Json after = item(token, id);
    EXPECT_EQ(after["favorite"], false);
    EXPECT_EQ(after["agent_allow"], true);
    // Repeated saves under one id never add entries.
    EXPECT_EQ(call("/api/list", {{"token", token}})["items"].size(), 1u);

    // An id that names no entry creates one under that id, flags false.
    EXPECT_EQ(save(token, {{"id", "my-own-id"}, {"title", "Third"}}), "my-own-id");
    EXPECT_EQ(item(token, "my-own-id")["favorite"], false);
    // An empty id gets a new one.
    std::string fresh = save(token, {{"id", ""}, {"title", "Fourth"}});
    EXPECT_NE(fresh, "");
    EXPECT_EQ(call("/api/list", {{"token", token}})["items"].size(), 3u);

    // The file holds what the session holds.
    auto reopened = unlock_vault_text(read_text(f.vault), kPassword);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->items.size(), 3u);
}

TEST_F(VaultApi, BlankTitleWritesNothing) {
    std::string token = create();
    std::string id = save(token, {{"title", "Keep"}});
    std::string vault_before = read_text(f.vault);
    // Both files are captured so the test can show that refused saves write neither.
    std::string sync_before = read_text(sync_state_path(f.vault));
    // Spaces, and an ideographic space with a tab, count as blank too, so the blank check covers
    // whitespace beyond ASCII.
    for (std::string title : {"", "   ", "\u3000\t"}) {
        SCOPED_TRACE(title);
        EXPECT_EQ(call("/api/save", {{"token", token}, {"id", id}, {"title", title}}),
                  Json({{"error", "укажите название записи"}}));
    }
    // A body with no title at all is blank as well.
    EXPECT_EQ(call("/api/save", {{"token", token}}), Json({{"error", "укажите название записи"}}));
    EXPECT_EQ(read_text(f.vault), vault_before);
    EXPECT_EQ(read_text(sync_state_path(f.vault)), sync_before);
    EXPECT_EQ(item(token, id)["title"], "Keep");
    // The title is stored untrimmed.
    save(token, {{"id", id}, {"title", "  padded  "}});
    EXPECT_EQ(item(token, id)["title"], "  padded  ");
}

TEST_F(VaultApi, SyncRevisionsFollowSaveDeleteSave) {
    std::string token = create();
    std::string id = save(token, {{"title", "Entry"}});
    // The first save gives the id revision 1 and leaves no tombstone.
    SyncState s = load_sync_state(f.vault);
    EXPECT_EQ(s.revs, (RevMap{{id, 1}}));
    EXPECT_TRUE(s.tombstones.empty());

    EXPECT_EQ(call("/api/delete", {{"token", token}, {"id", id}}), Json({{"ok", true}}));
    s = load_sync_state(f.vault);
    EXPECT_TRUE(s.revs.empty());
    // Deleting moves the id from revs to tombstones and bumps it to 2.
    EXPECT_EQ(s.tombstones, (RevMap{{id, 2}}));
    EXPECT_EQ(item(token, id), Json({{"error", "запись не найдена"}}));

    save(token, {{"id", id}, {"title", "Entry again"}});
    s = load_sync_state(f.vault);
    // Saving the same id again revives it at 3 and clears the tombstone, so the revision counts on
    // from the tombstone rather than restarting at 1.
    EXPECT_EQ(s.revs, (RevMap{{id, 3}}));
    EXPECT_TRUE(s.tombstones.empty());

    // Deleting an unknown id changes nothing.
    std::string sync_before = read_text(sync_state_path(f.vault));
    std::string vault_before = read_text(f.vault);
    // An unknown id gets not found, and neither file changes.
    EXPECT_EQ(call("/api/delete", {{"token", token}, {"id", "no-such-id"}}), Json({{"error", "запись не найдена"}}));
    EXPECT_EQ(read_text(sync_state_path(f.vault)), sync_before);
    EXPECT_EQ(read_text(f.vault), vault_before);
}

TEST_F(VaultApi, PasswdChecksFieldsFirstThenChanges) {
    const Json refused = {{"error", "нужен текущий пароль и новый от 8 символов"}};
    // Field checks answer even without any session.
    for (Json body : {Json{{"old", ""}, {"new", "new password"}}, Json{{"new", "new password"}},
                      Json{{"old", "x"}, {"new", "short"}}, Json{{"old", "x"}}, Json{{"old", "x"}, {"new", 12345678}},
                      Json(nullptr)}) {
        SCOPED_TRACE(body.dump());
        // None of these bodies has a token, yet each gets the field error and not kExpired: field
        // checks run before the session check.
        EXPECT_EQ(call("/api/passwd", body), refused);
    }
    std::string token = create();
    save(token, {{"title", "Entry"}});
    // A valid session with a wrong current password is refused, and the keys stay as they were.
    EXPECT_EQ(call("/api/passwd", {{"token", token}, {"old", "wrong"}, {"new", "новый пароль"}}),
              Json({{"error", "неверный текущий пароль"}}));
    EXPECT_EQ(call("/api/passwd", {{"token", token}, {"old", kPassword}, {"new", "новый пароль"}}),
              Json({{"ok", true}}));
    // After the change only the new password opens the file.
    EXPECT_EQ(call("/api/unlock", {{"password", kPassword}}), Json({{"error", "неверный мастер-пароль"}}));
    Json opened = call("/api/unlock", {{"password", "новый пароль"}});
    EXPECT_EQ(opened["items"].size(), 1u);
}

TEST_F(VaultApi, PasswdWriteFailureKeepsTheOldKeys) {
    std::string token = create();
    std::string id = save(token, {{"title", "Entry"}});
    std::string file = read_text(f.vault);

    // A folder where the vault file was: the rename over it fails (even for
    // root, so this works where permissions would not).
    std::filesystem::remove(f.vault);
    // A non-empty folder makes both the rename over it and any plain removal fail.
    std::filesystem::create_directories(f.vault / "blocker");
    std::string err = call("/api/passwd", {{"token", token}, {"old", kPassword}, {"new", "новый пароль"}})
                          .value("error", "");
    // Only the prefix is checked, since the rest is the system's error text.
    EXPECT_EQ(err.rfind("не удалось сохранить vault: ", 0), 0u) << err;

    std::filesystem::remove_all(f.vault);
    // The original bytes go back so that the next save has a normal file to replace.
    std::ofstream(f.vault, std::ios::binary) << file;
    // The next save writes the session's keys: they must still be the old ones.
    save(token, {{"id", id}, {"title", "Entry, changed"}});
    Json opened = call("/api/unlock", {{"password", kPassword}});
    ASSERT_EQ(opened["items"].size(), 1u) << opened;
    EXPECT_EQ(opened["items"][0]["title"], "Entry, changed");
    // The new password must not open the file, proving the failed change left the session's keys
    // untouched.
    EXPECT_EQ(call("/api/unlock", {{"password", "новый пароль"}}), Json({{"error", "неверный мастер-пароль"}}));
}

TEST_F(VaultApi, SaveAndDeleteReportFailedWrites) {
    std::string token = create();
    std::string id = save(token, {{"title", "Entry"}});
    // The sync state file cannot be replaced: a folder stands in its way.
    auto sync_path = sync_state_path(f.vault);
    std::filesystem::remove(sync_path);
    // As with the vault above, a non-empty folder stops the sync state file from being replaced.
    std::filesystem::create_directories(sync_path / "blocker");
    std::string before = read_text(f.vault);
    std::string err = call("/api/save", {{"token", token}, {"title", "Other"}}).value("error", "");
    EXPECT_EQ(err.rfind("не удалось сохранить состояние синка: ", 0), 0u) << err;
    err = call("/api/delete", {{"token", token}, {"id", id}}).value("error", "");
    EXPECT_EQ(err.rfind("не удалось сохранить состояние синка: ", 0), 0u) << err;
    // Neither failed call changed the vault file.
    EXPECT_EQ(read_text(f.vault), before);
}

TEST_F(VaultApi, EntryThatDoesNotDecryptIsLeftOutButKept) {
    std::string token = create();
    std::string good = save(token, {{"title", "Good"}});
    std::string bad = save(token, {{"title", "Bad"}});
    // Flip one byte of the second entry's ciphertext in the file.
    auto vault = vault_from_json(read_text(f.vault));
    ASSERT_TRUE(vault.has_value());
    // items[1] relies on entries staying in save order; the next line checks that.
    auto& broken = vault->items[1];
    ASSERT_EQ(broken.id, bad);
    auto bytes = base64_decode(broken.ciphertext_b64);
    ASSERT_TRUE(bytes.has_value());
    (*bytes)[0] ^= 0x01;
    // Flipping a bit keeps the byte count, so the re-encoded text has the same length.
    broken.ciphertext_b64 = base64_encode(*bytes);
    // Same size, and the modification time put back to what the server wrote:
    // a replacement within one tick of the file system's clock looks so.
    const auto written = platform::file_status(f.vault);
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(write_file(f.vault, vault_to_json(*vault)).has_value());
    ASSERT_TRUE(test_support::set_write_time_ns(f.vault, written->modified_ns));

    Json opened = call("/api/unlock", {{"password", kPassword}});
    // The entry that does not decrypt is simply left out of the unlock list; unlock itself still
    // succeeds.
    EXPECT_EQ(opened["items"], Json::array({Json{{"id", good}, {"title", "Good"}, {"login", ""}}}));
    std::string t = opened["token"];
    EXPECT_EQ(call("/api/list", {{"token", t}})["items"].size(), 1u);
    // Asking for it by id reports a decryption failure rather than not found, so the server still
    // knows the entry.
    EXPECT_EQ(item(t, bad), Json({{"error", "не удалось расшифровать запись"}}));
    // A later write keeps the damaged record as it was.
    save(t, {{"id", good}, {"title", "Good, changed"}});
    auto after = vault_from_json(read_text(f.vault));
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ(after->items.size(), 2u);
    // After a save, the damaged record sits at the same place, equal field for field to the copy
    // written into the file.
    EXPECT_EQ(after->items[1], broken);
}

TEST(VaultApiCreate, FailedWriteOpensNoSession) {
    testing::TempDir dir;
    // The parent folder is never created, so create's write fails.
    auto vault = dir.path() / "no-such-folder" / "vault.json";
    testing::TestServer server(vault);
    std::string err = testing::post(server.port(), "/api/create", {{"password", kPassword}}).value("error", "");
    EXPECT_EQ(err.rfind("не удалось сохранить vault: ", 0), 0u) << err;
    // Holding the state lock lets the test look inside: no vault was loaded and no token was
    // issued.
    auto lock = server.state().lock();
    EXPECT_EQ(lock.vault(), nullptr);
    EXPECT_EQ(lock.token_count(), 0u);
}

TEST(VaultApiPoisoned, StatusRefusesAndLockStillAnswersOk) {
    ServerFixture f(testing::poisoning_options());
    Json created = testing::post(f.port(), "/api/create", {{"password", kPassword}});
    std::string token = created["token"];

    // The test relies on this call answering null and leaving the state poisoned for every arm
    // that follows.
    EXPECT_EQ(testing::post(f.port(), "/api/self-test", Json::object()), nullptr);
    const Json poisoned = {{"error", "state poisoned"}};
    EXPECT_EQ(testing::post(f.port(), "/api/status", Json::object()), poisoned);
    EXPECT_EQ(testing::post(f.port(), "/api/unlock", {{"password", kPassword}}), poisoned);
    EXPECT_EQ(testing::post(f.port(), "/api/create", {{"password", kPassword}}), poisoned);
    EXPECT_EQ(testing::post(f.port(), "/api/list", {{"token", token}}), poisoned);
    // Lock is the one state arm still answering ok while poisoned.
    EXPECT_EQ(testing::post(f.port(), "/api/lock", {{"token", token}}), Json({{"ok", true}}));
    // Field checks that come before the lock still answer as before.
    EXPECT_EQ(testing::post(f.port(), "/api/create", {{"password", "short"}}),
              Json({{"error", "пароль короче 8 символов"}}));
}

}  // namespace
}  // namespace qm::server
