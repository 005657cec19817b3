/*
 * Derives a wrapping key from the master password with Argon2id and uses it to seal and open the
 * vault's data key. create_vault_keys makes a fresh salt and data key; open_session and unlock_dek
 * derive and unwrap; change_master_password wraps the same data key again under a new salt. Every
 * derivation passes a process-wide gate that admits a bounded number at a time in arrival order,
 * and a thread-local flag lets a nested DerivationTurn on the same thread pass without taking a
 * second place. The testing functions read the gate's counts and can hold admitted derivations.
 */
#include "vault/keys.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <sodium.h>

#include "common/base64.h"
#include "vault/aead.h"

namespace qm {

// SaltView has a fixed extent, so this equality guarantees crypto_pwhash reads exactly the salt
// the span covers.
static_assert(crypto_pwhash_SALTBYTES == kSaltSize);

namespace {

// Incremented before the length check, so rejected passwords are counted too.
std::atomic<std::uint64_t> g_derivations{0};

// A counting semaphore that admits in order of arrival: each caller draws a
// ticket and may go once fewer than kMaxConcurrentDerivations tickets before
// it are unfinished. It guards the Argon2id call alone and takes no other
// lock, so nothing can wait on it in a circle.
class DerivationGate {
public:
    void enter() {
        std::unique_lock<std::mutex> g(mutex_);
        // Admission rule: with a limit of 2 and 3 finished, tickets 3 and 4 may run and ticket 5
        // waits. Admitted tickets always form a prefix, so counting finishes is enough to keep
        // arrival order.
        const std::uint64_t ticket = next_ticket_++;
        ++waiting_;
        // Notifies so that wait_for callers see the new waiting count.
        changed_.notify_all();
        changed_.wait(g, [&] { return ticket < finished_ + kMaxConcurrentDerivations; });
        --waiting_;
        ++running_;
        peak_ = std::max(peak_, running_);
        changed_.notify_all();
        // A paused derivation is already counted as running and keeps its place, so a test can
        // hold the gate full.
        changed_.wait(g, [&] { return !paused_; });
    }

    void leave() {
        std::lock_guard<std::mutex> g(mutex_);
        --running_;
        ++finished_;
        // Wakes every waiter; only the ticket now within the limit passes its predicate.
        changed_.notify_all();
    }

    testing::DerivationGateCounts counts() {
        std::lock_guard<std::mutex> g(mutex_);
        return {running_, waiting_, peak_};
    }

    bool wait_for(std::size_t running, std::size_t waiting, std::chrono::milliseconds deadline) {
        std::unique_lock<std::mutex> g(mutex_);
        // Returns false when the deadline passes before both counts match exactly.
        return changed_.wait_for(g, deadline, [&] { return running_ == running && waiting_ == waiting; });
    }

    void set_paused(bool paused) {
        std::lock_guard<std::mutex> g(mutex_);
        paused_ = paused;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t finished_ = 0;
    std::size_t running_ = 0;
    std::size_t waiting_ = 0;
    std::size_t peak_ = 0;
    bool paused_ = false;
};

// Never destroyed: a detached connection thread may still derive while the
// process ends.
DerivationGate& derivation_gate() {
    static DerivationGate* gate = new DerivationGate();
    return *gate;
}

// Whether this thread holds a place already (a DerivationTurn).
thread_local bool t_holds_place = false;

}  // namespace

// A turn made while this thread already holds a place owns nothing: it neither enters nor leaves,
// so the outer turn's place covers it.
DerivationTurn::DerivationTurn() : owns_(!t_holds_place) {
    if (!owns_) return;
    derivation_gate().enter();
    t_holds_place = true;
}

DerivationTurn::~DerivationTurn() {
    if (!owns_) return;
    t_holds_place = false;
    derivation_gate().leave();
}

namespace {

using SaltView = std::span<const std::uint8_t, kSaltSize>;

// The salt of a vault record: Base64 when it does not decode, WrongPassword
// when it is not 16 bytes (a damaged vault rather than bad base64).
VaultResult<Bytes> vault_salt(std::string_view salt_b64) {
    auto salt = QM_TRY(detail::decode_b64(salt_b64));
    // A wrong-sized salt is reported as a wrong password, like other damage to the vault record.
    if (salt.size() != kSaltSize) return unexpected(VaultError::wrong_password());
    return salt;
}

Bytes random_salt() {
    ensure_sodium();
    Bytes salt(kSaltSize);
    randombytes_buf(salt.data(), salt.size());
    return salt;
}

void release_text(std::string& s) {
    wipe_bytes(s.data(), s.size());
    // Swapping with an empty string frees the wiped buffer; clear() alone would keep the capacity.
    std::string().swap(s);
}

}  // namespace

std::uint64_t testing::derivation_count() { return g_derivations.load(); }

testing::DerivationGateCounts testing::derivation_gate_counts() { return derivation_gate().counts(); }

bool testing::wait_for_derivation_gate(std::size_t running, std::size_t waiting, std::chrono::milliseconds deadline) {
    return derivation_gate().wait_for(running, waiting, deadline);
}

testing::DerivationPause::DerivationPause() { derivation_gate().set_paused(true); }
testing::DerivationPause::~DerivationPause() { derivation_gate().set_paused(false); }

VaultResult<Key32> derive_key(std::string_view password, SaltView salt) {
    ensure_sodium();
    g_derivations.fetch_add(1, std::memory_order_relaxed);
    // Checked before taking a place, so an over-long password never waits at the gate.
    if (password.size() > crypto_pwhash_PASSWD_MAX) {
        return unexpected(VaultError::kdf("password is too long"));
    }
    Key32 key;
    int rc;
    int error;
    {
        DerivationTurn place;
        // libsodium allocates the 64 MiB for this call alone, runs one lane
        // and clears its working memory before it frees it.
        errno = 0;
        rc = crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt.data(), kKdfPasses,
                           kKdfMemoryBytes, crypto_pwhash_ALG_ARGON2ID13);
        error = errno;
    }
    if (rc != 0) {
        return unexpected(
            VaultError::kdf(error == ENOMEM ? "memory allocation error" : "derivation failed"));
    }
    // On the failure paths above, key is destroyed and wiped with whatever the call wrote into it.
    return key;
}

VaultResult<WrappedDek> wrap_dek(const Key32& key, const Key32& dek) {
    Bytes nonce = detail::random_nonce();
    Bytes sealed;
    if (!detail::aead_seal(key, detail::NonceView(nonce.data(), kNonceSize), dek.view(),
                           as_bytes(kKeyWrapLabel), sealed)) {
        return unexpected(VaultError::crypto("wrap failed"));
    }
    return WrappedDek{base64_encode(nonce), base64_encode(sealed)};
}

VaultResult<Key32> unwrap_dek(const Key32& key, const WrappedDek& wrapped) {
    auto nonce = QM_TRY(detail::decode_b64(wrapped.nonce_b64));
    auto sealed = QM_TRY(detail::decode_b64(wrapped.ciphertext_b64));
    // A bad nonce length, a failed tag and a plaintext that is not 32 bytes all give
    // WrongPassword; only base64 errors differ.
    if (nonce.size() != kNonceSize) return unexpected(VaultError::wrong_password());
    auto plain = detail::aead_open(key, detail::NonceView(nonce.data(), kNonceSize), sealed,
                                   as_bytes(kKeyWrapLabel));
    if (!plain || plain->size() != kKeySize) return unexpected(VaultError::wrong_password());
    return Key32::from_bytes(std::span<const std::uint8_t, kKeySize>(plain->data(), kKeySize));
}

VaultResult<Key32> unlock_dek(const Vault& vault, std::string_view password) {
    auto salt = QM_TRY(vault_salt(vault.salt_b64));
    // The wrapping key is a Key32: it is zeroed when this function returns.
    Key32 wrapping = QM_TRY(derive_key(password, SaltView(salt.data(), kSaltSize)));
    return unwrap_dek(wrapping, vault.wrapped_dek);
}

VaultResult<Session> create_vault_keys(std::string_view password) {
    Bytes salt = random_salt();
    Key32 dek = Key32::random();
    Key32 wrapping = QM_TRY(derive_key(password, SaltView(salt.data(), kSaltSize)));
    // If wrapping fails, both keys are wiped on return and no session is made.
    WrappedDek wrapped = QM_TRY(wrap_dek(wrapping, dek));
    Session s;
    s.salt_b64 = base64_encode(salt);
    s.wrapped_dek = std::move(wrapped);
    s.dek = std::move(dek);
    return s;
}

VaultResult<Key32> change_master_password(Session& session, std::string_view old_password,
                                          std::string_view new_password) {
    // The old password is proved by unwrapping. The session is written only after every step
    // succeeds, so any failure leaves it unchanged; the data key itself stays the same, so items
    // are not sealed again.
    Key32 dek = QM_TRY(unlock_dek(session, old_password));
    Bytes salt = random_salt();
    Key32 wrapping = QM_TRY(derive_key(new_password, SaltView(salt.data(), kSaltSize)));
    WrappedDek wrapped = QM_TRY(wrap_dek(wrapping, dek));
    session.salt_b64 = base64_encode(salt);
    session.wrapped_dek = std::move(wrapped);
    return dek;
}

VaultResult<Session> open_session(std::string salt_b64, WrappedDek wrapped_dek,
                                  std::string_view password) {
    Session s;
    s.salt_b64 = std::move(salt_b64);
    s.wrapped_dek = std::move(wrapped_dek);
    s.dek = QM_TRY(unlock_dek(s, password));
    return s;
}

void drop_session(std::string token, Session session) {
    // The token's text is zeroed and its buffer freed before the session is dropped.
    release_text(token);
    drop_session(std::move(session));
}

void drop_session(Session session) {
    std::string().swap(session.salt_b64);
    session.wrapped_dek = WrappedDek{};
    // The items hold only ciphertext, so their memory is freed without wiping; the data key is
    // wiped here and wiped again by its destructor.
    std::vector<EncryptedItem>().swap(session.items);
    session.dek.wipe();
}

}  // namespace qm
