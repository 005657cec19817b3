#include "server/agent_endpoints.h"

#include "agents/agent_key.h"
#include "agents/policy.h"
#include "agents/requests.h"
#include "common/bytes.h"
#include "server/router.h"

namespace qm::server {

namespace {

// The lock, then the operation with the vault path and the time read once.
Json locked(ServerState& state, const Json& body, agents::Operation operation) {
    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    return operation(lock.vault_path(), body, now_secs());
}

// Approve and deny refuse a missing id before they wait for the lock.
Json decision(ServerState& state, const Json& body, agents::Operation operation) {
    if (auto refused = agents::missing_request_id(body)) return std::move(*refused);
    return locked(state, body, operation);
}

}  // namespace

Json approve_request(ServerState& state, const Json& body) {
    return decision(state, body, agents::approve_request);
}
Json deny_request(ServerState& state, const Json& body) { return decision(state, body, agents::deny_request); }

Json agent_pending(const Json& body, ServerState& state) {
    return locked(state, body, agents::list_pending_requests);
}
Json agent_approve(const Json& body, ServerState& state) { return approve_request(state, body); }
Json agent_deny(const Json& body, ServerState& state) { return deny_request(state, body); }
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
    return with_session(body, state, [&](SessionScope& scope) {
        return agents::create_agent_key(scope.vault_path(), scope.session, password, now_secs());
    });
}

Json agent_key_status(const Json&, ServerState& state) {
    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    return agents::agent_key_status(lock.vault_path());
}

Json agent_key_revoke(const Json&, ServerState& state) {
    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    return agents::revoke_agent_key(lock.vault_path());
}

Json agent_config(const Json& body, ServerState& state) {
    return locked(state, body, agents::get_agent_config);
}
Json agent_config_save(const Json& body, ServerState& state) {
    return locked(state, body, agents::save_agent_config);
}

}  // namespace qm::server
