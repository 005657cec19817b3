// qm-audit-fill: writes an audit log of COUNT entries beside VAULT, sealed
// as the two programs seal it (the same pass phrase from the environment),
// for the connector's benchmark with a full log. The entries are dated in
// the past, so that no daily count takes them in, but every one of them is
// read.
//
//   qm-audit-fill VAULT COUNT
//
// Exit 0 when the log was written, 1 with a line on standard error otherwise.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/audit_log.h"

int main(int argc, char** argv) {
    using namespace qm::agents;
    if (argc != 3) {
        std::fprintf(stderr, "usage: qm-audit-fill VAULT COUNT\n");
        return 1;
    }
    const std::filesystem::path vault = argv[1];
    const long count = std::atol(argv[2]);
    std::vector<Json> entries;
    entries.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    for (long i = 0; i < count; ++i) {
        entries.push_back(Json{{"agent", "filler-" + std::to_string(i % 7)},
                               {"result", "granted"},
                               {"secret", "SECRET_" + std::to_string(i % 31)},
                               {"tool", "get_secret"},
                               {"ts", "2025-03-14T12:00:00Z"}});
    }
    if (auto written = write_audit_log(vault, entries); !written) {
        std::fprintf(stderr, "write: %s\n", written.error().message.c_str());
        return 1;
    }
    return 0;
}
