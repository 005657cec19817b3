#include "common/unicode.h"

#include "common/unicode_tables.h"

#include <cstdint>
#include <cstring>

// The Windows build carries no ICU: its white space and lower-casing come
// from tables generated from the build machine's ICU (unicode_tables.h).
#ifndef _WIN32
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>
#endif

namespace qm {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Decoded {
    char32_t cp;      // valid only when ok
    std::size_t len;  // bytes consumed; for an invalid sequence its maximal subpart
    bool ok;
};

// Decodes one UTF-8 sequence at s[i]. An invalid sequence consumes its
// maximal subpart: the longest prefix that could still have begun a valid
// sequence, or one byte when even the first byte cannot. This is the
// replacement rule that standard lossy decoders follow, so that the number
// of U+FFFD matches theirs.
Decoded decode_at(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0, 1, false};
    }

    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) return {0, k, false};
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80;
        unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return {0, k, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, k, true};
}

// Decodes the last code point of s[0..end), for trimming from the right.
// Gives ok=false when the bytes before end do not end with a valid sequence.
Decoded decode_before(std::string_view s, std::size_t end) {
    std::size_t start = end;
    // A sequence is at most four bytes: step back over continuation bytes.
    while (start > 0 && end - start < 4) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    Decoded d = decode_at(s, start);
    if (!d.ok || start + d.len != end) return {0, 1, false};
    return d;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

template <class Unit>
bool append_utf16_units(std::string& out, std::basic_string_view<Unit> text, LoneSurrogate lone) {
    const std::size_t start = out.size();
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = static_cast<char16_t>(text[i]);
        if (c < 0xD800 || c > 0xDFFF) {
            append_utf8(out, c);
            continue;
        }
        if (c <= 0xDBFF && i + 1 < n) {
            const char32_t d = static_cast<char16_t>(text[i + 1]);
            if (d >= 0xDC00 && d <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
                ++i;
                continue;
            }
        }
        if (lone == LoneSurrogate::Reject) {
            out.resize(start);
            return false;
        }
        out.append(kReplacement);
    }
    return true;
}

// Final sigma: a capital sigma is preceded by a cased letter and not followed
// by one, case-ignorable characters (apostrophes, combining marks) skipped on
// both sides. An invalid byte ends the look like any uncased character.
bool cased_letter_before(std::string_view s, std::size_t pos) {
    while (pos > 0) {
        Decoded d = decode_before(s, pos);
        if (!d.ok) return false;
        if (!unicode_tables::case_ignorable(d.cp)) return unicode_tables::cased(d.cp);
        pos -= d.len;
    }
    return false;
}

bool cased_letter_after(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        Decoded d = decode_at(s, pos);
        if (!d.ok) return false;
        if (!unicode_tables::case_ignorable(d.cp)) return unicode_tables::cased(d.cp);
        pos += d.len;
    }
    return false;
}

}  // namespace

std::string unicode_tables::to_lower(std::string_view text) {
    constexpr char32_t kCapitalSigma = 0x03A3, kSmallSigma = 0x03C3, kFinalSigma = 0x03C2;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decode_at(text, i);
        if (!d.ok) {
            out.append(text.substr(i, d.len));
        } else if (d.cp == kCapitalSigma) {
            bool final = cased_letter_before(text, i) && !cased_letter_after(text, i + d.len);
            append_utf8(out, final ? kFinalSigma : kSmallSigma);
        } else {
            char32_t mapped[3];
            std::size_t n = lower(d.cp, mapped);
            for (std::size_t k = 0; k < n; ++k) append_utf8(out, mapped[k]);
        }
        i += d.len;
    }
    return out;
}

#ifdef _WIN32

bool is_white_space(char32_t c) { return unicode_tables::white_space(c); }

std::string to_lower(std::string_view text) { return unicode_tables::to_lower(text); }

#else

bool is_white_space(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string to_lower(std::string_view text) {
    if (text.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: no language-specific rules (no Turkish dotless i),
    // but the full mappings, final sigma included.
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                              &ucasemap_close);
    if (U_FAILURE(status)) return std::string(text);

    // Lower-casing can grow the text (U+0130 becomes two code points), so
    // try once with some room and again with the size ICU asks for.
    std::string out(text.size() + text.size() / 2 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                         text.data(), static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::string(text);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::string(text);
}

#endif

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

std::string_view trim_view(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        Decoded d = decode_at(text, begin);
        if (!d.ok || !is_white_space(d.cp)) break;
        begin += d.len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        Decoded d = decode_before(text, end);
        if (!d.ok || !is_white_space(d.cp)) break;
        end -= d.len;
    }
    return text.substr(begin, end - begin);
}

std::string remove_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decode_at(text, i);
        // Bytes that are not UTF-8 become U+FFFD: kept as they are, two of
        // them could join into a character (white space, even) once the
        // white space between them is gone.
        if (!d.ok) out.append(kReplacement);
        else if (!is_white_space(d.cp)) out.append(text.substr(i, d.len));
        i += d.len;
    }
    return out;
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += decode_at(text, i).len;
    return count;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII, most of any reply, go over whole.
        std::size_t ascii = i;
        while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
        out.append(bytes.substr(i, ascii - i));
        i = ascii;
        if (i == bytes.size()) break;
        Decoded d = decode_at(bytes, i);
        if (d.ok)
            out.append(bytes.substr(i, d.len));
        else
            out.append(kReplacement);
        i += d.len;
    }
    return out;
}

bool append_utf16(std::string& out, std::u16string_view text, LoneSurrogate lone) {
    return append_utf16_units(out, text, lone);
}

#if WCHAR_MAX <= 0xFFFF
bool append_utf16(std::string& out, std::wstring_view text, LoneSurrogate lone) {
    return append_utf16_units(out, text, lone);
}
#endif

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, eight bytes at a time: most texts checked here are
        // large and nearly all ASCII (logs, base64, JSON).
        while (i + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= bytes.size()) break;
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        Decoded d = decode_at(bytes, i);
        if (!d.ok) return false;
        i += d.len;
    }
    return true;
}

}  // namespace qm
