// Which arm answers which path: one line per arm. Paths without a line here
// answer {"error": "unknown api"}.
#include "server/import_endpoints.h"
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

    // Import and export. The imports check their input before the session
    // check and call it themselves, so their slow part runs outside the lock.
    router.set_session_arm("/api/export", export_plain);
    router.set_session_arm("/api/export-csv", export_csv);
    router.set_arm("/api/export-enc", export_encrypted);
    router.set_arm("/api/import", import_plain);
    router.set_arm("/api/import-enc", import_encrypted);
    router.set_arm("/api/import-csv", import_csv);

    // Settings.
    router.set_arm("/api/settings", settings_get);
}

}  // namespace qm::server
