// What the account check at the API's door costs: one look-up of who holds
// the other end of a connection (the kernel's socket diagnostics here), beside
// the two cheapest API requests it guards, /api/status and /api/item (on a
// small vault: the shorter the request, the larger the check's share). Each
// request is one connection with its own check, as the page makes them; the
// counter check_share is the look-up's mean as a part of the request's mean
// (aim: at most about 0.1). A real server on a free loopback port.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_server.h"
#include "big_vault.h"
#include "common/file.h"
#include "platform/port_owner.h"
#include "platform/socket.h"
#include "vault/vault_file.h"

namespace {

using namespace qm;
using namespace qm::bench;

constexpr int kSmallVault = 20;

double g_lookup_seconds = 0;  // mean of BM_PeerOwnerLookup, for check_share

struct SmallVaultServer {
    BenchDir dir{"qm-peer-bench-"};
    BenchServer server;
    std::string token;
    std::string id;

    SmallVaultServer() : server(write_vault(dir.path)) {
        token = post(port(), "/api/unlock", {{"password", kPassword}}).value("token", "");
        if (token.empty()) std::abort();
        id = post(port(), "/api/list", {{"token", token}})["items"][kSmallVault / 2]["id"];
    }
    std::uint16_t port() const { return server.port(); }

    static std::filesystem::path write_vault(const std::filesystem::path& dir) {
        const std::filesystem::path vault = dir / "vault.json";
        if (!write_file(vault, vault_to_json(big_vault_session(kSmallVault)))) std::abort();
        return vault;
    }
};

SmallVaultServer& small() {
    static SmallVaultServer s;
    return s;
}

void set_share(benchmark::State& state, double total_seconds) {
    if (g_lookup_seconds > 0 && state.iterations() > 0)
        state.counters["check_share"] = g_lookup_seconds / (total_seconds / static_cast<double>(state.iterations()));
}

// The look-up the server makes for each API request: a client connected
// and its request sent, asked of the server's end.
void BM_PeerOwnerLookup(benchmark::State& state) {
    auto listener = platform::Listener::bind_loopback(0, 4);
    if (!listener) std::abort();
    auto client = platform::connect_loopback(listener->port());
    if (!client) std::abort();
    auto accepted = listener->accept();
    if (!accepted || !client->send_all(as_bytes("POST /api/status HTTP/1.1\r\n\r\n"))) std::abort();
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto owner = platform::connection_peer_owner(*accepted);
        total += seconds_since(start);
        if (!owner || *owner != platform::PeerOwner::Us) {
            state.SkipWithError("the look-up did not find our own client");
            break;
        }
    }
    if (state.iterations() > 0) g_lookup_seconds = total / static_cast<double>(state.iterations());
}

void request(benchmark::State& state, const std::string& path, const nlohmann::json& body, const char* expect) {
    auto& s = small();
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::string reply = post_raw(s.port(), path, body);
        end_iteration(state, start, total);
        if (reply.find(expect) == std::string::npos) {
            state.SkipWithError(("unexpected reply: " + reply).c_str());
            break;
        }
    }
    set_share(state, total);
}

void BM_ApiStatus(benchmark::State& state) {
    request(state, "/api/status", nlohmann::json::object(), "\"exists\":true");
}

void BM_ApiItem(benchmark::State& state) {
    auto& s = small();
    request(state, "/api/item", {{"token", s.token}, {"id", s.id}}, "\"password\":");
}

BENCHMARK(BM_PeerOwnerLookup)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Timed from the request to the reply's last byte.
BENCHMARK(BM_ApiStatus)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_ApiItem)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
