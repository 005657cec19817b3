// The connector's changes to the agent files: new confirmation requests, the
// command-line approval and denial, and the daily limit setting. Each holds
// the agent-files lock (shared with the main program) from its first read to
// its last write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "connector/agent_records.h"

namespace qm::connector {

// Appends a request and returns its id: "req-" + now + "-" + 8 random bytes
// in hex, never given twice. A failed write (a lock that stays taken
// included) is dropped: the id is returned all the same.
std::string create_pending_request(const std::filesystem::path& vault_path, std::string_view agent,
                                   std::string_view secret);

// Removes the request and, unless the secret's lease limit is reached, adds a
// lease of ttl_secs. Errors: "request {} not found", the lease-limit text
// (the request is gone then too), "write pending: …", "write grants: …"
// (the request is then back at the end of the list).
Result<PendingRequest> approve_pending(const std::filesystem::path& vault_path, std::string_view id);

// Removes the request and replaces the pair's denials with one of
// deny_cooldown_secs. Errors: "request {} not found", "write pending: …",
// "write denials: …" (the request is then back at the end of the list).
Result<PendingRequest> deny_pending(const std::filesystem::path& vault_path, std::string_view id);

// The text of a set-limit refused because the policy file does not read.
inline constexpr std::string_view kPolicyDoesNotRead = "policy file does not read cleanly";

// Stores daily_limit in the policy, writing all eleven members. Error:
// "write config: …"; a policy file that exists but does not read is left
// as it is ("write config: policy file does not read cleanly").
Status set_daily_limit(const std::filesystem::path& vault_path, std::uint64_t limit);

}  // namespace qm::connector
