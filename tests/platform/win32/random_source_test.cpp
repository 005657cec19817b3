// libsodium's random bytes on Windows come from the system-preferred
// generator (BCryptGenRandom), and from RtlGenRandom only when that fails.
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "platform/random_source.h"

namespace {

namespace testing_source = qm::platform::testing;

struct FallbackReset {
    ~FallbackReset() { testing_source::fail_preferred_random(false); }
};

bool all_zero(const qm::Bytes& b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

TEST(RandomSource, EveryDrawGoesThroughTheRegisteredSource) {
    qm::ensure_sodium();
    EXPECT_EQ(std::string(randombytes_implementation_name()), "bcrypt-system-preferred");

    // The program's own draws, and libsodium's (its nonces and salts use
    // randombytes_buf), are served by the system-preferred generator.
    const auto before = testing_source::random_source_counts();
    const qm::Bytes token = qm::random_bytes(16);
    std::array<unsigned char, 24> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    (void)randombytes_uniform(1000);
    const auto after = testing_source::random_source_counts();
    EXPECT_GE(after.preferred - before.preferred, 3u);
    EXPECT_EQ(after.fallback, before.fallback);
    EXPECT_FALSE(all_zero(token));
}

TEST(RandomSource, RtlGenRandomServesWhenThePreferredGeneratorFails) {
    qm::ensure_sodium();
    FallbackReset reset;
    testing_source::fail_preferred_random(true);
    const auto before = testing_source::random_source_counts();
    const qm::Bytes a = qm::random_bytes(32);
    const qm::Bytes b = qm::random_bytes(32);
    const auto after = testing_source::random_source_counts();
    EXPECT_EQ(after.preferred, before.preferred);
    EXPECT_EQ(after.fallback - before.fallback, 2u);
    EXPECT_FALSE(all_zero(a));
    EXPECT_NE(a, b);
}

}  // namespace
