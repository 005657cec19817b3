/*
 * Tests vault keys: error display texts, moves of Key32, password derivation, wrapping of the data
 * key, vault creation and unlocking, master-password change, and wiping when a session is dropped.
 * A password and salt pass through derive_key into a key that wraps the random key held as dek
 * under its own label. unlock_dek and open_session reverse that path and turn each authentication
 * failure into one wrong-password error. A suite-level fixture creates a vault once for the
 * read-only tests. Test hooks count derivations and observe key wipes.
 */
#include "vault/keys.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "vault/items.h"
#include "vault_testing.h"

namespace qm {
namespace {

using vault_testing::b64_of_size;

// This is the shared wrong-password text. Every authentication failure in unlocking and unwrapping
// shows it, so a wrong password and damaged key data read the same.
const char* const kWrongText = "неверный пароль или повреждённый vault";

// Each error kind prefixes its text with its kind, except wrong_password and item_id_mismatch,
// which show fixed text alone.
TEST(VaultError, DisplayTexts) {
    struct Case {
        VaultError error;
        const char* text;
    } cases[] = {
        {VaultError::crypto("wrap failed"), "crypto: wrap failed"},
        {VaultError::wrong_password(), kWrongText},
        {VaultError::json(json::JsonError{"missing field `id` at line 1 column 2"}),
         "json: missing field `id` at line 1 column 2"},
        {VaultError::kdf("password is too long"), "kdf: password is too long"},
        {VaultError::base64(Base64Error{"Invalid padding"}), "base64: Invalid padding"},
        {VaultError::item_id_mismatch(), "item id mismatch (tampered metadata?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.display(), c.text);
    }
}

TEST(Key32, MoveLeavesSourceZeroAndKeepsBytes) {
    Key32 a = Key32::random();
    std::vector<std::uint8_t> before(a.data(), a.data() + 32);
    Key32 b = std::move(a);
    EXPECT_EQ(std::vector<std::uint8_t>(b.data(), b.data() + 32), before);
    // A move must leave all 32 bytes of the source zero, so the moved-from key keeps no copy of
    // the bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(a.data(), a.data() + 32), std::vector<std::uint8_t>(32, 0));
}

// One vault made once for the tests that only need to read it: each
// derivation costs 64 MiB and three passes.
class CreatedVault : public ::testing::Test {
protected:
    // This runs once for all CreatedVault tests. If creation fails, the ASSERT returns early and
    // session_ stays null.
    static void SetUpTestSuite() {
        auto s = create_vault_keys(kPassword);
        ASSERT_TRUE(s.has_value());
        // The session is moved out of the result onto the heap. TearDownTestSuite deletes it.
        session_ = new Session(std::move(s).value());
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    static constexpr const char* kPassword = "correct horse battery";
    static Session* session_;
};
Session* CreatedVault::session_ = nullptr;

TEST_F(CreatedVault, UnlocksWithItsPasswordOnly) {
    auto ok = unlock_dek(*session_, kPassword);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    // The unlocked key must equal the created one, byte for byte.
    EXPECT_EQ(std::memcmp(ok->data(), session_->dek.data(), 32), 0);

    // The wrong passwords lack one letter, differ only in case, or are empty, and all three give
    // the same text.
    for (const char* wrong : {"correct horse batter", "Correct horse battery", ""}) {
        SCOPED_TRACE(wrong);
        auto r = unlock_dek(*session_, wrong);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), kWrongText);
    }
}

TEST_F(CreatedVault, KeyMaterialHasTheFixedShape) {
    // A 16-byte salt in padded base64 is 24 characters ending in "==".
    EXPECT_EQ(session_->salt_b64.size(), 24u);
    EXPECT_TRUE(session_->salt_b64.ends_with("=="));
    // The 24-byte nonce takes 32 characters and the 48-byte sealed key (32 bytes plus 16) takes
    // 64. Neither has padding, because 24 and 48 are multiples of 3.
    EXPECT_EQ(session_->wrapped_dek.nonce_b64.size(), 32u);
    EXPECT_EQ(session_->wrapped_dek.ciphertext_b64.size(), 64u);
    EXPECT_EQ(session_->wrapped_dek.nonce_b64.find('='), std::string::npos);
    EXPECT_EQ(session_->wrapped_dek.ciphertext_b64.find('='), std::string::npos);
    EXPECT_TRUE(session_->items.empty());
}

TEST_F(CreatedVault, DamagedKeyMaterialFailsBeforeOrAfterTheDerivation) {
    // Salt defects are found before any derivation.
    struct Case {
        std::string salt_b64;
        std::string error;
    } cases[] = {
        {b64_of_size(15), kWrongText},
        {b64_of_size(17), kWrongText},
        {session_->salt_b64.substr(0, 23), "base64: Invalid padding"},
        {"", kWrongText},
        {"AAAAAAAAAAAAAAAAAAAAAB==", "base64: Invalid last symbol 66, offset 21."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.salt_b64);
        // The vault is built from the damaged salt, the good wrapped key and no items.
        Vault v{c.salt_b64, session_->wrapped_dek, {}};
        auto before = testing::derivation_count();
        auto r = unlock_dek(v, kPassword);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.error);
        // An unchanged derivation_count shows the salt was rejected before the costly derivation
        // ran.
        EXPECT_EQ(testing::derivation_count(), before);
    }
}

TEST(WrapDek, UnwrapChecksInOrder) {
    Key32 key = Key32::random();
    Key32 dek = Key32::random();
    auto wrapped = wrap_dek(key, dek);
    ASSERT_TRUE(wrapped.has_value());
    auto back = unwrap_dek(key, *wrapped);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::memcmp(back->data(), dek.data(), 32), 0);

    std::string ct = wrapped->ciphertext_b64;
    std::string tampered_ct = ct;
    // One base64 character at index 10 is flipped to A or B, whichever differs. The text still
    // decodes but fails authentication.
    tampered_ct[10] = tampered_ct[10] == 'A' ? 'B' : 'A';
    Key32 other_key = Key32::random();
    // A "data key" of 31 bytes sealed correctly under the right label.
    Bytes nonce = detail::random_nonce();
    Bytes sealed31;
    // This is a valid seal of 31 bytes of value 7 under the key-wrap label. Authentication passes,
    // so only a length check after opening can refuse it.
    ASSERT_TRUE(detail::aead_seal(key, detail::NonceView(nonce.data(), 24), Bytes(31, 7),
                                  as_bytes(kKeyWrapLabel), sealed31));
    // The right key under the item label instead of the key-wrap label.
    Bytes sealed_other_label;
    // The right key and nonce are sealed under kExportLabel. The label is authenticated, so
    // opening under the key-wrap label fails.
    ASSERT_TRUE(detail::aead_seal(key, detail::NonceView(nonce.data(), 24), dek.view(),
                                  as_bytes(kExportLabel), sealed_other_label));

    // The nonce is decoded first, then the ciphertext, and each decode error keeps its own text.
    // Every later failure maps to the wrong-password text: bad nonce length, tampering, another
    // key, wrong plaintext length, another label, or a ciphertext too short.
    struct Case {
        const char* name;
        WrappedDek w;
        const Key32* key;
        std::string error;
    } cases[] = {
        {"nonce not base64 (ciphertext neither)", {"!!!", "???"}, &key, "base64: Invalid symbol 33, offset 0."},
        {"ciphertext not base64", {wrapped->nonce_b64, "????"}, &key, "base64: Invalid symbol 63, offset 0."},
        {"nonce of 20 bytes", {b64_of_size(20), ct}, &key, kWrongText},
        {"one changed character", {wrapped->nonce_b64, tampered_ct}, &key, kWrongText},
        {"other key", {wrapped->nonce_b64, ct}, &other_key, kWrongText},
        {"plaintext of 31 bytes", {base64_encode(nonce), base64_encode(sealed31)}, &key, kWrongText},
        {"other label", {base64_encode(nonce), base64_encode(sealed_other_label)}, &key, kWrongText},
        {"ciphertext shorter than a tag", {wrapped->nonce_b64, b64_of_size(3)}, &key, kWrongText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = unwrap_dek(*c.key, c.w);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.error);
    }
}

TEST(CreateVaultKeys, SamePasswordGivesDifferentVaults) {
    auto a = create_vault_keys("same password");
    auto b = create_vault_keys("same password");
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    // Two creations from one password share no salt, nonce, ciphertext or key.
    EXPECT_NE(a->salt_b64, b->salt_b64);
    EXPECT_NE(a->wrapped_dek.nonce_b64, b->wrapped_dek.nonce_b64);
    EXPECT_NE(a->wrapped_dek.ciphertext_b64, b->wrapped_dek.ciphertext_b64);
    EXPECT_NE(std::memcmp(a->dek.data(), b->dek.data(), 32), 0);
}

TEST(CreateVaultKeys, EmptyPasswordIsAcceptedHere) {
    // create_vault_keys itself does not refuse an empty password, and that empty password then
    // unlocks the vault.
    auto s = create_vault_keys("");
    ASSERT_TRUE(s.has_value());
    auto dek = unlock_dek(*s, "");
    ASSERT_TRUE(dek.has_value());
    EXPECT_EQ(std::memcmp(dek->data(), s->dek.data(), 32), 0);
}

TEST(ChangeMasterPassword, RewrapsTheSameDataKey) {
    auto created = create_vault_keys("old password");
    ASSERT_TRUE(created.has_value());
    Session s = std::move(created).value();
    Item item = new_item("item-1-0", "Почта");
    item.password = "hunter2";
    ASSERT_TRUE(encrypt_item(s, s.dek, item).has_value());
    // This copies only the Vault part of the session, to show that a failed change leaves it
    // untouched.
    const Vault before = s;

    auto wrong = change_master_password(s, "not the old one", "new password");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().display(), kWrongText);
    // The session is compared as a Vault, so only the salt, the wrapped key and the items count,
    // not dek.
    EXPECT_EQ(static_cast<const Vault&>(s), before);

    // On success the same data key comes back, while the salt and the wrapped key are new. The
    // items stay as they were and still decrypt under the reopened key.
    auto dek = change_master_password(s, "old password", "new password");
    ASSERT_TRUE(dek.has_value()) << dek.error().display();
    EXPECT_EQ(std::memcmp(dek->data(), s.dek.data(), 32), 0);
    EXPECT_NE(s.salt_b64, before.salt_b64);
    EXPECT_NE(s.wrapped_dek.nonce_b64, before.wrapped_dek.nonce_b64);
    EXPECT_NE(s.wrapped_dek.ciphertext_b64, before.wrapped_dek.ciphertext_b64);
    EXPECT_EQ(s.items, before.items);

    EXPECT_FALSE(unlock_dek(s, "old password").has_value());
    auto reopened = unlock_dek(s, "new password");
    ASSERT_TRUE(reopened.has_value());
    auto back = decrypt_item(s.items[0], *reopened);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, item);
}

TEST_F(CreatedVault, OpenSessionTakesTheGivenKeyMaterial) {
    // open_session copies the salt and wrapped key as given into a new session with no items.
    auto s = open_session(session_->salt_b64, session_->wrapped_dek, kPassword);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->salt_b64, session_->salt_b64);
    EXPECT_EQ(s->wrapped_dek, session_->wrapped_dek);
    EXPECT_TRUE(s->items.empty());
    EXPECT_EQ(std::memcmp(s->dek.data(), session_->dek.data(), 32), 0);

    auto bad = open_session(session_->salt_b64, session_->wrapped_dek, "wrong");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), kWrongText);
    auto bad_salt = open_session("abc", session_->wrapped_dek, kPassword);
    ASSERT_FALSE(bad_salt.has_value());
    // A three-character salt fails in base64 decoding, and this is checked by error kind rather
    // than by text.
    EXPECT_EQ(bad_salt.error().kind(), VaultError::Kind::Base64);
}

// Records each wipe of key storage: where it was, what it held just before,
// and whether it was all zero just after.
struct WipeLog {
    // where is the address of the wiped storage and before holds its bytes just before the wipe.
    // zero_after is set by the matching after-call.
    struct Entry {
        const std::uint8_t* where;
        std::vector<std::uint8_t> before;
        bool zero_after = false;
    };
    std::vector<Entry> entries;
    // The observer is called once before a wipe, with zeroed false, and once after, with zeroed
    // true. The before-call opens an entry. The after-call completes the latest entry, and counts
    // as zero only if the address is the same storage.
    static void observe(ByteView storage, bool zeroed, void* context) {
        auto* log = static_cast<WipeLog*>(context);
        if (!zeroed) {
            log->entries.push_back({storage.data(), {storage.begin(), storage.end()}});
            return;
        }
        auto& last = log->entries.back();
        last.zero_after = storage.data() == last.where &&
                          std::all_of(storage.begin(), storage.end(), [](auto b) { return b == 0; });
    }
};

TEST(DropSession, ZeroesTheDataKeyBeforeReleasingIt) {
    Session s;
    s.salt_b64 = "c2FsdA==";
    s.items.push_back({"item-1-0", 1, "n", "c"});
    s.dek = Key32::random();
    // The key bytes are kept so their wipe can be found in the log. They are checked to be
    // non-zero so that they differ from wiped storage.
    std::vector<std::uint8_t> key(s.dek.data(), s.dek.data() + 32);
    ASSERT_NE(key, std::vector<std::uint8_t>(32, 0));
    const std::uint8_t* caller_copy = s.dek.data();  // emptied by the move below

    WipeLog log;
    // The observer is installed only around drop_session and removed right after, so later wipes
    // never reach the local log.
    testing::set_key_wipe_observer(&WipeLog::observe, &log);
    drop_session("0123456789abcdef0123456789abcdef", std::move(s));
    testing::set_key_wipe_observer(nullptr, nullptr);

    // The session's own storage of the data key was wiped and read back as
    // zeros while it still belonged to the session.
    auto held = std::find_if(log.entries.begin(), log.entries.end(), [&](const WipeLog::Entry& e) {
        // The address s.dek had before the move is skipped, so the match must be key storage held
        // inside the session that drop_session took.
        return e.before == key && e.where != caller_copy;
    });
    ASSERT_NE(held, log.entries.end());
    EXPECT_TRUE(held->zero_after);
    // Nothing is left to wipe anywhere afterwards: every wipe ended in zeros.
    for (const auto& e : log.entries) EXPECT_TRUE(e.zero_after);
}

TEST(DeriveKey, DependsOnPasswordAndSalt) {
    Bytes salt(16, 1), salt2(16, 2);
    using Salt = std::span<const std::uint8_t, 16>;
    // The salt is passed as a fixed-extent span of 16 bytes.
    auto a = derive_key("пароль", Salt(salt.data(), 16));
    auto b = derive_key("пароль", Salt(salt.data(), 16));
    auto c = derive_key("пароль", Salt(salt2.data(), 16));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(std::memcmp(a->data(), b->data(), 32), 0);
    EXPECT_NE(std::memcmp(a->data(), c->data(), 32), 0);
}

TEST(DeriveKey, IsArgon2idWithTheFixedParameters) {
    // Reference outputs of Argon2id v0x13, 65,536 KiB, 3 passes, one lane,
    // 32 bytes, computed with an independent Argon2 implementation. Any
    // other algorithm, version, cost or output length gives other bytes, and
    // every vault written so far would stop opening.
    Bytes ones(16, 1), counting(16);
    // The counting salt holds the bytes 0 through 15.
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    struct Case {
        const char* password;
        const Bytes* salt;
        const char* key_hex;
    } cases[] = {
        {"пароль", &ones, "1b9db4a4ee1de5673812f786db00d08902d3a56ade4f7aec7b3b82adaa5b5442"},
        {"", &counting, "cabd8eb65ac84e96b96e15047b5d84c21dcf0d387defa2220c7d4a6ddbf92a6c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        // The second case uses an empty password, which derive_key accepts.
        auto key = derive_key(c.password, std::span<const std::uint8_t, 16>(c.salt->data(), 16));
        ASSERT_TRUE(key.has_value());
        // The derived key is compared as lowercase hex text with the reference.
        EXPECT_EQ(to_hex(key->view()), c.key_hex);
    }
}

}  // namespace
}  // namespace qm
