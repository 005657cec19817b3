/*
 * Serves the two MCP tools in one of two modes fixed at construction: a non-null local vault is
 * read directly, otherwise the bridge is asked. Each call opens its own audit trail, from the
 * given factory or the default log beside the vault, and appends one entry after the work is done.
 */
#include "connector/tools.h"

#include "common/bytes.h"
#include "connector/agent_records.h"
#include "connector/bridge_client.h"
#include "connector/environment.h"
#include "connector/policy.h"

namespace qm::connector {

ConnectorTools::ConnectorTools(std::filesystem::path vault_path, const LocalVault* local, AuditFactory audit)
    : vault_path_(std::move(vault_path)), local_(local), audit_(std::move(audit)) {}

std::unique_ptr<AuditTrail> ConnectorTools::open_audit() const {
    if (audit_) return audit_(vault_path_);
    return std::make_unique<AuditLog>(vault_path_);
}

std::vector<std::string> ConnectorTools::list_secrets() {
    std::vector<std::string> names;
    if (local_) {
        names = list_shared_titles(*local_, read_agent_config(vault_path_));
    } else if (auto listed = bridge_list_secrets(vault_path_)) {
        names = std::move(listed).value();
    }
    open_audit()->append(make_audit_entry(agent_name(), kToolListSecrets, "-", kGranted, now_secs()));
    return names;
}

ToolBackend::Reply ConnectorTools::get_secret(std::string_view name) {
    auto audit = open_audit();
    Access access{vault_path_, agent_name(), *audit};
    std::optional<Outcome> too_long = mcp_long_name(name);
    // An overlong name gets its outcome before either mode runs, so neither the vault nor the
    // bridge sees it.
    Outcome o = too_long ? std::move(*too_long)
                : local_ ? mcp_local_get(access, *local_, name)
                         : mcp_bridge_get(access, name);
    // The entry records the outcome's own audit verdict, which is kept apart from the granted flag
    // the reply carries.
    audit->append(make_audit_entry(access.agent, kToolGetSecret, name, o.audit, now_secs()));
    Reply r;
    r.ok = o.granted;
    r.value = std::move(o.value);
    r.code = o.code;
    r.message = std::move(o.message);
    return r;
}

}  // namespace qm::connector
