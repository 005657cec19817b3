/*
 * Reads and writes the agent files that sit beside the vault: request ids, the bridge token, the
 * JSON list files, the policy record and the lock both programs share. Every read goes through
 * parse_agent_file (valid UTF-8, strict JSON, depth limit), and list readers wrap the result in a
 * ListFile whose clean flag records whether the file was missing or held an array. Writers render
 * the stored text with agent_json_text or json_list_text and replace the file atomically, moving a
 * file that did not read cleanly aside first. Two testing hooks, a failing list path and a lock
 * wait override, are the only shared state.
 */
#include "agents/agent_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>

#include "common/bytes.h"
#include "common/file.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "vault/side_file.h"

namespace qm::agents {

namespace fs = std::filesystem;

namespace {

std::mutex g_hook_mutex;
fs::path g_failing_list;  // guarded by g_hook_mutex
// A wait in milliseconds; zero or less means kAgentFilesLockWait. It is atomic because the testing
// setter and lock callers may run on different threads.
std::atomic<std::int64_t> g_lock_wait_ms{0};

// The paths are compared whole and exactly, so another spelling of the same file is not made to
// fail; an empty hook path turns the hook off.
bool write_is_made_to_fail(const fs::path& path) {
    std::lock_guard<std::mutex> guard(g_hook_mutex);
    return !g_failing_list.empty() && g_failing_list == path;
}

// Passed to keep_unreadable_aside as its test of whether the current list text reads cleanly.
bool list_reads_cleanly(std::string_view bytes) { return parse_json_list(bytes).has_value(); }

}  // namespace

fs::path agent_file_path(const fs::path& vault_path, std::string_view name) {
    return with_extension(vault_path, name);
}

namespace {

// For example, now = 42 gives "req-42-" followed by the hex of kRequestIdRandomBytes fresh random
// bytes; the random tail keeps two ids from the same second apart.
std::string request_id_with(std::string_view stem, std::uint64_t now) {
    std::uint8_t random[kRequestIdRandomBytes];
    random_bytes(random);
    return std::string(stem) + std::to_string(now) + "-" + to_hex(random);
}

}  // namespace

std::string new_request_id(std::uint64_t now) { return request_id_with("req-", now); }
std::string new_test_request_id(std::uint64_t now) { return request_id_with("req-test-", now); }

std::optional<std::string> read_bridge_token(const fs::path& vault_path) {
    auto text = read_file(agent_file_path(vault_path, kBridgeTokenFile));
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    // Surrounding white space, such as a final line break, is not part of the token.
    std::string token = trim(*text);
    if (token.empty()) return std::nullopt;
    return token;
}

// ---- reading and writing ---------------------------------------------------

std::optional<Json> parse_agent_file(std::string_view bytes) {
    // The strict reader refuses a byte-order mark and trailing text, and
    // stops at the depth limit before building anything deeper.
    if (!is_valid_utf8(bytes)) return std::nullopt;
    // A file nested deeper than kAgentFileMaxDepth fails to read here instead of being built.
    auto value = json::read_value(bytes, {.max_depth = kAgentFileMaxDepth});
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::optional<JsonList> parse_json_list(std::string_view bytes) {
    auto value = parse_agent_file(bytes);
    if (!value || !value->is_array()) return std::nullopt;
    // Moves the array out of the parsed value rather than copying each element.
    return std::move(value->get_ref<Json::array_t&>());
}

namespace {

ListFile list_from(const fs::path& path, Result<std::string> bytes) {
    ListFile out;
    if (!bytes) {
        // A missing file is simply an empty list; one that exists but cannot
        // be read is damaged as far as a writer is concerned.
        std::error_code ec;
        // symlink_status does not follow links, so a dangling symlink counts as an existing file
        // and makes the list unclean.
        out.clean = !fs::exists(fs::symlink_status(path, ec));
        return out;
    }
    if (auto list = parse_json_list(*bytes)) {
        out.entries = std::move(*list);
    } else {
        out.clean = false;
    }
    return out;
}

}  // namespace

ListFile load_json_list(const fs::path& path) { return list_from(path, read_file(path)); }

// The same as load_json_list, but it uses the lock-free read for callers that do not hold the
// agent-files lock.
ListFile peek_json_list(const fs::path& path) { return list_from(path, read_file_lock_free(path)); }

JsonList read_json_list(const fs::path& path) { return peek_json_list(path).entries; }

std::string agent_json_text(const Json& value) {
    // The replace handler writes invalid UTF-8 in a text as a replacement character instead of
    // throwing during the dump.
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string json_list_text(const JsonList& list) {
    // The same text as the list dumped as one array, element by element, so
    // that a long list is not copied into an array value first: each element
    // sits one level in, and a line break only ever stands between lines
    // (inside texts it is written as \n).
    if (list.empty()) return "[]";
    // Each element's own dump is indented again: {"a":1} dumps as "{\n  \"a\": 1\n}" and is
    // written as "  {\n    \"a\": 1\n  }", which matches one array dumped whole.
    std::string out = "[\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ",\n";
        out += "  ";
        const std::string element = agent_json_text(list[i]);
        std::size_t from = 0;
        for (std::size_t nl; (nl = element.find('\n', from)) != std::string::npos; from = nl + 1) {
            out.append(element, from, nl + 1 - from);
            out += "  ";
        }
        out.append(element, from);
    }
    out += "\n]";
    return out;
}

Status write_json_list(const fs::path& path, const JsonList& list) {
    // The test hook fails before any temporary file is made, so the old file stays untouched.
    if (write_is_made_to_fail(path)) return fail(os_error_text(EACCES));
    return write_file_atomic(path, json_list_text(list));
}

Status store_json_list(const fs::path& vault_path, const fs::path& path, ListFile& file) {
    // When the old file did not read cleanly, it is moved aside first; if that move fails, QM_TRY
    // returns and nothing is written.
    if (!file.clean) QM_TRY(keep_unreadable_aside(vault_path, path, list_reads_cleanly));
    QM_TRY(write_json_list(path, file.entries));
    // Only after a successful write does the file count as clean, so a later store does not move
    // the new file aside.
    file.clean = true;
    return {};
}

// ---- entry rules -----------------------------------------------------------

std::optional<std::uint64_t> number_value(const Json& value) {
    // Only an unsigned integer as the reader made it: the reader gives -0 as
    // a signed integer and 3600.0 or 1e3 as floats, and refuses 2^64.
    if (!value.is_number_unsigned()) return std::nullopt;
    // is_number_unsigned has already ruled out negatives and floats, so this conversion cannot
    // fail.
    return value.get<std::uint64_t>();
}

std::optional<std::string> entry_text(const Json& entry, std::string_view key) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::uint64_t> entry_time(const Json& entry, std::string_view key) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find(key);
    if (it == entry.end()) return std::nullopt;
    return number_value(*it);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Compares before adding so the sum cannot wrap: a = max - 10 and b = 20 give max.
    return b > kMax - a ? kMax : a + b;
}

// ---- the policy ------------------------------------------------------------

namespace {

// A value of the wrong kind, such as "60" or -5, leaves the field at its default.
void take_number(const Json& object, std::string_view key, std::uint64_t& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    if (auto n = number_value(*it)) field = *n;
}

void take_flag(const Json& object, std::string_view key, bool& field) {
    auto it = object.find(key);
    if (it != object.end() && it->is_boolean()) field = it->get<bool>();
}

void take_any(const Json& object, std::string_view key, Json& field) {
    auto it = object.find(key);
    if (it != object.end()) field = *it;
}

}  // namespace

AgentConfig agent_config_from_json(const Json& value) {
    AgentConfig c;
    if (!value.is_object()) return c;
    take_number(value, "daily_limit", c.daily_limit);
    take_number(value, "ttl_secs", c.ttl_secs);
    take_number(value, "deny_cooldown_secs", c.deny_cooldown_secs);
    take_number(value, "max_leases_per_secret", c.max_leases_per_secret);
    // A process_check that is not a string keeps "off".
    if (auto it = value.find("process_check"); it != value.end() && it->is_string())
        c.process_check = it->get<std::string>();
    // Copied whatever its kind; policy_members_typed is the only place that checks these two
    // lists.
    take_any(value, "allowed_processes", c.allowed_processes);
    take_flag(value, "allow_api_keys", c.allow_api_keys);
    take_flag(value, "allow_site_passwords", c.allow_site_passwords);
    take_flag(value, "allow_notes", c.allow_notes);
    take_any(value, "auto_allow", c.auto_allow);
    take_flag(value, "bridge_enabled", c.bridge_enabled);
    return c;
}

Json agent_config_to_json(const AgentConfig& c) {
    Json o = Json::object();
    o["daily_limit"] = c.daily_limit;
    o["ttl_secs"] = c.ttl_secs;
    o["deny_cooldown_secs"] = c.deny_cooldown_secs;
    o["max_leases_per_secret"] = c.max_leases_per_secret;
    o["process_check"] = c.process_check;
    o["allowed_processes"] = c.allowed_processes;
    o["allow_api_keys"] = c.allow_api_keys;
    o["allow_site_passwords"] = c.allow_site_passwords;
    o["allow_notes"] = c.allow_notes;
    o["auto_allow"] = c.auto_allow;
    o["bridge_enabled"] = c.bridge_enabled;
    return o;
}

// Only the limit, the three categories and auto-allow are tightened; ttl, cooldown, leases,
// process check and bridge keep their defaults.
AgentConfig closed_agent_config() {
    AgentConfig c;
    c.daily_limit = 0;
    c.allow_api_keys = false;
    c.allow_site_passwords = false;
    c.allow_notes = false;
    c.auto_allow = Json::array();
    return c;
}

AgentPolicy read_agent_policy(const fs::path& vault_path) {
    const fs::path path = agent_file_path(vault_path, kAgentConfigFile);
    AgentPolicy out;
    auto bytes = read_file(path);
    std::optional<Json> value;
    if (bytes) value = parse_agent_file(*bytes);
    // A value that did not read, or read but is not an object, is handled here.
    if (!value || !value->is_object()) {
        // Only a missing file (the first run) means the defaults.
        std::error_code ec;
        // The file was read but did not parse, or it exists but could not be read: both count as
        // damaged. A missing file leaves the defaults and damaged false.
        if (bytes || fs::exists(fs::symlink_status(path, ec))) {
            out.config = closed_agent_config();
            out.damaged = true;
        }
        return out;
    }
    out.config = agent_config_from_json(*value);
    // The fields are already taken one by one; mistyped only tells the connector to fall back to
    // the closed policy.
    out.mistyped = !policy_members_typed(*value);
    return out;
}

AgentConfig load_agent_config(const fs::path& vault_path) { return read_agent_policy(vault_path).config; }

bool policy_members_typed(const Json& object) {
    if (!object.is_object()) return false;
    // The connector's reader takes -0 as the number 0, which the number rule
    // here does not.
    auto number = [](const Json& v) {
        // The reader gives -0 as a signed integer equal to 0, which number_value refuses but the
        // connector takes as 0.
        return number_value(v).has_value() || (v.is_number_integer() && v.get<std::int64_t>() == 0);
    };
    auto text_list = [](const Json& v) {
        return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
    };
    for (const auto& [key, value] : object.items()) {
        bool typed = true;
        // Keys outside the eleven leave typed true, so unknown members never make a policy
        // mistyped.
        if (key == "daily_limit" || key == "ttl_secs" || key == "deny_cooldown_secs" || key == "max_leases_per_secret")
            typed = number(value);
        else if (key == "process_check")
            typed = value.is_string();
        else if (key == "allowed_processes" || key == "auto_allow")
            typed = text_list(value);
        else if (key == "allow_api_keys" || key == "allow_site_passwords" || key == "allow_notes" ||
                 key == "bridge_enabled")
            typed = value.is_boolean();
        if (!typed) return false;
    }
    return true;
}

bool policy_text_reads_cleanly(std::string_view bytes) {
    auto value = parse_agent_file(bytes);
    return value && value->is_object();
}

Status write_agent_config(const fs::path& vault_path, const AgentConfig& config) {
    const fs::path path = agent_file_path(vault_path, kAgentConfigFile);
    const std::string text = agent_json_text(agent_config_to_json(config));
    // The new text is built before the old file is moved aside, and no write happens if that move
    // fails.
    QM_TRY(keep_unreadable_aside(vault_path, path, policy_text_reads_cleanly));
    return write_file_atomic(path, text);
}

// ---- the lock between the two programs ------------------------------------

Result<platform::FileLock> lock_agent_files(const fs::path& vault_path, std::chrono::milliseconds max_wait) {
    auto lock = platform::lock_file_exclusive(agent_file_path(vault_path, kLockFile), max_wait);
    if (!lock) {
        // A timeout becomes the fixed busy text; any other failure passes the system's message
        // through.
        if (lock.error().timed_out) return fail(std::string(kAgentFilesBusy));
        return fail(std::move(lock.error().message));
    }
    return std::move(*lock);
}

Result<platform::FileLock> lock_agent_files(const fs::path& vault_path) {
    std::int64_t ms = g_lock_wait_ms.load();
    // A test override above zero wins; otherwise the standard wait applies.
    return lock_agent_files(vault_path, ms > 0 ? std::chrono::milliseconds(ms) : kAgentFilesLockWait);
}

namespace testing {

// Overwrites any earlier hook, so only one path fails at a time.
void fail_list_writes_to(const fs::path& path) {
    std::lock_guard<std::mutex> guard(g_hook_mutex);
    g_failing_list = path;
}

// A zero or negative count makes lock_agent_files use kAgentFilesLockWait again.
void set_lock_wait(std::chrono::milliseconds wait) { g_lock_wait_ms.store(wait.count()); }

}  // namespace testing

}  // namespace qm::agents
