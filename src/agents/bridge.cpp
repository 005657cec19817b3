/*
 * Compares a caller's token with the stored one in time independent of their contents. Also
 * decides, from an item's url and notes, which of the policy's switches let agents have it.
 */
#include "agents/bridge.h"

#include <sodium.h>

#include "common/unicode.h"

namespace qm::agents {

bool tokens_equal(std::string_view given, std::string_view stored) {
    // Only the lengths are checked outside the constant-time comparison, so timing shows nothing
    // about the content.
    if (given.empty() || stored.empty() || given.size() != stored.size()) return false;
    return sodium_memcmp(given.data(), stored.data(), given.size()) == 0;
}

namespace {

bool blank(std::string_view text) { return trim(text).empty(); }

}  // namespace

bool category_allowed(const AgentConfig& policy, const Item& item) {
    bool allowed = blank(item.url) ? policy.allow_api_keys : policy.allow_site_passwords;
    // Notes can only narrow the answer: an item with notes needs both its own category switch and
    // allow_notes.
    if (allowed && !blank(item.notes)) allowed = policy.allow_notes;
    return allowed;
}

bool category_allowed(const std::filesystem::path& vault_path, const Item& item) {
    return category_allowed(load_agent_config(vault_path), item);
}

}  // namespace qm::agents
