// The JSON text that the vault writes byte for byte: strings escaped as JSON
// requires and no further. For the vault library and the sync client's push,
// which write large documents without building them first.
#pragma once

#include <string>
#include <string_view>

namespace qm::detail {

// Appends `text` as a JSON string: the quotation mark and the backslash get a
// backslash; U+0008, U+0009, U+000A, U+000C and U+000D become \b \t \n \f \r;
// other bytes below 0x20 become \u00XX with lower-case hex digits; every other
// byte (including "/", 0x7F and UTF-8 sequences) is copied as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qm::detail
