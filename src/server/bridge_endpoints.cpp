#include "server/bridge_endpoints.h"

#include <string>

#include "agents/agent_files.h"
#include "common/bytes.h"
#include "common/file.h"
#include "platform/platform.h"
#include "vault/key.h"
#include "vault/log.h"

namespace qm::server {

Json rotate_bridge_token(const Json&, ServerState& state) {
    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    const auto path = agents::agent_file_path(lock.vault_path(), agents::kBridgeTokenFile);
    Bytes bytes = random_bytes(agents::kBridgeTokenBytes);
    std::string token = to_hex(bytes);
    auto written = write_file_atomic(path, token);
    wipe_bytes(bytes.data(), bytes.size());
    wipe_bytes(token.data(), token.size());
    if (!written) return error_reply("не удалось обновить токен: " + written.error().message);
    // A token file this write created has the folder's default permissions.
    (void)platform::restrict_to_user(path);
    append_log(lock.vault_path(), kBridgeTokenRotated);
    return ok_reply();
}

}  // namespace qm::server
