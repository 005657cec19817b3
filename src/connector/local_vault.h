// Local mode: the connector reads the vault file itself and unwraps the data
// key with the master password (QUELMORA_PASSWORD) or with an agent key
// (QUELMORA_AGENT_KEY and agent-key.json beside the vault).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "vault/key.h"
#include "vault/records.h"

namespace qm::connector {

inline constexpr std::string_view kKeysNotSet = "QUELMORA_PASSWORD / QUELMORA_AGENT_KEY are not set";
inline constexpr std::string_view kAgentKeyMissing = "agent key is not created (create it in QuelMora)";
inline constexpr std::string_view kAgentKeyRejected = "agent key rejected";

// The vault as read at start: its items stay encrypted and are decrypted one
// by one when a lookup needs them. The data key wipes itself.
struct LocalVault {
    Vault vault;
    Key32 dek;
};

// Errors: "read vault: …", "parse vault: …", then those of
// open_with_agent_key (a master password that is set but does not open the
// vault falls back to the agent key).
Result<LocalVault> open_local_vault(const std::filesystem::path& vault_path);

// Errors: "QUELMORA_PASSWORD / QUELMORA_AGENT_KEY are not set", "agent key is
// not created (create it in QuelMora)", "parse agent key: …", "agent key
// rejected".
Result<Key32> open_with_agent_key(const std::filesystem::path& vault_path);

// The first item, in file order, whose title is `name` byte for byte; items
// that do not decrypt are skipped.
std::optional<Item> find_item_by_title(const LocalVault& vault, std::string_view name);

}  // namespace qm::connector
