#include "platform/random_source.h"

#include <windows.h>
#include <bcrypt.h>
#include <ntsecapi.h>  // RtlGenRandom

#include <sodium.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace qm::platform {

namespace {

std::atomic<std::uint64_t> g_preferred{0};
std::atomic<std::uint64_t> g_fallback{0};
std::atomic<bool> g_fail_preferred{false};

// Both calls take at most a ULONG's worth of bytes at a time.
constexpr std::size_t kMaxRequest = 0x7fffffff;

bool from_preferred(unsigned char* out, ULONG n) {
    if (g_fail_preferred.load(std::memory_order_relaxed)) return false;
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

void fill(void* const buf, const std::size_t size) {
    auto* out = static_cast<unsigned char*>(buf);
    for (std::size_t left = size; left > 0;) {
        const ULONG n = static_cast<ULONG>(left > kMaxRequest ? kMaxRequest : left);
        if (from_preferred(out, n)) {
            g_preferred.fetch_add(1, std::memory_order_relaxed);
        } else if (::RtlGenRandom(out, n)) {
            g_fallback.fetch_add(1, std::memory_order_relaxed);
        } else {
            // No source at all: no key, salt or nonce may be made.
            std::abort();
        }
        out += n;
        left -= n;
    }
}

std::uint32_t random_word() {
    std::uint32_t word = 0;
    fill(&word, sizeof word);
    return word;
}

const char* source_name() { return "bcrypt-system-preferred"; }

// No stir and no close: the system keeps the generator's state. libsodium
// builds uniform numbers from random_word itself.
randombytes_implementation g_source = {
    .implementation_name = source_name,
    .random = random_word,
    .stir = nullptr,
    .uniform = nullptr,
    .buf = fill,
    .close = nullptr,
};

}  // namespace

void use_system_random_source() { randombytes_set_implementation(&g_source); }

testing::RandomSourceCounts testing::random_source_counts() {
    return {g_preferred.load(std::memory_order_relaxed), g_fallback.load(std::memory_order_relaxed)};
}

void testing::fail_preferred_random(bool fail) { g_fail_preferred.store(fail, std::memory_order_relaxed); }

}  // namespace qm::platform
