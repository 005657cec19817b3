/*
 * Converts bytes to and from base64 text. Encoding is handed to libsodium. Decoding uses a local
 * strict decoder that reads each symbol through a 256-entry lookup table, one table per alphabet.
 * The standard pair writes "=" padding and requires it on decode; the URL-safe pair neither writes
 * nor accepts it.
 */
#include "common/base64.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>

namespace qm {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

using Table = std::array<std::uint8_t, 256>;

// Every byte starts as kInvalid and only the 64 alphabet symbols get their index, so one table
// access both checks a symbol and gives its 6-bit value.
constexpr Table make_table(bool url) {
    Table t{};
    for (auto& v : t) v = kInvalid;
    const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr Table kStandard = make_table(false);
constexpr Table kUrlSafe = make_table(true);

Unexpected<Base64Error> invalid_symbol(std::size_t index, std::uint8_t byte) {
    return unexpected(Base64Error{"Invalid symbol " + std::to_string(byte) + ", offset " +
                                  std::to_string(index) + "."});
}

// Decodes the way a strict decoder does, reporting the first fault it meets:
// the quads before the last are decoded first (any "=" there is a bad
// symbol), then the last, possibly partial, quad with its padding rules.
Result<Bytes, Base64Error> decode(std::string_view in, const Table& table, bool padded) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(in.data());
    const std::size_t len = in.size();
    const std::size_t rem = len % 4;

    // A single trailing symbol that is not valid is reported first.
    if (rem == 1) {
        std::uint8_t last = s[len - 1];
        if (last != kPad && table[last] == kInvalid) return invalid_symbol(len - 1, last);
    }
    // The loop decodes only full quads; when the length is a multiple of 4 the last quad is held
    // back for the padding checks, e.g. length 8 gives body 4, length 6 gives body 4, length 4
    // gives body 0.
    std::size_t body = len - rem;
    if (rem == 0) body = len >= 4 ? len - 4 : 0;

    Bytes out;
    out.reserve(len / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t acc = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::uint8_t v = table[s[i + j]];
            if (v == kInvalid) return invalid_symbol(i + j, s[i + j]);
            acc = (acc << 6) | v;
        }
        out.push_back(static_cast<std::uint8_t>(acc >> 16));
        out.push_back(static_cast<std::uint8_t>(acc >> 8));
        out.push_back(static_cast<std::uint8_t>(acc));
    }

    // The last quad.
    std::size_t morsels = 0, pads = 0, first_pad = 0;
    std::uint8_t last_symbol = 0;
    std::array<std::uint8_t, 4> m{};
    for (std::size_t k = 0; body + k < len; ++k) {
        std::uint8_t b = s[body + k];
        if (b == kPad) {
            // A byte needs at least two symbols, so "=" in the first two places of the last quad
            // is always a bad symbol.
            if (k < 2) return invalid_symbol(body + k, b);
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        // A symbol after padding is reported at the first "=", not at itself.
        if (pads > 0) return invalid_symbol(body + first_pad, kPad);
        std::uint8_t v = table[b];
        if (v == kInvalid) return invalid_symbol(body + k, b);
        last_symbol = b;
        m[morsels++] = v;
    }
    // One symbol alone cannot hold a byte; empty input skips this check and decodes to no bytes.
    if (len > 0 && morsels < 2)
        return unexpected(Base64Error{"Invalid input length: " + std::to_string(body + morsels)});
    if (padded) {
        // Symbols plus pads must fill the quad: two symbols need "==", three need "=".
        if ((pads + morsels) % 4 != 0) return unexpected(Base64Error{"Invalid padding"});
    } else if (pads > 0) {
        return unexpected(Base64Error{"Invalid padding"});
    }
    if (morsels == 0) return out;

    // Two symbols give 12 bits and one byte, three give 18 bits and two bytes, four give three
    // bytes.
    const std::size_t n = morsels * 6 / 8;
    // Symbols are packed from the top bit down; the mask covers the bits past the n whole bytes,
    // e.g. two symbols give n 1 and mask 0x00FFFFFF, so the second symbol's low 4 bits must be
    // zero.
    std::uint32_t acc = (std::uint32_t{m[0]} << 26) | (std::uint32_t{m[1]} << 20) |
                        (std::uint32_t{m[2]} << 14) | (std::uint32_t{m[3]} << 8);
    const std::uint32_t mask = n == 0 ? ~0u : (~0u >> (n * 8));
    if ((acc & mask) != 0) {
        return unexpected(Base64Error{"Invalid last symbol " + std::to_string(last_symbol) +
                                      ", offset " + std::to_string(body + morsels - 1) + "."});
    }
    for (std::size_t k = 0; k < n; ++k) out.push_back(static_cast<std::uint8_t>(acc >> (24 - 8 * k)));
    return out;
}

std::string encode(ByteView bytes, int variant) {
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

}  // namespace

std::string base64_encode(ByteView bytes) { return encode(bytes, sodium_base64_VARIANT_ORIGINAL); }
std::string base64url_encode(ByteView bytes) {
    return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
Result<Bytes, Base64Error> base64_decode(std::string_view text) { return decode(text, kStandard, true); }
Result<Bytes, Base64Error> base64url_decode(std::string_view text) {
    return decode(text, kUrlSafe, false);
}

}  // namespace qm
