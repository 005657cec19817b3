#pragma once

#include <cstddef>
#include <cwchar>
#include <string>
#include <string_view>

namespace qm {

// Removes characters with the Unicode White_Space property at both ends.
std::string trim(std::string_view text);
// The same, as a view into `text`.
std::string_view trim_view(std::string_view text);
// The text without any White_Space character, wherever it stands; bytes
// that are not valid UTF-8 become U+FFFD (each maximal subpart), so that the
// result is what it gives again.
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

// What append_utf16 does with a surrogate that has no partner.
enum class LoneSurrogate {
    Replace,  // it becomes U+FFFD
    Reject,   // the text cannot be converted
};
// Appends the UTF-8 form of UTF-16 text, given as code units. A high
// surrogate followed by a low one is one code point; any other surrogate is
// lone. Gives false only when a lone surrogate meets Reject, and then leaves
// `out` as it was.
bool append_utf16(std::string& out, std::u16string_view text, LoneSurrogate lone);
#if WCHAR_MAX <= 0xFFFF
// Where wchar_t is a UTF-16 code unit (Windows), its text as is.
bool append_utf16(std::string& out, std::wstring_view text, LoneSurrogate lone);
#endif

}  // namespace qm
