// The agents' audit log: the connector records every answer it gives an AI
// agent as one line of JSON, and keeps the lines encrypted in
// agents-audit.enc beside the vault. The main program only reads the log
// (recent entries, today's counts per agent) and, once, rewrites it when it
// finds an older plain log (agents-audit.jsonl) to move into it.
//
// Nothing here knows the server: the connector links the same reader and
// writer, so that each program opens what the other wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_files.h"
#include "common/bytes.h"
#include "common/result.h"
#include "platform/platform.h"

namespace qm::agents {

using Json = nlohmann::json;

// The log is kAuditLogFile (agents-audit.enc); the older plain log is named
// after the vault path the same way: vault.json gives vault.agents-audit.jsonl.
inline constexpr std::string_view kAuditPlainFile = "agents-audit.jsonl";

// What stands in the pass phrase for a name that neither the environment nor
// the system gives, and what the statistics count an entry without an agent
// under.
inline constexpr std::string_view kUnknownName = "unknown";

// The recent-entries view looks at the last 200 values and shows at most 50;
// the statistics count the last 5,000, the most the writer keeps.
inline constexpr std::size_t kAuditViewTail = 200;
inline constexpr std::size_t kAuditViewRows = 50;
inline constexpr std::size_t kAuditStatsTail = 5000;
inline constexpr std::size_t kAuditLogMaxEntries = 5000;

// ---- pass phrase -----------------------------------------------------------

// One name of the pass phrase: the variable's value when it is set and valid
// Unicode (even when empty), otherwise the system's name, otherwise
// "unknown". A client that starts the connector with a reduced environment
// thus still gets the name the main program sees.
std::string audit_name_part(const platform::EnvVar& variable, const std::optional<std::string>& system_name);

// The label, "|", the user, "|", the computer, "|", and the vault path as
// text (as the process holds it: never made absolute). Built each time it is
// needed and never stored.
std::string audit_passphrase(std::string_view user, std::string_view computer,
                             const std::filesystem::path& vault_path);
// The same with USERNAME and COMPUTERNAME (user_name() and computer_name()
// where they are unset or not Unicode).
std::string audit_passphrase(const std::filesystem::path& vault_path);

// ---- lines -----------------------------------------------------------------

// One line: trimmed of white space at both ends, then one JSON value (at most
// 128 levels deep, as every agent file). None for a blank line or one that
// does not parse.
std::optional<Json> parse_audit_line(std::string_view line);
// Every value of a text, in order: lines end at line feeds (a carriage return
// before one is white space and goes with the trimming).
std::vector<Json> parse_audit_lines(std::string_view text);
// The last `n` values of parse_audit_lines, in file order, found from the
// last line backwards: the lines before them are never parsed.
std::vector<Json> parse_audit_tail(std::string_view text, std::size_t n);
// The log's plaintext: each value as compact JSON (object keys in byte
// order) followed by a line feed.
std::string audit_log_text(std::span<const Json> entries);

// ---- reading ---------------------------------------------------------------

// What the reader found on disk.
enum class AuditLogState {
    None,         // no encrypted log, and no plain line that parses
    Opened,       // the encrypted log opened (a plain file beside it is ignored)
    NotOpenable,  // an encrypted log is there but does not open
    PlainOnly,    // no encrypted log, and a plain log with at least one value
};

// The files as they are, read without changing anything.
struct AuditLogFound {
    AuditLogState state = AuditLogState::None;
    Bytes plaintext;                  // Opened: the decrypted log, valid UTF-8
    std::vector<Json> plain_entries;  // otherwise: the plain log's values (often none)
    std::string encrypted_bytes;      // NotOpenable: the file as read (empty when unreadable)

    std::string_view text() const {
        return {reinterpret_cast<const char*>(plaintext.data()), plaintext.size()};
    }
};
AuditLogFound find_audit_log(const std::filesystem::path& vault_path);

// The whole log after a migration, for a caller that holds the agent-files
// lock (the connector's append reads, adds and writes under one hold).
struct AuditLogRead {
    AuditLogState state = AuditLogState::None;  // as found, before any migration
    std::vector<Json> entries;                  // file order
    bool migrated = false;  // the plain values now lie in the encrypted log; the plain file is gone
};
AuditLogRead read_audit_log_locked(const std::filesystem::path& vault_path);

// The log's values in file order; never fails (a log that cannot be read
// gives none). When the encrypted log does not open and the plain log has
// values, they are moved into a new encrypted log under the agent-files lock
// (lock_agent_files, with its bounded wait). Under the lock the encrypted log
// is read again: when it opens now (the connector wrote it meanwhile), its
// values are returned and the plain file waits. Otherwise an encrypted log
// that does not open is first kept aside, and only when the new log is
// written is the plain file deleted. Whatever fails on the way (the lock's
// wait included), the plain values are returned and the plain file stays.
std::vector<Json> read_audit_log(const std::filesystem::path& vault_path);
// The last `n` values of read_audit_log (all when there are fewer); lines of
// the encrypted log before them are never parsed.
std::vector<Json> audit_tail(const std::filesystem::path& vault_path, std::size_t n);

// ---- writing ---------------------------------------------------------------

// Seals the entries' text under the pass phrase (fresh salt and nonce, the
// export's format and label) and writes the blob as the whole new
// agents-audit.enc, restricted to the current user. The caller holds the
// agent-files lock; the error is the system's or the sealing's text.
Status write_audit_log_locked(const std::filesystem::path& vault_path, std::span<const Json> entries);
// The same, taking the lock for the write.
Status write_audit_log(const std::filesystem::path& vault_path, std::span<const Json> entries);

// Moves an encrypted log that does not open aside (NAME.corrupt-SECONDS, one
// line in the program's log), so that a write never destroys what another
// user or computer may still open. The error is the rename's text; the
// caller then writes nothing.
Status keep_audit_log_aside(const std::filesystem::path& vault_path);

// ---- views -----------------------------------------------------------------

// The recent-entries rows: of the given values, the newest 50 at most, oldest
// first, each as an object with exactly the texts "ts", "agent", "secret",
// "tool" and "result" (a field that is missing or no text, and every field of
// a value that is no object, is the empty text).
Json audit_view_rows(std::span<const Json> values);

// The UTC date of a moment, YYYY-MM-DD.
std::string utc_date(std::uint64_t unix_secs);

// One row of the statistics.
Json stats_row(std::string_view agent, std::uint64_t total, std::uint64_t granted, std::uint64_t denied);

// Today's counts per agent from the given values: an entry counts when its
// "ts" text begins with `today`; its agent is its "agent" text ("unknown"
// when missing or no text). Every counted entry raises total; "granted"
// raises granted; "denied_by_user" and "denied_record_not_shared" raise
// denied. Rows by total, largest first; equal totals in ascending byte order
// of the agent's name.
Json agent_stats_rows(std::span<const Json> values, std::string_view today);

}  // namespace qm::agents
