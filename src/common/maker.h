// The maker's web services, fixed when the program is built: every address
// the program reaches on its own (not one the user typed) is here. These are
// https only; tests point the server at loopback fakes instead (ServerOptions).
#pragma once

#include <string_view>

namespace qm::maker {

// The maker's web host.
#define QM_MAKER_HOST "quelmora.app"

inline constexpr std::string_view kHost = QM_MAKER_HOST;

// The sync service, where onboarding registers this device and learns the
// address of the sync server to use.
inline constexpr std::string_view kSyncServiceUrl = "https://" QM_MAKER_HOST "/quelmora/sync/api.php";

}  // namespace qm::maker
