/*
 * Tests sealing and opening password-protected blobs. A blob sealed once is shared by the fixture
 * tests, and each test copies it before changing a field, so the shared value stays as sealed.
 * Besides the round trip, the tests pin the field sizes and the exact error texts. They also pin
 * the order in which decrypt_blob checks the fields, seen through testing::derivation_count, which
 * tells whether the key derivation ran. The last tests cover both JSON layouts that blob_from_json
 * accepts, and encrypt_export.
 */
#include "vault/blob.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "vault/keys.h"
#include "vault_testing.h"

namespace qm {
namespace {

using vault_testing::b64_of_size;

// decrypt_blob gives this one message for a wrong password, for a salt or nonce of the wrong size,
// and for an altered ciphertext alike.
const char* const kWrongText = "неверный пароль или повреждённый vault";

// One blob sealed once for the tests that only vary its fields.
class SealedBlob : public ::testing::Test {
protected:
    // Sealing runs the key derivation, so it is done once for the whole suite rather than for each
    // test; blob_ is freed in TearDownTestSuite.
    static void SetUpTestSuite() {
        auto b = encrypt_blob(kPassword, as_bytes(kText));
        ASSERT_TRUE(b.has_value());
        blob_ = new EncryptedBlob(*b);
    }
    static void TearDownTestSuite() { delete blob_; }
    static constexpr const char* kPassword = "file password";
    static constexpr const char* kText = "{\"format\":\"quelmora-export-1\",\"items\":[]}";
    static EncryptedBlob* blob_;
};
EncryptedBlob* SealedBlob::blob_ = nullptr;

TEST_F(SealedBlob, OpensWithItsPasswordOnly) {
    // The salt is 16 bytes and the nonce 24. The ciphertext is 16 bytes longer than the plaintext:
    // kText has 41 bytes, so the ciphertext has 57.
    EXPECT_EQ(blob_->format, "quelmora-export-enc-1");
    EXPECT_EQ(base64_decode(blob_->salt_b64)->size(), 16u);
    EXPECT_EQ(base64_decode(blob_->nonce_b64)->size(), 24u);
    EXPECT_EQ(base64_decode(blob_->ciphertext_b64)->size(), std::string(kText).size() + 16);

    auto plain = decrypt_blob(kPassword, *blob_);
    ASSERT_TRUE(plain.has_value()) << plain.error().display();
    EXPECT_EQ(to_string(*plain), kText);

    // This password differs from the real one only in the case of its last letter, and that alone
    // must fail.
    auto wrong = decrypt_blob("file passworD", *blob_);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().display(), kWrongText);
}

// Two seals of the same text under the same password must differ in salt, nonce and ciphertext, so
// each call draws fresh values.
TEST(Blob, FreshSaltAndNonceEveryTimeAndEmptyPlaintext) {
    auto a = encrypt_blob("pw", as_bytes("same text"));
    auto b = encrypt_blob("pw", as_bytes("same text"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->salt_b64, b->salt_b64);
    EXPECT_NE(a->nonce_b64, b->nonce_b64);
    EXPECT_NE(a->ciphertext_b64, b->ciphertext_b64);

    // An empty password and an empty plaintext still seal. The ciphertext is then only the 16
    // extra bytes, and it opens back to nothing.
    auto empty = encrypt_blob("", ByteView{});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(base64_decode(empty->ciphertext_b64)->size(), 16u);
    auto back = decrypt_blob("", *empty);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(back->empty());
}

// Each case changes one field, or two where the second shows that the first is checked earlier:
// format before salt, salt size before the nonce is decoded, and nonce size before the ciphertext
// is decoded. derives tells whether the key derivation ran, which places it after the salt checks
// and before the nonce is decoded.
TEST_F(SealedBlob, ChecksInOrderWithTheDerivationWhereItBelongs) {
    // Works on a copy, so the shared blob stays as sealed.
    auto with = [&](auto change) {
        EncryptedBlob b = *blob_;
        change(b);
        return b;
    };
    std::string tampered = blob_->ciphertext_b64;
    // Swapping one base64 letter for another keeps the text decodable, so only the authentication
    // check can catch the change.
    tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        EncryptedBlob blob;
        std::string error;
        bool derives;
    } cases[] = {
        {"other last digit", with([](auto& b) { b.format = "quelmora-export-enc-2"; b.salt_b64 = "!"; }),
         "crypto: unknown blob format", false},
        {"trailing space", with([](auto& b) { b.format += " "; }), "crypto: unknown blob format", false},
        {"upper case", with([](auto& b) { b.format = "QUELMORA-EXPORT-ENC-1"; }), "crypto: unknown blob format", false},
        {"salt not base64", with([](auto& b) { b.salt_b64 = "AAAA="; }), "base64: Invalid symbol 61, offset 4.", false},
        {"salt of 15 bytes", with([](auto& b) { b.salt_b64 = b64_of_size(15); b.nonce_b64 = "!"; }), kWrongText, false},
        {"nonce not base64", with([](auto& b) { b.nonce_b64 = "!"; }), "base64: Invalid symbol 33, offset 0.", true},
        {"nonce of 12 bytes", with([](auto& b) { b.nonce_b64 = b64_of_size(12); b.ciphertext_b64 = "!"; }),
         kWrongText, true},
        {"ciphertext not base64", with([](auto& b) { b.ciphertext_b64 = "!"; }),
         "base64: Invalid symbol 33, offset 0.", true},
        {"ciphertext changed", with([&](auto& b) { b.ciphertext_b64 = tampered; }), kWrongText, true},
        {"salt changed", with([](auto& b) { b.salt_b64 = b64_of_size(16); }), kWrongText, true},
    };
    // In the expected texts, 61 and 33 are the character codes of '=' and '!', at the offsets
    // where they stand in the altered fields.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = testing::derivation_count();
        auto r = decrypt_blob(kPassword, c.blob);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_EQ(testing::derivation_count() - before, c.derives ? 1u : 0u);
    }
}

// blob_to_json writes the keys in alphabetical order. blob_from_json takes an object whose keys
// come in any order, even with extra members, or an array of exactly four strings in the order
// format, salt, nonce, ciphertext. Refusals carry fixed messages that are compared word for word.
TEST(Blob, JsonForms) {
    EncryptedBlob blob{"quelmora-export-enc-1", "s", "n", "c"};
    EXPECT_EQ(blob_to_json(blob).dump(),
              R"({"ciphertext_b64":"c","format":"quelmora-export-enc-1","nonce_b64":"n","salt_b64":"s"})");

    auto ok = [&](const char* text) {
        SCOPED_TRACE(text);
        auto r = blob_from_json(nlohmann::json::parse(text));
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, blob);
    };
    ok(R"({"ciphertext_b64":"c","format":"quelmora-export-enc-1","nonce_b64":"n","salt_b64":"s"})");
    ok(R"({"extra":[1,{"a":null}],"salt_b64":"s","nonce_b64":"n","ciphertext_b64":"c","format":"quelmora-export-enc-1"})");
    ok(R"(["quelmora-export-enc-1","s","n","c"])");

    struct Case {
        const char* text;
        const char* message;
    } refused[] = {
        {R"(["quelmora-export-enc-1","s","n"])", "invalid length 3, expected struct EncryptedBlob with 4 elements"},
        {R"(["quelmora-export-enc-1","s","n","c","x"])", "trailing characters"},
        {R"({"format":"quelmora-export-enc-1","salt_b64":"s","nonce_b64":"n"})", "missing field `ciphertext_b64`"},
        {R"({"format":1,"salt_b64":"s","nonce_b64":"n","ciphertext_b64":"c"})",
         "invalid type: integer `1`, expected a string"},
        {R"("blob")", "invalid type: string \"blob\", expected struct EncryptedBlob"},
        {"null", "invalid type: null, expected struct EncryptedBlob"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        auto r = blob_from_json(nlohmann::json::parse(c.text));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
}

// The deep extra member must be passed over. The check for a missing field still reports
// ciphertext_b64 when the other members are present.
TEST(Blob, DeeplyNestedExtraKeyIsIgnoredWithoutCrashing) {
    // Far deeper than any stack allows when walked one level per call.
    constexpr std::size_t kDepth = 300000;
    std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
    auto value = [&](const std::string& members) {
        return nlohmann::json::parse("{" + members + "\"extra\":" + deep + "}");
    };
    auto ok = blob_from_json(value(
        R"("format":"quelmora-export-enc-1","salt_b64":"s","nonce_b64":"n","ciphertext_b64":"c",)"));
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(*ok, (EncryptedBlob{"quelmora-export-enc-1", "s", "n", "c"}));

    auto missing = blob_from_json(value(R"("format":"quelmora-export-enc-1","salt_b64":"s","nonce_b64":"n",)"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "missing field `ciphertext_b64`");
}

// decrypt_blob must open the blob from encrypt_export, with the same password, to the exact text.
TEST(Blob, EncryptExportSealsTheText) {
    std::string text = R"({"exported_at":1765700000,"format":"quelmora-export-1","items":[]})";
    auto blob = encrypt_export("export pw", text);
    ASSERT_TRUE(blob.has_value());
    auto back = decrypt_blob("export pw", *blob);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(to_string(*back), text);
}

}  // namespace
}  // namespace qm
