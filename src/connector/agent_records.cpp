/*
 * Reads and writes the connector's agent files: the policy, pending requests, grants and denials.
 * Reading goes through strict typed parsing, where any read or parse failure becomes an empty
 * optional that each reader turns into its default. Writing builds ordered JSON in a fixed member
 * order and sets aside a present file that no longer parses. It then replaces the file atomically
 * and restricts a newly created file to the user, which may be deferred to a RestrictAfterLock on
 * the same thread.
 */
#include "connector/agent_records.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "agents/agent_files.h"
#include "common/file.h"
#include "platform/platform.h"
#include "vault/side_file.h"

namespace qm::connector {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

template <class T>
std::optional<T> parse_strict(std::string_view bytes) {
    // Any failure reported by json::read gives none, whatever its cause; the error itself is
    // dropped, so callers only learn that the bytes did not read.
    auto r = json::read<T>(bytes);
    if (!r) return std::nullopt;
    return std::move(r).value();
}

template <class T>
std::optional<T> read_strict(const fs::path& file) {
    // A file that cannot be read, missing or not, gives none here too; read_agent_config tells the
    // two apart afterwards.
    auto bytes = read_file(file);
    if (!bytes) return std::nullopt;
    return parse_strict<T>(*bytes);
}

template <class T>
bool reads_cleanly(std::string_view bytes) {
    return parse_strict<T>(bytes).has_value();
}

ojson text_list(const std::vector<std::string>& list) {
    ojson out = ojson::array();
    for (const auto& s : list) out.push_back(s);
    return out;
}

template <class T, class F>
std::string list_text(const std::vector<T>& list, F to_json) {
    // The array is built element by element through to_json, then pretty-printed as a whole.
    ojson out = ojson::array();
    for (const auto& e : list) out.push_back(to_json(e));
    return json::pretty(out);
}

}  // namespace

std::optional<AgentConfig> parse_agent_config(std::string_view bytes) {
    return parse_strict<AgentConfig>(bytes);
}
std::optional<std::vector<PendingRequest>> parse_pending_requests(std::string_view bytes) {
    return parse_strict<std::vector<PendingRequest>>(bytes);
}
std::optional<std::vector<Grant>> parse_grants(std::string_view bytes) {
    return parse_strict<std::vector<Grant>>(bytes);
}
std::optional<std::vector<Denial>> parse_denials(std::string_view bytes) {
    return parse_strict<std::vector<Denial>>(bytes);
}

AgentConfig damaged_agent_config() {
    AgentConfig c;
    c.daily_limit = 0;
    c.allow_api_keys = false;
    c.allow_site_passwords = false;
    c.allow_notes = false;
    c.auto_allow.clear();
    c.damaged = true;
    return c;
}

AgentConfig read_agent_config(const fs::path& vault_path) {
    const fs::path file = agents::agent_file_path(vault_path, agents::kAgentConfigFile);
    if (auto config = read_strict<AgentConfig>(file)) return std::move(*config);
    // Only a missing file (the first run) means the defaults.
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the policy path counts as
    // existing and gives the closed policy rather than the defaults.
    if (!fs::exists(fs::symlink_status(file, ec))) return AgentConfig{};
    return damaged_agent_config();
}
std::vector<PendingRequest> read_pending_requests(const fs::path& vault_path) {
    // A missing file gives an empty list, the same as one that fails to parse.
    return read_strict<std::vector<PendingRequest>>(agents::agent_file_path(vault_path, agents::kPendingFile))
        .value_or(std::vector<PendingRequest>{});
}
std::vector<Grant> read_grants(const fs::path& vault_path) {
    return read_strict<std::vector<Grant>>(agents::agent_file_path(vault_path, agents::kGrantsFile))
        .value_or(std::vector<Grant>{});
}
std::vector<Denial> read_denials(const fs::path& vault_path) {
    return read_strict<std::vector<Denial>>(agents::agent_file_path(vault_path, agents::kDenialsFile))
        .value_or(std::vector<Denial>{});
}

std::string agent_config_text(const AgentConfig& c) {
    ojson o = ojson::object();
    // ordered_json keeps insertion order, so this order is the file's member order. damaged is
    // never written: a closed policy saved back reads again as an ordinary policy with a daily
    // limit of 0 and no categories.
    o["daily_limit"] = c.daily_limit;
    o["ttl_secs"] = c.ttl_secs;
    o["deny_cooldown_secs"] = c.deny_cooldown_secs;
    o["max_leases_per_secret"] = c.max_leases_per_secret;
    o["process_check"] = c.process_check;
    o["allowed_processes"] = text_list(c.allowed_processes);
    o["allow_api_keys"] = c.allow_api_keys;
    o["allow_site_passwords"] = c.allow_site_passwords;
    o["allow_notes"] = c.allow_notes;
    o["auto_allow"] = text_list(c.auto_allow);
    o["bridge_enabled"] = c.bridge_enabled;
    return json::pretty(o);
}

std::string pending_text(const std::vector<PendingRequest>& list) {
    return list_text(list, [](const PendingRequest& r) {
        ojson o = ojson::object();
        o["id"] = r.id;
        o["agent"] = r.agent;
        o["secret"] = r.secret;
        o["created_at"] = r.created_at;
        return o;
    });
}

std::string grants_text(const std::vector<Grant>& list) {
    return list_text(list, [](const Grant& g) {
        ojson o = ojson::object();
        o["secret"] = g.secret;
        o["agent"] = g.agent;
        o["expires_at"] = g.expires_at;
        o["request_id"] = g.request_id;
        return o;
    });
}

std::string denials_text(const std::vector<Denial>& list) {
    return list_text(list, [](const Denial& d) {
        ojson o = ojson::object();
        o["secret"] = d.secret;
        o["agent"] = d.agent;
        o["expires_at"] = d.expires_at;
        return o;
    });
}

Status store_agent_file(const fs::path& vault_path, const fs::path& file, std::string_view bytes,
                        bool (*clean)(std::string_view)) {
    // What the file held is kept when this reader cannot read it: the main
    // program may know better, and the user may want it back.
    auto aside = keep_unreadable_aside(vault_path, file, clean);
    // clean judges the file's present bytes. When keeping them aside fails, that status comes back
    // before anything is written, so the old file stays in place.
    if (!aside) return aside;
    std::error_code ec;
    // Checked before the write: checked after it, every file would seem to exist and none would be
    // restricted.
    const bool existed = fs::exists(fs::symlink_status(file, ec));
    auto written = write_file_atomic(file, bytes);
    if (!written) return written;
    // Files made after start-up would otherwise keep the folder's defaults.
    if (!existed) restrict_new_agent_file(file);
    return {};
}

namespace {
// The innermost live RestrictAfterLock of this thread, or null; the live ones form a chain through
// outer_.
thread_local RestrictAfterLock* t_restrict_after_lock = nullptr;
}  // namespace

// Becomes the innermost scope; scopes must end in reverse order of creation on their own thread.
RestrictAfterLock::RestrictAfterLock() : outer_(t_restrict_after_lock) { t_restrict_after_lock = this; }

RestrictAfterLock::~RestrictAfterLock() {
    // Unlinked first, so that restrictions asked for from here on go to the outer scope or happen
    // at once; each restrict_to_user result is discarded.
    t_restrict_after_lock = outer_;
    for (const auto& file : files_) (void)platform::restrict_to_user(file);
}

void restrict_new_agent_file(const fs::path& file) {
    // Only the innermost scope collects the file; outer scopes never see it.
    if (t_restrict_after_lock)
        t_restrict_after_lock->files_.push_back(file);
    else
        (void)platform::restrict_to_user(file);
}

Status write_agent_config(const fs::path& vault_path, const AgentConfig& config) {
    // Each writer pairs a file's text with the strict parser of the same type, so a file counts as
    // clean by the rules its reader uses.
    return store_agent_file(vault_path, agents::agent_file_path(vault_path, agents::kAgentConfigFile),
                            agent_config_text(config), reads_cleanly<AgentConfig>);
}
Status write_pending_requests(const fs::path& vault_path, const std::vector<PendingRequest>& list) {
    return store_agent_file(vault_path, agents::agent_file_path(vault_path, agents::kPendingFile),
                            pending_text(list), reads_cleanly<std::vector<PendingRequest>>);
}
Status write_grants(const fs::path& vault_path, const std::vector<Grant>& list) {
    return store_agent_file(vault_path, agents::agent_file_path(vault_path, agents::kGrantsFile),
                            grants_text(list), reads_cleanly<std::vector<Grant>>);
}
Status write_denials(const fs::path& vault_path, const std::vector<Denial>& list) {
    return store_agent_file(vault_path, agents::agent_file_path(vault_path, agents::kDenialsFile),
                            denials_text(list), reads_cleanly<std::vector<Denial>>);
}

}  // namespace qm::connector
