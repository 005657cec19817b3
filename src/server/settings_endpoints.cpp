#include "server/settings_endpoints.h"

#include "vault/settings.h"

namespace qm::server {

Json settings_get(const Json&, ServerState& state) {
    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    return Json{{"ok", true}, {"settings", settings_to_json(load_settings(lock.vault_path()))}};
}

}  // namespace qm::server
