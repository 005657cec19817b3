/*
 * Makes, stores, reports and revokes the agent key. make_agent_key does the slow work without
 * touching files: it checks the password when one is given, then draws a random key text and salt,
 * derives a key from them and wraps the data key under it. store_agent_key then writes that
 * wrapping to the key file and returns the key text in its reply, and create_agent_key chains the
 * two steps. A single process-wide mutex, handed out locked by lock_agent_key, serializes
 * creations and revocations. Two test hooks are read under their own mutex and run outside it.
 */
#include "agents/agent_key.h"

#include <string>

#include "agents/replies.h"
#include "common/base64.h"
#include "common/file.h"
#include "common/unicode.h"
#include "vault/key.h"
#include "vault/log.h"

namespace qm::agents {

namespace fs = std::filesystem;

namespace {

// Only lock_agent_key locks this mutex, and it hands the lock to the caller.
std::mutex g_key_mutex;

std::mutex g_hook_mutex;
std::function<void()> g_derivation_hook;  // guarded by g_hook_mutex
std::function<void()> g_wait_hook;        // guarded by g_hook_mutex

void run_hook(const std::function<void()>& hook) {
    // The hook is copied under the mutex and called after the mutex is released, so a hook that
    // blocks or installs a new hook does not deadlock on g_hook_mutex.
    std::function<void()> copy;
    {
        std::lock_guard<std::mutex> guard(g_hook_mutex);
        copy = hook;
    }
    if (copy) copy();
}

// The key text: two lower-case hex digits per random byte, written into a
// buffer of its final size so that no copy is left behind by a reallocation.
void fill_key_text(std::string& text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    SecretBuffer raw(kAgentKeyBytes);
    random_bytes(std::span<std::uint8_t>(raw.data(), raw.size()));
    // The text is sized before it is filled: 24 bytes give 48 digits, and a byte 0xA7 is written
    // as 'a' then '7'.
    text.assign(2 * kAgentKeyBytes, '0');
    for (std::size_t i = 0; i < kAgentKeyBytes; ++i) {
        text[2 * i] = kDigits[raw.data()[i] >> 4];
        text[2 * i + 1] = kDigits[raw.data()[i] & 0x0F];
    }
}

}  // namespace

// The whole buffer, not just the text: a short text lives inside the string
// itself, and a move copies it and leaves the bytes behind.
SecretText::~SecretText() { wipe_bytes(text_.data(), text_.capacity()); }

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
    // A moved-from short string may still hold the secret in its inline buffer, so its whole
    // capacity is wiped here too.
    wipe_bytes(other.text_.data(), other.text_.capacity());
    other.text_.clear();
}

Result<NewAgentKey, Json> make_agent_key(const Vault& keys, const Key32& dek, std::string_view password) {
    // With an empty password no check runs, so only the key text's derivation happens.
    if (!password.empty()) {
        // Proof of the password only: the data key it gives is wiped at once.
        if (!unlock_dek(keys, password)) return unexpected(error_reply("неверный мастер-пароль"));
    }

    NewAgentKey made;
    fill_key_text(made.key_text.text());
    Bytes salt = random_bytes(kSaltSize);
    run_hook(g_derivation_hook);
    auto key = derive_key(made.key_text.text(), std::span<const std::uint8_t, kSaltSize>(salt.data(), kSaltSize));
    if (!key) return unexpected(error_reply("не удалось создать ключ: " + key.error().display()));
    auto wrapped = wrap_dek(*key, dek);
    // The derived key is wiped before the result is checked, so it is wiped on both the success
    // path and the failure path.
    key->wipe();
    if (!wrapped) return unexpected(error_reply("не удалось создать ключ: " + wrapped.error().display()));
    made.salt_b64 = base64_encode(salt);
    made.wrapped_dek = std::move(*wrapped);
    return made;
}

Json store_agent_key(const fs::path& vault_path, NewAgentKey made, std::uint64_t now) {
    Json file = Json::object();
    file["version"] = kAgentKeyFileVersion;
    file["created_at"] = now;
    file["salt_b64"] = made.salt_b64;
    file["wrapped_dek"] = Json{{"nonce_b64", made.wrapped_dek.nonce_b64}, {"ciphertext_b64", made.wrapped_dek.ciphertext_b64}};
    auto written = write_file_atomic(agent_file_path(vault_path, kAgentKeyFile), agent_json_text(file));
    if (!written) return error_reply("не удалось сохранить ключ: " + written.error().message);

    // The log line is added only after the write succeeded, so a failed store logs nothing.
    append_log(vault_path, "создан ключ агента (работа при заблокированном хранилище)");
    Json reply = Json::object();
    reply["ok"] = true;
    // The reply gets its own copy of the key text, and made wipes its buffer when it goes out of
    // scope on return.
    reply["agent_key"] = made.key_text.text();
    return reply;
}

Json create_agent_key(const fs::path& vault_path, const Session& session, std::string_view password,
                      std::uint64_t now) {
    auto made = make_agent_key(session, session.dek, password);
    if (!made) return std::move(made).error();
    return store_agent_key(vault_path, std::move(*made), now);
}

Json agent_key_status(const fs::path& vault_path) {
    auto text = read_file(agent_file_path(vault_path, kAgentKeyFile));
    // An empty file or a file that is not UTF-8 counts as no key. A file that is text but does not
    // parse still exists, and its created_at stays 0.
    const bool exists = text && is_valid_utf8(*text) && !text->empty();
    std::uint64_t created_at = 0;
    if (exists) {
        if (auto value = parse_agent_file(*text); value && value->is_object())
            created_at = entry_time(*value, "created_at").value_or(0);
    }
    return Json{{"exists", exists}, {"created_at", created_at}};
}

Json revoke_agent_key(const fs::path& vault_path) {
    // No log line is written when the removal fails.
    if (auto removed = remove_file(agent_file_path(vault_path, kAgentKeyFile)); !removed)
        return error_with("не удалось отозвать: ", removed.error().message);
    append_log(vault_path, "ключ агента отозван");
    return ok_reply();
}

std::unique_lock<std::mutex> lock_agent_key() {
    // The hook runs before the call can block, so a test sees the caller just before it waits.
    run_hook(g_wait_hook);
    return std::unique_lock<std::mutex>(g_key_mutex);
}

namespace testing {

void on_key_derivation(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(g_hook_mutex);
    g_derivation_hook = std::move(hook);
}

void on_agent_key_wait(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(g_hook_mutex);
    g_wait_hook = std::move(hook);
}

}  // namespace testing

}  // namespace qm::agents
