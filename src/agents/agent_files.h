// The agent files beside the vault: their names, how they are read and
// written, the lock that the main program and the connector share, the
// policy record, and the bridge token that the connector presents to the
// bridge endpoints.
//
// Nothing here knows the server: the connector links the same readers,
// writer and lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/file_lock.h"

namespace qm::agents {

using Json = nlohmann::json;
using JsonList = std::vector<Json>;

// Each file is named after the vault path with its extension replaced:
// vault.json gives vault.agent-config.json.
inline constexpr std::string_view kAgentConfigFile = "agent-config.json";
inline constexpr std::string_view kAgentKeyFile = "agent-key.json";
inline constexpr std::string_view kBridgeTokenFile = "agent-bridge.token";
inline constexpr std::string_view kPendingFile = "agent-pending.json";
inline constexpr std::string_view kGrantsFile = "agent-grants.json";
inline constexpr std::string_view kDenialsFile = "agent-denials.json";
inline constexpr std::string_view kAuditLogFile = "agents-audit.enc";
// The lock both programs take around every read-change-write of the pending,
// grants, denials and policy files. Empty, owner-only, never deleted.
inline constexpr std::string_view kLockFile = "agent-files.lock";

// The seven agent files, in the order in which server start-up restricts them
// to the current user.
inline constexpr std::array<std::string_view, 7> kRestrictedAgentFiles = {
    kAgentKeyFile,  kBridgeTokenFile, kAuditLogFile, kAgentConfigFile,
    kPendingFile,   kGrantsFile,      kDenialsFile,
};

// The bridge token is 24 random bytes written as 48 lower-case hex digits.
inline constexpr std::size_t kBridgeTokenBytes = 24;

// A request id ends in this many random bytes, written as lower-case hex.
inline constexpr std::size_t kRequestIdRandomBytes = 8;

// Arrays and objects in an agent file may nest this deep (as in a request
// body); a deeper file does not read. Values read here are written back and
// sent in replies, and writing them recurses once per level.
inline constexpr std::size_t kAgentFileMaxDepth = 128;

// How long a writer waits for the other program to let go of the lock.
inline constexpr std::chrono::milliseconds kAgentFilesLockWait{5000};
// The text that stands in for the system's error when the wait runs out.
inline constexpr std::string_view kAgentFilesBusy = "agent files are locked by another process";

// The vault path with the extension of its last component replaced by `name`
// (appended when the name has no extension).
std::filesystem::path agent_file_path(const std::filesystem::path& vault_path,
                                      std::string_view name);

// A new request id: "req-" + now + "-" + 8 random bytes in hex. Ids are
// never given twice, not after a request was decided, not within one second
// and not by two programs at once: a decision sent for an id that is gone
// (from another window, or the phone) can never land on a newer request.
std::string new_request_id(std::uint64_t now);
// The test request's: "req-test-" + now + "-" + 8 random bytes in hex.
std::string new_test_request_id(std::uint64_t now);

// The bridge token file's content trimmed of white space at both ends; none
// when the file is missing, unreadable, not UTF-8 or empty after trimming.
std::optional<std::string> read_bridge_token(const std::filesystem::path& vault_path);

// ---- reading and writing ---------------------------------------------------

// The one JSON document of an agent file: valid UTF-8, strict JSON (no
// byte-order mark, nothing after the value), at most kAgentFileMaxDepth
// levels. None otherwise.
std::optional<Json> parse_agent_file(std::string_view bytes);

// A list file's elements, or none when the text is not a JSON array under
// the rules of parse_agent_file.
std::optional<JsonList> parse_json_list(std::string_view bytes);

// A list file as read: its elements, and whether the file read cleanly (it is
// missing, or it holds a JSON array). A file that did not is kept aside before
// a write replaces it.
struct ListFile {
    JsonList entries;
    bool clean = true;
};
// For a writer, which holds the agent-files lock.
ListFile load_json_list(const std::filesystem::path& path);
// The same for a reader that takes no lock while the other program may be
// replacing the file (read_file_lock_free).
ListFile peek_json_list(const std::filesystem::path& path);

// The file's array, element by element, read without the lock
// (peek_json_list); empty when the file is missing, unreadable, not UTF-8,
// not JSON, too deep or not an array. Never fails.
JsonList read_json_list(const std::filesystem::path& path);

// The stored form of a JSON value: pretty-printed with two spaces, object
// keys in ascending byte order, UTF-8 written as it is, no final line break.
// An empty list is "[]".
std::string agent_json_text(const Json& value);
std::string json_list_text(const JsonList& list);

// Writes the list in its stored form as the file's whole new content, through
// a temporary file and a rename. The error is the system's text.
Status write_json_list(const std::filesystem::path& path, const JsonList& list);

// The write of a read-change-write: stores `file.entries` over the file it
// was loaded from. When the file did not read cleanly, it is kept aside first
// (keep_unreadable_aside, one log line); when it cannot be moved aside nothing
// is written and the rename's error comes back. On success the file counts as
// clean from then on.
Status store_json_list(const std::filesystem::path& vault_path, const std::filesystem::path& path,
                       ListFile& file);

// ---- entry rules -----------------------------------------------------------

// The number rule: a JSON integer without sign, fraction or exponent that fits
// in 64 bits, as the readers above produce it. -0, 3600.0, 1e3, 2^64 and "60"
// do not count.
std::optional<std::uint64_t> number_value(const Json& value);
// A field of an entry or body that is an object: a JSON string only.
std::optional<std::string> entry_text(const Json& entry, std::string_view key);
// A time field of an entry that is an object, under the number rule.
std::optional<std::uint64_t> entry_time(const Json& entry, std::string_view key);

// now + seconds, held at 2^64 - 1 instead of wrapping into the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// ---- the policy ------------------------------------------------------------

// The agent policy in declared order, with each field's default.
struct AgentConfig {
    std::uint64_t daily_limit = 50;
    std::uint64_t ttl_secs = 3600;
    std::uint64_t deny_cooldown_secs = 600;
    std::uint64_t max_leases_per_secret = 3;
    std::string process_check = "off";
    Json allowed_processes = Json::array();  // kept exactly as stored
    bool allow_api_keys = true;
    bool allow_site_passwords = false;
    bool allow_notes = true;
    Json auto_allow = Json::array();  // kept exactly as stored
    bool bridge_enabled = true;

    bool operator==(const AgentConfig&) const = default;
};

// The eleven fields from a JSON value (the policy file, the save body): each
// field on its own, a field that is absent or of the wrong kind takes its
// default, a value that is not an object gives every default. Unknown keys
// are ignored.
AgentConfig agent_config_from_json(const Json& value);
// The eleven fields as one object.
Json agent_config_to_json(const AgentConfig& config);

// The policy that stands while the policy file exists but does not read
// cleanly, until the user saves a policy again: it must never be looser than
// what the user had set. No category is given to agents, no name goes out
// without confirmation, and the daily limit counts as zero requests (which
// the connector, not the main program, enforces); the rest keep their
// defaults.
AgentConfig closed_agent_config();

// The policy file beside the vault, read afresh.
struct AgentPolicy {
    AgentConfig config;
    // The file exists but is not one JSON object that reads (unreadable,
    // not UTF-8, not JSON, too deep, a byte-order mark, not an object):
    // `config` is the closed policy.
    bool damaged = false;
    // The file reads, but a member holds a value of a kind that the
    // connector, which takes the record whole, does not accept; the
    // connector then uses the closed policy.
    bool mistyped = false;
};
AgentPolicy read_agent_policy(const std::filesystem::path& vault_path);

// The policy the main program enforces: the defaults without a file, the
// closed policy for a damaged one, else each field on its own.
AgentConfig load_agent_config(const std::filesystem::path& vault_path);

// Whether every one of the eleven members that `object` holds has the kind
// the connector's record takes: the numbers under the number rule, a text,
// lists of texts, flags.
bool policy_members_typed(const Json& object);

// Whether a policy file's bytes read cleanly (one JSON object under the rules
// of parse_agent_file); a file that does not is kept aside before a save.
bool policy_text_reads_cleanly(std::string_view bytes);

// Writes the policy in its stored form, keeping a file that did not read
// cleanly aside first. The error is the system's text.
Status write_agent_config(const std::filesystem::path& vault_path, const AgentConfig& config);

// ---- the lock between the two programs ------------------------------------

// Takes vault.agent-files.lock (created owner-only and empty when missing),
// waiting at most kAgentFilesLockWait. The error is kAgentFilesBusy when the
// wait ran out, or the system's text when the file could not be opened;
// callers answer with it as they would with the failure of their first write.
Result<platform::FileLock> lock_agent_files(const std::filesystem::path& vault_path);
Result<platform::FileLock> lock_agent_files(const std::filesystem::path& vault_path,
                                            std::chrono::milliseconds max_wait);

namespace testing {
// Makes write_json_list fail for this one file (compared as a whole path)
// with the system's "Permission denied" text; an empty path turns it off.
void fail_list_writes_to(const std::filesystem::path& path);
// Replaces kAgentFilesLockWait for lock_agent_files(vault_path); zero
// restores it.
void set_lock_wait(std::chrono::milliseconds wait);
}  // namespace testing

}  // namespace qm::agents
