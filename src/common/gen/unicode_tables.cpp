// Writes the Unicode tables that the Windows build's text helpers use, taken
// from the build machine's ICU, so that trimming and lower-casing give the
// same results on Windows as the ICU-based helpers give here. Runs on the
// build machine during the build: unicode_tables <output file>.
#include <unicode/uchar.h>
#include <unicode/uversion.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Ranges = std::vector<std::pair<UChar32, UChar32>>;

template <class Pred>
Ranges ranges_of(Pred pred) {
    Ranges out;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (!pred(c)) continue;
        if (!out.empty() && out.back().second == c - 1)
            out.back().second = c;
        else
            out.emplace_back(c, c);
    }
    return out;
}

std::string hex(UChar32 c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(c));
    return buf;
}

void write_ranges(std::ofstream& out, const char* name, const Ranges& ranges) {
    out << "constexpr CodeRange " << name << "[] = {\n";
    for (const auto& [first, last] : ranges) out << "    {" << hex(first) << ", " << hex(last) << "},\n";
    out << "};\n\n";
}

// The full lower-case mapping of one code point on its own (no context), in
// the root locale, as UTF-32.
std::u32string full_lower(UChar32 c) {
    UChar in[2];
    int32_t n = 0;
    UBool error = false;
    U16_APPEND(in, n, 2, c, error);
    if (error) return {};
    UChar buf[16];
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strToLower(buf, 16, in, n, "", &status);
    std::u32string out;
    if (U_FAILURE(status)) return out;
    for (int32_t i = 0; i < len;) {
        UChar32 cp;
        U16_NEXT(buf, i, len, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: unicode_tables OUTPUT\n");
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    UVersionInfo uv;
    u_getUnicodeVersion(uv);
    char version[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(uv, version);
    out << "// Generated during the build from the build machine's ICU (Unicode " << version
        << ") by src/common/gen/unicode_tables.cpp. Do not edit.\n\n";

    write_ranges(out, "kWhiteSpace", ranges_of([](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }));
    write_ranges(out, "kCased", ranges_of([](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASED); }));
    write_ranges(out, "kCaseIgnorable",
                 ranges_of([](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE); }));

    // One code point to one other, and the few that lower-case to more than one.
    out << "constexpr LowerOne kLowerOne[] = {\n";
    std::vector<std::pair<UChar32, std::u32string>> longer;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::u32string lower = full_lower(c);
        if (lower.size() == 1) {
            if (static_cast<UChar32>(lower[0]) != c) out << "    {" << hex(c) << ", " << hex(lower[0]) << "},\n";
        } else {
            longer.emplace_back(c, lower);
        }
    }
    out << "};\n\n";
    out << "constexpr LowerMany kLowerMany[] = {\n";
    for (const auto& [c, lower] : longer) {
        out << "    {" << hex(c) << ", {";
        for (std::size_t i = 0; i < 3; ++i) out << (i ? ", " : "") << hex(i < lower.size() ? lower[i] : 0);
        out << "}},\n";
    }
    if (longer.empty()) out << "    {0, {0, 0, 0}},\n";
    out << "};\n";
    return out ? 0 : 1;
}
