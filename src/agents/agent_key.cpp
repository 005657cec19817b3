#include "agents/agent_key.h"

#include <string>

#include "common/base64.h"
#include "common/file.h"
#include "common/unicode.h"
#include "vault/key.h"
#include "vault/log.h"

namespace qm::agents {

namespace fs = std::filesystem;

namespace {

Json error_reply(std::string text) {
    Json j = Json::object();
    j["error"] = std::move(text);
    return j;
}

// A text that holds a secret: overwritten with zeros when it goes.
struct WipedText {
    std::string text;
    ~WipedText() { wipe_bytes(text.data(), text.size()); }
};

// The key text: two lower-case hex digits per random byte, written into a
// buffer of its final size so that no copy is left behind by a reallocation.
void fill_key_text(std::string& text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    SecretBuffer raw(kAgentKeyBytes);
    random_bytes(std::span<std::uint8_t>(raw.data(), raw.size()));
    text.assign(2 * kAgentKeyBytes, '0');
    for (std::size_t i = 0; i < kAgentKeyBytes; ++i) {
        text[2 * i] = kDigits[raw.data()[i] >> 4];
        text[2 * i + 1] = kDigits[raw.data()[i] & 0x0F];
    }
}

}  // namespace

Json create_agent_key(const fs::path& vault_path, const Session& session, std::string_view password,
                      std::uint64_t now) {
    if (!password.empty()) {
        // Proof of the password only: the data key it gives is wiped at once.
        if (!unlock_dek(session, password)) return error_reply("неверный мастер-пароль");
    }

    WipedText key_text;
    fill_key_text(key_text.text);
    Bytes salt = random_bytes(kSaltSize);

    constexpr std::string_view kCreateFailed = "не удалось создать ключ: ";
    auto wrapped = [&]() -> VaultResult<WrappedDek> {
        auto key = derive_key(key_text.text, std::span<const std::uint8_t, kSaltSize>(salt.data(), kSaltSize));
        if (!key) return unexpected(std::move(key).error());
        return wrap_dek(*key, session.dek);  // the derived key is wiped when it goes
    }();
    if (!wrapped) return error_reply(std::string(kCreateFailed) + wrapped.error().display());

    Json file = Json::object();
    file["version"] = kAgentKeyFileVersion;
    file["created_at"] = now;
    file["salt_b64"] = base64_encode(salt);
    file["wrapped_dek"] = Json{{"nonce_b64", wrapped->nonce_b64}, {"ciphertext_b64", wrapped->ciphertext_b64}};
    auto written = write_file_atomic(agent_file_path(vault_path, kAgentKeyFile), agent_json_text(file));
    if (!written) return error_reply("не удалось сохранить ключ: " + written.error().message);

    append_log(vault_path, "создан ключ агента (работа при заблокированном хранилище)");
    Json reply = Json::object();
    reply["ok"] = true;
    reply["agent_key"] = key_text.text;
    return reply;
}

Json agent_key_status(const fs::path& vault_path) {
    auto text = read_file(agent_file_path(vault_path, kAgentKeyFile));
    const bool exists = text && is_valid_utf8(*text) && !text->empty();
    std::uint64_t created_at = 0;
    if (exists) {
        if (auto value = parse_agent_file(*text); value && value->is_object())
            created_at = entry_time(*value, "created_at").value_or(0);
    }
    return Json{{"exists", exists}, {"created_at", created_at}};
}

Json revoke_agent_key(const fs::path& vault_path) {
    if (auto removed = remove_file(agent_file_path(vault_path, kAgentKeyFile)); !removed)
        return error_reply("не удалось отозвать: " + removed.error().message);
    append_log(vault_path, "ключ агента отозван");
    Json reply = Json::object();
    reply["ok"] = true;
    return reply;
}

}  // namespace qm::agents
