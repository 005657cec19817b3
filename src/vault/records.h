// The vault core's records and how the strict reader takes them. Field order
// is the order of the keys in each record's JSON form and of the values in
// its array form.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "common/json_record.h"

namespace qm {

// The data key wrapped under the key derived from the master password (or
// from the agent key text).
struct WrappedDek {
    std::string nonce_b64;       // 24 bytes
    std::string ciphertext_b64;  // 32 bytes of key + 16-byte tag
    bool operator==(const WrappedDek&) const = default;
};

// One stored item: its plaintext sealed under the data key.
struct EncryptedItem {
    std::string id;
    std::uint32_t version = 0;  // always written as 1
    std::string nonce_b64;
    std::string ciphertext_b64;
    bool operator==(const EncryptedItem&) const = default;
};

// The vault file. A Session (vault/keys.h) is this plus the data key.
struct Vault {
    std::string salt_b64;
    WrappedDek wrapped_dek;
    std::vector<EncryptedItem> items;
    bool operator==(const Vault&) const = default;
};

// One decrypted item; never stored in clear.
struct Item {
    std::string id;
    std::string title;
    std::string username;
    std::string password;
    std::string url;
    std::string notes;
    std::string updated_at;  // Unix seconds as decimal text; empty when new
    bool favorite = false;
    bool agent_allow = false;
    bool operator==(const Item&) const = default;
};

// A password-encrypted document: encrypted exports and the agent audit log.
struct EncryptedBlob {
    std::string format;
    std::string salt_b64;
    std::string nonce_b64;
    std::string ciphertext_b64;
    bool operator==(const EncryptedBlob&) const = default;
};

}  // namespace qm

template <>
struct qm::json::Record<qm::WrappedDek> {
    static constexpr std::string_view name = "WrappedDek";
    static constexpr auto fields =
        std::make_tuple(qm::json::field("nonce_b64", &qm::WrappedDek::nonce_b64),
                        qm::json::field("ciphertext_b64", &qm::WrappedDek::ciphertext_b64));
};

template <>
struct qm::json::Record<qm::EncryptedItem> {
    static constexpr std::string_view name = "EncryptedItem";
    static constexpr auto fields =
        std::make_tuple(qm::json::field("id", &qm::EncryptedItem::id),
                        qm::json::field("version", &qm::EncryptedItem::version),
                        qm::json::field("nonce_b64", &qm::EncryptedItem::nonce_b64),
                        qm::json::field("ciphertext_b64", &qm::EncryptedItem::ciphertext_b64));
};

template <>
struct qm::json::Record<qm::Vault> {
    static constexpr std::string_view name = "Vault";
    static constexpr auto fields =
        std::make_tuple(qm::json::field("salt_b64", &qm::Vault::salt_b64),
                        qm::json::field("wrapped_dek", &qm::Vault::wrapped_dek),
                        qm::json::field("items", &qm::Vault::items));
};

template <>
struct qm::json::Record<qm::Item> {
    static constexpr std::string_view name = "Item";
    static constexpr auto fields =
        std::make_tuple(qm::json::field("id", &qm::Item::id),
                        qm::json::field("title", &qm::Item::title),
                        qm::json::field("username", &qm::Item::username),
                        qm::json::field("password", &qm::Item::password),
                        qm::json::field("url", &qm::Item::url),
                        qm::json::field("notes", &qm::Item::notes),
                        qm::json::field("updated_at", &qm::Item::updated_at),
                        qm::json::optional_field("favorite", &qm::Item::favorite),
                        qm::json::optional_field("agent_allow", &qm::Item::agent_allow));
};

template <>
struct qm::json::Record<qm::EncryptedBlob> {
    static constexpr std::string_view name = "EncryptedBlob";
    static constexpr auto fields =
        std::make_tuple(qm::json::field("format", &qm::EncryptedBlob::format),
                        qm::json::field("salt_b64", &qm::EncryptedBlob::salt_b64),
                        qm::json::field("nonce_b64", &qm::EncryptedBlob::nonce_b64),
                        qm::json::field("ciphertext_b64", &qm::EncryptedBlob::ciphertext_b64));
};
