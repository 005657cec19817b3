// The agent arms over HTTP, each set against one key derivation in the same
// run (counter x_derive):
// - a test request plus its approval, with 10,000 expired grants and 1,000
//   pending requests in the files (aim: within 0.25 times one derivation);
// - /api/agent-key-create without a password (one derivation; aim 1.1) and
//   with the master password (two derivations; aim 2.1).
// A real server on a free loopback port; each request is one connection.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/agent_files.h"
#include "big_vault.h"
#include "common/file.h"
#include "platform/socket.h"
#include "server/gui_server.h"

namespace {

using namespace qm;
using namespace qm::bench;
using Json = nlohmann::json;

Json post(std::uint16_t port, const std::string& path, const Json& body) {
    auto socket = platform::connect_loopback(port);
    if (!socket) return nullptr;
    std::string text = body.dump();
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(text.size()) + "\r\n\r\n" + text;
    if (!socket->send_all(as_bytes(request))) return nullptr;
    std::string reply;
    std::uint8_t buf[65536];
    for (;;) {
        auto n = socket->receive(buf);
        if (!n || *n == 0) break;
        reply.append(reinterpret_cast<const char*>(buf), *n);
    }
    auto end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return nullptr;
    return Json::parse(reply.substr(end + 4), nullptr, false);
}

struct AgentServer {
    BenchDir dir{"qm-agent-bench-"};
    std::filesystem::path vault = dir.path / "vault.json";
    std::unique_ptr<server::GuiServer> server;
    std::thread accepting;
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

        server::ServerOptions options;
        options.port = 0;
        server = server::GuiServer::start(vault, std::move(options));
        if (!server) std::abort();
        accepting = std::thread([this] { server->accept_loop(); });
        token = post(port(), "/api/create", {{"password", kPassword}}).value("token", "");
        if (token.empty()) std::abort();
    }
    ~AgentServer() {
        server->stop();
        accepting.join();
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
        double took = seconds_since(start);
        total += took;
        state.SetIterationTime(took);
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
        double took = seconds_since(start);
        total += took;
        state.SetIterationTime(took);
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
