/*
 * Seals a byte string under a key derived from a password and a fresh random salt, and opens it
 * again with the same password. Both directions bind kExportLabel as associated data, so data
 * sealed with other associated data fails the tag check. A blob travels as four texts. It converts
 * to JSON, and blob_from_json drops unknown keys before the strict reader runs. encrypt_export
 * adapts the vault error to the general Result's text.
 */
#include "vault/blob.h"

#include <string>

#include <sodium.h>

#include "common/base64.h"
#include "vault/aead.h"
#include "vault/keys.h"

namespace qm {

VaultResult<EncryptedBlob> encrypt_blob(std::string_view password, ByteView plaintext) {
    ensure_sodium();
    Bytes salt(kSaltSize);
    randombytes_buf(salt.data(), salt.size());
    // The salt was sized to exactly kSaltSize above, which the fixed-extent span requires.
    Key32 key = QM_TRY(derive_key(password, std::span<const std::uint8_t, kSaltSize>(salt.data(), kSaltSize)));
    Bytes nonce = detail::random_nonce();
    Bytes sealed;
    if (!detail::aead_seal(key, detail::NonceView(nonce.data(), kNonceSize), plaintext,
                           as_bytes(kExportLabel), sealed)) {
        return unexpected(VaultError::crypto("blob encrypt failed"));
    }
    return EncryptedBlob{std::string(kBlobFormat), base64_encode(salt), base64_encode(nonce),
                         base64_encode(sealed)};
}

VaultResult<Bytes> decrypt_blob(std::string_view password, const EncryptedBlob& blob) {
    // The format is checked first, so an unknown format costs no derivation.
    if (blob.format != kBlobFormat) return unexpected(VaultError::crypto("unknown blob format"));
    auto salt = QM_TRY(detail::decode_b64(blob.salt_b64));
    // A wrong length reads as WrongPassword, like a failed tag, so every blob that cannot be
    // opened gives the caller one message; the exact size is also what the fixed-extent span
    // needs.
    if (salt.size() != kSaltSize) return unexpected(VaultError::wrong_password());
    // The key is derived before the nonce and the ciphertext are looked at,
    // so every well-salted blob costs one derivation whatever else is wrong.
    Key32 key = QM_TRY(derive_key(password, std::span<const std::uint8_t, kSaltSize>(salt.data(), kSaltSize)));
    auto nonce = QM_TRY(detail::decode_b64(blob.nonce_b64));
    // The nonce must be exactly kNonceSize for the NonceView; any other length is reported like a
    // bad password.
    if (nonce.size() != kNonceSize) return unexpected(VaultError::wrong_password());
    auto sealed = QM_TRY(detail::decode_b64(blob.ciphertext_b64));
    auto plain = detail::aead_open(key, detail::NonceView(nonce.data(), kNonceSize), sealed,
                                   as_bytes(kExportLabel));
    if (!plain) return unexpected(VaultError::wrong_password());
    return Bytes(plain->data(), plain->data() + plain->size());
}

nlohmann::json blob_to_json(const EncryptedBlob& blob) {
    return nlohmann::json{
        {"format", blob.format},
        {"salt_b64", blob.salt_b64},
        {"nonce_b64", blob.nonce_b64},
        {"ciphertext_b64", blob.ciphertext_b64},
    };
}

std::string blob_to_text(const EncryptedBlob& blob) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields["format"] = blob.format;
    fields["salt_b64"] = blob.salt_b64;
    fields["nonce_b64"] = blob.nonce_b64;
    fields["ciphertext_b64"] = blob.ciphertext_b64;
    return json::pretty(fields);
}

Result<EncryptedBlob, json::JsonError> blob_from_json(const nlohmann::json& value) {
    // Unknown keys are ignored, so they are dropped before the walk: the value
    // walker descends into every member it is given, and a hostile member
    // nested a hundred thousand levels deep would exhaust the stack.
    if (value.is_object()) {
        auto known = [](const std::string& key) {
            return key == "format" || key == "salt_b64" || key == "nonce_b64" ||
                   key == "ciphertext_b64";
        };
        // The first pass only checks whether every key is known; a filtered copy is built only
        // when one is not. For example, {"format": …, "x": [[[…]]]} is reduced to {"format": …}
        // before the walk, while an array or a four-key object goes through unchanged.
        bool only_known = true;
        for (auto it = value.begin(); it != value.end() && only_known; ++it) only_known = known(it.key());
        if (!only_known) {
            nlohmann::json fields = nlohmann::json::object();
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (known(it.key())) fields[it.key()] = it.value();
            }
            return json::from_value<EncryptedBlob>(fields);
        }
    }
    return json::from_value<EncryptedBlob>(value);
}

Result<EncryptedBlob> encrypt_export(std::string_view password, std::string_view export_text) {
    auto r = encrypt_blob(password, as_bytes(export_text));
    // For example, a derivation failure arrives as "kdf: " followed by its text.
    if (!r) return fail(r.error().display());
    return std::move(r).value();
}

}  // namespace qm
