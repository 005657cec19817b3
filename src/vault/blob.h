// Password-encrypted documents (encrypted export, agent audit log): a byte
// string sealed under a key derived from a password, with the salt and nonce
// carried beside the ciphertext so that the password alone opens it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/json_record.h"
#include "common/result.h"
#include "vault/error.h"
#include "vault/records.h"

namespace qm {

// Fresh salt and nonce every time. Errors: Kdf, Crypto "blob encrypt failed".
VaultResult<EncryptedBlob> encrypt_blob(std::string_view password, ByteView plaintext);

// Checks in order: format, salt base64, salt length, derivation, nonce
// base64, nonce length, ciphertext base64, tag. Lengths and the tag read as
// WrongPassword.
VaultResult<Bytes> decrypt_blob(std::string_view password, const EncryptedBlob& blob);

// A JSON object value with the four texts (written with its keys sorted).
nlohmann::json blob_to_json(const EncryptedBlob& blob);

// The blob as a file of its own (the agent audit log): pretty-printed with two
// spaces, keys in declared order (format, salt_b64, nonce_b64,
// ciphertext_b64), no line feed after the closing brace.
std::string blob_to_text(const EncryptedBlob& blob);

// An object with the four texts (other keys ignored), or an array of exactly
// four texts in declared order. Nothing is decoded here.
Result<EncryptedBlob, json::JsonError> blob_from_json(const nlohmann::json& value);

// encrypt_blob of the export text; a failure as its display text.
Result<EncryptedBlob> encrypt_export(std::string_view password, std::string_view export_text);

}  // namespace qm
