// UTF-8 and UTF-16 conversions for the Windows side.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/unicode.h"

namespace qm::platform::win32 {

// UTF-8 to UTF-16 (invalid bytes become U+FFFD).
inline std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// UTF-16 to UTF-8; none when the text holds a lone surrogate.
inline std::optional<std::string> narrow_strict(std::wstring_view text) {
    std::string out;
    if (!append_utf16(out, text, LoneSurrogate::Reject)) return std::nullopt;
    return out;
}

}  // namespace qm::platform::win32
