// Which arm answers which path: one line per arm. Paths without a line here
// answer {"error": "unknown api"}.
#include "server/router.h"

namespace qm::server {

void register_standard_arms(Router& router) {
    (void)router;
}

}  // namespace qm::server
