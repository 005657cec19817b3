#include "connector/audit.h"

#include <system_error>

#include "agents/agent_files.h"
#include "common/file.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "connector/environment.h"
#include "connector/policy.h"
#include "platform/platform.h"
#include "vault/blob.h"
#include "vault/records.h"

namespace qm::connector {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---- interim: the shared audit-log code takes these over --------------------
namespace {

constexpr std::string_view kInterimLabel = "quelmora-audit-v1";
constexpr std::string_view kPlainFile = "agents-audit.jsonl";

std::string interim_passphrase(const fs::path& vault_path) {
    auto part = [](std::string_view name) {
        auto v = platform::env_text(name);
        return v ? *v : std::string("unknown");
    };
    return std::string(kInterimLabel) + "|" + part("USERNAME") + "|" + part("COMPUTERNAME") + "|" +
           path_text(vault_path);
}

std::vector<Json> interim_parse_lines(std::string_view text) {
    std::vector<Json> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string line = trim(text.substr(0, nl));
        if (!line.empty()) {
            if (auto v = qm::json::read_value(line)) out.push_back(std::move(v).value());
        }
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string interim_log_text(const std::vector<Json>& entries) {
    std::string out;
    for (const auto& e : entries) {
        out += qm::json::compact(e);
        out.push_back('\n');
    }
    return out;
}

std::string interim_blob_text(const EncryptedBlob& blob) {
    nlohmann::ordered_json o;
    o["format"] = blob.format;
    o["salt_b64"] = blob.salt_b64;
    o["nonce_b64"] = blob.nonce_b64;
    o["ciphertext_b64"] = blob.ciphertext_b64;
    return qm::json::pretty(o);
}

}  // namespace
// -------------------------------------------------------------------------------

namespace {

fs::path encrypted_path(const fs::path& vault_path) {
    return agents::agent_file_path(vault_path, agents::kAuditLogFile);
}

// The encrypted log's plaintext lines, or none when it does not open.
std::optional<std::vector<Json>> open_log_bytes(std::string_view bytes, const fs::path& vault_path) {
    auto value = qm::json::read_value(bytes);
    if (!value) return std::nullopt;
    auto blob = blob_from_json(*value);
    if (!blob) return std::nullopt;
    auto plain = decrypt_blob(interim_passphrase(vault_path), *blob);
    if (!plain) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    if (!is_valid_utf8(text)) return std::nullopt;
    return interim_parse_lines(text);
}

}  // namespace

Json make_audit_entry(std::string_view agent, std::string_view tool, std::string_view secret,
                      std::string_view result, std::uint64_t now) {
    return Json{{"ts", utc_timestamp(now)},
                {"agent", std::string(agent)},
                {"tool", std::string(tool)},
                {"secret", std::string(secret)},
                {"result", std::string(result)}};
}

struct AuditLog::State {
    bool read = false;
    // The encrypted file's bytes as read (none: missing or unreadable), and
    // whether they opened.
    std::optional<std::string> bytes;
    bool opened = false;
    std::vector<Json> entries;
};

AuditLog::AuditLog(fs::path vault_path) : vault_path_(std::move(vault_path)), state_(std::make_unique<State>()) {}
AuditLog::~AuditLog() = default;

const std::vector<Json>& AuditLog::entries() {
    State& s = *state_;
    if (s.read) return s.entries;
    s.read = true;
    if (auto bytes = read_file(encrypted_path(vault_path_))) {
        s.bytes = std::move(bytes).value();
        if (auto lines = open_log_bytes(*s.bytes, vault_path_)) {
            s.opened = true;
            s.entries = std::move(*lines);
            return s.entries;
        }
    }
    // No encrypted log that opens: the older plain log, if any.
    if (auto plain = read_file(agents::agent_file_path(vault_path_, kPlainFile)); plain && is_valid_utf8(*plain)) {
        s.entries = interim_parse_lines(*plain);
    }
    return s.entries;
}

void AuditLog::append(const Json& entry) {
    try {
        // The slow parts come before the lock: the read, and the write key
        // with its fresh salt.
        (void)entries();
        auto key = derive_blob_key(interim_passphrase(vault_path_));
        if (!key) return;

        auto lock = agents::lock_agent_files(vault_path_);
        if (!lock) return;
        const fs::path file = encrypted_path(vault_path_);
        State& s = *state_;
        auto now_bytes = read_file(file);
        std::optional<std::string> current;
        if (now_bytes) current = std::move(now_bytes).value();
        std::vector<Json> log;
        if (current == s.bytes && (s.opened || !current)) {
            log = s.entries;
        } else if (current) {
            auto lines = open_log_bytes(*current, vault_path_);
            if (!lines) return;  // interim: the shared reader keeps such a file aside
            log = std::move(*lines);
        }
        log.push_back(entry);
        if (log.size() > kAuditKeep) log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(kAuditKeep));
        const std::string text = interim_log_text(log);
        auto blob = seal_blob(*key, as_bytes(text));
        if (!blob) return;
        std::error_code ec;
        const bool existed = fs::exists(fs::symlink_status(file, ec));
        if (!write_file_atomic(file, interim_blob_text(*blob))) return;
        if (!existed) (void)platform::restrict_to_user(file);
        s.bytes = read_file(file).has_value() ? std::optional<std::string>(interim_blob_text(*blob)) : std::nullopt;
        s.opened = true;
        s.entries = std::move(log);
    } catch (const std::exception&) {
        // An audit entry that cannot be written is dropped.
    }
}

}  // namespace qm::connector
