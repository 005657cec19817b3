// XChaCha20-Poly1305 and base64 as the vault core's routines use them.
// Internal to the vault library.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "vault/error.h"
#include "vault/key.h"

namespace qm::detail {

using NonceView = std::span<const std::uint8_t, kNonceSize>;

Bytes random_nonce();

// Ciphertext followed by the 16-byte tag; false when the library refuses.
bool aead_seal(const Key32& key, NonceView nonce, ByteView plaintext, ByteView ad, Bytes& out);
// The plaintext of `ciphertext` (which carries its tag at the end) into
// a wiping buffer; nothing when the tag does not verify.
std::optional<SecretBuffer> aead_open(const Key32& key, NonceView nonce, ByteView ciphertext,
                                      ByteView ad);

// Canonical standard base64, its error as VaultError::Base64.
VaultResult<Bytes> decode_b64(std::string_view text);

}  // namespace qm::detail
