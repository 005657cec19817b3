// The agent arms of the API: requests and grants, the agent key and the
// policy. Each runs the session check (which takes the server's one lock, or
// answers "state poisoned" or the session text), reads the clock once and
// runs its operation from src/agents with the lock held; only the agent
// key's derivations run between two holds of the lock, under the agent key's
// own lock, which a revoke takes too (before the server's).
#pragma once

#include "server/api.h"
#include "server/state.h"

namespace qm::server {

// Requests and grants. Approve and deny check the id before the session.
Json agent_pending(const Json& body, ServerState& state);
Json agent_approve(const Json& body, ServerState& state);
Json agent_deny(const Json& body, ServerState& state);
Json agent_grants(const Json& body, ServerState& state);
Json agent_revoke(const Json& body, ServerState& state);
Json agent_revoke_all(const Json& body, ServerState& state);
Json agent_test_request(const Json& body, ServerState& state);

// Agent key and policy.
// The session check, the password check when one is given, then the key.
Json agent_key_create(const Json& body, ServerState& state);
Json agent_key_status(const Json& body, ServerState& state);
Json agent_key_revoke(const Json& body, ServerState& state);
Json agent_config(const Json& body, ServerState& state);
Json agent_config_save(const Json& body, ServerState& state);

// The decisions that arrive from the phone run these, exactly as the page's
// approve and deny do; the body holds only "id".
Json approve_request(ServerState& state, const Json& body);
Json deny_request(ServerState& state, const Json& body);

}  // namespace qm::server
