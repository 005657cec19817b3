// What the sync suites share: a session with a random data key (no key
// derivation), entries saved and deleted as the item endpoints record them,
// and the fake sync server.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sync/sync_client.h"
#include "sync/sync_state.h"
#include "support/fake_sync_server.h"
#include "support/temp_dir.h"
#include "vault/items.h"
#include "vault/keys.h"
#include "vault/vault_file.h"

namespace qm::sync_testing {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeSyncServer;
using test_support::Fault;
using test_support::TempDir;

inline Session random_session() {
    Session s;
    s.salt_b64 = "AAAAAAAAAAAAAAAAAAAAAA==";
    s.wrapped_dek = WrappedDek{"nonce", "ciphertext"};
    s.dek = Key32::random();
    return s;
}

// One item sealed under `dek`, as it would be stored.
inline EncryptedItem sealed(const Key32& dek, const std::string& id, const std::string& title) {
    Vault scratch;
    if (!encrypt_item(scratch, dek, new_item(id, title))) ADD_FAILURE() << "encrypt " << id;
    return scratch.items.at(0);
}

inline std::string title_of(const EncryptedItem& item, const Key32& dek) {
    auto plain = decrypt_item(item, dek);
    return plain ? plain->title : "<does not decrypt>";
}

class SyncFixture : public ::testing::Test {
protected:
    SyncFixture() {
        SyncState s;
        s.server = fake_.url();
        EXPECT_TRUE(save_sync_state(vault_, s));
    }

    SyncState state() const { return load_sync_state(vault_); }
    void set_state(const SyncState& s) { ASSERT_TRUE(save_sync_state(vault_, s)); }

    // A save through the item endpoint: a new revision, then the entry.
    void save_item(const std::string& id, const std::string& title) {
        SyncState s = state();
        bump_rev(s, id);
        set_state(s);
        ASSERT_TRUE(encrypt_item(session_, session_.dek, new_item(id, title)));
    }
    void delete_item(const std::string& id) {
        SyncState s = state();
        add_tombstone(s, id);
        set_state(s);
        remove_item(session_, id);
    }

    // A whole round as the sync endpoint stores it: the vault, then the state.
    SyncCounts round() {
        auto r = sync_now(session_, vault_, options_);
        if (!r) {
            ADD_FAILURE() << r.error().message;
            return {};
        }
        session_.items = std::move(r->items);
        EXPECT_TRUE(write_file(vault_, vault_to_json(session_)));
        record_sync_outcome(r->state, {});
        EXPECT_TRUE(save_sync_state(vault_, r->state));
        return r->counts;
    }

    // An entry on the server, sealed under this vault's key.
    json server_entry(const std::string& id, std::uint64_t version, const std::string& title) const {
        EncryptedItem e = sealed(session_.dek, id, title);
        return sync_item_json(id, version, e.nonce_b64, e.ciphertext_b64, false);
    }

    // The titles of the local entries, in list order.
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& item : session_.items) out.push_back(item.id + "=" + title_of(item, session_.dek));
        return out;
    }

    TempDir dir_;
    fs::path vault_ = dir_.path() / "vault.json";
    FakeSyncServer fake_;
    SyncOptions options_;
    Session session_ = random_session();
};

}  // namespace qm::sync_testing
