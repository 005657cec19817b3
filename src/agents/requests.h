// Agent requests, approvals, denials and grants: the main program's side.
//
// An agent's request waits in the pending list until the user approves it
// (a grant: that agent may take that secret until it expires) or denies it (a
// denial: that agent's new requests for it are refused for a while).
//
// Each operation is a function of (vault path, request body, now) that
// returns the reply object. The caller holds the server's one lock around it
// and reads now once; every comparison and every new expiry use that value.
// The operations that change a file take the agent-files lock from their first
// read to their last write, so the connector's changes never interleave.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "agents/agent_files.h"
#include "agents/relay.h"

namespace qm::agents {

inline constexpr std::string_view kNoRequestId = "не указан id запроса";
inline constexpr std::string_view kRequestNotFound = "запрос не найден";
inline constexpr std::string_view kLeaseNotFound = "аренда не найдена";
// Defaults of the entry fields that are not texts.
inline constexpr std::string_view kDefaultAgent = "agent";
// The test request the page offers.
inline constexpr std::string_view kTestAgent = "Тест";
inline constexpr std::string_view kTestSecret = "TEST_SECRET";

using Operation = Json (*)(const std::filesystem::path& vault_path, const Json& body, std::uint64_t now);

// {"requests": [{"id", "agent", "secret"}, ...]} in file order.
Json list_pending_requests(const std::filesystem::path& vault_path, const Json& body, std::uint64_t now);
// Turns the request named by the body's "id" into a grant, and announces it
// through `relay` (by default the program's own relay addresses).
Json approve_request(const std::filesystem::path& vault_path, const Json& body, std::uint64_t now,
                     const RelayOptions& relay = {});
// Turns the request named by the body's "id" into a denial, and announces it.
Json deny_request(const std::filesystem::path& vault_path, const Json& body, std::uint64_t now,
                  const RelayOptions& relay = {});
// {"grants": [{"secret", "agent", "expires_in"}, ...]}: the unexpired ones.
Json list_active_grants(const std::filesystem::path& vault_path, const Json& body, std::uint64_t now);
// Removes the unexpired grants of the body's "secret" and "agent".
Json revoke_grant(const std::filesystem::path& vault_path, const Json& body, std::uint64_t now);
// Empties the grants list: {"ok": true, "revoked": n}.
Json revoke_all_grants(const std::filesystem::path& vault_path, const Json& body, std::uint64_t now);
// Adds a request from the agent "Тест" for "TEST_SECRET".
Json add_test_request(const std::filesystem::path& vault_path, const Json& body, std::uint64_t now);

// The check approve and deny make before anything else, the server's lock
// included: the reply when the body's "id" is not a non-empty text.
std::optional<Json> missing_request_id(const Json& body);

}  // namespace qm::agents
