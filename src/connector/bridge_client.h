// Bridge mode: the connector asks the running main program, which holds the
// unlocked vault, over its loopback HTTP server. Every call opens a new
// connection, sends one hand-written request and reads one reply; the token
// file is read again for every call.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qm::connector {

inline constexpr std::string_view kBridgeListPath = "/api/agent-bridge-list";
inline constexpr std::string_view kBridgeFetchPath = "/api/agent-bridge-fetch";
inline constexpr std::string_view kBridgeTokenMissing = "bridge token missing";
inline constexpr std::string_view kBridgeNoValue = "bridge returned no value";
// A bridge that accepted the connection and then stays silent this long
// fails the call.
inline constexpr std::chrono::seconds kBridgeReadTimeout{10};

// True when QUELMORA_PASSWORD is not set, the policy's bridge_enabled is true
// and a bridge token exists.
bool use_bridge(const std::filesystem::path& vault_path);

// Posts the compact JSON body to 127.0.0.1 at the bridge port and returns
// the reply body as JSON. Nothing is sent unless the listener there runs
// under our own account. Errors: "bridge connect: …" (also for a listener of
// another account), the system's text of a failed send or read, "bridge
// json: …" (the parser's text, which quotes nothing of the reply).
Result<nlohmann::json> bridge_request(std::string_view path, const nlohmann::json& body);

// The names the main program shares, in the order received. Errors: "bridge
// token missing", those of bridge_request, the reply's own "error" text.
Result<std::vector<std::string>> bridge_list_secrets(const std::filesystem::path& vault_path);

// A secret's value. Errors as above, and "bridge returned no value".
Result<std::string> bridge_fetch_secret(const std::filesystem::path& vault_path, std::string_view name);

namespace testing {
// Replaces kBridgeReadTimeout (zero restores it): a silent peer's test need
// not wait ten seconds.
void set_bridge_read_timeout(std::chrono::milliseconds timeout);
}  // namespace testing

}  // namespace qm::connector
