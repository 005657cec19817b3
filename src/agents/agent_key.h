// The agent key: a random text shown to the user once, from which the same
// key derivation as for the master password makes a second wrapping of the
// vault's data key. Whoever holds the text and the vault files can open the
// vault without the master password; deleting agent-key.json revokes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "agents/agent_files.h"
#include "vault/keys.h"

namespace qm::agents {

// 24 random bytes, used as their 48 lower-case hex digits.
inline constexpr std::size_t kAgentKeyBytes = 24;
inline constexpr std::uint64_t kAgentKeyFileVersion = 1;

// Makes a new agent key for the open vault and writes agent-key.json (an
// older key stops working). When `password` is not empty it must open the
// vault first. {"ok": true, "agent_key": text}, or the error reply; after a
// failure the key file is as it was. The key text is never logged or stored;
// the caller's copy in the reply is the only one left when this returns.
Json create_agent_key(const std::filesystem::path& vault_path, const Session& session,
                      std::string_view password, std::uint64_t now);

// {"exists", "created_at"}: whether the key file holds any UTF-8 text, and
// its "created_at" under the number rule (else 0).
Json agent_key_status(const std::filesystem::path& vault_path);

// Deletes the key file; a missing file is reported like any failure.
Json revoke_agent_key(const std::filesystem::path& vault_path);

}  // namespace qm::agents
