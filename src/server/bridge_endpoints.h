// The agent bridge: the connector obtains shared secrets from the vault that
// the user has unlocked here, by presenting the bridge token instead of a
// password. The bridge enforces an item's sharing flag and the policy's
// record categories; grants, limits and the audit log are the connector's.
#pragma once

#include "server/api.h"
#include "server/state.h"

namespace qm::server {

inline constexpr std::string_view kBridgeTokenRejected = "bridge token rejected";
inline constexpr std::string_view kBridgeVaultLocked = "vault is locked — unlock QuelMora first";
inline constexpr std::string_view kBridgeSecretNotFound = "secret not found";
inline constexpr std::string_view kBridgeNotShared = "record is not shared with agents";
// The only refusal that names the category: the connector tells it from the
// others by that word.
inline constexpr std::string_view kBridgeCategoryRefused = "record category is not allowed for agents";
inline constexpr std::string_view kBridgeTokenRotated = "bridge-токен пересоздан";

// /api/agent-bridge-rotate: a new token of 24 random bytes as 48 lower-case
// hex digits replaces the file's content. Open to every local process, so
// the reply is {"ok": true} alone: the connector reads the file, and the
// token never travels. After a failed write the old token stays in force.
Json rotate_bridge_token(const Json& body, ServerState& state);

}  // namespace qm::server
