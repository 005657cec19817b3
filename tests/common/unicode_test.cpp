#include "common/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "common/unicode_tables.h"

#ifndef _WIN32
#include <unicode/uchar.h>
#endif

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Unicode, TrimRemovesWhiteSpaceOnly) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"  \t\r\n ", ""},
        {" abc ", "abc"},
        {"a b", "a b"},
        {"\u00A0\u3000token\u2028\u0085", "token"},  // no-break, ideographic, line separator, NEL
        {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},          // zero-width space and BOM are not White_Space
        {"\u2003пароль\u2009", "пароль"},
        {" \xff ", "\xff"},  // invalid bytes are not white space and stop the trim
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(qm::trim(c.in), c.want);
    }
}

TEST(Unicode, RemoveWhitespaceEverywhereAndOnceForAll) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {" QM1-ab\ncd\r\n ef\u00A0gh\u2028", "QM1-abcdefgh"},
        {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},  // not White_Space
        // A stray lead byte and a stray continuation byte with white space
        // between them: kept as they were, they would make U+0085 (itself
        // white space) once the line feeds are gone.
        {"\xC3\xC2\n\n\n\x85N", "\uFFFD\uFFFD\uFFFDN"},
        {"\xE2\x80 \xA8", "\uFFFD\uFFFD"},  // E2 80 A8 would be U+2028
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string once = qm::remove_whitespace(c.in);
        EXPECT_EQ(once, c.want);
        EXPECT_EQ(qm::remove_whitespace(once), once);
    }
}

TEST(Unicode, FullLowerCasing) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"QuelMora GitHub", "quelmora github"},
        {"ПАРОЛЬ Ёж", "пароль ёж"},
        {"ÀÉÎÕÜ", "àéîõü"},
        {"İ", "i\u0307"},           // full mapping: two code points, no Turkish rule
        {"ΟΔΟΣ ΣΑ", "οδος σα"},    // final sigma at a word's end only
        {"ΑΣ'Σ", "ασ'ς"},          // an apostrophe inside a word does not end it
        {"Σ", "σ"},                 // a sigma alone ends no word
        {"ΑΣ\u0301.", "ας\u0301."},  // combining marks after it are skipped
        {"A\xffΣ", "a\xffσ"},        // an invalid byte passes unchanged and ends the word before it
        {"ẞ", "ß"},
        {"", ""},
        {std::string(1000, 'A') + "İ", std::string(1000, 'a') + "i\u0307"},  // output longer than input
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        EXPECT_EQ(qm::to_lower(c.in), c.want);
    }
}

TEST(Unicode, CodePointCount) {
    EXPECT_EQ(qm::code_point_count(""), 0u);
    EXPECT_EQ(qm::code_point_count("abc"), 3u);
    EXPECT_EQ(qm::code_point_count("привет"), 6u);
    EXPECT_EQ(qm::code_point_count("😀a"), 2u);
    EXPECT_EQ(qm::code_point_count("e\u0301"), 2u);
}

// Each invalid sequence becomes one U+FFFD per maximal subpart, as standard
// lossy decoders do.
TEST(Unicode, LossyDecodingReplacesMaximalSubparts) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"пароль 😀", "пароль 😀"},
        {"\x80", kFffd},
        {"\xC0\x80", kFffd + kFffd},                    // overlong lead is never valid
        {"\xE0\x80\x80", kFffd + kFffd + kFffd},        // overlong three-byte form
        {"\xE2\x82", kFffd},                            // truncated at the end
        {"\xE2\x82" "A", kFffd + "A"},
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},        // surrogate
        {"\xF0\x9F\x98", kFffd},
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
        {"\xF5\xFF", kFffd + kFffd},
        // The Unicode standard's own example of maximal subparts.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
        // Long ASCII runs with a bad byte just before, at and after each
        // eight-byte step.
        {"0123456\x80" "89abcdef", "0123456" + kFffd + "89abcdef"},
        {"01234567\x80" "9abcdef", "01234567" + kFffd + "9abcdef"},
        {"0123456789abcdef\x80", "0123456789abcdef" + kFffd},
        {"0123456789abcde\xE2\x82", "0123456789abcde" + kFffd},
        {"01234567пароль89abcdef", "01234567пароль89abcdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(qm::utf8_lossy(c.in), c.want);
        EXPECT_EQ(qm::is_valid_utf8(c.in), c.in == c.want);
    }
}

// UTF-16 code units to UTF-8: a surrogate pair is one code point; a
// surrogate without its partner is U+FFFD, or refuses the whole text.
TEST(Unicode, Utf16ToUtf8) {
    const std::string kPrefix = "before:";
    struct Case {
        std::u16string in;
        std::string want;  // with lone surrogates replaced
        bool lone;
    } cases[] = {
        {u"", "", false},
        {u"plain ascii", "plain ascii", false},
        {u"пароль €", "пароль €", false},
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3), false},
        {u"\u007F\u0080\u07FF\u0800", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80", false},
        {u"\uD7FF\uE000\uFFFD\uFFFF", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xEF\xBF\xBF", false},
        {u"\xD83D\xDE00", "😀", false},
        {u"\xD800\xDC00", "\xF0\x90\x80\x80", false},  // U+10000
        {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF", false},  // U+10FFFF
        {u"a\xD83D\xDE00" u"b\xD83D\xDE00", "a😀b😀", false},
        {u"a\xD800", "a" + kFffd, true},                // high surrogate at the end
        {u"\xD800" u"b", kFffd + "b", true},             // high surrogate followed by no low one
        {u"a\xDC00", "a" + kFffd, true},                // low surrogate at the end
        {u"a\xDFFF" u"b", "a" + kFffd + "b", true},      // low surrogate in the middle
        {u"\xDC00\xD800", kFffd + kFffd, true},         // a pair in the wrong order
        {u"\xD800\xD800\xDC00", kFffd + "\xF0\x90\x80\x80", true},  // two highs: the second pairs
        {u"\xD83D\xDE00\xDE00", "😀" + kFffd, true},    // a low one left over after a pair
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        std::string replaced = kPrefix;
        EXPECT_TRUE(qm::append_utf16(replaced, c.in, qm::LoneSurrogate::Replace));
        EXPECT_EQ(replaced, kPrefix + c.want);

        std::string strict = kPrefix;
        EXPECT_EQ(qm::append_utf16(strict, c.in, qm::LoneSurrogate::Reject), !c.lone);
        EXPECT_EQ(strict, c.lone ? kPrefix : kPrefix + c.want);
#if WCHAR_MAX <= 0xFFFF
        // Where wchar_t is a UTF-16 unit, its text converts the same.
        const std::wstring wide(c.in.begin(), c.in.end());
        std::string from_wide;
        EXPECT_TRUE(qm::append_utf16(from_wide, wide, qm::LoneSurrogate::Replace));
        EXPECT_EQ(from_wide, c.want);
        EXPECT_EQ(qm::append_utf16(from_wide, wide, qm::LoneSurrogate::Reject), !c.lone);
#endif
    }
}

TEST(Unicode, WhiteSpaceProperty) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\u0085', U'\u00A0', U'\u2028', U'\u3000'}) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_TRUE(qm::is_white_space(c));
    }
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\0'}) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_FALSE(qm::is_white_space(c));
    }
}

#ifndef _WIN32
// The Windows build lower-cases and trims from tables generated from ICU; here
// they are held against ICU itself for every assigned code point, alone and
// in the places where final sigma looks around it.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(Unicode, GeneratedTablesAgreeWithIcu) {
    int differences = 0;
    for (char32_t c = 0; c <= 0x10FFFF && differences < 20; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED) continue;
        const std::string ch = utf8(c);
        for (const std::string& text : {ch, "A" + ch + "\u03A3", "A\u03A3" + ch}) {
            if (qm::unicode_tables::to_lower(text) != qm::to_lower(text)) {
                ADD_FAILURE() << "lower-casing differs for U+" << std::hex << static_cast<unsigned>(c);
                ++differences;
            }
        }
        if (qm::unicode_tables::white_space(c) != qm::is_white_space(c)) {
            ADD_FAILURE() << "white space differs for U+" << std::hex << static_cast<unsigned>(c);
            ++differences;
        }
    }
}
#endif

}  // namespace
