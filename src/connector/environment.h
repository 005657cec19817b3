// What the connector takes from its environment and the clock. Variables are
// read when needed, never once at start, so a long-running server sees a
// change made by its parent only at its next start anyway, and tests can set
// them per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::connector {

inline constexpr std::string_view kAgentNameEnv = "QUELMORA_AGENT_NAME";
inline constexpr std::string_view kAgentAllowEnv = "QUELMORA_AGENT_ALLOW";
inline constexpr std::string_view kPasswordEnv = "QUELMORA_PASSWORD";
inline constexpr std::string_view kAgentKeyEnv = "QUELMORA_AGENT_KEY";
inline constexpr std::string_view kBridgePortEnv = "QUELMORA_BRIDGE_PORT";

inline constexpr std::string_view kUnknownAgent = "unknown-agent";
inline constexpr std::uint16_t kDefaultBridgePort = 8097;

// QUELMORA_AGENT_NAME (an empty value is a name), else "unknown-agent".
std::string agent_name();
// QUELMORA_AGENT_ALLOW split on ",", each part trimmed, empty parts dropped.
std::vector<std::string> env_allow_list();
// An unsigned 16-bit decimal number, a leading "+" allowed; none otherwise.
std::optional<std::uint16_t> parse_port(std::string_view text);
// QUELMORA_BRIDGE_PORT by parse_port, else 8097.
std::uint16_t bridge_port();
// QUELMORA_PASSWORD and QUELMORA_AGENT_KEY; a value that is not valid
// Unicode counts as unset.
std::optional<std::string> master_password();
std::optional<std::string> agent_key_text();

// An unsigned 64-bit decimal number, a leading "+" allowed; none for an
// empty, signed, non-decimal or too large text.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// UTC date "YYYY-MM-DD" and moment "YYYY-MM-DDTHH:MM:SSZ" of Unix seconds.
std::string utc_date(std::uint64_t secs);
std::string utc_timestamp(std::uint64_t secs);

}  // namespace qm::connector
