// Small helpers shared by the vault tests.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "support/temp_dir.h"
#include "vault/aead.h"
#include "vault/items.h"
#include "vault/keys.h"

namespace qm::vault_testing {

// A folder of its own under the system's temporary folder, removed afterwards.
using qm::test_support::TempDir;

// An item record holding `plaintext` sealed exactly as encrypt_item seals
// (label, id, ":1"), so tests can feed the reader any plaintext.
inline EncryptedItem seal_plaintext(const Key32& dek, const std::string& id,
                                    const std::string& plaintext) {
    Bytes nonce = detail::random_nonce();
    Bytes sealed;
    EXPECT_TRUE(detail::aead_seal(dek, detail::NonceView(nonce.data(), kNonceSize),
                                  as_bytes(plaintext), as_bytes(item_associated_data(id, 1)), sealed));
    return EncryptedItem{id, 1, base64_encode(nonce), base64_encode(sealed)};
}

inline std::string b64_of_size(std::size_t n, std::uint8_t fill = 0x41) {
    return base64_encode(Bytes(n, fill));
}

}  // namespace qm::vault_testing
