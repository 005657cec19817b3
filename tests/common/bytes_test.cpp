/*
 * Checks hex encoding, that random byte draws differ, and that the two clocks agree in Unix time.
 */
#include "common/bytes.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Bytes, ToHexIsLowerCaseHighHalfFirst) {
    EXPECT_EQ(qm::to_hex({}), "");
    const qm::Bytes b{0x00, 0x0f, 0xa5, 0xff, 0x10};
    EXPECT_EQ(qm::to_hex(b), "000fa5ff10");
    // Each byte becomes two digits, so 16 random bytes give 32 characters.
    EXPECT_EQ(qm::to_hex(qm::random_bytes(16)).size(), 32u);
}

TEST(Bytes, RandomBytesDiffer) {
    std::set<qm::Bytes> seen;
    for (int i = 0; i < 8; ++i) seen.insert(qm::random_bytes(16));
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_TRUE(qm::random_bytes(0).empty());
}

TEST(Bytes, ClockIsUnixTime) {
    // 2026-01-01 is well past; the milliseconds agree with the seconds.
    auto s = qm::now_secs();
    auto ms = qm::now_millis();
    EXPECT_GT(s, 1767225600u);
    // The two readings must fall within one second of each other.
    EXPECT_LE(s, ms / 1000 + 1);
    EXPECT_GE(s + 1, ms / 1000);
}

}  // namespace
