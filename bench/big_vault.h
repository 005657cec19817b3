// What the vault benchmarks share: the vault of 10,000 made-up entries they
// open, a folder of their own for it, and one key derivation, the floor of
// every unlock, that the open and unlock times are set against.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include <benchmark/benchmark.h>

#include "common/bytes.h"
#include "vault/items.h"
#include "vault/keys.h"
#include "vault/vault_file.h"

namespace qm::bench {

using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "benchmark master password";
constexpr int kItems = 10000;

// A fresh folder under the system's temporary folder, removed at the end.
struct BenchDir {
    std::filesystem::path path;

    explicit BenchDir(const char* prefix) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
        if (!mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~BenchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;
};

// A new vault under kPassword holding `items` encrypted entries.
inline Session big_vault_session(int items = kItems) {
    auto s = create_vault_keys(kPassword);
    if (!s) std::abort();
    Session session = std::move(s).value();
    for (int i = 0; i < items; ++i) {
        Item item = new_item(new_item_id(), "Site number " + std::to_string(i));
        item.username = "user" + std::to_string(i) + "@example.org";
        item.password = "correct-horse-" + std::to_string(i * 7919);
        item.url = "https://site" + std::to_string(i) + ".example.org/login";
        item.updated_at = "1765700000";
        item.favorite = i % 10 == 0;
        // Every id is new: the record goes straight to the end (encrypt_item
        // would search the whole list for it first).
        auto sealed = seal_item(session.dek, item);
        if (!sealed) std::abort();
        session.items.push_back(std::move(*sealed));
    }
    return session;
}

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double g_derive_seconds = 0;  // mean of BM_DeriveKey, for the ratios

inline void BM_DeriveKey(benchmark::State& state) {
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

// Ends an iteration timed by hand from `start`: its time is the iteration's
// and is added to `total` (for set_ratio).
inline void end_iteration(benchmark::State& state, Clock::time_point start, double& total) {
    double took = seconds_since(start);
    total += took;
    state.SetIterationTime(took);
}

// The mean time of one iteration as a multiple of one key derivation
// (counter x_derive), once BM_DeriveKey has run.
inline void set_ratio(benchmark::State& state, double total_seconds) {
    if (g_derive_seconds > 0 && state.iterations() > 0) {
        state.counters["x_derive"] = total_seconds / static_cast<double>(state.iterations()) / g_derive_seconds;
    }
}

}  // namespace qm::bench
