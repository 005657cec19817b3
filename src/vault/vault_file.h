// The vault file: the salt, the wrapped data key and the encrypted items as
// pretty-printed JSON, nothing of it in clear.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "common/result.h"
#include "vault/error.h"
#include "vault/keys.h"
#include "vault/records.h"

namespace qm {

// The file text: two-space indentation, keys in declared order, "[]" for an
// empty item list, line feeds only, no line feed after the final "}".
std::string vault_to_json(const Vault& vault);

// Structure and types only (nothing is decoded or decrypted here). A
// byte-order mark, trailing text, a missing or repeated key, a `version`
// outside 0..4294967295 or an array form of the wrong length is refused.
Result<Vault, json::JsonError> vault_from_json(std::string_view text);

// Writes the vault text to `path`. The new text goes to a temporary file
// beside it that is renamed over the old one only when complete, so a failed
// or interrupted save leaves the previous vault whole and a reader never sees
// half a file. The error is the system's text ("… (os error N)").
Status write_file(const std::filesystem::path& path, std::string_view text);

// Writes the text of a new vault to `path`, where no file may be yet: as
// write_file, but the final move never replaces anything, so a file that
// another program put there meanwhile stays as it is and the error is the
// system's "file exists" text. A symbolic link at `path` that leads nowhere
// yet is followed, as write_file follows it.
Status write_new_file(const std::filesystem::path& path, std::string_view text);

// vault_from_json followed by unlock_dek, as one step that derives the key
// while the file is being read: Json with the reader's message when the text
// is not a vault file, otherwise the errors of unlock_dek. The session holds
// every item of the file, whether it decrypts or not.
VaultResult<Session> unlock_vault_text(std::string_view text, std::string_view password);

}  // namespace qm
