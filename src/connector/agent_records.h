// The connector's own view of the agent files: typed records read strictly
// (a list that fails anywhere reads as an empty list, a policy that fails as
// the closed policy, a missing policy as the defaults) and written with their
// members in declared order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"
#include "common/result.h"

namespace qm::connector {

// The agent policy, taken whole. A file that exists but does not read (one
// member of the wrong type is enough, or a value that is not an object)
// gives the closed policy, which is never looser than what the user set:
// see damaged_agent_config.
struct AgentConfig {
    std::uint64_t daily_limit = 50;
    std::uint64_t ttl_secs = 3600;
    std::uint64_t deny_cooldown_secs = 600;
    std::uint64_t max_leases_per_secret = 3;
    std::string process_check = "off";
    std::vector<std::string> allowed_processes;
    bool allow_api_keys = true;
    bool allow_site_passwords = false;
    bool allow_notes = true;
    std::vector<std::string> auto_allow;
    bool bridge_enabled = true;
    // Not stored: the file did not read, and this is the closed policy. Its
    // daily limit of 0 then means no request at all, not no limit.
    bool damaged = false;
    bool operator==(const AgentConfig&) const = default;
};

// The policy that stands while the policy file exists but does not read,
// until the user saves one again: no category is allowed, no name is given
// without confirmation, and no get_secret is answered (a daily limit of zero
// requests); the rest keep their defaults.
AgentConfig damaged_agent_config();

struct PendingRequest {
    std::string id;
    std::string agent;
    std::string secret;
    std::uint64_t created_at = 0;
    bool operator==(const PendingRequest&) const = default;
};

struct Grant {
    std::string secret;
    std::string agent;
    std::uint64_t expires_at = 0;
    std::string request_id;
    bool operator==(const Grant&) const = default;
};

struct Denial {
    std::string secret;
    std::string agent;
    std::uint64_t expires_at = 0;
    bool operator==(const Denial&) const = default;
};

// ---- reading (never fails) ---------------------------------------------------

// The defaults when there is no policy file, the closed policy when it does
// not read.
AgentConfig read_agent_config(const std::filesystem::path& vault_path);
std::vector<PendingRequest> read_pending_requests(const std::filesystem::path& vault_path);
std::vector<Grant> read_grants(const std::filesystem::path& vault_path);
std::vector<Denial> read_denials(const std::filesystem::path& vault_path);

// The same rules on a file's bytes: none when they do not read cleanly.
std::optional<AgentConfig> parse_agent_config(std::string_view bytes);
std::optional<std::vector<PendingRequest>> parse_pending_requests(std::string_view bytes);
std::optional<std::vector<Grant>> parse_grants(std::string_view bytes);
std::optional<std::vector<Denial>> parse_denials(std::string_view bytes);

// ---- writing -------------------------------------------------------------------

// The stored forms: pretty JSON with two spaces, members in declared order,
// "[]" for an empty list, no final line break.
std::string agent_config_text(const AgentConfig& config);
std::string pending_text(const std::vector<PendingRequest>& list);
std::string grants_text(const std::vector<Grant>& list);
std::string denials_text(const std::vector<Denial>& list);

// Each writer keeps a file that does not read cleanly aside before it is
// replaced (when that fails, nothing is written and the rename's error comes
// back), writes the whole file through a temporary and a rename, and leaves a
// file it created to the current user alone. Callers hold the agent-files
// lock. The error is the system's text.
Status write_agent_config(const std::filesystem::path& vault_path, const AgentConfig& config);
Status write_pending_requests(const std::filesystem::path& vault_path,
                              const std::vector<PendingRequest>& list);
Status write_grants(const std::filesystem::path& vault_path, const std::vector<Grant>& list);
Status write_denials(const std::filesystem::path& vault_path, const std::vector<Denial>& list);

// Writes `bytes` as `file` by the rules above, `reads_cleanly` judging the
// file's present bytes.
Status store_agent_file(const std::filesystem::path& vault_path, const std::filesystem::path& file,
                        std::string_view bytes, bool (*reads_cleanly)(std::string_view));

// A file that a writer created is left to the current user alone once the
// agent-files lock is let go: on Windows that is a program start (icacls),
// which on a busy computer can take longer than the other writers wait for
// the lock, and they would give up (an agent's audit entry, say, would be
// lost). Declare one before taking the lock, so that it ends after the lock;
// while none is alive in the thread, a new file is restricted at once.
class RestrictAfterLock {
public:
    RestrictAfterLock();
    ~RestrictAfterLock();
    RestrictAfterLock(const RestrictAfterLock&) = delete;
    RestrictAfterLock& operator=(const RestrictAfterLock&) = delete;

private:
    friend void restrict_new_agent_file(const std::filesystem::path& file);
    std::vector<std::filesystem::path> files_;
    RestrictAfterLock* outer_;
};

// Leaves a file this program just created to the current user alone: now,
// or when the thread's RestrictAfterLock ends.
void restrict_new_agent_file(const std::filesystem::path& file);

}  // namespace qm::connector

template <>
struct qm::json::Record<qm::connector::AgentConfig> {
    using C = qm::connector::AgentConfig;
    static constexpr std::string_view name = "AgentConfig";
    // The policy is one object. A list in its place (`[]` above all, which
    // would give every default) does not read, as in the main program: a
    // damaged file must never turn into a looser policy than the user's.
    static constexpr bool array_form = false;
    static constexpr auto fields = std::make_tuple(
        qm::json::optional_field("daily_limit", &C::daily_limit),
        qm::json::optional_field("ttl_secs", &C::ttl_secs),
        qm::json::optional_field("deny_cooldown_secs", &C::deny_cooldown_secs),
        qm::json::optional_field("max_leases_per_secret", &C::max_leases_per_secret),
        qm::json::optional_field("process_check", &C::process_check),
        qm::json::optional_field("allowed_processes", &C::allowed_processes),
        qm::json::optional_field("allow_api_keys", &C::allow_api_keys),
        qm::json::optional_field("allow_site_passwords", &C::allow_site_passwords),
        qm::json::optional_field("allow_notes", &C::allow_notes),
        qm::json::optional_field("auto_allow", &C::auto_allow),
        qm::json::optional_field("bridge_enabled", &C::bridge_enabled));
};

template <>
struct qm::json::Record<qm::connector::PendingRequest> {
    using R = qm::connector::PendingRequest;
    static constexpr std::string_view name = "PendingRequest";
    static constexpr auto fields = std::make_tuple(
        qm::json::field("id", &R::id), qm::json::field("agent", &R::agent),
        qm::json::field("secret", &R::secret), qm::json::field("created_at", &R::created_at));
};

template <>
struct qm::json::Record<qm::connector::Grant> {
    using R = qm::connector::Grant;
    static constexpr std::string_view name = "Grant";
    static constexpr auto fields = std::make_tuple(
        qm::json::field("secret", &R::secret), qm::json::field("agent", &R::agent),
        qm::json::field("expires_at", &R::expires_at), qm::json::field("request_id", &R::request_id));
};

template <>
struct qm::json::Record<qm::connector::Denial> {
    using R = qm::connector::Denial;
    static constexpr std::string_view name = "Denial";
    static constexpr auto fields =
        std::make_tuple(qm::json::field("secret", &R::secret), qm::json::field("agent", &R::agent),
                        qm::json::field("expires_at", &R::expires_at));
};
