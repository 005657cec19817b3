// The vault arms of the API: status, create, unlock, lock, list, item, save,
// delete and passwd. The key derivations (create, unlock, passwd) run without
// the server's lock; everything else holds it from its check to its reply.
#pragma once

#include <optional>
#include <string_view>

#include "server/api.h"
#include "server/state.h"
#include "vault/keys.h"

namespace qm::server {

Json vault_status(const Json& body, ServerState& state);
Json vault_create(const Json& body, ServerState& state);
Json vault_unlock(const Json& body, ServerState& state);
Json vault_lock(const Json& body, ServerState& state);
// passwd refuses a bad body before the session check (vault_passwd_fields),
// and derives its two keys without the lock.
Json vault_passwd(const Json& body, ServerState& state);
std::optional<Json> vault_passwd_fields(const Json& body);

// Session arms (the router runs the session check first).
Json vault_list(const Json& body, SessionScope& scope);
Json vault_item(const Json& body, SessionScope& scope);
Json vault_save(const Json& body, SessionScope& scope);
Json vault_delete(const Json& body, SessionScope& scope);

}  // namespace qm::server
