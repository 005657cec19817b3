/*
 * Tests the item layer of the vault: how an Item becomes a fixed JSON plaintext, how encrypt_item
 * seals it into a Vault entry with a nonce and associated data, and how decrypt_item,
 * decrypt_found_item and decrypt_items check it and read it back. Plaintexts come from new_item
 * and item_plaintext. They are sealed either by encrypt_item or, for hand-made text, by
 * seal_plaintext, and then passed to the decryptors, whose error texts are compared exactly. Other
 * tests cover lookup and removal by id, id generation across threads, and the API form of an item.
 */
#include "vault/items.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "vault_testing.h"

namespace qm {
namespace {

using vault_testing::b64_of_size;
using vault_testing::seal_plaintext;

// kExample is the exact serialization of example_item(). Fields appear in declaration order, every
// string field is written even when empty, and the flags are bare literals.
const char kExample[] =
    R"({"id":"item-1700000000000-0","title":"Test","username":"","password":"","url":"","notes":"","updated_at":"1700000000","favorite":false,"agent_allow":false})";

// updated_at is set here because new_item leaves it empty, as the expected text in the escaping
// test shows.
Item example_item() {
    Item item = new_item("item-1700000000000-0", "Test");
    item.updated_at = "1700000000";
    return item;
}

TEST(ItemPlaintext, MatchesTheFixedExample) {
    auto text = item_plaintext(example_item());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, kExample);
    // The plaintext is 155 bytes and the sealed ciphertext checked below is 171 bytes, so sealing
    // adds 16 bytes.
    EXPECT_EQ(text->size(), 155u);

    Vault v;
    Key32 dek = Key32::random();
    ASSERT_TRUE(encrypt_item(v, dek, example_item()).has_value());
    ASSERT_EQ(v.items.size(), 1u);
    EXPECT_EQ(v.items[0].id, "item-1700000000000-0");
    // encrypt_item writes version 1. decrypt_item rejects versions 0 and 2 further down.
    EXPECT_EQ(v.items[0].version, 1u);
    EXPECT_EQ(base64_decode(v.items[0].nonce_b64)->size(), 24u);
    EXPECT_EQ(base64_decode(v.items[0].ciphertext_b64)->size(), 171u);
}

TEST(ItemPlaintext, EscapesOnlyWhatJsonRequires) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"/ \x7f", "\"/ \x7f\""},
        {"Пароль ✓ 🔑", "\"Пароль ✓ 🔑\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        Item item = new_item("x", c.in);
        auto text = item_plaintext(item);
        ASSERT_TRUE(text.has_value());
        // The rest of the object is fixed because new_item leaves every other string field empty
        // and both flags false.
        std::string expected = R"({"id":"x","title":)" + c.out +
                               R"(,"username":"","password":"","url":"","notes":"","updated_at":"","favorite":false,"agent_allow":false})";
        EXPECT_EQ(*text, expected);
    }
    Item flags = new_item("y", "t");
    flags.favorite = true;
    flags.agent_allow = true;
    // Only the tail is checked, to show that true flags are written as bare true in the same
    // order.
    EXPECT_TRUE(item_plaintext(flags)->ends_with(R"("favorite":true,"agent_allow":true})"));
}

TEST(ItemPlaintext, RefusesTextThatIsNotUtf8) {
    Item item = new_item("x", "t");
    // The bytes 0xFF and 0xFE never occur in UTF-8, so serialization fails and the error names the
    // field.
    item.notes = "\xff\xfe";
    auto text = item_plaintext(item);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().display(), "json: invalid UTF-8 in field `notes`");
    Vault v;
    Key32 dek = Key32::random();
    // The same failure stops encrypt_item before anything is stored, which leaves the vault empty.
    EXPECT_FALSE(encrypt_item(v, dek, item).has_value());
    EXPECT_TRUE(v.items.empty());
}

TEST(Items, AssociatedDataBindsLabelIdAndVersion) {
    // The associated data is the item label, then the id, a colon and the version. For id
    // "item-5-1" and version 1 the tail is "item-5-1:1". Changing the stored id or version
    // therefore changes what the seal authenticates.
    EXPECT_EQ(item_associated_data("item-5-1", 1), std::string(kItemLabel) + "item-5-1:1");
}

TEST(Items, EncryptDecryptRoundTrip) {
    Key32 dek = Key32::random();
    // The fields mix Cyrillic, quotes, backslashes, a tab, CRLF and a control byte. The round trip
    // therefore exercises the escape paths of both the writer and the reader.
    Item item = new_item("item-1-0", "Банк \"Север\"");
    item.username = "user@example.org";
    item.password = "p\\a\ts\ns";
    item.url = "https://example.org/login?x=1&y=2";
    item.notes = "line one\r\nline two \x01";
    item.updated_at = "1765700000";
    item.favorite = true;
    item.agent_allow = true;
    Vault v;
    ASSERT_TRUE(encrypt_item(v, dek, item).has_value());
    auto back = decrypt_item(v.items[0], dek);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    // The whole Item is compared, both flags included.
    EXPECT_EQ(*back, item);
}

TEST(Items, EncryptReplacesTheFirstEntryOrAppends) {
    Key32 dek = Key32::random();
    Vault v;
    // For the ids a, b, a, c, the second "a" rewrites the first entry instead of appending, which
    // leaves three entries.
    for (const char* id : {"a", "b", "a", "c"}) {
        ASSERT_TRUE(encrypt_item(v, dek, new_item(id, std::string("old ") + id)).has_value());
    }
    // encrypt_item itself replaced the second "a": build the hand-edited
    // state of a file holding one id twice.
    ASSERT_EQ(v.items.size(), 3u);
    // Copying entry 0 to the end makes index 3 a second "a" with identical fields.
    v.items.push_back(v.items[0]);
    const EncryptedItem second_a = v.items[3];

    ASSERT_TRUE(encrypt_item(v, dek, new_item("a", "new a")).has_value());
    ASSERT_EQ(v.items.size(), 4u);
    // Only the first "a" is rewritten. The duplicate at index 3 keeps its old bytes.
    EXPECT_EQ(decrypt_item(v.items[0], dek)->title, "new a");
    EXPECT_EQ(v.items[3], second_a);

    // An id not yet present is appended at the end.
    ASSERT_TRUE(encrypt_item(v, dek, new_item("d", "d")).has_value());
    ASSERT_EQ(v.items.size(), 5u);
    EXPECT_EQ(v.items[4].id, "d");
}

TEST(Items, RemoveAndFind) {
    Vault v;
    // These entries are built field by field without encryption, and their nonce strings only tell
    // them apart.
    v.items = {{"a", 1, "n1", "c1"}, {"b", 1, "n2", "c2"}, {"a", 1, "n3", "c3"}, {"c", 1, "n4", "c4"}};
    auto found = find_item(v.items, "a");
    ASSERT_TRUE(found.has_value());
    // find_item returns the first match, which is the entry holding "n1".
    EXPECT_EQ(found->nonce_b64, "n1");
    // Ids must match exactly, so case and a trailing space both count.
    EXPECT_FALSE(find_item(v.items, "A").has_value());
    EXPECT_FALSE(find_item(v.items, "a ").has_value());

    EXPECT_FALSE(remove_item(v, "zzz"));
    EXPECT_EQ(v.items.size(), 4u);
    // remove_item drops every entry with the id, here both "a" entries, and keeps the remaining
    // entries in their order.
    EXPECT_TRUE(remove_item(v, "a"));
    ASSERT_EQ(v.items.size(), 2u);
    EXPECT_EQ(v.items[0].id, "b");
    EXPECT_EQ(v.items[1].id, "c");
}

TEST(Items, DecryptChecksInOrder) {
    Key32 dek = Key32::random();
    Key32 other = Key32::random();
    Vault v;
    ASSERT_TRUE(encrypt_item(v, dek, new_item("one", "1")).has_value());
    ASSERT_TRUE(encrypt_item(v, dek, new_item("two", "2")).has_value());
    // Both entries are sealed under the same key, so swapping their parts gives well-formed input
    // that fails only in authentication.
    const EncryptedItem one = v.items[0], two = v.items[1];

    auto with = [&](auto change) {
        EncryptedItem e = one;
        change(e);
        return e;
    };
    // The cases fix the order of checks. The version is checked first, before any decoding, which
    // is why the version-2 case's nonce of "!" is never looked at. Then the nonce is decoded
    // before the ciphertext, then the ciphertext is decoded, and only then is the nonce length
    // checked. Authentication covers the stored id, so editing the id fails there. The id inside
    // the plaintext is compared last.
    struct Case {
        const char* name;
        EncryptedItem item;
        const Key32* key;
        std::string error;
    } cases[] = {
        {"version 2, nothing decoded", with([](auto& e) { e.version = 2; e.nonce_b64 = "!"; }), &dek,
         "crypto: unsupported item version"},
        {"version 0", with([](auto& e) { e.version = 0; }), &dek, "crypto: unsupported item version"},
        {"nonce not base64", with([](auto& e) { e.nonce_b64 = "AAA"; e.ciphertext_b64 = "!"; }), &dek,
         "base64: Invalid padding"},
        {"ciphertext not base64", with([](auto& e) { e.nonce_b64 = b64_of_size(20); e.ciphertext_b64 = "A==="; }),
         &dek, "base64: Invalid symbol 61, offset 1."},
        {"nonce of 20 bytes", with([](auto& e) { e.nonce_b64 = b64_of_size(20); }), &dek, "crypto: bad nonce"},
        {"nonces swapped", with([&](auto& e) { e.nonce_b64 = two.nonce_b64; }), &dek,
         "crypto: decrypt failed (tampered or wrong key)"},
        {"ciphertexts swapped", with([&](auto& e) { e.ciphertext_b64 = two.ciphertext_b64; }), &dek,
         "crypto: decrypt failed (tampered or wrong key)"},
        {"stored id changed", with([](auto& e) { e.id = "two"; }), &dek,
         "crypto: decrypt failed (tampered or wrong key)"},
        {"wrong key", one, &other, "crypto: decrypt failed (tampered or wrong key)"},
        {"tag only", with([](auto& e) { e.ciphertext_b64 = b64_of_size(8); }), &dek,
         "crypto: decrypt failed (tampered or wrong key)"},
        {"id inside differs", seal_plaintext(dek, "two", *item_plaintext(new_item("one", "1"))), &dek,
         "item id mismatch (tampered metadata?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decrypt_item(c.item, *c.key);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.error);
    }
}

TEST(Items, PlaintextReaderRules) {
    Key32 dek = Key32::random();
    // favorite holds the flag value expected when decryption succeeds.
    struct Case {
        const char* name;
        std::string plaintext;
        std::string error;  // empty: decrypts
        bool favorite = false;
    } cases[] = {
        {"flags absent", R"({"id":"x","title":"t","username":"","password":"","url":"","notes":"","updated_at":""})", ""},
        {"other order and an extra key",
         R"( {"favorite":true,"extra":{"deep":[1,2]},"updated_at":"1","notes":"","url":"","password":"","username":"","title":"t","id":"x"} )"
         "\n",
         "", true},
        {"array of seven", R"(["x","t","","","","",""])", ""},
        {"array of nine", R"(["x","t","","","","","",true,false])", "", true},
        {"array of six", R"(["x","t","","","",""])",
         "json: invalid length 6, expected struct Item with 9 elements at line 1 column 21"},
        {"missing field", R"({"id":"x","title":"t","username":"","password":"","url":"","updated_at":""})",
         "json: missing field `notes` at line 1 column 75"},
        {"duplicate field",
         R"({"id":"x","id":"x","title":"t","username":"","password":"","url":"","notes":"","updated_at":""})",
         "json: duplicate field `id` at line 1 column 14"},
        {"null flag", R"({"id":"x","title":"t","username":"","password":"","url":"","notes":"","updated_at":"","favorite":null})",
         "json: invalid type: null, expected a boolean at line 1 column 101"},
        {"number as text", R"({"id":"x","title":"t","username":"","password":"","url":"","notes":"","updated_at":1})",
         "json: invalid type: integer `1`, expected a string at line 1 column 84"},
        {"empty", "", "json: EOF while parsing a value at line 1 column 0"},
        {"trailing characters",
         R"({"id":"x","title":"t","username":"","password":"","url":"","notes":"","updated_at":""} x)",
         "json: trailing characters at line 1 column 88"},
        {"byte-order mark", "\xEF\xBB\xBF" R"(["x","t","","","","",""])",
         "json: expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is sealed under id "x", so authentication passes and the JSON reader alone
        // decides the result.
        auto r = decrypt_item(seal_plaintext(dek, "x", c.plaintext), dek);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->id, "x");
            EXPECT_EQ(r->favorite, c.favorite);
            // agent_allow is false in every accepted case, whether it is absent or given as false.
            EXPECT_FALSE(r->agent_allow);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

TEST(Items, DecryptFoundItem) {
    Key32 dek = Key32::random();
    Vault v;
    ASSERT_TRUE(encrypt_item(v, dek, new_item("a", "A")).has_value());
    // decrypt_found_item takes the key first and the entry second, the reverse of decrypt_item's
    // order.
    auto item = decrypt_found_item(dek, *find_item(v.items, "a"));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->title, "A");
    Key32 other = Key32::random();
    // A wrong key gives no item.
    EXPECT_FALSE(decrypt_found_item(other, *find_item(v.items, "a")).has_value());
}

TEST(Items, DecryptItemsKeepsOrderAndSkipsFailures) {
    Key32 dek = Key32::random();
    Vault v;
    for (int i = 0; i < 1500; ++i) {
        ASSERT_TRUE(encrypt_item(v, dek, new_item("id-" + std::to_string(i), "t" + std::to_string(i))).has_value());
    }
    // Three kinds of damage are applied. Entry 7 gets an unsupported version. Entry 900 gets the
    // ciphertext of entry 901, which fails authentication because the nonce and id differ. The
    // last entry gets a nonce that cannot be decoded.
    v.items[7].version = 2;
    v.items[900].ciphertext_b64 = v.items[901].ciphertext_b64;
    v.items[1499].nonce_b64 = "!";
    // The sizes are 0, 10 and all 1500. An empty span gives an empty result, and with 10 entries
    // only index 7 is bad.
    for (std::size_t n : {std::size_t{0}, std::size_t{10}, v.items.size()}) {
        SCOPED_TRACE(n);
        auto out = decrypt_items(std::span(v.items).first(n), dek);
        // There is one result per input, in input order. A failure leaves an empty slot instead of
        // shortening the list.
        ASSERT_EQ(out.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            bool bad = i == 7 || i == 900 || i == 1499;
            ASSERT_EQ(out[i].has_value(), !bad) << i;
            if (!bad) {
                EXPECT_EQ(out[i]->title, "t" + std::to_string(i));
            }
        }
    }
}

TEST(Items, NewItemIdHasItsFormAndNeverRepeats) {
    std::string id = new_item_id();
    // The expected form is "item-", digits, a dash, then digits. The last dash must lie past
    // position 5 so that the first run of digits is not empty.
    ASSERT_TRUE(id.starts_with("item-"));
    auto dash = id.rfind('-');
    ASSERT_GT(dash, 5u);
    // The first non-digit after position 5 is that last dash, and only digits follow it.
    EXPECT_EQ(id.find_first_not_of("0123456789", 5), dash);
    EXPECT_EQ(id.find_first_not_of("0123456789", dash + 1), std::string::npos);

    // Four threads each call new_item_id 500 times, each into its own vector, so no vector is
    // shared. A set of exactly 2000 ids shows that no id repeats within or across threads.
    std::vector<std::vector<std::string>> per_thread(4);
    std::vector<std::thread> threads;
    for (auto& ids : per_thread) {
        threads.emplace_back([&ids] {
            for (int i = 0; i < 500; ++i) ids.push_back(new_item_id());
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (auto& ids : per_thread) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), 2000u);
}

TEST(Items, NewItemAndApiForm) {
    Item item = new_item("item-1-2", "Заметка");
    // new_item fills only the id and title. The five other strings are empty and both flags are
    // false.
    EXPECT_EQ(item, (Item{"item-1-2", "Заметка", "", "", "", "", "", false, false}));
    item.username = "me";
    item.password = "pw";
    item.url = "u";
    item.notes = "n";
    item.updated_at = "123";
    item.favorite = true;
    // The expected text shows the API form. Keys are in alphabetical order, username appears under
    // "login", and updated_at is left out.
    EXPECT_EQ(item_to_api(item).dump(),
              R"({"agent_allow":false,"favorite":true,"id":"item-1-2","login":"me","notes":"n","password":"pw","title":"Заметка","url":"u"})");
}

}  // namespace
}  // namespace qm
