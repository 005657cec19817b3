// The sync and device arms of the API (sync settings, a sync round, the
// device list and revoke, registration at the maker's sync service) and the
// two transfer-code arms. The session arms hold the lock across their curl
// calls; registration and the checks of a set-up code run before it.
#pragma once

#include <optional>

#include "server/api.h"
#include "server/state.h"

namespace qm::server {

inline constexpr std::string_view kSyncNotConfigured = "синхронизация не настроена";

Json sync_settings(const Json& body, SessionScope& scope);
Json sync_settings_save(const Json& body, SessionScope& scope);
Json sync_run(const Json& body, SessionScope& scope);
Json devices_list(const Json& body, SessionScope& scope);
Json device_revoke(const Json& body, SessionScope& scope);
// Refuses a revoke without a target before the session check.
std::optional<Json> device_revoke_fields(const Json& body);
Json register_server(const Json& body, ServerState& state);

Json pair_code(const Json& body, SessionScope& scope);
Json import_code(const Json& body, ServerState& state);

}  // namespace qm::server
