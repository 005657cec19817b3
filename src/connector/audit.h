// The connector's writes to the agents' audit log: one entry for every answer
// to get_secret and list_secrets. A call opens the log at most once: the same
// read serves the daily count and the append, and the write's key (with its
// fresh salt) is derived before the agent-files lock is taken, so the lock is
// held only for a compare, the sealing and the write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::connector {

inline constexpr std::string_view kToolGetSecret = "get_secret";
inline constexpr std::string_view kToolListSecrets = "list_secrets";

// Secret names longer than this many bytes are no titles to look for (they
// are answered as not found at once), and the audit log keeps at most this
// much of any name: agents choose the names, and the log is shared and
// rewritten whole for every entry.
inline constexpr std::size_t kMaxSecretName = 1024;

// {"agent","result","secret","tool","ts"}, ts the UTC moment of `now`; the
// secret cut to at most kMaxSecretName bytes, never inside a character.
nlohmann::json make_audit_entry(std::string_view agent, std::string_view tool, std::string_view secret,
                                std::string_view result, std::uint64_t now);

// A call's view of the log: what the daily count reads and where the
// entry goes.
class AuditTrail {
public:
    virtual ~AuditTrail() = default;
    // The log's values in file order; a log that cannot be read gives none.
    virtual const std::vector<nlohmann::json>& entries() = 0;
    // Adds one entry; failures are dropped.
    virtual void append(const nlohmann::json& entry) = 0;
};

// The encrypted log beside the vault.
class AuditLog final : public AuditTrail {
public:
    explicit AuditLog(std::filesystem::path vault_path);
    ~AuditLog();
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    // The log's values in file order, read at the first call; a log that
    // cannot be read gives none.
    const std::vector<nlohmann::json>& entries() override;

    // Appends one entry and rewrites the log, keeping the newest 5,000.
    // Every failure (reading, key derivation, sealing, writing, a lock that
    // stays taken) is dropped: the caller goes on as if it had been written.
    void append(const nlohmann::json& entry) override;

private:
    struct State;
    std::filesystem::path vault_path_;
    std::unique_ptr<State> state_;
};

}  // namespace qm::connector
