/*
 * Maps each error kind to its user-facing text; Crypto, Json, Kdf and Base64 prefix their detail,
 * the other two ignore it.
 */
#include "vault/error.h"

namespace qm {

std::string VaultError::display() const {
    switch (kind_) {
        case Kind::Crypto: return "crypto: " + detail_;
        case Kind::WrongPassword: return "неверный пароль или повреждённый vault";
        case Kind::Json: return "json: " + detail_;
        case Kind::Kdf: return "kdf: " + detail_;
        case Kind::Base64: return "base64: " + detail_;
        case Kind::ItemIdMismatch: return "item id mismatch (tampered metadata?)";
    }
    // Reached only by a kind outside the enumerators; the detail comes back bare.
    return detail_;
}

}  // namespace qm
