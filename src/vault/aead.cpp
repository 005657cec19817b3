/*
 * Thin wrappers over libsodium's XChaCha20-Poly1305 that take fixed-size key and nonce spans and
 * report failure as false or an empty optional instead of a status code. Sealed output always ends
 * in the tag, which opening expects and strips. random_nonce, aead_seal and aead_open call
 * ensure_sodium before using the library; decode_b64 turns the base64 decoder's error into a
 * VaultError.
 */
#include "vault/aead.h"


#include <sodium.h>

#include "common/base64.h"

namespace qm::detail {

// These asserts tie the program's sizes to libsodium's, so a mismatch stops the build rather than
// letting a fixed-extent span disagree with what the library reads.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeySize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagSize);

Bytes random_nonce() {
    ensure_sodium();
    Bytes nonce(kNonceSize);
    randombytes_buf(nonce.data(), nonce.size());
    return nonce;
}

bool aead_seal(const Key32& key, NonceView nonce, ByteView plaintext, ByteView ad, Bytes& out) {
    ensure_sodium();
    // Sized to exactly plaintext plus tag: a 10-byte plaintext gives 26 bytes, and the check below
    // requires the library to report that same length.
    out.resize(plaintext.size() + kTagSize);
    unsigned long long out_len = 0;
    // libsodium derives its subkey on the stack and wipes it before returning.
    int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        out.data(), &out_len, plaintext.data(), plaintext.size(), ad.data(), ad.size(), nullptr,
        nonce.data(), key.data());
    if (rc != 0 || out_len != out.size()) {
        out.clear();
        return false;
    }
    return true;
}

std::optional<SecretBuffer> aead_open(const Key32& key, NonceView nonce, ByteView ciphertext,
                                      ByteView ad) {
    ensure_sodium();
    // Anything shorter than a tag cannot be sealed data, and the check keeps the size subtraction
    // below from wrapping around.
    if (ciphertext.size() < kTagSize) return std::nullopt;
    SecretBuffer plain(ciphertext.size() - kTagSize);
    unsigned long long out_len = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        plain.data(), &out_len, nullptr, ciphertext.data(), ciphertext.size(), ad.data(),
        ad.size(), nonce.data(), key.data());
    if (rc != 0 || out_len != plain.size()) return std::nullopt;
    return plain;
}

VaultResult<Bytes> decode_b64(std::string_view text) {
    auto r = base64_decode(text);
    if (!r) return unexpected(VaultError::base64(r.error()));
    return std::move(r).value();
}

}  // namespace qm::detail
