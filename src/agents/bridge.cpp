#include "agents/bridge.h"

#include <sodium.h>

namespace qm::agents {

bool tokens_equal(std::string_view given, std::string_view stored) {
    if (given.empty() || stored.empty() || given.size() != stored.size()) return false;
    return sodium_memcmp(given.data(), stored.data(), given.size()) == 0;
}

}  // namespace qm::agents
