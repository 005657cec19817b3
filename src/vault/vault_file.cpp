#include "vault/vault_file.h"

#include <exception>
#include <system_error>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/file.h"
#include "vault/json_text.h"

namespace qm {

namespace {

void member(std::string& out, std::string_view indent, std::string_view key, std::string_view value,
            bool last) {
    out.append(indent);
    out.push_back('"');
    out.append(key);
    out.append("\": ");
    detail::append_json_string(out, value);
    out.append(last ? "\n" : ",\n");
}

// Finds the text of the top-level "salt_b64" member, reading no further than
// needed (it is the first member of every file this program writes).
class SaltPeek {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    std::optional<std::string> salt;

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(number_integer_t) { return value(); }
    bool number_unsigned(number_unsigned_t) { return value(); }
    bool number_float(number_float_t, const string_t&) { return value(); }
    bool string(string_t& s) {
        if (depth_ == 1 && at_salt_) {
            salt = std::move(s);
            return false;  // found: stop reading
        }
        return value();
    }
    bool binary(binary_t&) { return value(); }
    bool start_object(std::size_t) {
        if (!value()) return false;
        ++depth_;
        return depth_ < kMaxDepth;
    }
    bool end_object() {
        --depth_;
        return depth_ > 0;  // the top-level object ended without a salt
    }
    bool start_array(std::size_t) {
        if (depth_ == 0) return false;  // array form: not worth peeking
        if (!value()) return false;
        ++depth_;
        return depth_ < kMaxDepth;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool key(string_t& k) {
        at_salt_ = depth_ == 1 && k == "salt_b64";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

private:
    static constexpr int kMaxDepth = 128;
    // A value other than a string where the salt should be: give up.
    bool value() { return !(depth_ == 1 && at_salt_); }
    int depth_ = 0;
    bool at_salt_ = false;
};

std::optional<std::string> peek_salt(std::string_view text) {
    SaltPeek peek;
    try {
        nlohmann::json::sax_parse(text, &peek, nlohmann::json::input_format_t::json, false);
    } catch (...) {
        return std::nullopt;
    }
    return std::move(peek.salt);
}

}  // namespace

std::string vault_to_json(const Vault& vault) {
    std::string out;
    std::size_t size = 256;
    for (const auto& item : vault.items) {
        size += 110 + item.id.size() + item.nonce_b64.size() + item.ciphertext_b64.size();
    }
    out.reserve(size);
    out.append("{\n");
    member(out, "  ", "salt_b64", vault.salt_b64, false);
    out.append("  \"wrapped_dek\": {\n");
    member(out, "    ", "nonce_b64", vault.wrapped_dek.nonce_b64, false);
    member(out, "    ", "ciphertext_b64", vault.wrapped_dek.ciphertext_b64, true);
    out.append("  },\n");
    if (vault.items.empty()) {
        out.append("  \"items\": []\n");
    } else {
        out.append("  \"items\": [\n");
        for (std::size_t i = 0; i < vault.items.size(); ++i) {
            const auto& item = vault.items[i];
            out.append("    {\n");
            member(out, "      ", "id", item.id, false);
            out.append("      \"version\": ");
            out.append(std::to_string(item.version));
            out.append(",\n");
            member(out, "      ", "nonce_b64", item.nonce_b64, false);
            member(out, "      ", "ciphertext_b64", item.ciphertext_b64, true);
            out.append(i + 1 < vault.items.size() ? "    },\n" : "    }\n");
        }
        out.append("  ]\n");
    }
    out.append("}");
    return out;
}

Result<Vault, json::JsonError> vault_from_json(std::string_view text) {
    return json::read<Vault>(text);
}

Status write_file(const std::filesystem::path& path, std::string_view text) {
    return write_file_atomic(path, text);
}

Status write_new_file(const std::filesystem::path& path, std::string_view text) {
    return write_file_new(final_link_target(path), text);
}

VaultResult<Session> unlock_vault_text(std::string_view text, std::string_view password) {
    // The derivation needs only the salt, which comes first in the file: read
    // the whole file on a second thread while the key is derived here.
    std::optional<Result<Vault, json::JsonError>> parsed;
    std::exception_ptr parse_failure;
    auto parse = [&]() noexcept {
        try {
            parsed.emplace(vault_from_json(text));
        } catch (...) {
            parse_failure = std::current_exception();
        }
    };
    std::thread parser;
    try {
        parser = std::thread(parse);
    } catch (const std::system_error&) {
        parse();  // no thread to spare: read first, then derive
    }
    // Whatever happens below, the reader thread is joined before `text` and
    // `parsed` go away.
    struct Joiner {
        std::thread& t;
        ~Joiner() {
            if (t.joinable()) t.join();
        }
    } joiner{parser};

    std::optional<std::string> salt_text = peek_salt(text);
    std::optional<VaultResult<Key32>> derived;
    if (salt_text) {
        auto salt = base64_decode(*salt_text);
        if (salt && salt->size() == kSaltSize) {
            derived.emplace(
                derive_key(password, std::span<const std::uint8_t, kSaltSize>(salt->data(), kSaltSize)));
        }
    }
    if (parser.joinable()) parser.join();
    if (parse_failure) std::rethrow_exception(parse_failure);
    if (!*parsed) return unexpected(VaultError::json(parsed->error()));

    Session session;
    Vault& vault = parsed->value();
    session.salt_b64 = std::move(vault.salt_b64);
    session.wrapped_dek = std::move(vault.wrapped_dek);
    session.items = std::move(vault.items);
    if (derived && salt_text == session.salt_b64) {
        if (!*derived) return unexpected(std::move(*derived).error());
        session.dek = QM_TRY(unwrap_dek(derived->value(), session.wrapped_dek));
    } else {
        // No usable salt seen early (array form, damaged salt): the ordinary
        // order of checks and their errors.
        session.dek = QM_TRY(unlock_dek(session, password));
    }
    return session;
}

}  // namespace qm
