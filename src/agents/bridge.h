// What the bridge endpoints and the connector share: the comparison of the
// bridge token.
#pragma once

#include <string_view>

namespace qm::agents {

// Whether the token a caller gave is the stored one: false when either is
// empty or their lengths differ, otherwise a comparison whose time does not
// depend on where the two differ.
bool tokens_equal(std::string_view given, std::string_view stored);

}  // namespace qm::agents
