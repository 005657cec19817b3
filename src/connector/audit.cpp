#include "connector/audit.h"

#include <system_error>

#include "agents/agent_files.h"
#include "agents/audit_log.h"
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

namespace {

fs::path encrypted_path(const fs::path& vault_path) {
    return agents::agent_file_path(vault_path, agents::kAuditLogFile);
}

// The encrypted log's values, or none when it does not open.
std::optional<std::vector<Json>> open_log_bytes(std::string_view bytes, const fs::path& vault_path) {
    auto value = qm::json::read_value(bytes);
    if (!value) return std::nullopt;
    auto blob = blob_from_json(*value);
    if (!blob) return std::nullopt;
    auto plain = decrypt_blob(agents::audit_passphrase(vault_path), *blob);
    if (!plain) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    if (!is_valid_utf8(text)) return std::nullopt;
    return agents::parse_audit_lines(text);
}

// The first `limit` bytes of `text` or fewer, never cutting a character.
std::string_view cut_at_character(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

Json make_audit_entry(std::string_view agent, std::string_view tool, std::string_view secret,
                      std::string_view result, std::uint64_t now) {
    return Json{{"ts", utc_timestamp(now)},
                {"agent", std::string(agent)},
                {"tool", std::string(tool)},
                {"secret", std::string(cut_at_character(secret, kMaxSecretName))},
                {"result", std::string(result)}};
}

// How often an append opens, outside the lock, a log that another writer
// changed meanwhile, before it settles the log under the lock (where a
// derivation would hold every other writer up). Each new round means that
// another writer's entry went in.
constexpr int kFreshReads = 16;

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
    // No encrypted log that opens: the older plain log, if any, counts.
    auto plain = read_file(agents::agent_file_path(vault_path_, agents::kAuditPlainFile));
    if (plain && is_valid_utf8(*plain)) s.entries = agents::parse_audit_lines(*plain);
    return s.entries;
}

void AuditLog::append(const Json& entry) {
    try {
        // The slow parts come before the lock: the read, and the write key
        // with its fresh salt.
        (void)entries();
        auto key = derive_blob_key(agents::audit_passphrase(vault_path_));
        if (!key) return;
        const fs::path file = encrypted_path(vault_path_);
        State& s = *state_;
        RestrictAfterLock new_file;  // ends after the lock

        for (int attempt = 0;; ++attempt) {
            std::string newer;
            {
                auto lock = agents::lock_agent_files(vault_path_);
                if (!lock) return;
                auto now_bytes = read_file(file);
                std::optional<std::string> current;
                if (now_bytes) current = std::move(now_bytes).value();
                std::error_code ec;
                const bool existed = fs::exists(fs::symlink_status(file, ec));

                std::vector<Json> log;
                if (s.opened && current == s.bytes) {
                    // Nobody wrote the log since it was read.
                    log = s.entries;
                } else if (!existed && !s.bytes && s.entries.empty()) {
                    // No log at all, and no plain one to move in.
                } else if (current && current != s.bytes && attempt < kFreshReads) {
                    // Another writer was quicker: its log is opened after the
                    // lock is let go, so that nobody waits for a derivation.
                    newer = std::move(*current);
                } else {
                    // Damaged, a plain log waiting to move in, or a log that
                    // keeps changing: the shared reader settles it under the
                    // lock (it migrates a plain log, keeping a damaged
                    // encrypted one aside first).
                    agents::AuditLogRead read = agents::read_audit_log_locked(vault_path_);
                    if (read.state == agents::AuditLogState::NotOpenable && !read.migrated) {
                        // A log that may still open for another user, computer
                        // or vault path text is never written over: it goes
                        // aside, and when it cannot, the entry is dropped.
                        if (!agents::keep_audit_log_aside(vault_path_)) return;
                    }
                    log = std::move(read.entries);
                }
                if (newer.empty()) {
                    log.push_back(entry);
                    if (log.size() > kAuditKeep)
                        log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(kAuditKeep));
                    auto blob = seal_blob(*key, as_bytes(agents::audit_log_text(log)));
                    if (!blob) return;
                    const bool created = !fs::exists(fs::symlink_status(file, ec));
                    std::string written = blob_to_text(*blob);
                    if (!write_file_atomic(file, written)) return;
                    // The pass phrase is made of names that are not secret:
                    // the file's permissions keep the log to its user.
                    if (created) restrict_new_agent_file(file);
                    s.bytes = std::move(written);
                    s.opened = true;
                    s.entries = std::move(log);
                    return;
                }
            }
            auto lines = open_log_bytes(newer, vault_path_);
            s.opened = lines.has_value();
            s.entries = lines ? std::move(*lines) : std::vector<Json>{};
            s.bytes = std::move(newer);
        }
    } catch (const std::exception&) {
        // An audit entry that cannot be written is dropped.
    }
}

}  // namespace qm::connector
