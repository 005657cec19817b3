/*
 * Checks the Base64 encoder and decoder in the standard and URL-safe alphabets: round trips of
 * short strings, fixed encodings, and strict decoding that refuses bad padding, stray symbols and
 * wrong lengths with exact messages. Each refusal names the rejected byte's value and its
 * zero-based offset in the input.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Base64, CanonicalRoundTrip) {
    // Lengths zero to four give all three padding outcomes: none, one '=' and two '='.
    for (std::string s : {"", "A", "AB", "ABC", "ABCD", "\xff\xfe\x00\x01"}) {
        SCOPED_TRACE(s);
        std::string enc = base64_encode(as_bytes(s));
        auto dec = base64_decode(enc);
        ASSERT_TRUE(dec.has_value()) << dec.error().message;
        EXPECT_EQ(to_string(*dec), s);
    }
    EXPECT_EQ(base64_encode(as_bytes("A")), "QQ==");
    EXPECT_EQ(base64_encode(as_bytes("\xfb\xff")), "+/8=");
    // The URL-safe form swaps '+' and '/' for '-' and '_' and drops the trailing '='.
    EXPECT_EQ(base64url_encode(as_bytes("\xfb\xff")), "-_8");
}

TEST(Base64, StrictRefusals) {
    struct Case {
        const char* in;
        const char* message;
    };
    // Only canonical text decodes. In "QR==", only the top two bits of 'R' reach the single output
    // byte, so its nonzero remaining bits make it a "last symbol" error.
    const Case cases[] = {
        {"QQ", "Invalid padding"},
        {"QUI", "Invalid padding"},
        {"QQ=", "Invalid padding"},
        {"QQ===", "Invalid symbol 61, offset 2."},
        {"QQ==QQ==", "Invalid symbol 61, offset 2."},
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"QUJ=", "Invalid last symbol 74, offset 2."},
        {"Q", "Invalid input length: 1"},
        {"QUJDQ", "Invalid input length: 5"},
        {"=QQQ", "Invalid symbol 61, offset 0."},
        {"Q=QQ", "Invalid symbol 61, offset 1."},
        {"QQ=Q", "Invalid symbol 61, offset 2."},
        {"QU-D", "Invalid symbol 45, offset 2."},
        {"QUJD\n", "Invalid symbol 10, offset 4."},
        {"QU JD", "Invalid symbol 32, offset 2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = base64_decode(c.in);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(Base64, UrlSafeWithoutPadding) {
    auto ok = base64url_decode("-_8");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(to_string(*ok), "\xfb\xff");
    struct Case {
        const char* in;
        const char* message;
    };
    // The URL-safe decoder rejects padding and the standard alphabet's '+', but still checks the
    // unused bits and the length.
    const Case cases[] = {
        {"-_8=", "Invalid padding"},
        {"+_8", "Invalid symbol 43, offset 0."},
        {"-_9", "Invalid last symbol 57, offset 2."},
        {"Q", "Invalid input length: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = base64url_decode(c.in);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
}

}  // namespace
}  // namespace qm
