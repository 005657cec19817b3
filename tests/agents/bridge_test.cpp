// The bridge's shared rules: the token comparison.
#include "agents/bridge.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::agents {
namespace {

// The table fixes tokens_equal as a match of identical, non-empty bytes only: two empty strings do
// not match, a length difference either way fails, case counts, and an embedded NUL does not end
// the comparison.
TEST(TokensEqual, OnlyTheSameNonEmptyBytesMatch) {
    const std::string stored(48, 'a');
    std::string last_differs = stored;
    // Only the final byte of 48 differs, so a comparison that stopped before the end would wrongly
    // report a match.
    last_differs.back() = 'b';
    struct Case {
        const char* name;
        std::string given, stored;
        bool equal;
    } cases[] = {
        {"same", stored, stored, true},
        {"both empty", "", "", false},
        {"given empty", "", stored, false},
        {"stored empty", stored, "", false},
        {"shorter", stored.substr(1), stored, false},
        {"longer", stored + "a", stored, false},
        {"last byte differs", last_differs, stored, false},
        {"upper case", std::string(48, 'A'), stored, false},
        {"a NUL inside", std::string("ab\0d", 4), std::string("ab\0c", 4), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokens_equal(c.given, c.stored), c.equal);
    }
}

}  // namespace
}  // namespace qm::agents
