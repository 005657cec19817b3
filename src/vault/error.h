// The vault core's error. Its display texts reach the API and the connector.
#pragma once

#include <string>

#include "common/base64.h"
#include "common/json_record.h"
#include "common/result.h"

namespace qm {

class VaultError {
public:
    // In this order; the numbers are part of nothing outside this program.
    enum class Kind {
        Crypto,          // text
        WrongPassword,   // nothing
        Json,            // the JSON reader's message
        Kdf,             // text
        Base64,          // the base64 decoder's message
        ItemIdMismatch,  // nothing
    };

    VaultError() = default;

    static VaultError crypto(std::string text) { return {Kind::Crypto, std::move(text)}; }
    static VaultError wrong_password() { return {Kind::WrongPassword, {}}; }
    static VaultError json(const json::JsonError& e) { return {Kind::Json, e.message}; }
    static VaultError json(std::string message) { return {Kind::Json, std::move(message)}; }
    static VaultError kdf(std::string text) { return {Kind::Kdf, std::move(text)}; }
    static VaultError base64(const Base64Error& e) { return {Kind::Base64, e.message}; }
    static VaultError item_id_mismatch() { return {Kind::ItemIdMismatch, {}}; }

    Kind kind() const { return kind_; }
    // The variant's payload: the text of Crypto and Kdf, the reader's or the
    // decoder's message of Json and Base64; empty for the other two.
    const std::string& detail() const { return detail_; }

    // "crypto: …", "неверный пароль или повреждённый vault", "json: …",
    // "kdf: …", "base64: …", "item id mismatch (tampered metadata?)".
    std::string display() const;

    bool operator==(const VaultError&) const = default;

private:
    VaultError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_ = Kind::Crypto;
    std::string detail_;
};

template <class T>
using VaultResult = Result<T, VaultError>;

}  // namespace qm
