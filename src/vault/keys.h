// The vault's key hierarchy: one random 32-byte data key per vault, stored
// only wrapped under a key that Argon2id derives from the master password and
// a random 16-byte salt.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vault/error.h"
#include "vault/key.h"
#include "vault/records.h"

namespace qm {

// A new master password needs at least this many characters (code points).
inline constexpr std::size_t kMinMasterPasswordChars = 8;

// An unlocked vault: the vault file's three fields (so it can be written back
// as the file at any time) and the data key, which is never written.
struct Session : Vault {
    Key32 dek;
};

// How many derivations may run at once in this process. Each takes 64 MiB for
// its duration, and several requests need no token (unlock, the transfer
// code): without a bound, parallel requests could take all the memory there
// is. Further derivations wait their turn, in order of arrival.
inline constexpr std::size_t kMaxConcurrentDerivations = 2;

// A place at the derivation gate, waited for in order of arrival and held
// until destruction. derive_key takes one for its own call; a caller that
// needs much memory for its derivation (an unlock reads and parses the whole
// vault file) takes its place first, so that what waits holds nothing, and
// derive_key on the same thread then uses that place.
class DerivationTurn {
public:
    DerivationTurn();
    ~DerivationTurn();
    DerivationTurn(const DerivationTurn&) = delete;
    DerivationTurn& operator=(const DerivationTurn&) = delete;

private:
    bool owns_;  // false when the thread held a place already
};

// Argon2id v0x13, 64 MiB, 3 passes, one lane, 32-byte output. The password is
// used as its bytes, unchanged. Waits for a DerivationTurn unless the thread
// holds one; the caller should hold no lock that others need meanwhile.
// Errors: Kdf.
VaultResult<Key32> derive_key(std::string_view password, std::span<const std::uint8_t, kSaltSize> salt);

// Seals the data key under `key` with a fresh nonce. Errors: Crypto "wrap failed".
VaultResult<WrappedDek> wrap_dek(const Key32& key, const Key32& dek);
// Errors: Base64 (nonce, then ciphertext), WrongPassword (nonce length, tag,
// plaintext length).
VaultResult<Key32> unwrap_dek(const Key32& key, const WrappedDek& wrapped);

// The data key of a vault (or of a session). Errors: Base64, WrongPassword, Kdf.
VaultResult<Key32> unlock_dek(const Vault& vault, std::string_view password);

// A new session with a fresh salt and data key and no items. Errors: Kdf, Crypto.
VaultResult<Session> create_vault_keys(std::string_view password);

// Re-wraps the session's data key under the new password with a new salt and
// returns the data key. The session changes only when everything succeeded.
VaultResult<Key32> change_master_password(Session& session, std::string_view old_password,
                                          std::string_view new_password);

// A session with no items over the given salt text and wrapped key (used
// when a device is set up from a transfer code). Errors as unlock_dek.
VaultResult<Session> open_session(std::string salt_b64, WrappedDek wrapped_dek,
                                  std::string_view password);

// Destroys a session-table entry: releases the token, the texts and the items,
// then overwrites the data key with zeros before its memory is released.
void drop_session(std::string token, Session session);
// The same for a session that is not (or no longer) in the table.
void drop_session(Session session);

namespace testing {
// How many derivations this process has started (derive_key calls); lets
// tests show which checks come before the derivation.
std::uint64_t derivation_count();

// The derivation gate as it stands: derivations running (holding a place)
// and waiting for one, and the most that ever ran at once.
struct DerivationGateCounts {
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::size_t peak_running = 0;
};
DerivationGateCounts derivation_gate_counts();
// Waits until exactly `running` derivations hold a place and `waiting` wait;
// whether they did within `deadline`, which only keeps a broken gate from
// hanging a test run.
bool wait_for_derivation_gate(std::size_t running, std::size_t waiting,
                              std::chrono::milliseconds deadline = std::chrono::seconds(60));

// While one lives, a derivation that gets its place stops there, before its
// work, and keeps the place until the pause ends: a test sees the queue
// standing still.
class DerivationPause {
public:
    DerivationPause();
    ~DerivationPause();
    DerivationPause(const DerivationPause&) = delete;
    DerivationPause& operator=(const DerivationPause&) = delete;
};
}  // namespace testing

}  // namespace qm
