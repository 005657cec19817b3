// Keys in memory: a fixed 32-byte buffer that cannot be copied and overwrites
// itself with zeros whenever it lets go of its bytes (destruction, move,
// wipe()).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/bytes.h"
#include "vault/labels.h"

namespace qm {

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void wipe_bytes(void* data, std::size_t size);

class Key32 {
public:
    static constexpr std::size_t kSize = kKeySize;

    Key32() noexcept : bytes_{} {}
    ~Key32() { wipe(); }
    Key32(const Key32&) = delete;
    Key32& operator=(const Key32&) = delete;
    Key32(Key32&& other) noexcept;
    Key32& operator=(Key32&& other) noexcept;

    // 32 bytes from the system's cryptographic random source.
    static Key32 random();
    // A copy of exactly 32 bytes (callers check the size first).
    static Key32 from_bytes(std::span<const std::uint8_t, kSize> bytes);

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    ByteView view() const noexcept { return {bytes_.data(), bytes_.size()}; }
    static constexpr std::size_t size() noexcept { return kSize; }

    void wipe() noexcept;

private:
    std::array<std::uint8_t, kSize> bytes_;
};

// A byte buffer for plaintexts that hold secrets (decrypted keys and items):
// wiped before its memory is released.
class SecretBuffer {
public:
    explicit SecretBuffer(std::size_t size) : bytes_(size) {}
    ~SecretBuffer() { wipe_bytes(bytes_.data(), bytes_.size()); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    // A moved-from buffer is empty, so only the new owner wipes the bytes.
    SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBuffer& operator=(SecretBuffer&&) = delete;

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    ByteView view() const noexcept { return {bytes_.data(), bytes_.size()}; }

private:
    Bytes bytes_;
};

namespace testing {
// Test hook on key storage: called by Key32::wipe() with the key's own bytes,
// once just before they are zeroed (zeroed = false) and once right after
// (zeroed = true), while the memory still belongs to the key. Null turns it
// off. Tests only; not for production code.
using KeyWipeObserver = void (*)(ByteView storage, bool zeroed, void* context);
void set_key_wipe_observer(KeyWipeObserver observer, void* context);
}  // namespace testing

}  // namespace qm
