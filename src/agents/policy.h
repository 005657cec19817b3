// The agent policy as the page reads and saves it. The record, its reading
// rules and its file are in agent_files.h.
#pragma once

#include <cstdint>
#include <filesystem>

#include "agents/agent_files.h"

namespace qm::agents {

// The eleven fields of the policy file as one object (defaults for what is
// missing or ill-typed, the two lists as stored; the closed policy for a file
// that does not read), and "damaged": true when either program cannot read
// the file as it stands.
Json get_agent_config(const std::filesystem::path& vault_path, const Json& body, std::uint64_t now);

// Builds the eleven fields from the body by the same rules, as if the body
// were the file, and writes them: {"ok": true, "config": the object written}.
// Holds the agent-files lock, since the connector also rewrites this file.
Json save_agent_config(const std::filesystem::path& vault_path, const Json& body, std::uint64_t now);

}  // namespace qm::agents
