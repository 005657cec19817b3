// Which arm answers which path: one line per arm. Paths without a line here
// answer {"error": "unknown api"}.
#include "server/audit_endpoints.h"
#include "server/bridge_endpoints.h"
#include "server/router.h"
#include "server/settings_endpoints.h"
#include "server/vault_endpoints.h"

namespace qm::server {

void register_standard_arms(Router& router) {
    // The vault.
    router.set_arm("/api/status", vault_status);
    router.set_arm("/api/create", vault_create);
    router.set_arm("/api/unlock", vault_unlock);
    router.set_arm("/api/lock", vault_lock);
    router.set_session_arm("/api/list", vault_list);
    router.set_session_arm("/api/item", vault_item);
    router.set_session_arm("/api/save", vault_save);
    router.set_session_arm("/api/delete", vault_delete);
    router.set_session_arm("/api/passwd", vault_passwd, vault_passwd_fields);

    // Settings.
    router.set_arm("/api/settings", settings_get);

    // The agent bridge.
    router.set_arm("/api/agent-bridge-rotate", rotate_bridge_token);

    // The agents' audit log.
    router.set_arm("/api/agent-audit", audit_view);
    router.set_arm("/api/agent-stats", agent_stats);
}

}  // namespace qm::server
