// One sync round through real curl against the loopback fake sync server:
// N unpushed local entries and N others on the server under the same data
// key. The round pushes N, pulls 2N, merges N and writes the vault and the
// state. Set against, in the same run: encrypting N entries, decrypting N
// and writing a vault of 2N (aim: the round within 3 times their sum,
// counter x_baseline), and at N = 10,000 the cost per entry against
// N = 1,000 (aim: within 1.5 times, counter x_per_entry_vs_1k).
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "big_vault.h"
#include "support/fake_sync_server.h"
#include "sync/sync_client.h"
#include "sync/sync_state.h"
#include "vault/items.h"
#include "vault/vault_file.h"

namespace {

using namespace qm;
using namespace qm::bench;
using test_support::FakeSyncServer;

Item sample_item(const std::string& id, int i) {
    Item item = new_item(id, "Site number " + std::to_string(i));
    item.username = "user" + std::to_string(i) + "@example.org";
    item.password = "correct-horse-" + std::to_string(i * 7919);
    item.url = "https://site" + std::to_string(i) + ".example.org/login";
    item.updated_at = "1765700000";
    return item;
}

// Both sides' entries for one size, made once.
struct Entries {
    Session keys;  // the data key; items: the local entries
    std::vector<EncryptedItem> remote;

    explicit Entries(int n) {
        keys.salt_b64 = "AAAAAAAAAAAAAAAAAAAAAA==";
        keys.dek = Key32::random();
        for (int i = 0; i < n; ++i) {
            if (!encrypt_item(keys, keys.dek, sample_item("local-" + std::to_string(i), i))) std::abort();
        }
        Vault other;
        for (int i = 0; i < n; ++i) {
            if (!encrypt_item(other, keys.dek, sample_item("remote-" + std::to_string(i), i))) std::abort();
        }
        remote = std::move(other.items);
    }
};

Entries& entries(int n) {
    static std::map<int, std::unique_ptr<Entries>> made;
    auto& e = made[n];
    if (!e) e = std::make_unique<Entries>(n);
    return *e;
}

struct Means {
    double encrypt = 0, decrypt = 0, write = 0, round = 0;
};
std::map<int, Means> g_means;

void BM_Encrypt(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Entries& e = entries(n);
    double total = 0;
    for (auto _ : state) {
        std::vector<EncryptedItem> out;
        out.reserve(n);
        auto start = Clock::now();
        // Each into a list of its own: encrypt_item looks for an entry of the
        // same id in the list it stores into, which over one list of N would
        // time that search rather than the encryption.
        for (int i = 0; i < n; ++i) {
            Vault one;
            if (!encrypt_item(one, e.keys.dek, sample_item("local-" + std::to_string(i), i))) std::abort();
            out.push_back(std::move(one.items[0]));
        }
        total += seconds_since(start);
    }
    g_means[n].encrypt = total / static_cast<double>(state.iterations());
}

void BM_Decrypt(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Entries& e = entries(n);
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(decrypt_items(e.remote, e.keys.dek));
        total += seconds_since(start);
    }
    g_means[n].decrypt = total / static_cast<double>(state.iterations());
}

void BM_WriteVaultOfBoth(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Entries& e = entries(n);
    BenchDir dir("qm-sync-bench-");
    Vault both = e.keys;
    both.items.insert(both.items.end(), e.remote.begin(), e.remote.end());
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!write_file(dir.path / "vault.json", vault_to_json(both))) std::abort();
        total += seconds_since(start);
    }
    g_means[n].write = total / static_cast<double>(state.iterations());
}

void BM_SyncRound(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Entries& e = entries(n);
    SyncOptions options;
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BenchDir dir("qm-sync-bench-");
        const auto vault_path = dir.path / "vault.json";
        auto fake = std::make_unique<FakeSyncServer>();
        for (const auto& r : e.remote)
            fake->put_entry("bench", sync_item_json(r.id, 1, r.nonce_b64, r.ciphertext_b64, false));
        Session session;
        session.salt_b64 = e.keys.salt_b64;
        session.dek = Key32::from_bytes(std::span<const std::uint8_t, 32>(e.keys.dek.data(), 32));
        session.items = e.keys.items;
        SyncState s;
        s.server = fake->url();
        s.vault_key = "bench";
        for (const auto& item : session.items) bump_rev(s, item.id);
        if (!save_sync_state(vault_path, s)) std::abort();
        state.ResumeTiming();

        auto start = Clock::now();
        auto round = sync_now(session, vault_path, options);
        if (!round) {
            state.SkipWithError(round.error().message.c_str());
            break;
        }
        session.items = std::move(round->items);
        if (!write_file(vault_path, vault_to_json(session))) std::abort();
        record_sync_outcome(round->state, {});
        if (!save_sync_state(vault_path, round->state)) std::abort();
        total += seconds_since(start);

        state.PauseTiming();
        if (round->counts.pushed != static_cast<std::uint64_t>(n) ||
            round->counts.merged != static_cast<std::uint64_t>(n) || session.items.size() != 2u * n)
            state.SkipWithError("the round did not push and merge every entry");
        fake.reset();
        state.ResumeTiming();
    }
    Means& m = g_means[n];
    m.round = total / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const double baseline = m.encrypt + m.decrypt + m.write;
    if (baseline > 0) state.counters["x_baseline"] = m.round / baseline;
    if (n != 1000 && g_means.count(1000) && g_means[1000].round > 0)
        state.counters["x_per_entry_vs_1k"] = (m.round / n) / (g_means[1000].round / 1000);
}

void sizes(benchmark::internal::Benchmark* b, int n) {
    b->Arg(n)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Encrypt)->Apply([](auto* b) { sizes(b, 1000); });
BENCHMARK(BM_Decrypt)->Apply([](auto* b) { sizes(b, 1000); });
BENCHMARK(BM_WriteVaultOfBoth)->Apply([](auto* b) { sizes(b, 1000); });
BENCHMARK(BM_SyncRound)->Apply([](auto* b) { sizes(b, 1000); })->Iterations(10);
BENCHMARK(BM_Encrypt)->Apply([](auto* b) { sizes(b, 10000); });
BENCHMARK(BM_Decrypt)->Apply([](auto* b) { sizes(b, 10000); });
BENCHMARK(BM_WriteVaultOfBoth)->Apply([](auto* b) { sizes(b, 10000); });
BENCHMARK(BM_SyncRound)->Apply([](auto* b) { sizes(b, 10000); })->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
