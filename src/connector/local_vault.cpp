/*
 * Opens the vault file for the connector. The file is read as UTF-8 and parsed, and then its data
 * key is unlocked. QUELMORA_PASSWORD is tried first; the agent-key file, unwrapped with
 * QUELMORA_AGENT_KEY, is tried when that variable is unset or fails. Items stay encrypted until a
 * lookup decrypts them one by one.
 */
#include "connector/local_vault.h"

#include "agents/agent_files.h"
#include "common/file.h"
#include "common/unicode.h"
#include "connector/environment.h"
#include "vault/items.h"
#include "vault/keys.h"
#include "vault/vault_file.h"

namespace qm::connector {

namespace fs = std::filesystem;

namespace {

// The two members of agent-key.json that open the data key; the others
// (version, created_at) are the main program's.
struct AgentKeyRef {
    std::string salt_b64;
    WrappedDek wrapped_dek;
};

// The text of a file that is read whole as UTF-8.
Result<std::string> read_text_file(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return unexpected(std::move(bytes).error());
    // A file that reads but is not valid UTF-8 fails with this text, before any JSON parsing.
    if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
    return std::move(bytes).value();
}

// Wipes a copy of a secret text when it goes.
struct WipedText {
    std::string text;
    // Wipes on every return path, including the early failures in the functions that hold one.
    ~WipedText() { wipe_bytes(text.data(), text.size()); }
};

}  // namespace

}  // namespace qm::connector

template <>
struct qm::json::Record<qm::connector::AgentKeyRef> {
    using R = qm::connector::AgentKeyRef;
    static constexpr std::string_view name = "AgentKeyRef";
    // Names the only two members that json::read<AgentKeyRef> fills.
    static constexpr auto fields = std::make_tuple(qm::json::field("salt_b64", &R::salt_b64),
                                                   qm::json::field("wrapped_dek", &R::wrapped_dek));
};

namespace qm::connector {

Result<Key32> open_with_agent_key(const fs::path& vault_path) {
    auto key_text = agent_key_text();
    if (!key_text) return fail(std::string(kKeysNotSet));
    WipedText key{std::move(*key_text)};

    auto text = read_text_file(agents::agent_file_path(vault_path, agents::kAgentKeyFile));
    // The read error's own text is dropped: a missing file and a file that is not UTF-8 both give
    // kAgentKeyMissing.
    if (!text) return fail(std::string(kAgentKeyMissing));
    auto record = json::read<AgentKeyRef>(*text);
    if (!record) return fail("parse agent key: " + record.error().message);

    // A Vault holding only the salt and the wrapped key lets unlock_dek serve the agent key as it
    // serves the master password.
    Vault wrapped;
    wrapped.salt_b64 = std::move(record->salt_b64);
    wrapped.wrapped_dek = std::move(record->wrapped_dek);
    auto dek = unlock_dek(wrapped, key.text);
    if (!dek) return fail(std::string(kAgentKeyRejected));
    return std::move(dek).value();
}

Result<LocalVault> open_local_vault(const fs::path& vault_path) {
    auto text = read_text_file(vault_path);
    if (!text) return fail("read vault: " + text.error().message);
    auto vault = vault_from_json(*text);
    if (!vault) return fail("parse vault: " + vault.error().message);

    LocalVault out;
    out.vault = std::move(vault).value();
    // A wrong or unusable password is not reported. The error returned is then the agent key's,
    // such as kKeysNotSet when QUELMORA_AGENT_KEY is unset.
    if (auto password = master_password()) {
        WipedText pw{std::move(*password)};
        // Any failure here (salt, derivation, unwrapping) tries the agent key.
        if (auto dek = unlock_dek(out.vault, pw.text)) {
            out.dek = std::move(dek).value();
            return out;
        }
    }
    auto dek = open_with_agent_key(vault_path);
    if (!dek) return unexpected(std::move(dek).error());
    out.dek = std::move(dek).value();
    return out;
}

std::optional<Item> find_item_by_title(const LocalVault& vault, std::string_view name) {
    // Decrypts the items in file order and stops at the first whose title matches exactly, so the
    // first of two items with the same title wins. Items that fail to decrypt are skipped.
    for (const auto& encrypted : vault.vault.items) {
        auto item = decrypt_item(encrypted, vault.dek);
        if (item && item->title == name) return std::move(item).value();
    }
    return std::nullopt;
}

}  // namespace qm::connector
