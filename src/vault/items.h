// Items: each sealed on its own under the session's data key, with its id
// bound into the associated data so a record is valid only under its own id.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vault/error.h"
#include "vault/key.h"
#include "vault/records.h"

namespace qm {

// An item as the API shows it: a JSON object with "id", "title", "login"
// (the item's username), "password", "url", "notes", "favorite" and
// "agent_allow"; no "updated_at".
using ApiItem = nlohmann::json;

// The item's plaintext: compact JSON with the nine keys in declared order.
// Errors: Json when a text is not valid UTF-8 (it could not be read back).
VaultResult<std::string> item_plaintext(const Item& item);
// Item label + id + ":" + version in decimal.
std::string item_associated_data(std::string_view id, std::uint32_t version);

// Seals the item under the data key with a fresh nonce and returns the
// stored record, without touching any item list. For callers that already
// know where the record goes (the import merge appends records whose ids it
// knows to be new). Errors: Crypto "encrypt failed", Json.
VaultResult<EncryptedItem> seal_item(const Key32& dek, const Item& item);

// Seals the item and stores it in the session's item list: the first entry
// with the same id is replaced in place, otherwise the record is appended.
// Errors: Crypto "encrypt failed", Json; the list is unchanged on failure.
VaultResult<void> encrypt_item(Vault& session, const Key32& dek, const Item& item);

// Checks in order: version, nonce base64, ciphertext base64, nonce length,
// tag, plaintext record, id match.
VaultResult<Item> decrypt_item(const EncryptedItem& encrypted, const Key32& dek);

// decrypt_item of every record, in order; nothing where one fails. Large
// lists are split over a few threads, since the items are independent.
std::vector<std::optional<Item>> decrypt_items(std::span<const EncryptedItem> items,
                                               const Key32& dek);

// seal_item of every item, in order; nothing where one fails. Spread over
// threads like decrypt_items.
std::vector<std::optional<EncryptedItem>> seal_items(std::span<const Item> items, const Key32& dek);

// An item with the given id and title, every other text empty, both flags false.
Item new_item(std::string id, std::string title);

// Removes every entry with that id, keeping the order of the rest; whether
// anything was removed.
bool remove_item(Vault& session, std::string_view id);

// A copy of the first entry with that id.
std::optional<EncryptedItem> find_item(const std::vector<EncryptedItem>& items, std::string_view id);

// decrypt_item of a copy from find_item; nothing when it fails for any reason.
std::optional<Item> decrypt_found_item(const Key32& dek, EncryptedItem found);

// "item-" + Unix milliseconds + "-" + a process-wide counter starting at 0.
std::string new_item_id();

ApiItem item_to_api(const Item& item);

}  // namespace qm
