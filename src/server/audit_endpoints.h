// The two read-only views of the agents' audit log that the Agents screen
// shows: the recent entries and today's counts per agent. Both run the
// session check (the body's "token"), read nothing else of the body, and hold
// the server's lock only for that check and to copy the vault path: the
// file's reading, its key derivation and a migration of an older plain log
// (under the agent files' own lock) come after.
#pragma once

#include "server/api.h"
#include "server/state.h"

namespace qm::server {

// {"entries": [{"ts", "agent", "secret", "tool", "result"}, ...]}: at most the
// newest 50 of the last 200 values, oldest first.
Json audit_view(const Json& body, ServerState& state);

// {"date": today's UTC date, "agents": [{"agent", "total", "granted",
// "denied"}, ...]} over the last 5,000 values.
Json agent_stats(const Json& body, ServerState& state);

}  // namespace qm::server
