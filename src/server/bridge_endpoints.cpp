#include "server/bridge_endpoints.h"

#include <algorithm>
#include <string>
#include <vector>

#include "agents/agent_files.h"
#include "agents/bridge.h"
#include "common/bytes.h"
#include "common/file.h"
#include "platform/platform.h"
#include "server/router.h"
#include "vault/items.h"
#include "vault/key.h"
#include "vault/log.h"

namespace qm::server {

std::optional<std::filesystem::path> check_bridge_token(ServerState& state, const Json& body) {
    const std::string given = text_or_empty(body, "token");
    auto lock = state.lock();
    if (lock.poisoned()) return std::nullopt;
    const auto& vault_path = lock.vault_path();
    if (!agents::load_agent_config(vault_path).bridge_enabled) return std::nullopt;
    auto stored = agents::read_bridge_token(vault_path);
    if (!stored) return std::nullopt;
    bool equal = agents::tokens_equal(given, *stored);
    wipe_bytes(stored->data(), stored->size());
    if (!equal) return std::nullopt;
    return vault_path;
}

namespace {

// The open vault, read again first when something else changed its file;
// null when no token is open (or the file's key is no longer the open one).
Session* served_vault(ServerState::Lock& lock) {
    if (!lock.vault()) return nullptr;
    if (lock.check_vault_file() == VaultCheck::KeyGone) return nullptr;
    return lock.vault();
}

}  // namespace

Json bridge_list(const Json& body, ServerState& state) {
    if (!check_bridge_token(state, body)) return error_reply(kBridgeTokenRejected);
    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    Session* vault = served_vault(lock);
    if (!vault) return error_reply(kBridgeVaultLocked);

    // The policy is read once for the whole list; nothing is kept between
    // requests, so a change shows on the next call.
    const agents::AgentConfig policy = agents::load_agent_config(lock.vault_path());
    auto decrypted = decrypt_items(vault->items, vault->dek);
    std::vector<std::string> titles;
    for (auto& item : decrypted) {
        // An item that does not decrypt is invisible to the bridge.
        if (!item || !item->agent_allow || !agents::category_allowed(policy, *item)) continue;
        titles.push_back(std::move(item->title));
    }
    std::stable_sort(titles.begin(), titles.end());
    Json reply = Json::object();
    reply["secrets"] = std::move(titles);
    return reply;
}

Json bridge_fetch(const Json& body, ServerState& state) {
    if (!check_bridge_token(state, body)) return error_reply(kBridgeTokenRejected);
    const std::string name = text_or_empty(body, "name");
    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    Session* vault = served_vault(lock);
    if (!vault) return error_reply(kBridgeVaultLocked);

    for (const auto& record : vault->items) {
        auto item = decrypt_item(record, vault->dek);
        if (!item || item->title != name) continue;
        if (!item->agent_allow) return error_reply(kBridgeNotShared);
        if (!agents::category_allowed(lock.vault_path(), *item)) return error_reply(kBridgeCategoryRefused);
        Json reply = Json::object();
        reply["username"] = std::move(item->username);
        reply["value"] = std::move(item->password);
        return reply;
    }
    return error_reply(kBridgeSecretNotFound);
}

Json rotate_bridge_token(const Json& body, ServerState& state) {
    return with_session(body, state, [](SessionScope& scope) {
        const auto path = agents::agent_file_path(scope.vault_path(), agents::kBridgeTokenFile);
        Bytes bytes = random_bytes(agents::kBridgeTokenBytes);
        std::string token = to_hex(bytes);
        auto written = write_file_atomic(path, token);
        wipe_bytes(bytes.data(), bytes.size());
        wipe_bytes(token.data(), token.size());
        if (!written) return error_reply("не удалось обновить токен: " + written.error().message);
        // A token file this write created has the folder's default permissions.
        (void)platform::restrict_to_user(path);
        append_log(scope.vault_path(), kBridgeTokenRotated);
        return ok_reply();
    });
}

}  // namespace qm::server
