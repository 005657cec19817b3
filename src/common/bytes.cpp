#include "common/bytes.h"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/random_source.h"

namespace qm {

std::string to_hex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

namespace {

// Time since 1970 in the given unit; a clock set before 1970 counts as 0.
template <class Unit>
std::uint64_t since_epoch() {
    auto d = std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch());
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

}  // namespace

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        // sodium_init draws from the random source, so the source comes
        // first. It only fails when the system random source is unusable; no
        // key, salt or nonce may be made then.
        platform::use_system_random_source();
        if (sodium_init() < 0) std::abort();
    });
}

std::uint64_t now_secs() { return since_epoch<std::chrono::seconds>(); }

std::uint64_t now_millis() { return since_epoch<std::chrono::milliseconds>(); }

void random_bytes(std::span<std::uint8_t> out) {
    ensure_sodium();
    if (!out.empty()) randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    random_bytes(std::span<std::uint8_t>(out));
    return out;
}

}  // namespace qm
