// The agent bridge: the connector obtains shared secrets from the vault that
// the user has unlocked here, by presenting the bridge token instead of a
// password. The bridge enforces an item's sharing flag and the policy's
// record categories; grants, limits and the audit log are the connector's.
//
// Every token open in the program reaches the same vault, so the bridge
// serves that vault while at least one token is open.
#pragma once

#include <filesystem>
#include <optional>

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

// The body's "token" (a text, used as it is, else empty) against the token
// file, under the server's lock, which it lets go before returning. Rejected
// (none) when the lock is marked failed, when the policy stores
// bridge_enabled as false, when there is no stored token, or when the two
// differ. Accepted gives the vault path.
std::optional<std::filesystem::path> check_bridge_token(ServerState& state, const Json& body);

// /api/agent-bridge-list: {"secrets": [titles]}, the titles of the items that
// decrypt, are shared with agents and whose category the policy allows, in
// ascending byte order (duplicates kept).
Json bridge_list(const Json& body, ServerState& state);

// /api/agent-bridge-fetch: {"value": password, "username": username} of the
// first item (in the vault's order) whose title is the body's "name" byte for
// byte; a later item of the same title is never looked at.
Json bridge_fetch(const Json& body, ServerState& state);

// /api/agent-bridge-rotate: a new token of 24 random bytes as 48 lower-case
// hex digits replaces the file's content. Needs the session; the reply is
// {"ok": true} alone all the same: the connector reads the file, and the
// token never travels. After a failed write the old token stays in force.
Json rotate_bridge_token(const Json& body, ServerState& state);

}  // namespace qm::server
