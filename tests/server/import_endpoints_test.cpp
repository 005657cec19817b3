// The import and export arms over HTTP, against the real server on a free
// port and a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/bytes.h"
#include "common/unicode.h"
#include "server_testing.h"
#include "support/temp_dir.h"
#include "sync/sync_state.h"
#include "vault/blob.h"
#include "vault/vault_file.h"

namespace qm::server {
namespace {

using testing::ServerFixture;
using test_support::read_text;

// Both this vault password and the file password below are non-ASCII text.
const std::string kPassword = "пароль-для-теста";
const std::string kFilePassword = "файловый пароль";
// Replies are compared as whole objects, so a reply with any key beside error fails the
// comparison.
const Json kExpired = {{"error", "сессия истекла — разблокируйте снова"}};
const Json kNoEntries = {{"error", "в файле нет записей"}};
const Json kWrongFilePassword = {{"error", "неверный пароль файла или повреждённые данные"}};

// A vault on a server of its own, with helpers for the calls the tests make.
struct VaultServer {
    // Each VaultServer owns its own server, created through ServerFixture.
    std::unique_ptr<ServerFixture> f;
    std::string token;

    // Creates a vault through /api/create and keeps its token. A failed create is recorded as a
    // test failure, but construction goes on with an empty token.
    explicit VaultServer(ServerOptions options = {}) : f(std::make_unique<ServerFixture>(std::move(options))) {
        Json r = call("/api/create", {{"password", kPassword}});
        token = r.value("token", "");
        EXPECT_FALSE(token.empty()) << r;
    }
    // A plain call with no token added, as the early-check cases need.
    Json call(std::string_view path, const Json& body) const { return testing::post(f->port(), path, body); }
    // A session call: the body with this vault's token.
    Json session(std::string_view path, Json body = Json::object()) const {
        // Replaces any token the body already holds.
        body["token"] = token;
        return call(path, body);
    }
    // Saves one entry and returns its id, or an empty string when the reply has none. A body with
    // an id edits that entry, as FailedWritesLeaveTheVaultAsItWas does.
    std::string save(Json fields) const {
        Json r = session("/api/save", std::move(fields));
        EXPECT_EQ(r.value("ok", false), true) << r;
        return r.value("id", "");
    }
    Json item(const std::string& id) const { return session("/api/item", {{"id", id}}); }
    Json list() const { return session("/api/list")["items"]; }
    // The vault file on disk, which some tests read directly to see what was written.
    const std::filesystem::path& path() const { return f->vault; }
};

// Three entries with the characters that CSV and JSON make hard.
void fill(const VaultServer& v) {
    // This entry is the only favorite and the only agent_allow one. Its password has leading
    // spaces and a trailing U+00A0, and its notes contain CR LF.
    v.save({{"title", "Банк"}, {"login", "ivan"}, {"password", "  spaced secret\u00a0"}, {"url", "https://bank.example"},
            {"notes", "line one\r\nline two"}, {"favorite", true}, {"agent_allow", true}});
    // Quotes, commas, a semicolon and a tab, which a CSV writer must quote or keep as they are.
    v.save({{"title", "Quotes \"and\", commas"}, {"login", "a,b"}, {"password", "p\"w,d"}, {"url", ""},
            {"notes", "semi;colon\ttab"}});
    // CsvExportReadsBack expects this padded title to come back trimmed from a CSV import.
    v.save({{"title", "  Padded title "}, {"login", "x"}, {"password", "plain"}, {"url", "https://x.example"}});
}

// Reads a hand-made CSV file from the csv folder under QM_FIXTURES_DIR.
std::string fixture(const std::string& name) {
    return read_text(std::filesystem::path(QM_FIXTURES_DIR) / "csv" / name);
}

// An encrypted export file (as JSON) holding `plaintext`.
Json sealed(const std::string& plaintext, const std::string& password = kFilePassword) {
    // Encrypts with the given password, which may be empty, and turns the blob into the JSON form
    // that /api/import-enc takes.
    auto blob = encrypt_export(password, plaintext);
    EXPECT_TRUE(blob.has_value());
    return blob_to_json(*blob);
}

// No body here carries a token, so each reply must come before the token check and without the
// state lock. "пароль" is six letters but twelve UTF-8 bytes and is still refused, so the
// eight-character minimum counts characters. A number or a null body is refused too, and an absent
// password is tried as the empty one.
TEST(ImportExportApi, EarlyChecksAnswerWithoutTokenAndWithoutTheLock) {
    VaultServer v;
    Json wrong_format = sealed("{}");
    // Relabelling a sealed blob gets the wrong-password reply, not the format error.
    wrong_format["format"] = "quelmora-export-enc-2";
    struct Case {
        std::string path;
        Json body;
        Json reply;
    } cases[] = {
        {"/api/export-enc", {{"password", "1234567"}}, {{"error", "пароль для файла — минимум 8 символов"}}},
        {"/api/export-enc", {{"password", "пароль"}}, {{"error", "пароль для файла — минимум 8 символов"}}},
        {"/api/export-enc", {{"password", 12345678}}, {{"error", "пароль для файла — минимум 8 символов"}}},
        {"/api/export-enc", Json(nullptr), {{"error", "пароль для файла — минимум 8 символов"}}},
        {"/api/import", Json::object(), kNoEntries},
        {"/api/import", {{"data", {{"format", "quelmora-export-1"}}}}, kNoEntries},
        {"/api/import", {{"data", {{"items", Json::array()}}}}, kNoEntries},
        {"/api/import", {{"data", {{"items", {{"title", "x"}}}}}}, kNoEntries},
        {"/api/import", {{"data", Json::array({Json::object()})}}, kNoEntries},
        {"/api/import-enc", Json::object(), {{"error", "неверный формат зашифрованного файла"}}},
        {"/api/import-enc", {{"blob", "not an object"}}, {{"error", "неверный формат зашифрованного файла"}}},
        {"/api/import-enc", {{"blob", {{"format", "quelmora-export-enc-1"}}}},
         {{"error", "неверный формат зашифрованного файла"}}},
        {"/api/import-enc", {{"blob", wrong_format}, {"password", kFilePassword}}, kWrongFilePassword},
        {"/api/import-enc", {{"blob", sealed("{\"items\":[{\"title\":\"x\"}]}")}, {"password", "wrong"}},
         kWrongFilePassword},
        {"/api/import-enc", {{"blob", sealed("not JSON")}, {"password", kFilePassword}},
         {{"error", "в расшифрованном файле нет JSON"}}},
        {"/api/import-enc", {{"blob", sealed("{\"items\":[]}")}, {"password", kFilePassword}}, kNoEntries},
        {"/api/import-enc", {{"blob", sealed("[1,2]")}, {"password", kFilePassword}}, kNoEntries},
        // The empty password is tried like any other.
        {"/api/import-enc", {{"blob", sealed("{}", "")}}, kNoEntries},
        {"/api/import-csv", Json::object(), {{"error", "пустой CSV-файл"}}},
        {"/api/import-csv", {{"content", " \r\n"}}, {{"error", "пустой CSV-файл"}}},
        {"/api/import-csv", {{"content", "name,url"}}, {{"error", "в файле нет данных"}}},
        {"/api/import-csv", {{"content", "url,login\nu,l"}}, {{"error", "не найден столбец названия (name/title)"}}},
        {"/api/import-csv", {{"content", "name,url\n,u"}}, kNoEntries},
    };
    // Held for the whole test: a check that waited for it would never answer.
    auto held = v.f->server->state().lock();
    for (const auto& c : cases) {
        // The dump is cut to 120 characters because sealed blobs are long.
        SCOPED_TRACE(c.path + " " + c.body.dump().substr(0, 120));
        EXPECT_EQ(v.call(c.path, c.body), c.reply);
    }
}

// Each session path of import and export with a body that passes every
// check made before the session's.
std::vector<std::pair<std::string, Json>> good_session_bodies() {
    // Every body here passes the early checks, so any refusal must come from the session check.
    // The blobs are sealed afresh on each call.
    return {
        {"/api/export", Json::object()},
        {"/api/export-csv", Json::object()},
        {"/api/export-enc", {{"password", kFilePassword}}},
        {"/api/import", {{"data", {{"items", {{{"title", "x"}}}}}}}},
        {"/api/import-enc", {{"password", kFilePassword}, {"blob", sealed("{\"items\":[{\"title\":\"x\"}]}")}}},
        {"/api/import-csv", {{"content", "name\nx"}}},
    };
}

// An absent token, a number, a made-up string and 32 zeros all get the expired reply. The empty
// list at the end shows that no import got through.
TEST(ImportExportApi, EverySessionPathChecksTheToken) {
    VaultServer v;
    Json plain = v.session("/api/export");
    for (const auto& [path, body] : good_session_bodies()) {
        for (Json token : {Json(nullptr), Json(7), Json("made-up"), Json(std::string(32, '0'))}) {
            SCOPED_TRACE(path + " token " + token.dump());
            Json b = body;
            if (!token.is_null()) b["token"] = token;
            EXPECT_EQ(v.call(path, b), kExpired);
        }
    }
    EXPECT_TRUE(v.list().empty());
}

TEST(ImportExportApi, PoisonedStateAnswersOnEveryPath) {
    // With poisoning_options, the /api/self-test call answers null. After it, every path answers
    // with the poisoned error, even with a valid token and a good body.
    VaultServer v(testing::poisoning_options());
    EXPECT_EQ(v.call("/api/self-test", Json::object()), nullptr);
    for (const auto& [path, body] : good_session_bodies()) {
        SCOPED_TRACE(path);
        EXPECT_EQ(v.session(path, body), Json({{"error", "state poisoned"}}));
    }
}

// A plain export lists each entry with no ok key and an exported_at no earlier than the call.
// Importing it into an empty vault keeps each id and sets updated_at to the time of the import.
TEST(ImportExportApi, PlainExportIntoAnEmptyVault) {
    VaultServer source;
    fill(source);
    const std::uint64_t before = now_secs();
    Json doc = source.session("/api/export");
    EXPECT_EQ(doc["format"], "quelmora-export-1");
    EXPECT_GE(doc["exported_at"].get<std::uint64_t>(), before);
    EXPECT_FALSE(doc.contains("ok"));
    ASSERT_EQ(doc["items"].size(), 3u);
    for (const auto& entry : doc["items"]) {
        // Each entry has seven keys, and every value is a string.
        EXPECT_EQ(entry.size(), 7u) << entry;
        for (const auto& [key, value] : entry.items()) EXPECT_TRUE(value.is_string()) << key;
    }

    VaultServer target;
    const std::uint64_t start = now_secs();
    EXPECT_EQ(target.session("/api/import", {{"data", doc}}), Json({{"ok", true}, {"imported", 3}, {"skipped", 0}}));
    Json listed = target.list();
    ASSERT_EQ(listed.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& exported = doc["items"][i];
        Json got = target.item(exported["id"]);
        // favorite comes back false even for the entry fill saved as a favorite, and agent_allow
        // also comes back false: a plain import carries neither.
        EXPECT_EQ(got, Json({{"id", exported["id"]},
                             {"title", exported["title"]},
                             {"login", exported["login"]},
                             {"password", exported["password"]},
                             {"url", exported["url"]},
                             {"notes", exported["notes"]},
                             {"favorite", false},
                             {"agent_allow", false}}));
        EXPECT_EQ(listed[i]["id"], exported["id"]);
        // The list gives updated_at as a decimal string, which must fall between the start of the
        // import and now.
        const std::uint64_t updated = std::stoull(listed[i]["updated_at"].get<std::string>());
        EXPECT_GE(updated, start);
        EXPECT_LE(updated, now_secs());
    }
    // Raised revisions, one per imported entry.
    EXPECT_EQ(load_sync_state(target.path()).revs.size(), 3u);

    // The same document again: nothing new, both files still written.
    std::filesystem::remove(sync_state_path(target.path()));
    // The same ids are all skipped on the second import, yet the sync state file removed just
    // above is written again.
    EXPECT_EQ(target.session("/api/import", {{"data", doc}}), Json({{"ok", true}, {"imported", 0}, {"skipped", 3}}));
    EXPECT_TRUE(std::filesystem::exists(sync_state_path(target.path())));
    EXPECT_EQ(target.list().size(), 3u);
    // And into the vault it came from.
    EXPECT_EQ(source.session("/api/import", {{"data", doc}}), Json({{"ok", true}, {"imported", 0}, {"skipped", 3}}));
}

// The blob has four keys. A password one letter longer and a ciphertext with one flipped bit get
// the same reply, so damage and a wrong password look alike to the caller. Neither of them imports
// anything.
TEST(ImportExportApi, EncryptedExportKeepsFavorite) {
    VaultServer source;
    fill(source);
    Json r = source.session("/api/export-enc", {{"password", "абвгдеёж"}});  // eight Cyrillic letters
    ASSERT_EQ(r.value("ok", false), true) << r;
    Json blob = r["blob"];
    EXPECT_EQ(blob["format"], "quelmora-export-enc-1");
    EXPECT_EQ(blob.size(), 4u);

    VaultServer target;
    EXPECT_EQ(target.session("/api/import-enc", {{"blob", blob}, {"password", "абвгдеёж1"}}), kWrongFilePassword);
    Json damaged = blob;
    // Decodes the ciphertext so that bit 0x20 of its middle byte can be flipped before it is
    // encoded again.
    auto bytes = base64_decode(damaged["ciphertext_b64"].get<std::string>());
    ASSERT_TRUE(bytes.has_value());
    (*bytes)[bytes->size() / 2] ^= 0x20;
    damaged["ciphertext_b64"] = base64_encode(*bytes);
    EXPECT_EQ(target.session("/api/import-enc", {{"blob", damaged}, {"password", "абвгдеёж"}}), kWrongFilePassword);
    EXPECT_TRUE(target.list().empty());

    // The right password imports all three entries.
    EXPECT_EQ(target.session("/api/import-enc", {{"blob", blob}, {"password", "абвгдеёж"}}),
              Json({{"ok", true}, {"imported", 3}, {"skipped", 0}}));
    // Each imported item must match its source exactly, favorite included, apart from agent_allow.
    for (const auto& entry : source.list()) {
        Json want = source.item(entry["id"]);
        want["agent_allow"] = false;  // never carried over
        EXPECT_EQ(target.item(entry["id"]), want);
    }
    // The first listed entry is the one fill saved as a favorite, and it is still a favorite after
    // the round trip.
    EXPECT_EQ(target.item(source.list()[0]["id"])["favorite"], true);
}

// The CSV export uses the browser header, puts CR LF between rows and puts none after the last
// row.
TEST(ImportExportApi, CsvExportReadsBack) {
    VaultServer source;
    fill(source);
    Json csv = source.session("/api/export-csv");
    EXPECT_EQ(csv["ok"], true);
    EXPECT_EQ(csv["count"], 3);
    const std::string text = csv["csv"];
    EXPECT_TRUE(text.starts_with("name,url,username,password,note\r\n")) << text;
    EXPECT_FALSE(text.ends_with("\r\n"));

    // Into the same vault: every row is a duplicate.
    EXPECT_EQ(source.session("/api/import-csv", {{"content", text}}),
              Json({{"ok", true}, {"imported", 0}, {"skipped", 3}, {"total", 3}, {"format", "chrome"}}));

    // Into an empty vault: every text comes back whole, the password with its
    // spaces and the notes with their inner CR LF included.
    VaultServer target;
    // An empty vault imports all three rows. total counts the data rows read, and format is the
    // label the reader chose from the header.
    EXPECT_EQ(target.session("/api/import-csv", {{"content", text}}),
              Json({{"ok", true}, {"imported", 3}, {"skipped", 0}, {"total", 3}, {"format", "chrome"}}));
    Json from = source.list(), to = target.list();
    ASSERT_EQ(to.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Entries are matched by list position, so both vaults must list their entries in the same
        // order.
        Json a = source.item(from[i]["id"]), b = target.item(to[i]["id"]);
        SCOPED_TRACE(a.dump());
        for (auto key : {"login", "password", "url", "notes"}) EXPECT_EQ(b[key], a[key]) << key;
        // Titles are trimmed on the way in (the CSV reader trims every cell
        // but the password).
        EXPECT_EQ(b["title"], trim(a["title"].get<std::string>()));
        // The export header has no favorite column, so favorite always comes back false.
        EXPECT_EQ(b["favorite"], false);
    }
    // to[0] holds the password with white space at its edges and the notes with CR LF, and both
    // survive the quoting unchanged.
    EXPECT_EQ(target.item(to[0]["id"])["password"], "  spaced secret\u00a0");
    EXPECT_EQ(target.item(to[0]["id"])["notes"], "line one\r\nline two");

    VaultServer empty;
    // An empty vault gives the header alone, with no line end and a count of 0.
    EXPECT_EQ(empty.session("/api/export-csv"),
              Json({{"ok", true}, {"csv", "name,url,username,password,note"}, {"count", 0}}));
}

// Each fixture file goes into a fresh vault, and the list must follow the file's row order. The
// Bitwarden file's first row is the only favorite across all three files.
TEST(ImportExportApi, HandMadeCsvFiles) {
    struct Entry {
        std::string title, login, password, url, notes;
        bool favorite = false;
    };
    struct Case {
        std::string file;
        std::string format;
        std::vector<Entry> entries;
    } cases[] = {
        {"browser.csv",
         "chrome",
         {{"example.com", "alice@example.com", "Tr0ub4dor&3", "https://example.com/login", ""},
          {"mail.example.org", "bob", "pa,ss\"word", "https://mail.example.org/", "work mail"},
          {"shop.example.net", "carol", " spaced pass ", "https://shop.example.net/", ""},
          {"bank.example", "dave", "s3cr3t;x", "https://bank.example/", "two\nlines"}}},
        {"keepass.csv",
         "keepass",
         {{"Почта", "ivan@example.ru", "Pa55,\"word\"", "https://mail.example.ru", ""},
          {"VPN", "ivan", "vpn-secret", "https://vpn.example.com", "Line one\nLine two"},
          {"Router", "admin", "admin123", "http://192.168.0.1", ""}}},
        {"bitwarden.csv",
         "bitwarden",
         {{"Twitter", "me@example.com", "tw-pass", "https://twitter.com", "", true},
          {"Wi-Fi at home", "", "", "", "SSID: home\nKey: in the drawer"},
          {"GitLab", "dev", "gl-pass", "https://gitlab.example.com", "2FA on"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        VaultServer v;
        const std::size_t n = c.entries.size();
        // Each vault starts empty, so imported and total both equal the entry count and nothing is
        // skipped.
        EXPECT_EQ(v.session("/api/import-csv", {{"content", fixture(c.file)}}),
                  Json({{"ok", true}, {"imported", n}, {"skipped", 0}, {"total", n}, {"format", c.format}}));
        Json listed = v.list();
        ASSERT_EQ(listed.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const Entry& e = c.entries[i];
            std::string id = listed[i]["id"];
            EXPECT_EQ(v.item(id), Json({{"id", id},
                                        {"title", e.title},
                                        {"login", e.login},
                                        {"password", e.password},
                                        {"url", e.url},
                                        {"notes", e.notes},
                                        {"favorite", e.favorite},
                                        {"agent_allow", false}}));
        }
    }
}

// Counts the entries in the vault file as it stands on disk, not as the server holds them. A file
// that cannot be read counts as 0, after a failure is recorded.
std::size_t items_in_file(const VaultServer& v) {
    auto file = vault_from_json(read_text(v.path()));
    EXPECT_TRUE(file.has_value());
    return file ? file->items.size() : 0;
}

// A failed write of either file leaves the open vault as it was: the entries
// the reply says were not saved must not reach the file with the next save.
TEST(ImportExportApi, FailedWritesLeaveTheVaultAsItWas) {
    // Kept gives the vault file one entry before any import runs.
    VaultServer v;
    v.save({{"title", "Kept"}});
    Json doc = {{"items", Json::array({{{"title", "One"}}, {{"title", "Two"}}})}};
    const Json list_before = v.list();
    const std::string vault_before = read_text(v.path());

    // The sync state file cannot be replaced: a folder stands in its way.
    const auto sync_path = sync_state_path(v.path());
    // The blocker subfolder keeps the folder non-empty, so the write of the sync state file cannot
    // take its place.
    std::filesystem::remove(sync_path);
    std::filesystem::create_directories(sync_path / "blocker");
    // value("error", "") is empty when the call succeeds, and then the starts_with check fails.
    std::string err = v.session("/api/import", {{"data", doc}}).value("error", "");
    EXPECT_TRUE(err.starts_with("не удалось сохранить состояние синка: ")) << err;
    // The listed entries and the bytes of the vault file are both unchanged.
    EXPECT_EQ(v.list(), list_before);
    EXPECT_EQ(read_text(v.path()), vault_before);
    // Once the folder is gone, the next save of something else writes no
    // imported entry, and the same import brings everything in.
    std::filesystem::remove_all(sync_path);
    // This save writes the vault from what the server holds, so a count of one in the file shows
    // that the two refused entries were not kept.
    v.save({{"id", list_before[0]["id"]}, {"title", "Kept, changed"}});
    EXPECT_EQ(items_in_file(v), 1u);
    EXPECT_EQ(v.session("/api/import", {{"data", doc}}), Json({{"ok", true}, {"imported", 2}, {"skipped", 0}}));
    EXPECT_EQ(v.list().size(), 3u);

    // Now the vault file itself cannot be replaced.
    const Json list_full = v.list();
    const Json csv = {{"content", "name\nThree"}};
    // The import-csv reply must carry the vault-write error, and the list must still show its
    // three entries.
    std::filesystem::remove(v.path());
    std::filesystem::create_directories(v.path() / "blocker");
    err = v.session("/api/import-csv", csv).value("error", "");
    EXPECT_TRUE(err.starts_with("не удалось сохранить vault: ")) << err;
    EXPECT_EQ(v.list(), list_full);
    // With the path clear, the same import writes a new vault file that holds all four entries.
    std::filesystem::remove_all(v.path());
    EXPECT_EQ(v.session("/api/import-csv", csv),
              Json({{"ok", true}, {"imported", 1}, {"skipped", 0}, {"total", 1}, {"format", "chrome"}}));
    EXPECT_EQ(v.list().size(), 4u);
    EXPECT_EQ(items_in_file(v), 4u);
}

}  // namespace
}  // namespace qm::server
