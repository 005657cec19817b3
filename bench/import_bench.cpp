// The import merge on the vault of 10,000 entries, each figure set against
// one key derivation measured in the same run (counter x_derive):
// - merge_import of 10,000 new records (aim: at most 0.3 times one derivation);
// - the same records again, every one skipped;
// - /api/import of the 10,000 records over HTTP, merge and both file writes
//   (aim: at most 1 time one derivation);
// - 20,000 new records into 20,000 entries, whose counter x_10k is its time
//   over the 10,000 one's: about 2 for a linear merge, about 4 for a
//   quadratic step (aim: at most 2.3).
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_server.h"
#include "big_vault.h"
#include "common/file.h"
#include "sync/sync_state.h"
#include "vault/import_export.h"
#include "vault/items.h"
#include "vault/vault_file.h"

namespace {

using namespace qm;
using namespace qm::bench;
using Json = nlohmann::json;

// Records as a plain export document carries them: ids, texts, no flags.
// None of them matches an entry of big_vault_session.
Json import_records(int n) {
    Json items = Json::array();
    for (int i = 0; i < n; ++i) {
        items.push_back({{"id", "import-" + std::to_string(i)},
                         {"title", "Imported site " + std::to_string(i)},
                         {"login", "person" + std::to_string(i) + "@example.net"},
                         {"password", "battery-staple-" + std::to_string(i * 104729)},
                         {"url", "https://imported" + std::to_string(i) + ".example.net/"},
                         {"notes", i % 4 == 0 ? "recovery codes in the drawer" : ""},
                         {"updated_at", "1765000000"}});
    }
    return items;
}

struct MergeInput {
    Session session;
    Json records;
    explicit MergeInput(int n) : session(big_vault_session(n)), records(import_records(n)) {}
};

MergeInput& input(int n) {
    static MergeInput ten(kItems);
    if (n == kItems) return ten;
    static MergeInput twenty(2 * kItems);
    return twenty;
}

double g_merge_10k_seconds = 0;

// Each iteration merges into a fresh copy of the vault's item list; only the
// merge is timed.
double run_merge(benchmark::State& state, int n) {
    MergeInput& in = input(n);
    const auto& records = in.records.get_ref<const Json::array_t&>();
    double total = 0;
    for (auto _ : state) {
        Vault copy = static_cast<const Vault&>(in.session);
        SyncState sync;
        auto start = Clock::now();
        ImportCounts counts = merge_import(copy, in.session.dek, sync, records);
        end_iteration(state, start, total);
        if (counts.imported != static_cast<std::size_t>(n)) {
            state.SkipWithError("not every record was imported");
            break;
        }
    }
    return total / static_cast<double>(state.iterations());
}

void BM_MergeNew10k(benchmark::State& state) {
    g_merge_10k_seconds = run_merge(state, kItems);
    set_ratio(state, g_merge_10k_seconds * static_cast<double>(state.iterations()));
}

void BM_MergeNew20k(benchmark::State& state) {
    double mean = run_merge(state, 2 * kItems);
    set_ratio(state, mean * static_cast<double>(state.iterations()));
    if (g_merge_10k_seconds > 0) state.counters["x_10k"] = mean / g_merge_10k_seconds;
}

// The same records into the vault that already took them: all skipped.
void BM_MergeAgain10k(benchmark::State& state) {
    MergeInput& in = input(kItems);
    const auto& records = in.records.get_ref<const Json::array_t&>();
    Vault merged = static_cast<const Vault&>(in.session);
    SyncState first;
    merge_import(merged, in.session.dek, first, records);
    double total = 0;
    for (auto _ : state) {
        SyncState sync;
        auto start = Clock::now();
        ImportCounts counts = merge_import(merged, in.session.dek, sync, records);
        end_iteration(state, start, total);
        if (counts.skipped != records.size()) {
            state.SkipWithError("a record was imported twice");
            break;
        }
    }
    set_ratio(state, total);
}

// /api/import of a plain document of 10,000 entries into the 10,000-entry
// vault: request to reply, the body's parsing, the merge, the sync state and
// the vault file included. Each iteration starts from the original file.
void BM_ApiImport10k(benchmark::State& state) {
    BenchDir dir("qm-import-bench-");
    const std::filesystem::path vault = dir.path / "vault.json";
    const std::string original = vault_to_json(input(kItems).session);
    const Json document = {{"format", "quelmora-export-1"}, {"exported_at", 1765000000},
                           {"items", input(kItems).records}};

    if (!write_file(vault, original)) std::abort();
    BenchServer server(vault);

    double total = 0;
    for (auto _ : state) {
        // Not timed: a fresh vault file, no sync state, a session on it.
        if (!write_file(vault, original)) std::abort();
        std::filesystem::remove(sync_state_path(vault));
        std::string token = post(server.port(), "/api/unlock", {{"password", kPassword}}).value("token", "");
        std::string body = Json{{"token", token}, {"data", document}}.dump();

        auto start = Clock::now();
        std::string reply = post_text(server.port(), "/api/import", body);
        end_iteration(state, start, total);

        Json r = Json::parse(reply, nullptr, false);
        post(server.port(), "/api/lock", {{"token", token}});
        if (!r.is_object() || r.value("imported", 0) != kItems) {
            state.SkipWithError(("import failed: " + reply.substr(0, 200)).c_str());
            break;
        }
    }
    set_ratio(state, total);
}

BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_MergeNew10k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_MergeAgain10k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_MergeNew20k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_ApiImport10k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
