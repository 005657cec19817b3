// The vault arms over HTTP on a vault of 10,000 entries: /api/unlock (its
// floor is one key derivation; it should stay within about 1.15 times one
// when the vault is read from its file, and within 1.1 times when another
// token holds it open already), /api/list (aim: within 30 ms), the server's
// memory after 20 unlocks against after one (aim: within 10 %), and
// /api/status while eight clients try wrong passwords (aim: its median within
// twice its median alone), and the server's peak memory (VmHWM) while 50
// clients send wrong-password unlocks at once, against one such unlock alone
// (aim: at most three derivations' worth, 192 MiB, above it; the derivation
// gate lets two run at once). A real server on a free loopback port; each
// request is one connection, as the page makes them.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_server.h"
#include "big_vault.h"
#include "common/file.h"
#include "vault/items.h"
#include "vault/vault_file.h"

namespace {

using namespace qm;
using namespace qm::bench;
using Json = nlohmann::json;

Json parse(const std::string& body) { return Json::parse(body, nullptr, false); }

// The vault of `items` entries, written into `dir`; its path.
std::filesystem::path write_big_vault(const std::filesystem::path& dir, int items) {
    const std::filesystem::path vault = dir / "vault.json";
    if (!write_file(vault, vault_to_json(big_vault_session(items)))) std::abort();
    return vault;
}

struct BigVaultServer {
    BenchDir dir{"qm-api-bench-"};
    BenchServer server;
    std::string token;

    // With `standing`, one token stays open for the server's life.
    explicit BigVaultServer(bool standing = true, int items = kItems) : server(write_big_vault(dir.path, items)) {
        if (!standing) return;
        token = post(port(), "/api/unlock", {{"password", kPassword}}).value("token", "");
        if (token.empty()) std::abort();
    }
    std::uint16_t port() const { return server.port(); }
};

BigVaultServer& big() {
    static BigVaultServer s;
    return s;
}

// One unlock and the lock of its token; with `s` holding a standing token
// the vault is open already, without one it is read from its file each time.
void unlock_and_lock(benchmark::State& state, BigVaultServer& s) {
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::string reply = post_raw(s.port(), "/api/unlock", {{"password", kPassword}});
        end_iteration(state, start, total);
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

void BM_ApiUnlock10kFromFile(benchmark::State& state) {
    BigVaultServer s(false);
    unlock_and_lock(state, s);
}

void BM_ApiUnlock10kWhileOpen(benchmark::State& state) { unlock_and_lock(state, big()); }

// The resident memory of this process (the server runs in it), after
// giving freed memory back to the system.
double resident_mib() {
    malloc_trim(0);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

void BM_MemoryAfter20Unlocks(benchmark::State& state) {
    for (auto _ : state) {
        BigVaultServer s(false);
        state.counters["before_MiB"] = resident_mib();
        std::vector<std::string> tokens;
        for (int i = 0; i < 20; ++i) {
            tokens.push_back(post(s.port(), "/api/unlock", {{"password", kPassword}}).value("token", ""));
            if (i == 0) state.counters["after_1_MiB"] = resident_mib();
        }
        state.counters["after_20_MiB"] = resident_mib();
        state.counters["ratio_20_to_1"] = state.counters["after_20_MiB"] / state.counters["after_1_MiB"];
    }
}

// The peak resident memory of this process since the last reset_peak().
double peak_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Gives freed memory back and starts the peak afresh from what is resident
// now.
void reset_peak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Wrong-password unlocks of a locked vault of `state.range(0)` entries: the
// peak with one alone, then with 50 clients sending theirs at once.
void BM_PeakMemoryWrongUnlocks(benchmark::State& state) {
    constexpr int kClients = 50;
    constexpr double kDerivationMiB = 64;
    const Json wrong = {{"password", "wrong password"}};
    for (auto _ : state) {
        BigVaultServer s(false, static_cast<int>(state.range(0)));
        reset_peak();
        const double before = peak_mib();
        post_raw(s.port(), "/api/unlock", wrong);
        const double one = peak_mib();

        reset_peak();
        std::latch start(kClients);
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&] {
                start.arrive_and_wait();
                post_raw(s.port(), "/api/unlock", wrong);
            });
        }
        for (auto& t : clients) t.join();
        const double fifty = peak_mib();

        state.counters["resident_before_MiB"] = before;
        state.counters["peak_1_MiB"] = one;
        state.counters["peak_50_MiB"] = fifty;
        state.counters["above_1_MiB"] = fifty - one;
        state.counters["above_1_derivations"] = (fifty - one) / kDerivationMiB;
    }
}

double median_status_ms(std::uint16_t port, int n) {
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(post_raw(port, "/api/status", Json::object()));
        times.push_back(seconds_since(start) * 1000.0);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void BM_StatusWhileWrongUnlocks(benchmark::State& state) {
    auto& s = big();
    for (auto _ : state) {
        double alone = median_status_ms(s.port(), 200);
        std::atomic<bool> stop{false};
        std::vector<std::thread> attackers;
        for (int i = 0; i < 8; ++i) {
            attackers.emplace_back([&] {
                while (!stop) post_raw(s.port(), "/api/unlock", {{"password", "wrong password"}});
            });
        }
        double busy = median_status_ms(s.port(), 200);
        stop = true;
        for (auto& t : attackers) t.join();
        state.counters["status_alone_ms"] = alone;
        state.counters["status_busy_ms"] = busy;
        state.counters["ratio_busy_to_alone"] = busy / alone;
    }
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
BENCHMARK(BM_ApiUnlock10kFromFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_ApiUnlock10kWhileOpen)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_MemoryAfter20Unlocks)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StatusWhileWrongUnlocks)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakMemoryWrongUnlocks)->Arg(10)->Arg(kItems)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ApiList10k)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ApiItem)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
