// What synchronisation keeps between runs for one vault: the server's
// address, this device's registration, a revision for every changed item, a
// tombstone for every deleted one, what the server already received, the last
// round's outcome and the shared vault key. Lives beside the vault as
// vault.json.sync.json; every operation reads it, changes its copy and writes
// the whole record back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/result.h"
#include "vault/import_export.h"

namespace qm {

// Item id to revision, walked in ascending byte order of the ids.
using RevMap = std::map<std::string, std::uint64_t>;

// Fields in declared order, which is also the order in the file.
struct SyncState {
    std::string server;
    std::string device_id;
    std::string token;  // non-empty: the device is registered
    RevMap revs;
    RevMap tombstones;
    RevMap pushed_revs;
    RevMap pushed_tombstones;
    std::uint64_t last_sync_at = 0;
    bool last_sync_ok = false;
    std::string last_sync_error;
    std::optional<std::string> vault_key;  // null in the file when absent

    bool operator==(const SyncState&) const = default;
};

inline constexpr std::string_view kSyncStateSuffix = ".sync.json";
// Stands in for the vault's file name when the path has none usable.
inline constexpr std::string_view kSyncStateFallbackName = "vault";

// The vault path with its last component replaced by that file name followed
// by ".sync.json" (vault.json -> vault.json.sync.json); "vault" takes the
// name's place when the path has no file name or it is not valid UTF-8.
std::filesystem::path sync_state_path(const std::filesystem::path& vault_path);

// Never fails: a missing, unreadable or invalid file (not an object, a key
// given twice, a value of the wrong type, trailing bytes) gives the defaults.
SyncState load_sync_state(const std::filesystem::path& vault_path);

// Writes the whole record (declared key order, maps in ascending order, two
// spaces of indent). A file that exists but does not read cleanly is kept
// aside first. The error is the system's text of the failed write.
Status save_sync_state(const std::filesystem::path& vault_path, const SyncState& state);

// The exact bytes save_sync_state writes.
std::string sync_state_text(const SyncState& state);

// The larger of the id's values in revs and tombstones, 0 when in neither.
std::uint64_t current_rev(const SyncState& state, std::string_view id);
// A new live revision: revs[id] = current_rev + 1; the tombstone goes.
void bump_rev(SyncState& state, std::string_view id);
// A deletion: tombstones[id] = current_rev + 1 (taken before the change);
// the live revision goes.
void add_tombstone(SyncState& state, std::string_view id);

// The import merge with its sync bookkeeping: merge_import on the session,
// then bump_rev for each item it added, so that the next push sends them.
// Memory only, as the merge: the caller writes the sync state and the vault.
ImportCounts merge_import(Vault& session, const Key32& dek, SyncState& sync,
                          std::span<const nlohmann::json> records);

// Sets "vault_key" in the file without reading it as a SyncState: every other
// member stays, the keys come out sorted, except that a key that was absent
// or different also drops "token" and "device_id" and empties both pushed
// maps (a registration under another key is not this vault's). An empty key
// does nothing; a file that is not a JSON object is started afresh (and kept
// aside). The error is the system's text of a failed keep-aside or write:
// without the key the device would register apart from the user's others.
Status store_vault_key(const std::filesystem::path& vault_path, std::string_view key);

}  // namespace qm

template <>
struct qm::json::Record<qm::SyncState> {
    static constexpr std::string_view name = "SyncState";
    static constexpr bool array_form = false;
    static constexpr auto fields = std::make_tuple(
        qm::json::optional_field("server", &qm::SyncState::server),
        qm::json::optional_field("device_id", &qm::SyncState::device_id),
        qm::json::optional_field("token", &qm::SyncState::token),
        qm::json::optional_field("revs", &qm::SyncState::revs),
        qm::json::optional_field("tombstones", &qm::SyncState::tombstones),
        qm::json::optional_field("pushed_revs", &qm::SyncState::pushed_revs),
        qm::json::optional_field("pushed_tombstones", &qm::SyncState::pushed_tombstones),
        qm::json::optional_field("last_sync_at", &qm::SyncState::last_sync_at),
        qm::json::optional_field("last_sync_ok", &qm::SyncState::last_sync_ok),
        qm::json::optional_field("last_sync_error", &qm::SyncState::last_sync_error),
        qm::json::optional_field("vault_key", &qm::SyncState::vault_key));
};
