// The vault arms over HTTP on a vault of 10,000 entries: /api/unlock (its
// floor is one key derivation; it should stay within about 1.15 times one)
// and /api/list (aim: within 30 ms). A real server on a free loopback port;
// each request is one connection, as the page makes them.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "big_vault.h"
#include "common/bytes.h"
#include "platform/socket.h"
#include "server/gui_server.h"
#include "vault/items.h"
#include "vault/vault_file.h"

namespace {

using namespace qm;
using namespace qm::bench;
using Json = nlohmann::json;

// POSTs a JSON body; the reply's body as it came (empty when none came).
std::string post_raw(std::uint16_t port, const std::string& path, const Json& body) {
    auto socket = platform::connect_loopback(port);
    if (!socket) return {};
    std::string text = body.dump();
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(text.size()) + "\r\n\r\n" + text;
    if (!socket->send_all(as_bytes(request))) return {};
    std::string reply;
    std::uint8_t buf[65536];
    for (;;) {
        auto n = socket->receive(buf);
        if (!n || *n == 0) break;
        reply.append(reinterpret_cast<const char*>(buf), *n);
    }
    auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

Json parse(const std::string& body) { return Json::parse(body, nullptr, false); }

Json post(std::uint16_t port, const std::string& path, const Json& body) {
    return parse(post_raw(port, path, body));
}

struct BigVaultServer {
    BenchDir dir{"qm-api-bench-"};
    std::unique_ptr<server::GuiServer> server;
    std::thread accepting;
    std::string token;

    BigVaultServer() {
        const std::filesystem::path vault = dir.path / "vault.json";
        if (!write_file(vault, vault_to_json(big_vault_session()))) std::abort();

        server::ServerOptions options;
        options.port = 0;
        server = server::GuiServer::start(vault, std::move(options));
        if (!server) std::abort();
        accepting = std::thread([this] { server->accept_loop(); });
        token = post(server->port(), "/api/unlock", {{"password", kPassword}}).value("token", "");
        if (token.empty()) std::abort();
    }
    ~BigVaultServer() {
        server->stop();
        accepting.join();
    }
    std::uint16_t port() const { return server->port(); }
};

BigVaultServer& big() {
    static BigVaultServer s;
    return s;
}

void BM_ApiUnlock10k(benchmark::State& state) {
    auto& s = big();
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::string reply = post_raw(s.port(), "/api/unlock", {{"password", kPassword}});
        double took = seconds_since(start);
        total += took;
        state.SetIterationTime(took);
        // Reading the reply is the client's work, not the server's.
        Json r = parse(reply);
        bool complete = r.is_object() && r.contains("items") && r["items"].size() == kItems;
        if (complete) post(s.port(), "/api/lock", {{"token", r["token"]}});
        if (!complete) {
            state.SkipWithError("unlock did not list every entry");
            break;
        }
    }
    set_ratio(state, total);
}

void BM_ApiList10k(benchmark::State& state) {
    auto& s = big();
    for (auto _ : state) {
        auto start = Clock::now();
        std::string reply = post_raw(s.port(), "/api/list", {{"token", s.token}});
        state.SetIterationTime(seconds_since(start));
        Json r = parse(reply);
        bool complete = r.is_object() && r.contains("items") && r["items"].size() == kItems;
        if (!complete) {
            state.SkipWithError("list did not return every entry");
            break;
        }
    }
}

void BM_ApiItem(benchmark::State& state) {
    auto& s = big();
    std::string id = post(s.port(), "/api/list", {{"token", s.token}})["items"][5000]["id"];
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(post_raw(s.port(), "/api/item", {{"token", s.token}, {"id", id}}));
        state.SetIterationTime(seconds_since(start));
    }
}

BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
// Timed from the request to the reply's last byte; the client's reading of
// the reply is left out.
BENCHMARK(BM_ApiUnlock10k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_ApiList10k)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ApiItem)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
