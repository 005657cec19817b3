// Which arm answers which path: one line per arm. Paths without a line here
// answer {"error": "unknown api"}.
#include "server/onboarding_endpoints.h"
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

    // Settings, onboarding and maintenance.
    router.set_arm("/api/settings", settings_get);
    router.set_arm("/api/settings-save", settings_save);
    router.set_arm("/api/onboarding/finish", onboarding_finish);
    router.set_arm("/api/onboarding/agent-config", onboarding_agent_config);
    router.set_arm("/api/onboarding/save-claude", onboarding_save_claude);
    router.set_arm("/api/version", version_get);
    router.set_arm("/api/diagnostics", diagnostics_get);
    router.set_arm("/api/self-test", self_test);
    router.set_arm("/api/open-log", open_log);
    router.set_arm("/api/clear-log", clear_log);
    router.set_arm("/api/open-data-folder", open_data_folder_arm);
}

}  // namespace qm::server
