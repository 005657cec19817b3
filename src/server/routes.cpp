// Which arm answers which path: one line per arm. Paths without a line here
// answer {"error": "unknown api"}.
#include "server/agent_endpoints.h"
#include "server/audit_endpoints.h"
#include "server/bridge_endpoints.h"
#include "server/import_endpoints.h"
#include "server/onboarding_endpoints.h"
#include "server/pairing_endpoints.h"
#include "server/router.h"
#include "server/settings_endpoints.h"
#include "server/sync_endpoints.h"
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
    router.set_arm("/api/passwd", vault_passwd);

    // Import and export. The imports check their input before the session
    // check and call it themselves, so their slow part runs outside the lock.
    router.set_session_arm("/api/export", export_plain);
    router.set_session_arm("/api/export-csv", export_csv);
    router.set_arm("/api/export-enc", export_encrypted);
    router.set_arm("/api/import", import_plain);
    router.set_arm("/api/import-enc", import_encrypted);
    router.set_arm("/api/import-csv", import_csv);

    // Agent requests and grants.
    router.set_arm("/api/agent-pending", agent_pending);
    router.set_arm("/api/agent-approve", agent_approve);
    router.set_arm("/api/agent-deny", agent_deny);
    router.set_arm("/api/agent-grants", agent_grants);
    router.set_arm("/api/agent-revoke", agent_revoke);
    router.set_arm("/api/agent-revoke-all", agent_revoke_all);
    router.set_arm("/api/agent-test-request", agent_test_request);

    // Agent key and policy.
    router.set_arm("/api/agent-key-status", agent_key_status);
    router.set_arm("/api/agent-key-create", agent_key_create);
    router.set_arm("/api/agent-key-revoke", agent_key_revoke);
    router.set_arm("/api/agent-config", agent_config);
    router.set_arm("/api/agent-config-save", agent_config_save);

    // Remote approvals: pairing the phone.
    router.set_arm("/api/telegram/pair", telegram_pair);
    router.set_arm("/api/telegram/status", telegram_status);
    router.set_arm("/api/vk-pair-code", vk_pair_code);
    router.set_arm("/api/vk-pair-status", vk_pair_status);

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

    // Sync and devices.
    router.set_session_arm("/api/sync-settings", sync_settings);
    router.set_session_arm("/api/sync-settings-save", sync_settings_save);
    router.set_session_arm("/api/sync-now", sync_run);
    router.set_session_arm("/api/devices", devices_list);
    router.set_session_arm("/api/device-revoke", device_revoke, device_revoke_fields);
    router.set_arm("/api/onboarding/register-server", register_server);

    // Transfer code.
    router.set_session_arm("/api/pair-code", pair_code);
    router.set_arm("/api/import-code", import_code);

    // The agent bridge.
    router.set_arm("/api/agent-bridge-list", bridge_list);
    router.set_arm("/api/agent-bridge-fetch", bridge_fetch);
    router.set_arm("/api/agent-bridge-rotate", rotate_bridge_token);

    // The agents' audit log.
    router.set_arm("/api/agent-audit", audit_view);
    router.set_arm("/api/agent-stats", agent_stats);
}

}  // namespace qm::server
