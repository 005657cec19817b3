/*
 * Decides whether an agent gets a secret on each of four roads, which share one pattern. Each
 * reads the agent policy afresh, then runs the process check, the daily limit, the record or
 * bridge availability, and the allowance or lease. It then checks for a running denial and
 * otherwise creates a pending confirmation request. The roads differ in where a running denial
 * stands, in which allow lists count, and in their codes and texts. Every result is an Outcome
 * whose audit view points at one of the result constants.
 */
#include "connector/policy.h"

#include <algorithm>

#include "agents/bridge.h"
#include "common/bytes.h"
#include "common/unicode.h"
#include "connector/bridge_client.h"
#include "connector/environment.h"
#include "connector/requests.h"
#include "vault/items.h"

namespace qm::connector {

namespace {

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// An allowed entry against the parent's lower-cased name and path.
bool entry_matches(std::string_view entry, std::string_view name, std::string_view path,
                   std::string_view separators) {
    // An empty entry would equal an empty name or path, so it is rejected first.
    if (entry.empty()) return false;
    if (entry == name || entry == path) return true;
    // The end of the path only from a separator on: code.exe must not admit
    // vscode.exe.
    if (path.size() > entry.size() && ends_with(path, entry)) {
        // Example: for the path "c:\\tools\\vscode.exe" and the entry "code.exe", the byte before
        // is 's', so there is no match; the entry "vscode.exe" has '\\' before it and matches with
        // the Windows separators.
        char before = path[path.size() - entry.size() - 1];
        return separators.find(before) != std::string_view::npos;
    }
    return false;
}

Outcome value(std::string v) {
    Outcome o;
    o.granted = true;
    o.value = std::move(v);
    o.audit = kGranted;
    return o;
}

// granted stays false; the audit view is kept as given, and every call here passes one of the
// static result constants.
Outcome refusal(int code, std::string message, std::string_view audit) {
    Outcome o;
    o.code = code;
    o.message = std::move(message);
    o.audit = audit;
    return o;
}

std::string daily_text(const DailyLimitHit& hit) {
    return "daily limit exceeded (" + std::to_string(hit.count) + "/" + std::to_string(hit.limit) + ")";
}

std::string denial_text(std::uint64_t left) { return "denied by user, retry in " + std::to_string(left) + "s"; }

std::string confirmation_text(std::string_view id) { return "confirmation required: request " + std::string(id); }

bool contains(std::span<const std::string> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::optional<std::string> process_refusal(std::string_view mode_text, std::span<const std::string> allowed,
                                           const std::optional<platform::ParentProcess>& parent,
                                           std::string_view separators) {
    // The mode is lowered but not trimmed, so a text such as " strict" counts as a non-strict mode
    // that never refuses.
    const std::string mode = to_lower(mode_text);
    if (mode.empty() || mode == "off") return std::nullopt;
    const bool strict = mode == "strict";
    // An unknown parent, or one with neither name nor path, is refused only in strict mode.
    if (!parent || (parent->name.empty() && parent->path.empty())) {
        if (strict) return std::string(kCannotDetectParent);
        return std::nullopt;
    }
    const std::string name = to_lower(parent->name);
    const std::string path = to_lower(parent->path);
    for (const auto& entry : allowed) {
        if (entry_matches(to_lower(entry), name, path, separators)) return std::nullopt;
    }
    // Modes other than "", "off" and "strict" still run the match, but they never refuse.
    if (!strict) return std::nullopt;
    // The refusal shows the parent's name in its original case, or the path when the name is
    // empty.
    return "process not allowed: " + (parent->name.empty() ? parent->path : parent->name);
}

std::optional<std::string> check_parent_process(const AgentConfig& config) {
    const std::string mode = to_lower(config.process_check);
    // Tested before platform::parent_process is called, so "off" never looks up the parent at all.
    if (mode.empty() || mode == "off") return std::nullopt;
    return process_refusal(mode, config.allowed_processes, platform::parent_process());
}

std::uint64_t count_today(std::span<const nlohmann::json> entries, std::string_view agent,
                          std::string_view today) {
    // Example: with 6,000 entries, only those from index 1,000 on are counted.
    if (entries.size() > kAuditKeep) entries = entries.subspan(entries.size() - kAuditKeep);
    std::uint64_t count = 0;
    for (const auto& e : entries) {
        if (!e.is_object()) continue;
        // Returns a pointer to a string member, or null when the member is missing or not a
        // string, so such entries are not counted.
        auto text = [&](const char* key) -> const std::string* {
            auto it = e.find(key);
            return it != e.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
        };
        const std::string* a = text("agent");
        const std::string* tool = text("tool");
        const std::string* ts = text("ts");
        // today is the UTC date text of utc_date(now), and an entry counts when its "ts" begins
        // with that text.
        if (a && *a == agent && tool && *tool == kToolGetSecret && ts && ts->starts_with(today)) ++count;
    }
    return count;
}

std::optional<DailyLimitHit> check_daily_limit(const AgentConfig& config, AuditTrail& audit,
                                               std::string_view agent, std::uint64_t now) {
    // 0 is no limit, except in the closed policy of a damaged file, where it
    // is zero requests.
    if (config.daily_limit == 0 && !config.damaged) return std::nullopt;
    std::uint64_t count = count_today(audit.entries(), agent, utc_date(now));
    // Example: a limit of 3 with 3 entries today gives the hit {3, 3}; in a damaged file, a limit
    // of 0 with 0 entries also gives {0, 0}.
    if (count < config.daily_limit) return std::nullopt;
    return DailyLimitHit{count, config.daily_limit};
}

bool has_active_grant(std::span<const Grant> grants, std::string_view secret, std::string_view agent,
                      std::uint64_t now) {
    return std::any_of(grants.begin(), grants.end(), [&](const Grant& g) {
        // The comparison is strict, so a grant whose expiry equals now is no longer active.
        return g.secret == secret && g.agent == agent && g.expires_at > now;
    });
}

std::optional<std::uint64_t> active_denial(std::span<const Denial> denials, std::string_view secret,
                                           std::string_view agent, std::uint64_t now) {
    for (const auto& d : denials) {
        // The first match in file order decides, even when a later denial of the same pair runs
        // longer.
        if (d.secret == secret && d.agent == agent && d.expires_at > now) return d.expires_at - now;
    }
    return std::nullopt;
}

bool is_auto_allowed(const AgentConfig& config, std::string_view name) {
    return contains(env_allow_list(), name) || contains(config.auto_allow, name);
}

bool item_category_allowed(const AgentConfig& config, const Item& item) {
    // One rule for both programs: the bridge's.
    agents::AgentConfig flags;
    // Only the three category flags are copied; the bridge's rule sees defaults for everything
    // else.
    flags.allow_api_keys = config.allow_api_keys;
    flags.allow_site_passwords = config.allow_site_passwords;
    flags.allow_notes = config.allow_notes;
    return agents::category_allowed(flags, item);
}

std::vector<std::string> list_shared_titles(const LocalVault& vault, const AgentConfig& config) {
    std::vector<std::string> titles;
    // Items that fail to decrypt come back empty and are skipped without error.
    for (auto& item : decrypt_items(vault.vault.items, vault.dek)) {
        if (item && item->agent_allow && item_category_allowed(config, *item)) titles.push_back(item->title);
    }
    // std::string compares bytes, so the order is by byte value, and duplicate titles both remain.
    std::stable_sort(titles.begin(), titles.end());
    return titles;
}

std::optional<std::string> lease_limit_refusal(const AgentConfig& config, std::span<const Grant> grants,
                                               std::string_view secret, std::uint64_t now) {
    // A limit of 0 means leases are not limited.
    if (config.max_leases_per_secret == 0) return std::nullopt;
    // Leases of every agent count here. Example: with a limit of 2 and two running leases, the
    // text shows 2/2.
    std::uint64_t count = static_cast<std::uint64_t>(std::count_if(
        grants.begin(), grants.end(), [&](const Grant& g) { return g.secret == secret && g.expires_at > now; }));
    if (count < config.max_leases_per_secret) return std::nullopt;
    return "лимит аренд на " + std::string(secret) + " достигнут (" + std::to_string(count) + "/" +
           std::to_string(config.max_leases_per_secret) + ") — отзовите старые";
}

// ---- the four roads ---------------------------------------------------------

std::optional<Outcome> mcp_long_name(std::string_view name) {
    if (name.size() <= kMaxSecretName) return std::nullopt;
    return refusal(kCodeNotFound, "secret not found", kNotFound);
}

std::optional<Outcome> cli_long_name(std::string_view name) {
    if (name.size() <= kMaxSecretName) return std::nullopt;
    return refusal(kExitNotFound, "not found", kNotFound);
}

Outcome mcp_local_get(const Access& a, const LocalVault& vault, std::string_view name) {
    const AgentConfig config = read_agent_config(a.vault_path);
    // The order is process, daily limit, record, sharing and category, allowance or lease, denial,
    // then a new request; on this road an allowance or lease wins over a running denial.
    if (auto refused = check_parent_process(config)) return refusal(kCodeProcessDenied, *refused, kProcessDenied);
    if (auto hit = check_daily_limit(config, a.audit, a.agent, now_secs()))
        return refusal(kCodeRateLimited, daily_text(*hit), kRateLimited);
    auto item = find_item_by_title(vault, name);
    if (!item) return refusal(kCodeNotFound, "secret not found", kNotFound);
    // A withheld record answers like a missing one.
    if (!item->agent_allow || !item_category_allowed(config, *item))
        return refusal(kCodeNotFound, "secret not found", kDeniedRecordNotShared);
    // The secret returned is the item's password field.
    if (is_auto_allowed(config, name) || has_active_grant(read_grants(a.vault_path), name, a.agent, now_secs()))
        return value(std::move(item->password));
    if (auto left = active_denial(read_denials(a.vault_path), name, a.agent, now_secs()))
        return refusal(kCodeDeniedByUser, denial_text(*left), kDeniedByUser);
    // Each call that reaches this point creates a new pending request, and its id is returned in
    // the refusal text.
    std::string id = create_pending_request(a.vault_path, a.agent, name);
    return refusal(kCodeConfirmation, confirmation_text(id), kPendingConfirmation);
}

Outcome mcp_bridge_get(const Access& a, std::string_view name) {
    const AgentConfig config = read_agent_config(a.vault_path);
    if (auto refused = check_parent_process(config)) return refusal(kCodeProcessDenied, *refused, kProcessDenied);
    if (auto hit = check_daily_limit(config, a.audit, a.agent, now_secs()))
        return refusal(kCodeRateLimited, daily_text(*hit), kRateLimited);
    auto names = bridge_list_secrets(a.vault_path);
    // A failed bridge listing is answered exactly like a name that is not listed.
    if (!names || !contains(*names, name))
        return refusal(kCodeNotAvailable, std::string(kNotAvailableText), kCategoryDenied);
    if (is_auto_allowed(config, name) || has_active_grant(read_grants(a.vault_path), name, a.agent, now_secs())) {
        auto fetched = bridge_fetch_secret(a.vault_path, name);
        if (fetched) return value(std::move(fetched).value());
        std::string text = std::move(fetched).error().message;
        // The bridge's error text is classified by the word "category": a category refusal, or
        // otherwise a bridge error.
        if (text.find("category") != std::string::npos)
            return refusal(kCodeNotAvailable, std::move(text), kCategoryDenied);
        return refusal(kCodeBridgeError, std::move(text), kBridgeError);
    }
    if (auto left = active_denial(read_denials(a.vault_path), name, a.agent, now_secs()))
        return refusal(kCodeDeniedByUser, denial_text(*left), kDeniedByUser);
    std::string id = create_pending_request(a.vault_path, a.agent, name);
    return refusal(kCodeConfirmation, confirmation_text(id), kPendingConfirmation);
}

Outcome cli_bridge_get(const Access& a, std::string_view name) {
    const AgentConfig config = read_agent_config(a.vault_path);
    if (auto refused = check_parent_process(config)) return refusal(kExitProcessDenied, *refused, kProcessDenied);
    if (auto hit = check_daily_limit(config, a.audit, a.agent, now_secs()))
        return refusal(kExitRateLimited, daily_text(*hit), kRateLimited);
    // Here a running denial stops even an allowed or leased secret.
    if (auto left = active_denial(read_denials(a.vault_path), name, a.agent, now_secs()))
        return refusal(kExitDeniedByUser, denial_text(*left), kDeniedByUser);
    auto names = bridge_list_secrets(a.vault_path);
    if (!names || !contains(*names, name))
        return refusal(kExitCategory, "denied: " + std::string(kNotAvailableText), kCategoryDenied);
    // Without an allowance or lease, a request is created before anything is fetched.
    if (!is_auto_allowed(config, name) && !has_active_grant(read_grants(a.vault_path), name, a.agent, now_secs())) {
        std::string id = create_pending_request(a.vault_path, a.agent, name);
        return refusal(kExitConfirmation, confirmation_text(id), kPendingConfirmation);
    }
    auto fetched = bridge_fetch_secret(a.vault_path, name);
    if (fetched) return value(std::move(fetched).value());
    std::string text = std::move(fetched).error().message;
    if (text.find("category") != std::string::npos)
        return refusal(kExitCategory, "denied: " + text, kCategoryDenied);
    // A fetch failure other than a category refusal still creates a request, and its text joins
    // the error and the confirmation.
    std::string id = create_pending_request(a.vault_path, a.agent, name);
    return refusal(kExitConfirmation, text + " / " + confirmation_text(id), kPendingConfirmation);
}

Outcome cli_local_get(const Access& a, const LocalVault& vault, std::string_view name) {
    const AgentConfig config = read_agent_config(a.vault_path);
    if (auto refused = check_parent_process(config)) return refusal(kExitProcessDenied, *refused, kProcessDenied);
    if (auto hit = check_daily_limit(config, a.audit, a.agent, now_secs()))
        return refusal(kExitRateLimited, daily_text(*hit), kRateLimited);
    auto item = find_item_by_title(vault, name);
    if (!item) return refusal(kExitNotFound, "not found", kNotFound);
    // The sharing flag and the category come before any allowance or lease:
    // an agent that can run this command must not get past the user's choice
    // of what is shared.
    if (!item->agent_allow)
        return refusal(kExitNotShared, "denied: record is not shared with agents", kDeniedRecordNotShared);
    if (!item_category_allowed(config, *item))
        return refusal(kExitCategory, "denied: category is not allowed for agents", kCategoryDenied);
    // On this road only the environment's allow list counts, not the policy's auto_allow.
    if (contains(env_allow_list(), name) || has_active_grant(read_grants(a.vault_path), name, a.agent, now_secs()))
        return value(std::move(item->password));
    if (auto left = active_denial(read_denials(a.vault_path), name, a.agent, now_secs()))
        return refusal(kExitDeniedByUser, denial_text(*left), kDeniedByUser);
    std::string id = create_pending_request(a.vault_path, a.agent, name);
    return refusal(kExitConfirmation, confirmation_text(id), kPendingConfirmation);
}

}  // namespace qm::connector
