// The vault arms over HTTP on a vault of 10,000 entries: /api/unlock (its
// floor is one key derivation; it should stay within about 1.15 times one)
// and /api/list (aim: within 30 ms). A real server on a free loopback port;
// each request is one connection, as the page makes them.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "platform/socket.h"
#include "server/gui_server.h"
#include "vault/items.h"
#include "vault/vault_file.h"

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr const char* kPassword = "benchmark master password";
constexpr int kItems = 10000;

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
    std::filesystem::path dir;
    std::unique_ptr<server::GuiServer> server;
    std::thread accepting;
    std::string token;

    BigVaultServer() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qm-api-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        auto session = create_vault_keys(kPassword);
        if (!session) std::abort();
        for (int i = 0; i < kItems; ++i) {
            Item item = new_item(new_item_id(), "Site number " + std::to_string(i));
            item.username = "user" + std::to_string(i) + "@example.org";
            item.password = "correct-horse-" + std::to_string(i * 7919);
            item.url = "https://site" + std::to_string(i) + ".example.org/login";
            item.updated_at = "1765700000";
            item.favorite = i % 10 == 0;
            if (!encrypt_item(*session, session->dek, item)) std::abort();
        }
        if (!write_file(dir / "vault.json", vault_to_json(*session))) std::abort();

        server::ServerOptions options;
        options.port = 0;
        server = server::GuiServer::start(dir / "vault.json", std::move(options));
        if (!server) std::abort();
        accepting = std::thread([this] { server->accept_loop(); });
        token = post(server->port(), "/api/unlock", {{"password", kPassword}}).value("token", "");
        if (token.empty()) std::abort();
    }
    ~BigVaultServer() {
        server->stop();
        accepting.join();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::uint16_t port() const { return server->port(); }
};

BigVaultServer& big() {
    static BigVaultServer s;
    return s;
}

double g_derive_seconds = 0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_DeriveKey(benchmark::State& state) {
    Bytes salt(16, 0x5a);
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto key = derive_key(kPassword, std::span<const std::uint8_t, 16>(salt.data(), 16));
        benchmark::DoNotOptimize(key);
        total += seconds_since(start);
    }
    g_derive_seconds = total / static_cast<double>(state.iterations());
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
    if (g_derive_seconds > 0 && state.iterations() > 0)
        state.counters["x_derive"] = total / static_cast<double>(state.iterations()) / g_derive_seconds;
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
