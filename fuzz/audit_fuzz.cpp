// Arbitrary bytes as the text of an audit log, through the line reader and
// the shaping of both views (no key derivation). Every input gives values,
// never a crash; the tail read from the end is the end of the whole read,
// and the values written back as lines read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agents/audit_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::agents;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::vector<Json> all = parse_audit_lines(text);
    const std::size_t n = size == 0 ? 0 : data[0] % 8;
    const std::vector<Json> tail = parse_audit_tail(text, n);
    const std::size_t expect = all.size() < n ? all.size() : n;
    if (tail.size() != expect) std::abort();
    for (std::size_t i = 0; i < expect; ++i) {
        if (tail[i] != all[all.size() - expect + i]) std::abort();
    }
    if (parse_audit_lines(audit_log_text(all)) != all) std::abort();

    Json rows = audit_view_rows(all);
    if (!rows.is_array() || rows.size() > kAuditViewRows) std::abort();
    // "Today" from the input too, so that some entries match it.
    std::string today(text.substr(0, size < 10 ? size : 10));
    Json stats = agent_stats_rows(all, today);
    (void)stats.dump();
    (void)utc_date(size == 0 ? 0 : static_cast<std::uint64_t>(data[0]) << 40);
    return 0;
}
