// The vault core's costs: one key derivation (the floor of every unlock),
// opening a vault of 10,000 items, and saving it. The open should stay
// within about 1.15 times one derivation: the file is read while the key is
// derived, and the items are decrypted on several threads.
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "big_vault.h"
#include "common/file.h"
#include "vault/items.h"
#include "vault/vault_file.h"

namespace {

using namespace qm;
using namespace qm::bench;

struct BigVault {
    BenchDir dir{"qm-vault-bench-"};
    std::filesystem::path path = dir.path / "vault.json";
    std::unique_ptr<Session> session = std::make_unique<Session>(big_vault_session());

    BigVault() {
        if (!write_file(path, vault_to_json(*session))) std::abort();
    }
};

BigVault& big_vault() {
    static BigVault v;
    return v;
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
