// The agent key: a random text shown to the user once, from which the same
// key derivation as for the master password makes a second wrapping of the
// vault's data key. Whoever holds the text and the vault files can open the
// vault without the master password; deleting agent-key.json revokes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "agents/agent_files.h"
#include "common/result.h"
#include "vault/keys.h"

namespace qm::agents {

// 24 random bytes, used as their 48 lower-case hex digits.
inline constexpr std::size_t kAgentKeyBytes = 24;
inline constexpr std::uint64_t kAgentKeyFileVersion = 1;

// A text that holds a secret: overwritten with zeros when it goes.
class SecretText {
public:
    SecretText() = default;
    ~SecretText();
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&&) = delete;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    std::string& text() { return text_; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// A new agent key and the wrapping of the data key under it, not stored yet.
struct NewAgentKey {
    SecretText key_text;
    std::string salt_b64;
    WrappedDek wrapped_dek;
};

// The slow part: when `password` is not empty it must open `keys` (the open
// vault's salt and wrapped data key); then a random key text, a fresh salt,
// its derivation and the wrapping of `dek`. One derivation, two with a
// password; touches no file and needs no lock. The error is the reply.
Result<NewAgentKey, Json> make_agent_key(const Vault& keys, const Key32& dek, std::string_view password);

// Writes agent-key.json for the new key (an older key stops working) and
// logs it: {"ok": true, "agent_key": text}, or the error reply, after which
// the key file is as it was. The key text is never logged or stored; the
// reply holds the only copy left when this returns.
Json store_agent_key(const std::filesystem::path& vault_path, NewAgentKey key, std::uint64_t now);

// Both steps in one: the open vault `session` gets a new agent key.
Json create_agent_key(const std::filesystem::path& vault_path, const Session& session,
                      std::string_view password, std::uint64_t now);

// {"exists", "created_at"}: whether the key file holds any UTF-8 text, and
// its "created_at" under the number rule (else 0).
Json agent_key_status(const std::filesystem::path& vault_path);

// Deletes the key file; a missing file is reported like any failure.
Json revoke_agent_key(const std::filesystem::path& vault_path);

// Creations and revocations of the agent key run one at a time, in the order
// in which they take this lock. A creation holds it from its session check
// until its key file is written, across the derivation that runs outside the
// server's lock, so a revoke that arrives meanwhile is applied after the new
// key is written and leaves no key. It is taken before the server's lock and
// never while that is held: a creation holds this one while it waits for the
// server's.
[[nodiscard]] std::unique_lock<std::mutex> lock_agent_key();

namespace testing {
// Runs in make_agent_key right before the new key's derivation (a test holds
// a creation there); empty turns it off.
void on_key_derivation(std::function<void()> hook);
// Runs in lock_agent_key before it waits for the lock.
void on_agent_key_wait(std::function<void()> hook);
}  // namespace testing

}  // namespace qm::agents
