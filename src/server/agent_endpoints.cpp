#include "server/agent_endpoints.h"

#include <sodium.h>

#include "agents/agent_key.h"
#include "agents/policy.h"
#include "agents/requests.h"
#include "common/bytes.h"
#include "server/router.h"
#include "vault/key.h"

namespace qm::server {

namespace {

// The session check (which takes the lock), then the operation with the
// vault path and the time read once. Every account on the computer reaches
// the port, so the agents' state is the session's like the vault.
Json locked(ServerState& state, const Json& body, agents::Operation operation) {
    return with_session(body, state,
                        [&](SessionScope& scope) { return operation(scope.vault_path(), body, now_secs()); });
}

using Decide = Json (*)(const std::filesystem::path& vault_path, const Json& body, std::uint64_t now,
                        const agents::RelayOptions& relay);

// Approve and deny refuse a missing id before they wait for the lock, and
// announce through the server's relay. The phone's decisions come this way,
// from inside the program: they need no session.
Json decision(ServerState& state, const Json& body, Decide operation) {
    if (auto refused = agents::missing_request_id(body)) return std::move(*refused);
    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    return operation(lock.vault_path(), body, now_secs(), lock.relay_options());
}

// The page's decisions: the id check, then the session check, then the same
// routine as the phone's.
Json page_decision(ServerState& state, const Json& body, Decide operation) {
    if (auto refused = agents::missing_request_id(body)) return std::move(*refused);
    return with_session(body, state, [&](SessionScope& scope) {
        return operation(scope.vault_path(), body, now_secs(), scope.lock.relay_options());
    });
}

}  // namespace

Json approve_request(ServerState& state, const Json& body) {
    return decision(state, body, agents::approve_request);
}
Json deny_request(ServerState& state, const Json& body) { return decision(state, body, agents::deny_request); }

Json agent_pending(const Json& body, ServerState& state) {
    return locked(state, body, agents::list_pending_requests);
}
Json agent_approve(const Json& body, ServerState& state) {
    return page_decision(state, body, agents::approve_request);
}
Json agent_deny(const Json& body, ServerState& state) { return page_decision(state, body, agents::deny_request); }
Json agent_grants(const Json& body, ServerState& state) {
    return locked(state, body, agents::list_active_grants);
}
Json agent_revoke(const Json& body, ServerState& state) { return locked(state, body, agents::revoke_grant); }
Json agent_revoke_all(const Json& body, ServerState& state) {
    return locked(state, body, agents::revoke_all_grants);
}
Json agent_test_request(const Json& body, ServerState& state) {
    return locked(state, body, agents::add_test_request);
}

Json agent_key_create(const Json& body, ServerState& state) {
    const std::string password = text_or_empty(body, "password");
    // Held until the key file is written: a revoke that arrives during the
    // derivations waits and is applied after this key.
    auto key_lock = agents::lock_agent_key();

    // The session check, and a copy of what the derivations need.
    Vault keys;
    Key32 dek;
    Json refused = with_session(body, state, [&](SessionScope& scope) {
        keys.salt_b64 = scope.session.salt_b64;
        keys.wrapped_dek = scope.session.wrapped_dek;
        dek = Key32::from_bytes(std::span<const std::uint8_t, Key32::kSize>(scope.session.dek.data(), Key32::kSize));
        return Json();
    });
    if (!refused.is_null()) return refused;

    // One or two derivations without the lock, so that every other request
    // does not wait for them.
    auto made = agents::make_agent_key(keys, dek, password);
    if (!made) return std::move(made).error();

    // The token must still reach the same vault; when it was locked (or
    // another vault opened) meanwhile, the request counts as coming after.
    return with_session(body, state, [&](SessionScope& scope) {
        if (sodium_memcmp(scope.session.dek.data(), dek.data(), Key32::kSize) != 0) return error_reply(kSessionExpired);
        return agents::store_agent_key(scope.vault_path(), std::move(*made), now_secs());
    });
}

Json agent_key_status(const Json& body, ServerState& state) {
    return with_session(body, state, [](SessionScope& scope) { return agents::agent_key_status(scope.vault_path()); });
}

Json agent_key_revoke(const Json& body, ServerState& state) {
    // Before the server's lock (a creation holds the key lock while it waits
    // for the server's): a creation under way finishes first.
    auto key_lock = agents::lock_agent_key();
    return with_session(body, state, [](SessionScope& scope) { return agents::revoke_agent_key(scope.vault_path()); });
}

Json agent_config(const Json& body, ServerState& state) {
    return locked(state, body, agents::get_agent_config);
}
Json agent_config_save(const Json& body, ServerState& state) {
    return locked(state, body, agents::save_agent_config);
}

}  // namespace qm::server
