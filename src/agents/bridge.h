// What the bridge endpoints and the connector share: the comparison of the
// bridge token and the record-category policy.
#pragma once

#include <filesystem>
#include <string_view>

#include "agents/agent_files.h"
#include "vault/records.h"

namespace qm::agents {

// Whether the token a caller gave is the stored one: false when either is
// empty or their lengths differ, otherwise a comparison whose time does not
// depend on where the two differ.
bool tokens_equal(std::string_view given, std::string_view stored);

// Whether the policy lets agents have this item. An item whose url is blank
// (empty after trimming Unicode white space) is an API key, any other a site
// password; an allowed item with notes that are not blank is allowed only
// when notes are.
bool category_allowed(const AgentConfig& policy, const Item& item);
// The same with the policy file read afresh.
bool category_allowed(const std::filesystem::path& vault_path, const Item& item);

}  // namespace qm::agents
