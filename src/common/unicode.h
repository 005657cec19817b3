#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// Removes characters with the Unicode White_Space property at both ends.
std::string trim(std::string_view text);
// The same, as a view into `text`.
std::string_view trim_view(std::string_view text);
// The text without any White_Space character, wherever it stands (bytes
// that are not valid UTF-8 stay as they are).
std::string remove_whitespace(std::string_view text);
// Full Unicode lower-casing (root locale).
std::string to_lower(std::string_view text);
// Number of Unicode code points in valid UTF-8 text.
std::size_t code_point_count(std::string_view text);
// Bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Unicode White_Space.
bool is_white_space(char32_t c);

}  // namespace qm
