#include "server/audit_endpoints.h"

#include <filesystem>
#include <optional>

#include "agents/audit_log.h"
#include "common/bytes.h"

namespace qm::server {

namespace {

// The vault path, copied under the lock; none when the lock is marked
// failed. The log is read after the lock is released: opening it derives a
// key, which may wait its turn behind other derivations, and the audit files
// have their own lock for the one write a read can make (the migration).
std::optional<std::filesystem::path> vault_path_of(ServerState& state) {
    auto lock = state.lock();
    if (lock.poisoned()) return std::nullopt;
    return lock.vault_path();
}

}  // namespace

Json audit_view(const Json&, ServerState& state) {
    auto vault_path = vault_path_of(state);
    if (!vault_path) return error_reply(kStatePoisoned);
    auto tail = agents::audit_tail(*vault_path, agents::kAuditViewTail);
    Json reply = Json::object();
    reply["entries"] = agents::audit_view_rows(tail);
    return reply;
}

Json agent_stats(const Json&, ServerState& state) {
    auto vault_path = vault_path_of(state);
    if (!vault_path) return error_reply(kStatePoisoned);
    // The day the connector's daily limit counts: the UTC date.
    std::string today = agents::utc_date(now_secs());
    auto tail = agents::audit_tail(*vault_path, agents::kAuditStatsTail);
    Json reply = Json::object();
    reply["agents"] = agents::agent_stats_rows(tail, today);
    reply["date"] = std::move(today);
    return reply;
}

}  // namespace qm::server
