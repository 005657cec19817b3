#include "server/audit_endpoints.h"

#include "agents/audit_log.h"
#include "common/bytes.h"
#include "server/router.h"

namespace qm::server {

Json audit_view(const Json& body, ServerState& state) {
    return with_session(body, state, [](SessionScope& scope) {
        auto tail = agents::audit_tail(scope.vault_path(), agents::kAuditViewTail);
        Json reply = Json::object();
        reply["entries"] = agents::audit_view_rows(tail);
        return reply;
    });
}

Json agent_stats(const Json& body, ServerState& state) {
    return with_session(body, state, [](SessionScope& scope) {
        // The day the connector's daily limit counts: the UTC date.
        std::string today = agents::utc_date(now_secs());
        auto tail = agents::audit_tail(scope.vault_path(), agents::kAuditStatsTail);
        Json reply = Json::object();
        reply["agents"] = agents::agent_stats_rows(tail, today);
        reply["date"] = std::move(today);
        return reply;
    });
}

}  // namespace qm::server
