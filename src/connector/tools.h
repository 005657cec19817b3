// The two MCP tools over the mode chosen at start: the bridge (no local
// vault) or the vault file opened by the connector itself.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "connector/audit.h"
#include "connector/local_vault.h"
#include "connector/mcp_server.h"

namespace qm::connector {

class ConnectorTools final : public ToolBackend {
public:
    // Makes each call's view of the audit log: the encrypted log beside the
    // vault unless a test gives another.
    using AuditFactory = std::function<std::unique_ptr<AuditTrail>(const std::filesystem::path&)>;

    ConnectorTools(std::filesystem::path vault_path, const LocalVault* local, AuditFactory audit = {});

    // Bridge: the main program's names (none when it fails); local: the
    // shared titles. One "list_secrets" entry either way.
    std::vector<std::string> list_secrets() override;
    // The MCP order of the mode, and one "get_secret" entry.
    Reply get_secret(std::string_view name) override;

private:
    std::unique_ptr<AuditTrail> open_audit() const;

    std::filesystem::path vault_path_;
    const LocalVault* local_;
    AuditFactory audit_;
};

}  // namespace qm::connector
