#include "platform/random_source.h"

namespace qm::platform {

// libsodium reads the system's source itself here (getrandom, or
// /dev/urandom where that call is missing).
void use_system_random_source() {}

testing::RandomSourceCounts testing::random_source_counts() { return {}; }

void testing::fail_preferred_random(bool) {}

}  // namespace qm::platform
