// The audit log's reading, one run. Baseline: one key derivation, and the raw
// open of a 100,000-entry log with its key given (blob parse, base64,
// decryption). Aims: at 5,000 entries (the writer's cap) the recent-entries
// view within 1.2 times one derivation and the statistics within 1.35 times;
// at 100,000 entries each within 1.15 times (derivation + raw open), since
// lines beyond the tail are never parsed. The migration of 100,000 plain
// lines is reported only. And the bridge's list of 10,000 shared entries
// against /api/list on the same vault, over a real loopback server (aim:
// within 1.5 times). Timing never fails anything.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/audit_log.h"
#include "bench_server.h"
#include "big_vault.h"
#include "common/bytes.h"
#include "common/file.h"
#include "vault/items.h"
#include "vault/vault_file.h"
#include "vault/aead.h"
#include "vault/blob.h"
#include "vault/keys.h"
#include "vault/labels.h"

namespace {

using namespace qm;
using namespace qm::bench;
using Json = nlohmann::json;

// Every made-up entry's timestamp falls on this date, and BM_AgentStats passes the same date to
// agent_stats_rows.
constexpr const char* kToday = "2025-03-14";

// Builds n audit entries whose fields cycle with i: the agent over seven names (agent-0 to
// agent-6), the result over eight values (three of them granted), and every fifth entry is a
// list_secrets call with secret "-". The time is taken from i as hours, minutes and seconds, so i
// = 3725 gives T01:02:05; after 86,400 entries the times repeat.
std::vector<Json> made_up_entries(int n) {
    static const char* const kResults[] = {"granted", "granted", "granted", "denied_by_user", "pending_confirmation",
                                           "rate_limited", "category_denied", "denied_record_not_shared"};
    std::vector<Json> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        char ts[32];
        std::snprintf(ts, sizeof ts, "%sT%02d:%02d:%02dZ", kToday, (i / 3600) % 24, (i / 60) % 60, i % 60);
        out.push_back(Json{{"agent", "agent-" + std::to_string(i % 7)},
                           {"result", kResults[i % 8]},
                           {"secret", i % 5 == 0 ? std::string("-") : "SECRET_NAME_" + std::to_string(i % 300)},
                           {"tool", i % 5 == 0 ? "list_secrets" : "get_secret"},
                           {"ts", ts}});
    }
    return out;
}

// A folder with a vault path whose encrypted audit log holds n entries.
struct AuditLogDir {
    BenchDir dir{"qm-audit-bench-"};
    std::filesystem::path vault = dir.path / "vault.json";
    explicit AuditLogDir(int n) {
        // A log that cannot be written ends the whole benchmark program.
        if (!agents::write_audit_log(vault, made_up_entries(n))) std::abort();
    }
};

// Both static logs are built on the first call, whichever n is asked for; any n other than 5000
// gets the 100,000-entry log.
AuditLogDir& log_of(int n) {
    static AuditLogDir small(5000);
    static AuditLogDir large(100000);
    return n == 5000 ? small : large;
}

// Stays zero until BM_RawOpen100k has run, and set_floor_ratio leaves x_floor out while it is
// zero.
double g_raw_open_seconds = 0;  // mean of BM_RawOpen100k

void BM_RawOpen100k(benchmark::State& state) {
    auto& log = log_of(100000);
    std::string text = *read_file(agents::agent_file_path(log.vault, agents::kAuditLogFile));
    // The salt comes from the blob and the key is derived once, before the loop, so each iteration
    // times only the blob parse, the base64 decoding and the decryption.
    auto first = json::read<EncryptedBlob>(text);
    Bytes salt = *detail::decode_b64(first->salt_b64);
    Key32 key = *derive_key(agents::audit_passphrase(log.vault), std::span<const std::uint8_t, kSaltSize>(salt.data(), kSaltSize));
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto blob = json::read<EncryptedBlob>(text);
        Bytes nonce = *detail::decode_b64(blob->nonce_b64);
        Bytes sealed = *detail::decode_b64(blob->ciphertext_b64);
        auto plain = detail::aead_open(key, detail::NonceView(nonce.data(), kNonceSize), sealed, as_bytes(kExportLabel));
        if (!plain) {
            state.SkipWithError("the log did not open");
            break;
        }
        // Keeps the decrypted buffer in use so the opening is not optimized away.
        benchmark::DoNotOptimize(plain->data());
        total += seconds_since(start);
    }
    g_raw_open_seconds = total / static_cast<double>(state.iterations());
    // Base64 turns 3 bytes into 4, so three quarters of the file's size estimates the decoded
    // size: an 8 MiB file reports about 6 MiB.
    state.counters["plaintext_MiB"] = static_cast<double>(text.size()) / 1048576.0 * 3 / 4;
}

// x_floor: the mean against (one derivation + the raw open of 100,000).
void set_floor_ratio(benchmark::State& state, double total, int entries) {
    set_ratio(state, total);
    // Only the 100,000-entry runs get x_floor, since the floor includes the raw open of that log.
    // With a 0.5 s derivation, a 0.1 s raw open and a 0.66 s mean, x_floor is 1.1.
    if (entries == 100000 && g_derive_seconds > 0 && g_raw_open_seconds > 0 && state.iterations() > 0) {
        state.counters["x_floor"] =
            total / static_cast<double>(state.iterations()) / (g_derive_seconds + g_raw_open_seconds);
    }
}

void BM_AuditView(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto& log = log_of(n);
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        // audit_tail takes only the last kAuditViewTail entries, and the view must then hold
        // exactly kAuditViewRows rows.
        Json rows = agents::audit_view_rows(agents::audit_tail(log.vault, agents::kAuditViewTail));
        total += seconds_since(start);
        if (rows.size() != agents::kAuditViewRows) {
            state.SkipWithError("the view is short");
            break;
        }
    }
    set_floor_ratio(state, total, n);
}

void BM_AgentStats(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto& log = log_of(n);
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        Json rows = agents::agent_stats_rows(agents::audit_tail(log.vault, agents::kAuditStatsTail), kToday);
        total += seconds_since(start);
        // Seven rows are expected, one for each agent name that made_up_entries cycles through.
        if (rows.size() != 7) {
            state.SkipWithError("the statistics miss agents");
            break;
        }
    }
    set_floor_ratio(state, total, n);
}

void BM_Migration100kPlainLines(benchmark::State& state) {
    BenchDir dir("qm-audit-migrate-");
    const auto vault = dir.path / "vault.json";
    const auto plain = agents::agent_file_path(vault, agents::kAuditPlainFile);
    const std::string text = agents::audit_log_text(made_up_entries(100000));
    double total = 0;
    for (auto _ : state) {
        // The setup is not counted in total: the encrypted log is removed and the plain file
        // rewritten, so read_audit_log finds only plain lines and must migrate them. The check
        // below requires all 100,000 values and the plain file gone.
        std::filesystem::remove(agents::agent_file_path(vault, agents::kAuditLogFile));
        if (!write_file_atomic(plain, text)) std::abort();
        auto start = Clock::now();
        auto values = agents::read_audit_log(vault);
        total += seconds_since(start);
        if (values.size() != 100000 || std::filesystem::exists(plain)) {
            state.SkipWithError("the plain log was not migrated");
            break;
        }
    }
    set_ratio(state, total);
}

// ---- the bridge ------------------------------------------------------------

// The 10,000-entry vault with every entry shared and site passwords allowed,
// written into `dir`; its path.
std::filesystem::path write_shared_vault(const std::filesystem::path& dir) {
    const std::filesystem::path vault = dir / "vault.json";
    Session s = big_vault_session();
    auto items = decrypt_items(s.items, s.dek);
    // Each entry is marked shared and sealed again into the session; the file is written only
    // once, after the loop.
    for (auto& item : items) {
        item->agent_allow = true;
        if (!encrypt_item(s, s.dek, *item)) std::abort();
    }
    if (!write_file(vault, vault_to_json(s))) std::abort();
    if (!write_file_atomic(agents::agent_file_path(vault, agents::kAgentConfigFile),
                           "{\"allow_site_passwords\": true}"))
        std::abort();
    return vault;
}

// That vault, unlocked in a server on a free port.
struct SharedVaultServer {
    // Members are initialized in declaration order: the folder first, then the vault written into
    // it, then a server started on that vault.
    BenchDir dir{"qm-bridge-bench-"};
    std::filesystem::path vault = write_shared_vault(dir.path);
    BenchServer server{vault};
    std::string session;
    std::string bridge_token;

    SharedVaultServer() {
        // The session token is for /api/list; the bridge token is read from the vault's agent
        // files once the server is running.
        session = Json::parse(post_raw(port(), "/api/unlock", {{"password", kPassword}})).value("token", "");
        bridge_token = *agents::read_bridge_token(vault);
        if (session.empty()) std::abort();
    }
    std::uint16_t port() const { return server.port(); }
};

SharedVaultServer& shared_vault() {
    static SharedVaultServer s;
    return s;
}

// Set by BM_ApiList10k. BM_BridgeList10kShared leaves out x_api_list while it is still zero.
double g_api_list_seconds = 0;

// Timed from the request to the reply's last byte.
double timed_list(benchmark::State& state, const std::string& path, const Json& body, const char* key) {
    auto& s = shared_vault();
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::string reply = post_raw(s.port(), path, body);
        // Only the request and its reply are timed. The reply is parsed afterwards without
        // exceptions, and the list under `key` must hold all kItems entries.
        total += seconds_since(start);
        Json r = Json::parse(reply, nullptr, false);
        if (!r.is_object() || !r.contains(key) || r[key].size() != static_cast<std::size_t>(kItems)) {
            state.SkipWithError("the list is not complete");
            break;
        }
    }
    return total / static_cast<double>(state.iterations());
}

void BM_ApiList10k(benchmark::State& state) {
    g_api_list_seconds = timed_list(state, "/api/list", {{"token", shared_vault().session}}, "items");
}

void BM_BridgeList10kShared(benchmark::State& state) {
    double mean = timed_list(state, "/api/agent-bridge-list", {{"token", shared_vault().bridge_token}}, "secrets");
    // A 40 ms /api/list mean and a 52 ms bridge mean give x_api_list 1.3.
    if (g_api_list_seconds > 0) state.counters["x_api_list"] = mean / g_api_list_seconds;
}

// Registration order is run order. BM_DeriveKey and BM_RawOpen100k come first because later
// counters divide by their means, and BM_ApiList10k comes before the bridge list for the same
// reason. The arguments 5000 and 100000 choose the log through log_of.
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_RawOpen100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_AuditView)->Arg(5000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_AgentStats)->Arg(5000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Migration100kPlainLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ApiList10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_BridgeList10kShared)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
