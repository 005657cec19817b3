#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string to_string(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Lower-case hexadecimal, two digits a byte, high half first.
std::string to_hex(ByteView bytes);

// Whole seconds since 1970 in UTC; a clock before 1970 gives 0.
std::uint64_t now_secs();
// Whole milliseconds since 1970 in UTC; a clock before 1970 gives 0.
std::uint64_t now_millis();

// Initialises libsodium once per process, with the system's random source
// put in place first (platform/random_source.h); safe from any thread. Every
// routine calls it before it touches the library.
void ensure_sodium();

// Bytes from the operating system's cryptographic random source.
void random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

}  // namespace qm
