// The agent files beside the vault: their names, and the bridge token that the
// connector presents to the bridge endpoints.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::agents {

// Each file is named after the vault path with its extension replaced:
// vault.json gives vault.agent-config.json.
inline constexpr std::string_view kAgentConfigFile = "agent-config.json";
inline constexpr std::string_view kAgentKeyFile = "agent-key.json";
inline constexpr std::string_view kBridgeTokenFile = "agent-bridge.token";
inline constexpr std::string_view kPendingFile = "agent-pending.json";
inline constexpr std::string_view kGrantsFile = "agent-grants.json";
inline constexpr std::string_view kDenialsFile = "agent-denials.json";
inline constexpr std::string_view kAuditLogFile = "agents-audit.enc";

// The seven agent files, in the order in which server start-up restricts them
// to the current user.
inline constexpr std::array<std::string_view, 7> kRestrictedAgentFiles = {
    kAgentKeyFile,  kBridgeTokenFile, kAuditLogFile, kAgentConfigFile,
    kPendingFile,   kGrantsFile,      kDenialsFile,
};

// The bridge token is 24 random bytes written as 48 lower-case hex digits.
inline constexpr std::size_t kBridgeTokenBytes = 24;

// The vault path with the extension of its last component replaced by `name`
// (appended when the name has no extension).
std::filesystem::path agent_file_path(const std::filesystem::path& vault_path,
                                      std::string_view name);

// The bridge token file's content trimmed of white space at both ends; none
// when the file is missing, unreadable, not UTF-8 or empty after trimming.
std::optional<std::string> read_bridge_token(const std::filesystem::path& vault_path);

}  // namespace qm::agents
