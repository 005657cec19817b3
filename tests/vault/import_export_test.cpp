/*
 * Tests importing records into a vault, and the three export forms. merge_import takes a JSON
 * array of records and skips any record without a usable title, with an id already known, or with
 * a title, login and URL already held (case and surrounding space ignored). It seals the rest
 * under the vault key and records their revisions in a SyncState. SmallVault gives each test one
 * ordinary entry and one that does not decrypt, so every export and dedupe path meets an
 * unreadable entry. The export tests compare exact output of csv_export, plain_export and
 * encrypted_export_plaintext.
 */
#include "vault/import_export.h"

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "sync/sync_state.h"
#include "vault/items.h"
#include "vault_testing.h"

namespace qm {
namespace {

using Json = nlohmann::json;

// Every entry made here carries the same fixed updated_at, so a test can tell when an import gave
// an entry a time of its own.
Item make_item(std::string id, std::string title, std::string login = "", std::string url = "") {
    Item item = new_item(std::move(id), std::move(title));
    item.username = std::move(login);
    item.url = std::move(url);
    item.updated_at = "1700000000";
    return item;
}

// A vault holding one ordinary entry and one that no longer decrypts under
// the vault's key (sealed under another one).
struct SmallVault {
    Vault vault;
    // Each SmallVault draws its own random key, so its entries do not open under another vault's
    // key.
    Key32 dek = Key32::random();

    SmallVault() {
        Item mail = make_item("stored-1", "Почта", "Me@Example.org", "https://mail.example");
        mail.password = "old secret";
        EXPECT_TRUE(encrypt_item(vault, dek, mail).has_value());
        Key32 other = Key32::random();
        // broken-1 is sealed under a key the vault never sees. decrypt_item fails for it under
        // dek, yet its id stays in vault.items.
        EXPECT_TRUE(encrypt_item(vault, other, make_item("broken-1", "Broken")).has_value());
    }

    // The items appended after the first `from`, decrypted.
    std::vector<Item> added(std::size_t from = 2) const {
        // The default from = 2 skips the two entries the constructor stored. An entry that fails
        // to decrypt is reported and left out.
        std::vector<Item> out;
        for (std::size_t i = from; i < vault.items.size(); ++i) {
            auto item = decrypt_item(vault.items[i], dek);
            EXPECT_TRUE(item.has_value()) << vault.items[i].id;
            if (item) out.push_back(*item);
        }
        return out;
    }
};

// What an imported entry should hold (its id is checked separately).
struct Expected {
    // login is compared with Item::username.
    std::string title, login, password, url, notes;
    bool favorite = false;
};

TEST(MergeImport, RecordsTable) {
    struct Case {
        std::string name;
        Json records;
        std::size_t skipped;
        std::vector<Expected> imported;
    } cases[] = {
        {"empty title", Json::array({{{"title", ""}, {"login", "x"}}}), 1, {}},
        {"title of white space only", Json::array({{{"title", "\u00a0\u3000 \t"}}}), 1, {}},
        {"no title at all", Json::array({{{"login", "x"}, {"password", "p"}}}), 1, {}},
        {"elements that are not objects",
         Json::array({"a text", 42, Json::array({"title", "x"}), nullptr, true}), 5, {}},
        {"known id", Json::array({{{"id", "stored-1"}, {"title", "Something else"}}}), 1, {}},
        {"known id of an entry that does not decrypt",
         Json::array({{{"id", "broken-1"}, {"title", "Something else"}}}), 1, {}},
        {"unknown id, key of a stored entry",
         Json::array({{{"id", "new-id"}, {"title", " почта\u3000"}, {"login", "ME@example.ORG "},
                       {"url", "HTTPS://MAIL.EXAMPLE"}}}),
         1, {}},
        {"same title, another login", Json::array({{{"title", "Почта"}, {"login", "other"}}}), 0,
         {{"Почта", "other", "", "", ""}}},
        {"case and space variants in one list",
         Json::array({{{"title", "Ёлка"}, {"login", "Ann"}}, {{"title", " ёлка "}, {"login", " ann"}}}), 1,
         {{"Ёлка", "Ann", "", "", ""}}},
        {"title keeps its spaces", Json::array({{{"title", "  Spaced  "}, {"notes", " n "}}}), 0,
         {{"  Spaced  ", "", "", "", " n "}}},
        {"fields of other JSON types read as empty",
         Json::array({{{"title", "Typed"}, {"id", 7}, {"login", 5}, {"password", Json::array({"x"})},
                       {"url", nullptr}, {"notes", Json::object()}, {"favorite", 1}}}),
         0, {{"Typed", "", "", "", ""}}},
        {"favorite only from a boolean",
         Json::array({{{"title", "A"}, {"favorite", "true"}}, {{"title", "B"}, {"favorite", true}},
                      {{"title", "C"}, {"favorite", false}}}),
         0, {{"A", "", "", "", ""}, {"B", "", "", "", "", true}, {"C", "", "", "", ""}}},
        {"agent_allow and updated_at of the record are ignored",
         Json::array({{{"title", "Shared"}, {"agent_allow", true}, {"updated_at", "1"}, {"password", "pw"}}}),
         0, {{"Shared", "", "pw", "", ""}}},
        {"text that is not UTF-8 is skipped and blocks nothing",
         Json::array({{{"title", "Same"}, {"password", "\xff\xfe"}}, {{"title", "Same"}, {"password", "ok"}}}), 1,
         {{"Same", "", "ok", "", ""}}},
        {"an entry that does not decrypt gives no key",
         Json::array({{{"title", "broken"}}}), 0, {{"broken", "", "", "", ""}}},
    };
    // Each case gets a fresh vault and SyncState, so no case sees another's imports.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallVault v;
        SyncState sync;
        // Taken before the call, this bounds from below the time merge_import writes into
        // updated_at.
        const std::uint64_t start = now_secs();
        ImportCounts counts = merge_import(v.vault, v.dek, sync, c.records.get_ref<const Json::array_t&>());
        EXPECT_EQ(counts.imported, c.imported.size());
        EXPECT_EQ(counts.skipped, c.skipped);
        // Every record is counted as either imported or skipped.
        EXPECT_EQ(counts.imported + counts.skipped, c.records.size());

        auto added = v.added();
        ASSERT_EQ(added.size(), c.imported.size());
        // Each imported entry gets exactly one revision, and that revision is 1 for an id with no
        // history.
        EXPECT_EQ(sync.revs.size(), c.imported.size());
        for (std::size_t i = 0; i < added.size(); ++i) {
            const Item& got = added[i];
            const Expected& want = c.imported[i];
            EXPECT_EQ(got.title, want.title);
            EXPECT_EQ(got.username, want.login);
            EXPECT_EQ(got.password, want.password);
            EXPECT_EQ(got.url, want.url);
            EXPECT_EQ(got.notes, want.notes);
            EXPECT_EQ(got.favorite, want.favorite);
            EXPECT_FALSE(got.agent_allow);
            // None of these records has a string id, so each gets a new id of the form item-N-N.
            EXPECT_TRUE(std::regex_match(got.id, std::regex("item-[0-9]+-[0-9]+"))) << got.id;
            const std::uint64_t updated = std::stoull(got.updated_at);
            EXPECT_GE(updated, start);
            EXPECT_LE(updated, now_secs());
            EXPECT_EQ(sync.revs[got.id], 1u);
        }
        // The stored entries stay first and untouched.
        EXPECT_EQ(v.vault.items[0].id, "stored-1");
        EXPECT_EQ(v.vault.items[1].id, "broken-1");
    }
}

// A record's string id is kept when no stored entry or earlier record has it. gone-1 had a
// tombstone at 4, so it comes back at revision 5, one past the tombstone, and the tombstone is
// dropped. fresh-1 starts at 1, and stored-1 keeps its revision of 9. Counts list imported first
// and skipped second: the repeated fresh-1 and FRESH are the two skipped.
TEST(MergeImport, RecordIdsAreKeptAndRevisionsRaised) {
    SmallVault v;
    SyncState sync;
    sync.tombstones["gone-1"] = 4;  // deleted here earlier
    sync.revs["stored-1"] = 9;
    Json records = Json::array({
        {{"id", "gone-1"}, {"title", "Back again"}},
        {{"id", "fresh-1"}, {"title", "Fresh"}},
        // Same id as a record earlier in the list: blocked by it.
        {{"id", "fresh-1"}, {"title", "Fresh, other key"}},
        // Same key as an earlier record of the list, new id.
        {{"id", "fresh-2"}, {"title", "FRESH"}},
    });
    ImportCounts counts = merge_import(v.vault, v.dek, sync, records.get_ref<const Json::array_t&>());
    EXPECT_EQ(counts, (ImportCounts{2, 2}));
    auto added = v.added();
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].id, "gone-1");
    EXPECT_EQ(added[1].id, "fresh-1");
    EXPECT_EQ(sync.revs, (RevMap{{"gone-1", 5}, {"fresh-1", 1}, {"stored-1", 9}}));
    EXPECT_TRUE(sync.tombstones.empty());
}

// On the second pass the records, which have no ids, are blocked by their keys (their own title,
// login u, empty URL). Nothing is added and no revision moves.
TEST(MergeImport, TheSameListTwiceImportsNothingTheSecondTime) {
    SmallVault v;
    SyncState sync;
    Json records = Json::array();
    for (int i = 0; i < 20; ++i) records.push_back({{"title", "Entry " + std::to_string(i)}, {"login", "u"}});
    const auto& list = records.get_ref<const Json::array_t&>();
    EXPECT_EQ(merge_import(v.vault, v.dek, sync, list), (ImportCounts{20, 0}));
    const std::size_t size = v.vault.items.size();
    const RevMap revs = sync.revs;
    EXPECT_EQ(merge_import(v.vault, v.dek, sync, list), (ImportCounts{0, 20}));
    EXPECT_EQ(v.vault.items.size(), size);
    EXPECT_EQ(sync.revs, revs);
}

TEST(MergeImport, IdsMadeTogetherDifferAndOrderIsKept) {
    // Six hundred ids made in one call: many share a millisecond, none an id;
    // a list this long is sealed on several threads and must come out in
    // record order.
    Vault vault;
    Key32 dek = Key32::random();
    SyncState sync;
    Json records = Json::array();
    for (int i = 0; i < 600; ++i) records.push_back({{"title", "E" + std::to_string(i)}});
    merge_import(vault, dek, sync, records.get_ref<const Json::array_t&>());
    ASSERT_EQ(vault.items.size(), 600u);
    // decrypt_items returns the entries in stored order, so titles from E0 on must match index for
    // index.
    auto back = decrypt_items(vault.items, dek);
    for (std::size_t i = 0; i < back.size(); ++i) {
        ASSERT_TRUE(back[i].has_value());
        EXPECT_EQ(back[i]->title, "E" + std::to_string(i));
    }
    std::set<std::string> ids;
    std::uint64_t last_counter = 0;
    const std::regex form("item-([0-9]+)-([0-9]+)");
    for (std::size_t i = 0; i < vault.items.size(); ++i) {
        const std::string& id = vault.items[i].id;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(id, m, form)) << id;
        const std::uint64_t counter = std::stoull(m[2].str());
        if (i > 0) EXPECT_GT(counter, last_counter);
        last_counter = counter;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 600u);
    // The counter is the one new_item_id takes its numbers from.
    std::smatch m;
    // A later new_item_id must go on past the last counter that merge_import used.
    std::string next = new_item_id();
    ASSERT_TRUE(std::regex_match(next, m, form));
    EXPECT_GT(std::stoull(m[2].str()), last_counter);
}

// A field is wrapped in double quotes only when it holds a comma, double quote, CR or LF, and each
// double quote inside is doubled, so a lone quote becomes four. Semicolons, tabs, outer spaces and
// non-ASCII text stay bare.
TEST(CsvField, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"a;b", "a;b"},
        {" x ", " x "},
        {"tab\there", "tab\there"},
        {"Пароль с пробелами", "Пароль с пробелами"},
        {"", ""},
        {"\"", "\"\"\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(csv_field(c.in), c.out);
    }
}

// The header is name,url,username,password,note, and rows are joined by CRLF with none after the
// last row, so an empty vault gives the header alone. The entry that does not decrypt is neither
// written nor counted, so count is 2 for three stored entries. Empty fields leave nothing between
// the commas.
TEST(CsvExport, ExactBytes) {
    Vault empty;
    Key32 dek = Key32::random();
    CsvExport none = csv_export(empty, dek);
    EXPECT_EQ(none.text, "name,url,username,password,note");
    EXPECT_EQ(none.count, 0u);

    SmallVault v;  // the second entry does not decrypt and is left out
    Item second = make_item("two", "Note, quoted \"here\"", "", "");
    second.password = " p@ss ";
    second.notes = "line one\r\nline two";
    ASSERT_TRUE(encrypt_item(v.vault, v.dek, second).has_value());
    CsvExport csv = csv_export(v.vault, v.dek);
    EXPECT_EQ(csv.count, 2u);
    EXPECT_EQ(csv.text,
              "name,url,username,password,note\r\n"
              "Почта,https://mail.example,Me@Example.org,old secret,\r\n"
              "\"Note, quoted \"\"here\"\"\",,, p@ss ,\"line one\r\nline two\"");
    EXPECT_FALSE(csv.text.starts_with("\xEF\xBB\xBF"));
}

// The plain form has exactly three top-level members, and each item exactly seven strings.
// favorite and agent_allow are left out even when set, and updated_at is the stored text.
TEST(PlainExport, SevenTextsPerEntryAndNoFlags) {
    SmallVault v;
    Item fav = make_item("fav-1", "Избранное", "me", "https://x.example");
    fav.password = "pw";
    fav.notes = "n";
    fav.favorite = true;
    fav.agent_allow = true;
    ASSERT_TRUE(encrypt_item(v.vault, v.dek, fav).has_value());

    Json doc = plain_export(v.vault, v.dek, 1765000000);
    EXPECT_EQ(doc["format"], "quelmora-export-1");
    EXPECT_EQ(doc["exported_at"], 1765000000u);
    EXPECT_EQ(doc.size(), 3u);
    ASSERT_EQ(doc["items"].size(), 2u);  // the entry that does not decrypt is left out
    EXPECT_EQ(doc["items"][0]["id"], "stored-1");
    EXPECT_EQ(doc["items"][1], Json({{"id", "fav-1"},
                                     {"title", "Избранное"},
                                     {"login", "me"},
                                     {"password", "pw"},
                                     {"url", "https://x.example"},
                                     {"notes", "n"},
                                     {"updated_at", "1700000000"}}));
}

// The plaintext is compared byte for byte: keys sorted, favorite and agent_allow written as
// booleans, updated_at left out, JSON escapes for the quote, tab and line feed, and the entry
// sealed under another key dropped. An empty vault still writes an empty items array.
TEST(EncryptedExport, ExactPlaintextForOneItem) {
    Vault vault;
    Key32 dek = Key32::random();
    Item item = make_item("item-1700000000000-0", "Банк \"Восток\"", "ivan", "https://bank.example/");
    item.password = "s3cret\t";
    item.notes = "PIN\n1234";
    item.favorite = true;
    ASSERT_TRUE(encrypt_item(vault, dek, item).has_value());
    Key32 other = Key32::random();
    ASSERT_TRUE(encrypt_item(vault, other, make_item("broken", "Broken")).has_value());

    EXPECT_EQ(encrypted_export_plaintext(vault, dek, 1700000001),
              R"({"exported_at":1700000001,"format":"quelmora-export-1","items":[)"
              R"({"agent_allow":false,"favorite":true,"id":"item-1700000000000-0","login":"ivan",)"
              R"("notes":"PIN\n1234","password":"s3cret\t","title":"Банк \"Восток\"",)"
              R"("url":"https://bank.example/"}]})");
    EXPECT_EQ(encrypted_export_plaintext(Vault{}, dek, 5),
              R"({"exported_at":5,"format":"quelmora-export-1","items":[]})");
}

// The plain form carries no favorite, so it comes back false, while the encrypted form keeps it.
// In both, agent_allow comes back false, updated_at is replaced by the import time, and the id
// fav-1 is kept. Neither export holds the entry that does not decrypt, so two records import.
TEST(MergeImport, BothExportLayoutsImportBack) {
    SmallVault source;
    Item fav = make_item("fav-1", "Избранное", "me", "https://x.example");
    fav.password = "pw";
    fav.favorite = true;
    fav.agent_allow = true;
    ASSERT_TRUE(encrypt_item(source.vault, source.dek, fav).has_value());

    Json plain = plain_export(source.vault, source.dek, 1);
    Json encrypted = Json::parse(encrypted_export_plaintext(source.vault, source.dek, 1));
    struct Case {
        std::string name;
        Json items;
        bool favorite_kept;
    } cases[] = {{"plain", plain["items"], false}, {"encrypted", encrypted["items"], true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vault target;
        Key32 dek = Key32::random();
        SyncState sync;
        EXPECT_EQ(merge_import(target, dek, sync, c.items.get_ref<const Json::array_t&>()), (ImportCounts{2, 0}));
        ASSERT_EQ(target.items.size(), 2u);
        // Index 1, because stored-1 comes first in both exports.
        auto back = decrypt_item(target.items[1], dek);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->id, "fav-1");
        EXPECT_EQ(back->title, "Избранное");
        EXPECT_EQ(back->username, "me");
        EXPECT_EQ(back->password, "pw");
        EXPECT_EQ(back->url, "https://x.example");
        EXPECT_EQ(back->favorite, c.favorite_kept);
        EXPECT_FALSE(back->agent_allow);
        EXPECT_NE(back->updated_at, "1700000000");
    }
}

// seal_item takes only a key and the item, and gives the sealed record without a vault. Its
// version is 1, and it opens back to the same item.
TEST(SealItem, GivesTheRecordEncryptItemStores) {
    Key32 dek = Key32::random();
    Item item = make_item("item-1", "Title");
    auto sealed = seal_item(dek, item);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->id, "item-1");
    EXPECT_EQ(sealed->version, 1u);
    auto back = decrypt_item(*sealed, dek);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, item);
}

// pos is where the walk resumes. The first call skips index 0, returns the key of index 1 and
// leaves pos at 2. The second skips indexes 2 and 3 and returns the key of index 4. The third
// finds none and leaves pos at the end. The key is title|login|url, trimmed and lowercased (Ё to
// ё, Σ to σ), with empty fields left empty between the bars.
TEST(NextDedupeKey, WalksOnlyItemsThatDecrypted) {
    std::vector<std::optional<Item>> decrypted = {
        std::nullopt, make_item("a", " Ёлка ", "ANN", " https://X "), std::nullopt, std::nullopt,
        make_item("b", "Σ", "", "")};
    std::size_t pos = 0;
    EXPECT_EQ(next_dedupe_key(decrypted, pos), "ёлка|ann|https://x");
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(next_dedupe_key(decrypted, pos), "σ||");
    EXPECT_EQ(next_dedupe_key(decrypted, pos), std::nullopt);
    EXPECT_EQ(pos, decrypted.size());
}

}  // namespace
}  // namespace qm
