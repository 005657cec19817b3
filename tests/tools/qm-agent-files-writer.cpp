// qm-agent-files-writer: stands in for the connector in the tests of the lock
// between the two programs. It uses the same lock, readers and writer.
//
//   --vault PATH --name NAME --rounds N [--lock-wait MS]
//       N read-change-write rounds, each under the lock: append a pending
//       request NAME-i, then a grant for it; a pause of a few milliseconds
//       between rounds. Every read must parse; exit 0
//       when all rounds ran, non-zero with a line on standard error otherwise.
//       MS is how long each round waits for the lock (default: the
//       programs' own wait).
//   --vault PATH --hold-and-die
//       takes the lock, writes "locked" and a line break, and dies without
//       letting go (SIGKILL here), as a connector killed mid-write would.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "agents/agent_files.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using qm::agents::Json;
namespace fs = std::filesystem;

int fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

int rounds(const fs::path& vault, const std::string& name, long n, long wait_ms) {
    const fs::path pending_path = qm::agents::agent_file_path(vault, qm::agents::kPendingFile);
    const fs::path grants_path = qm::agents::agent_file_path(vault, qm::agents::kGrantsFile);
    for (long i = 0; i < n; ++i) {
        const std::string id = name + "-" + std::to_string(i);
        auto lock = wait_ms > 0 ? qm::agents::lock_agent_files(vault, std::chrono::milliseconds(wait_ms))
                                : qm::agents::lock_agent_files(vault);
        if (!lock) return fail("lock: " + lock.error().message);

        auto pending = qm::agents::load_json_list(pending_path);
        if (!pending.clean) return fail("the pending list did not parse in round " + std::to_string(i));
        Json request = Json::object();
        request["id"] = id;
        request["agent"] = name;
        request["secret"] = "secret-" + id;
        request["created_at"] = static_cast<std::uint64_t>(i);
        pending.entries.push_back(std::move(request));
        if (auto w = qm::agents::store_json_list(vault, pending_path, pending); !w)
            return fail("pending write: " + w.error().message);

        auto grants = qm::agents::load_json_list(grants_path);
        if (!grants.clean) return fail("the grants list did not parse in round " + std::to_string(i));
        Json grant = Json::object();
        grant["secret"] = "secret-" + id;
        grant["agent"] = name;
        grant["expires_at"] = std::uint64_t{1};  // long expired: counts toward no lease limit
        grant["request_id"] = id;
        grants.entries.push_back(std::move(grant));
        if (auto w = qm::agents::store_json_list(vault, grants_path, grants); !w)
            return fail("grants write: " + w.error().message);
        lock->release();
        // A connector does other work between two writes; without a pause a
        // tight loop would leave the others only the instant between its
        // release and its next lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 3));
    }
    return 0;
}

int hold_and_die(const fs::path& vault) {
    auto lock = qm::agents::lock_agent_files(vault);
    if (!lock) return fail("lock: " + lock.error().message);
    // The line as written: Windows' text mode would make it "locked\r\n".
    qm::platform::set_binary_stdio();
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
#ifndef _WIN32
    ::kill(::getpid(), SIGKILL);
#endif
    std::_Exit(137);  // no destructor runs: the lock is never let go by us
}

}  // namespace

int main(int argc, char** argv) {
    fs::path vault;
    std::string name;
    long n = -1;
    long wait_ms = 0;
    bool hold = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        if (flag == "--hold-and-die") {
            hold = true;
        } else if (i + 1 < argc && flag == "--vault") {
            vault = argv[++i];
        } else if (i + 1 < argc && flag == "--name") {
            name = argv[++i];
        } else if (i + 1 < argc && flag == "--rounds") {
            n = std::strtol(argv[++i], nullptr, 10);
        } else if (i + 1 < argc && flag == "--lock-wait") {
            wait_ms = std::strtol(argv[++i], nullptr, 10);
        } else {
            return fail("unknown argument: " + std::string(flag));
        }
    }
    if (vault.empty()) return fail("usage: qm-agent-files-writer --vault PATH (--name NAME --rounds N | --hold-and-die)");
    if (hold) return hold_and_die(vault);
    if (name.empty() || n < 0) return fail("--name and --rounds are needed");
    return rounds(vault, name, n, wait_ms);
}
