// Whether an agent gets a secret: the checks that only the connector makes
// (the calling process, the daily limit, denials, leases, automatic
// allowance, confirmation requests) and the order in which they run on each
// of the four roads to a secret: the MCP tool and the command `get`, each
// through the bridge or from the vault file. Nothing is cached: every check
// reads the policy and the agent files again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connector/agent_records.h"
#include "connector/audit.h"
#include "connector/local_vault.h"
#include "platform/console.h"
#include "vault/records.h"

namespace qm::connector {

// Audit results, one per outcome of a get_secret.
inline constexpr std::string_view kGranted = "granted";
inline constexpr std::string_view kPendingConfirmation = "pending_confirmation";
inline constexpr std::string_view kDeniedByUser = "denied_by_user";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kProcessDenied = "process_denied";
inline constexpr std::string_view kCategoryDenied = "category_denied";
inline constexpr std::string_view kBridgeError = "bridge_error";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kDeniedRecordNotShared = "denied_record_not_shared";

// Error codes of the MCP tool get_secret.
inline constexpr int kCodeConfirmation = -32003;
inline constexpr int kCodeDeniedByUser = -32004;
inline constexpr int kCodeRateLimited = -32005;
inline constexpr int kCodeProcessDenied = -32006;
inline constexpr int kCodeNotFound = -32002;
inline constexpr int kCodeBridgeError = -32007;
inline constexpr int kCodeNotAvailable = -32008;

// Exit codes of the command get.
inline constexpr int kExitValue = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitConfirmation = 2;
inline constexpr int kExitNotFound = 3;
inline constexpr int kExitNotShared = 4;
inline constexpr int kExitDeniedByUser = 5;
inline constexpr int kExitRateLimited = 6;
inline constexpr int kExitProcessDenied = 7;
inline constexpr int kExitCategory = 8;

inline constexpr std::string_view kCannotDetectParent = "cannot detect parent process";
inline constexpr std::string_view kNotAvailableText = "record is not available to agents (flag or category)";

// The audit log keeps this many entries; the daily count looks at no more.
inline constexpr std::size_t kAuditKeep = 5000;

// How one road to a secret ended: the value, or a refusal with its code (the
// MCP error code or the command's exit code) and text. Either way one audit
// entry with `audit` as its result is appended.
struct Outcome {
    bool granted = false;
    std::string value;
    int code = 0;
    std::string message;
    std::string_view audit;
};

// ---- the process check ------------------------------------------------------

// The separators after which an allowed entry may match the end of a path:
// "\\" and "/" on Windows, "/" here.
#ifdef _WIN32
inline constexpr std::string_view kPathSeparators = "\\/";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

// The rule of the process check on a known parent (or none found): passes
// (none) or gives the refusal's text. The mode is lower-cased, not trimmed;
// "" and "off" pass without looking, only "strict" ever refuses. Names and
// paths are compared lower-cased: an entry matches the program's name, its
// whole path, or the path's end right after one of `separators`; empty
// entries match nothing.
std::optional<std::string> process_refusal(std::string_view mode, std::span<const std::string> allowed,
                                           const std::optional<platform::ParentProcess>& parent,
                                           std::string_view separators = kPathSeparators);
// The check on this process's parent, with the policy's mode and list.
std::optional<std::string> check_parent_process(const AgentConfig& config);

// ---- the daily limit --------------------------------------------------------

// get_secret entries of this agent whose "ts" text begins with `today`,
// among the newest 5,000 values.
std::uint64_t count_today(std::span<const nlohmann::json> entries, std::string_view agent,
                          std::string_view today);
struct DailyLimitHit {
    std::uint64_t count = 0;
    std::uint64_t limit = 0;
};
// None when the limit is 0 (off) or not reached; reads the log through `audit`.
// The closed policy of a damaged file reaches it at once.
std::optional<DailyLimitHit> check_daily_limit(const AgentConfig& config, AuditTrail& audit,
                                               std::string_view agent, std::uint64_t now);

// ---- leases, denials, allowance ----------------------------------------------

bool has_active_grant(std::span<const Grant> grants, std::string_view secret, std::string_view agent,
                      std::uint64_t now);
// Seconds left of the first running denial of this pair, in file order.
std::optional<std::uint64_t> active_denial(std::span<const Denial> denials, std::string_view secret,
                                           std::string_view agent, std::uint64_t now);
// The environment's allow list, then the policy's auto_allow, exactly.
bool is_auto_allowed(const AgentConfig& config, std::string_view name);

// The category rule: a record with a blank url is an API key (allow_api_keys),
// any other a site password (allow_site_passwords); a record with notes also
// needs allow_notes.
bool item_category_allowed(const AgentConfig& config, const Item& item);

// Titles of the shared records whose category the policy allows, in byte
// order (equal titles stay).
std::vector<std::string> list_shared_titles(const LocalVault& vault, const AgentConfig& config);

// ---- the four roads -----------------------------------------------------------

// What every road needs besides the name: the vault path, the agent's name,
// and the call's one view of the audit log.
struct Access {
    std::filesystem::path vault_path;
    std::string agent;
    AuditTrail& audit;
};

// A name longer than kMaxSecretName bytes, answered as not found before any
// other work (no policy, log, bridge or vault is looked at): the MCP tool's
// -32002 "secret not found" or the command's exit 3 "not found". None for a
// name of a usual length.
std::optional<Outcome> mcp_long_name(std::string_view name);
std::optional<Outcome> cli_long_name(std::string_view name);

Outcome mcp_local_get(const Access& access, const LocalVault& vault, std::string_view name);
Outcome mcp_bridge_get(const Access& access, std::string_view name);
Outcome cli_bridge_get(const Access& access, std::string_view name);
Outcome cli_local_get(const Access& access, const LocalVault& vault, std::string_view name);

// The lease-limit text of an approval: "лимит аренд на {} достигнут ({}/{}) —
// отзовите старые"; none when the limit is 0 or not reached. Running leases
// of the secret count for every agent.
std::optional<std::string> lease_limit_refusal(const AgentConfig& config, std::span<const Grant> grants,
                                               std::string_view secret, std::uint64_t now);

}  // namespace qm::connector
