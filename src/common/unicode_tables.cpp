/*
 * Answers Unicode property questions and lower-case mappings from the generated tables included
 * below. Property tables are sorted code-point ranges searched by binary search, and lower-casing
 * tries the multi-code-point mappings before the one-to-one ones.
 */
#include "common/unicode_tables.h"

#include <algorithm>
#include <iterator>

namespace qm::unicode_tables {

namespace {

struct CodeRange {
    char32_t first, last;
};
struct LowerOne {
    char32_t from, to;
};
struct LowerMany {
    char32_t from;
    char32_t to[3];
};

#include "unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
    // Finds the first range starting above c, then checks the one before it. This holds only while
    // each table is sorted by first with no overlaps: with [9,13],[32,32] and c=11 it lands on
    // [9,13].
    auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                               [](char32_t v, const CodeRange& r) { return v < r.first; });
    if (it == std::begin(ranges)) return false;
    --it;
    return c <= it->last;
}

}  // namespace

bool white_space(char32_t c) { return in_ranges(kWhiteSpace, c); }
bool cased(char32_t c) { return in_ranges(kCased, c); }
bool case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }

std::size_t lower(char32_t c, char32_t out[3]) {
    // Multi-code-point mappings are searched linearly and win. An entry whose first target is 0 is
    // skipped, and copying stops at a 0 or after three.
    auto many = std::find_if(std::begin(kLowerMany), std::end(kLowerMany),
                             [&](const LowerMany& m) { return m.from == c && m.to[0] != 0; });
    if (many != std::end(kLowerMany)) {
        std::size_t n = 0;
        while (n < 3 && many->to[n] != 0) {
            out[n] = many->to[n];
            ++n;
        }
        return n;
    }
    // kLowerOne must be sorted by from. A code point without an entry maps to itself, so the count
    // is at least one.
    auto one = std::lower_bound(std::begin(kLowerOne), std::end(kLowerOne), c,
                                [](const LowerOne& m, char32_t v) { return m.from < v; });
    out[0] = one != std::end(kLowerOne) && one->from == c ? one->to : c;
    return 1;
}

}  // namespace qm::unicode_tables
