// Hostile bytes as a decisions reply from the relay or the own server. The
// reader yields (request id, decision) pairs or one of its two log lines,
// never a crash: every id it yields is a non-empty text, and what the worker
// writes to the log for each pair stays one line of bounded length.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/relay.h"

namespace {

void check_log_text(std::string_view raw) {
    const std::string safe = qm::agents::log_safe(raw);
    if (safe.size() > qm::agents::kLogTextLimit) std::abort();
    for (unsigned char ch : safe) {
        if (ch < 0x20 || ch == 0x7F) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    auto decisions = qm::agents::read_decisions(reply);
    if (!decisions) {
        if (decisions.error() != qm::agents::kDecisionsBadJson && decisions.error() != qm::agents::kDecisionsUnexpected)
            std::abort();
    } else {
        for (const auto& d : *decisions) {
            if (d.request_id.empty()) std::abort();
            check_log_text(d.request_id);
            check_log_text(d.decision);
        }
    }
    // The raw bytes as a relay text, too: any byte sequence logs as one line.
    check_log_text(reply);
    return 0;
}
