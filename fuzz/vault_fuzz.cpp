// Hostile bytes as a vault file, as an encrypted document and as the
// plaintext inside an item. Every input gives a value or an error, never a
// crash; a vault file that reads writes back to a text that reads the same.
// Nothing here runs a key derivation (64 MiB each): blobs are opened only
// when a check before the derivation refuses them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base64.h"
#include "vault/aead.h"
#include "vault/blob.h"
#include "vault/items.h"
#include "vault/vault_file.h"

namespace {

const qm::Key32& fixed_key() {
    static const qm::Key32 key = [] {
        std::array<std::uint8_t, 32> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return qm::Key32::from_bytes(bytes);
    }();
    return key;
}

void as_vault(std::string_view text) {
    auto vault = qm::vault_from_json(text);
    if (!vault) return;
    std::string written = qm::vault_to_json(*vault);
    auto again = qm::vault_from_json(written);
    if (!again || !(*again == *vault) || qm::vault_to_json(*again) != written) std::abort();

    (void)qm::unwrap_dek(fixed_key(), vault->wrapped_dek);
    std::size_t n = 0;
    for (const auto& item : vault->items) {
        if (++n > 64) break;
        (void)qm::decrypt_item(item, fixed_key());
    }
}

void as_blob(std::string_view text) {
    auto value = qm::json::read_value(text);
    if (!value) return;
    auto blob = qm::blob_from_json(*value);
    if (!blob) return;
    (void)qm::blob_to_json(*blob).dump();
    auto salt = qm::base64_decode(blob->salt_b64);
    bool refused_before_derivation = blob->format != qm::kBlobFormat || !salt || salt->size() != 16;
    if (refused_before_derivation) {
        if (qm::decrypt_blob("fuzz", *blob)) std::abort();
    }
}

void as_item_plaintext(std::string_view text) {
    qm::Bytes nonce(24, 9);
    qm::Bytes sealed;
    std::string id = "item-1-0";
    if (!qm::detail::aead_seal(fixed_key(), qm::detail::NonceView(nonce.data(), 24), qm::as_bytes(text),
                               qm::as_bytes(qm::item_associated_data(id, 1)), sealed)) {
        std::abort();
    }
    qm::EncryptedItem record{id, 1, qm::base64_encode(nonce), qm::base64_encode(sealed)};
    auto item = qm::decrypt_item(record, fixed_key());
    if (!item) return;
    // What reads as an item writes and reads back to the same item.
    qm::Vault v;
    if (!qm::encrypt_item(v, fixed_key(), *item)) std::abort();
    auto back = qm::decrypt_item(v.items[0], fixed_key());
    if (!back || !(*back == *item)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    as_vault(text);
    as_blob(text);
    as_item_plaintext(text);
    return 0;
}
