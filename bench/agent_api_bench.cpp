// The agent arms over HTTP, each set against one key derivation in the same
// run (counter x_derive):
// - a test request plus its approval, with 10,000 expired grants and 1,000
//   pending requests in the files (aim: within 0.25 times one derivation);
// - /api/agent-key-create without a password (one derivation; aim 1.1) and
//   with the master password (two derivations; aim 2.1).
// A real server on a free loopback port; each request is one connection.
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/agent_files.h"
#include "bench_server.h"
#include "big_vault.h"
#include "common/file.h"

namespace {

using namespace qm;
using namespace qm::bench;
using Json = nlohmann::json;

struct AgentServer {
    BenchDir dir{"qm-agent-bench-"};
    std::filesystem::path vault = dir.path / "vault.json";
    std::optional<BenchServer> server;
    std::string token;

    AgentServer() {
        // The files as a long-used program has them.
        Json grants = Json::array();
        for (int i = 0; i < 10000; ++i)
            grants.push_back({{"secret", "SECRET_" + std::to_string(i % 100)}, {"agent", "claude"},
                              {"expires_at", 1700000000 + i}, {"request_id", "req-" + std::to_string(i)}});
        Json pending = Json::array();
        for (int i = 0; i < 1000; ++i)
            pending.push_back({{"id", "req-old-" + std::to_string(i)}, {"agent", "claude"},
                               {"secret", "SECRET_" + std::to_string(i % 100)}, {"created_at", 1700000000 + i}});
        if (!write_file_atomic(agents::agent_file_path(vault, agents::kGrantsFile), grants.dump(2)) ||
            !write_file_atomic(agents::agent_file_path(vault, agents::kPendingFile), pending.dump(2)) ||
            // Every approval is of the same secret: no lease limit in the way.
            !write_file_atomic(agents::agent_file_path(vault, agents::kAgentConfigFile),
                               R"({"max_leases_per_secret": 0})"))
            std::abort();

        server.emplace(vault);
        token = post(port(), "/api/create", {{"password", kPassword}}).value("token", "");
        if (token.empty()) std::abort();
    }
    std::uint16_t port() const { return server->port(); }
};

AgentServer& agents_server() {
    static AgentServer s;
    return s;
}

void BM_TestRequestAndApproval(benchmark::State& state) {
    auto& s = agents_server();
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        Json made = post(s.port(), "/api/agent-test-request", {{"token", s.token}});
        Json approved = post(s.port(), "/api/agent-approve", {{"token", s.token}, {"id", made.value("id", "")}});
        end_iteration(state, start, total);
        if (approved.value("ok", false) != true) {
            state.SkipWithError("the approval failed");
            break;
        }
    }
    set_ratio(state, total);
}

void create_key(benchmark::State& state, bool with_password) {
    auto& s = agents_server();
    Json body = {{"token", s.token}};
    if (with_password) body["password"] = kPassword;
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        Json r = post(s.port(), "/api/agent-key-create", body);
        end_iteration(state, start, total);
        if (r.value("ok", false) != true) {
            state.SkipWithError("no key was made");
            break;
        }
    }
    set_ratio(state, total);
}

void BM_CreateAgentKey(benchmark::State& state) { create_key(state, false); }
void BM_CreateAgentKeyWithPassword(benchmark::State& state) { create_key(state, true); }

BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_TestRequestAndApproval)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_CreateAgentKey)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_CreateAgentKeyWithPassword)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
