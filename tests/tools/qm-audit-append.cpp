// qm-audit-append: stands in for the connector's audit append in the tests
// of the log shared by the two programs. With the same lock, reader and
// writer it does what the connector does for each answer: under one hold of
// the agent-files lock, read the whole log (migrating a plain one), set an
// encrypted log that does not open aside, add one entry, keep the newest
// 5,000 and write the log.
//
//   qm-audit-append VAULT AGENT [WAIT_MS]
//
// WAIT_MS is how long to wait for the lock (default: the programs' own
// wait). Exit 0 when the entry was written, non-zero with a line on standard
// error otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agents/agent_files.h"
#include "agents/audit_log.h"

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qm::agents;
    if (argc < 3) return fail("usage: qm-audit-append VAULT AGENT [WAIT_MS]");
    const std::filesystem::path vault = argv[1];
    const std::string agent = argv[2];
    auto hold = argc > 3 ? lock_agent_files(vault, std::chrono::milliseconds(std::atol(argv[3])))
                         : lock_agent_files(vault);
    if (!hold) return fail("lock: " + hold.error().message);

    AuditLogRead log = read_audit_log_locked(vault);
    if (log.state == AuditLogState::NotOpenable && !log.migrated) {
        if (auto aside = keep_audit_log_aside(vault); !aside) return fail("aside: " + aside.error().message);
    }
    Json entry = Json::object();
    entry["agent"] = agent;
    entry["result"] = "granted";
    entry["secret"] = "-";
    entry["tool"] = "list_secrets";
    entry["ts"] = "2025-03-14T12:00:00Z";
    log.entries.push_back(std::move(entry));
    if (log.entries.size() > kAuditLogMaxEntries)
        log.entries.erase(log.entries.begin(), log.entries.end() - static_cast<std::ptrdiff_t>(kAuditLogMaxEntries));
    if (auto written = write_audit_log_locked(vault, log.entries); !written)
        return fail("write: " + written.error().message);
    return 0;
}
