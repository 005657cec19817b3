// The vault core's costs: one key derivation (the floor of every unlock),
// opening a vault of 10,000 items, and saving it. The open should stay
// within about 1.15 times one derivation: the file is read while the key is
// derived, and the items are decrypted on several threads.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "common/file.h"
#include "vault/items.h"
#include "vault/vault_file.h"

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "benchmark master password";
constexpr int kItems = 10000;

struct BigVault {
    std::filesystem::path dir;
    std::filesystem::path path;
    std::unique_ptr<Session> session;

    BigVault() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qm-vault-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        path = dir / "vault.json";
        auto s = create_vault_keys(kPassword);
        if (!s) std::abort();
        session = std::make_unique<Session>(std::move(s).value());
        for (int i = 0; i < kItems; ++i) {
            Item item = new_item(new_item_id(), "Site number " + std::to_string(i));
            item.username = "user" + std::to_string(i) + "@example.org";
            item.password = "correct-horse-" + std::to_string(i * 7919);
            item.url = "https://site" + std::to_string(i) + ".example.org/login";
            item.updated_at = "1765700000";
            item.favorite = i % 10 == 0;
            if (!encrypt_item(*session, session->dek, item)) std::abort();
        }
        if (!write_file(path, vault_to_json(*session))) std::abort();
    }
    ~BigVault() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

BigVault& big_vault() {
    static BigVault v;
    return v;
}

double g_derive_seconds = 0;  // mean of BM_DeriveKey, for the ratios

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void set_ratio(benchmark::State& state, double total_seconds) {
    if (g_derive_seconds > 0 && state.iterations() > 0) {
        state.counters["x_derive"] = total_seconds / static_cast<double>(state.iterations()) / g_derive_seconds;
    }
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

// Read the file, parse it while the key is derived, unwrap the data key,
// decrypt every item.
void BM_Open10kItems(benchmark::State& state) {
    auto& v = big_vault();
    double total = 0;
    std::size_t decrypted = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto text = read_file(v.path);
        auto session = unlock_vault_text(*text, kPassword);
        if (!session) std::abort();
        auto items = decrypt_items(session->items, session->dek);
        total += seconds_since(start);
        decrypted = 0;
        for (auto& i : items) decrypted += i.has_value();
    }
    if (decrypted != static_cast<std::size_t>(kItems)) state.SkipWithError("items failed to decrypt");
    set_ratio(state, total);
}

// The same steps one after another on one thread, for comparison.
void BM_Open10kItemsOneByOne(benchmark::State& state) {
    auto& v = big_vault();
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto text = read_file(v.path);
        auto vault = vault_from_json(*text);
        auto dek = unlock_dek(*vault, kPassword);
        if (!dek) std::abort();
        std::size_t ok = 0;
        for (const auto& e : vault->items) ok += decrypt_item(e, *dek).has_value();
        benchmark::DoNotOptimize(ok);
        total += seconds_since(start);
    }
    set_ratio(state, total);
}

// Parts of the open, to see where its time goes.
void BM_Parse10kItems(benchmark::State& state) {
    auto text = *read_file(big_vault().path);
    for (auto _ : state) benchmark::DoNotOptimize(vault_from_json(text));
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_Decrypt10kItems(benchmark::State& state) {
    auto& v = big_vault();
    for (auto _ : state) benchmark::DoNotOptimize(decrypt_items(v.session->items, v.session->dek));
}

void BM_Save10kItems(benchmark::State& state) {
    auto& v = big_vault();
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!write_file(v.path, vault_to_json(*v.session))) std::abort();
        total += seconds_since(start);
    }
    set_ratio(state, total);
}

BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Open10kItems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Open10kItemsOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Parse10kItems)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decrypt10kItems)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Save10kItems)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
