/*
 * Keeps key bytes in memory so they are zeroed whenever they are released. A move copies the bytes
 * and then wipes the source, move assignment wipes the target first, and each wipe goes through
 * sodium_memzero. A test observer and its context, held in two atomics, see the key's storage just
 * before and just after each wipe.
 */
#include "vault/key.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sodium.h>

namespace qm {

void wipe_bytes(void* data, std::size_t size) {
    if (size != 0) sodium_memzero(data, size);
}

namespace {
std::atomic<testing::KeyWipeObserver> g_observer{nullptr};
std::atomic<void*> g_observer_context{nullptr};
}  // namespace

void testing::set_key_wipe_observer(KeyWipeObserver observer, void* context) {
    g_observer_context.store(context);
    g_observer.store(observer);
}

Key32::Key32(Key32&& other) noexcept {
    std::memcpy(bytes_.data(), other.bytes_.data(), kSize);
    other.wipe();
}

Key32& Key32::operator=(Key32&& other) noexcept {
    // Without this guard a self-move would wipe the bytes it is about to copy.
    if (this != &other) {
        wipe();
        std::memcpy(bytes_.data(), other.bytes_.data(), kSize);
        other.wipe();
    }
    return *this;
}

Key32 Key32::random() {
    ensure_sodium();
    Key32 k;
    randombytes_buf(k.bytes_.data(), kSize);
    return k;
}

Key32 Key32::from_bytes(std::span<const std::uint8_t, kSize> bytes) {
    Key32 k;
    std::memcpy(k.bytes_.data(), bytes.data(), kSize);
    return k;
}

void Key32::wipe() noexcept {
    auto observer = g_observer.load(std::memory_order_relaxed);
    if (observer) observer(view(), false, g_observer_context.load());
    sodium_memzero(bytes_.data(), kSize);
    if (observer) observer(view(), true, g_observer_context.load());
}

}  // namespace qm
