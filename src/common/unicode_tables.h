// Unicode properties and lower-case mappings from tables that the build
// generates from ICU (src/common/gen/unicode_tables.cpp). The Windows build's
// text helpers run on them, so that they give the same results there as the
// ICU-based helpers give here without carrying ICU into the program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::unicode_tables {

bool white_space(char32_t c);
bool cased(char32_t c);
bool case_ignorable(char32_t c);
// The full lower-case mapping of one code point without context: up to three
// code points, written to `out`; gives how many.
std::size_t lower(char32_t c, char32_t out[3]);

// Full lower-casing of UTF-8 text in the root locale from these tables: the
// mappings above, with capital sigma becoming final sigma at the end of a
// word. Invalid bytes pass through unchanged.
std::string to_lower(std::string_view text);

}  // namespace qm::unicode_tables
