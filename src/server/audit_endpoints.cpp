#include "server/audit_endpoints.h"

#include <filesystem>

#include "agents/audit_log.h"
#include "common/bytes.h"
#include "server/router.h"

namespace qm::server {

namespace {

// The session check; when it passes, `vault_path` is copied under the lock
// and a null reply is returned. The log is read after the lock is released:
// opening it derives a key, which may wait its turn behind other
// derivations, and the audit files have their own lock for the one write a
// read can make (the migration).
Json checked_vault_path(const Json& body, ServerState& state, std::filesystem::path& vault_path) {
    return with_session(body, state, [&](SessionScope& scope) {
        vault_path = scope.vault_path();
        return Json();
    });
}

}  // namespace

Json audit_view(const Json& body, ServerState& state) {
    std::filesystem::path vault_path;
    if (Json refused = checked_vault_path(body, state, vault_path); !refused.is_null()) return refused;
    auto tail = agents::audit_tail(vault_path, agents::kAuditViewTail);
    Json reply = Json::object();
    reply["entries"] = agents::audit_view_rows(tail);
    return reply;
}

Json agent_stats(const Json& body, ServerState& state) {
    std::filesystem::path vault_path;
    if (Json refused = checked_vault_path(body, state, vault_path); !refused.is_null()) return refused;
    // The day the connector's daily limit counts: the UTC date.
    std::string today = agents::utc_date(now_secs());
    auto tail = agents::audit_tail(vault_path, agents::kAuditStatsTail);
    Json reply = Json::object();
    reply["agents"] = agents::agent_stats_rows(tail, today);
    reply["date"] = std::move(today);
    return reply;
}

}  // namespace qm::server
