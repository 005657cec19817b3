// The system's cryptographic random source under libsodium, which draws every
// key, salt, nonce and token.
#pragma once

#include <cstdint>

namespace qm::platform {

// Puts the system's preferred source in place for libsodium: on Windows
// BCryptGenRandom with the system-preferred generator, and RtlGenRandom only
// when that call fails (libsodium's own Windows source is RtlGenRandom
// alone); elsewhere libsodium's own use of the system source stays. Must run
// before sodium_init and before any random byte is drawn; ensure_sodium
// (common/bytes.h) does both, once per process.
void use_system_random_source();

namespace testing {
// How many requests for random bytes each of the two Windows calls served
// (both zero on other systems).
struct RandomSourceCounts {
    std::uint64_t preferred = 0;
    std::uint64_t fallback = 0;
};
RandomSourceCounts random_source_counts();
// Makes the system-preferred generator count as failed, so that the second
// call serves instead.
void fail_preferred_random(bool fail);
}  // namespace testing

}  // namespace qm::platform
