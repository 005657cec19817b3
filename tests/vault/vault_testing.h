// Small helpers shared by the vault tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "vault/aead.h"
#include "vault/items.h"
#include "vault/keys.h"

namespace qm::vault_testing {

// A folder of its own under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qm-vault-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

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
