// The settings arms the page needs at start: reading the settings file.
#pragma once

#include "server/api.h"
#include "server/state.h"

namespace qm::server {

// /api/settings: {"ok": true, "settings": the ten fields}, read afresh from
// settings.json beside the vault (defaults when it is missing or unusable).
Json settings_get(const Json& body, ServerState& state);

}  // namespace qm::server
