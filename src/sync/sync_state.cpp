#include "sync/sync_state.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/file.h"
#include "vault/side_file.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

// A name is usable when it is a real file name that survives the trip
// through UTF-8 unchanged.
bool usable_file_name(const fs::path& name) {
    if (name.empty() || name == "." || name == "..") return false;
    const std::string text = path_text(name);
    const std::u8string u8(text.begin(), text.end());
    return fs::path(u8) == name;
}

bool sync_state_reads_cleanly(std::string_view bytes) {
    return json::read<SyncState>(bytes).has_value();
}

nlohmann::ordered_json rev_map_json(const RevMap& map) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    // std::map walks in byte order and its keys are unique, so the members go
    // straight to the end (an insertion by key would search them all first).
    auto& members = o.get_ref<nlohmann::ordered_json::object_t&>();
    members.reserve(map.size());
    for (const auto& [id, rev] : map) members.Container::emplace_back(id, rev);
    return o;
}

// One more than r; a revision that cannot grow any further stays where it is
// rather than wrapping to 0, which would make the newest change the oldest.
std::uint64_t next_rev(std::uint64_t r) {
    return r == std::numeric_limits<std::uint64_t>::max() ? r : r + 1;
}

}  // namespace

fs::path sync_state_path(const fs::path& vault_path) {
    const fs::path name = vault_path.filename();
    fs::path file_name = usable_file_name(name) ? name : fs::path(kSyncStateFallbackName);
    file_name += kSyncStateSuffix;
    fs::path out = vault_path;
    out.replace_filename(file_name);
    return out;
}

SyncState load_sync_state(const fs::path& vault_path) {
    auto bytes = read_file(sync_state_path(vault_path));
    if (!bytes) return {};
    auto parsed = json::read<SyncState>(*bytes);
    if (!parsed) return {};
    return std::move(parsed).value();
}

std::string sync_state_text(const SyncState& s) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["server"] = s.server;
    o["device_id"] = s.device_id;
    o["token"] = s.token;
    o["revs"] = rev_map_json(s.revs);
    o["tombstones"] = rev_map_json(s.tombstones);
    o["pushed_revs"] = rev_map_json(s.pushed_revs);
    o["pushed_tombstones"] = rev_map_json(s.pushed_tombstones);
    o["last_sync_at"] = s.last_sync_at;
    o["last_sync_ok"] = s.last_sync_ok;
    o["last_sync_error"] = s.last_sync_error;
    o["vault_key"] = s.vault_key ? nlohmann::ordered_json(*s.vault_key) : nlohmann::ordered_json();
    return json::pretty(o);
}

Status save_sync_state(const fs::path& vault_path, const SyncState& state) {
    const fs::path path = sync_state_path(vault_path);
    const std::string text = sync_state_text(state);
    QM_TRY(keep_unreadable_aside(vault_path, path, sync_state_reads_cleanly));
    return write_file_atomic(path, text);
}

std::uint64_t current_rev(const SyncState& state, std::string_view id) {
    const std::string key(id);
    std::uint64_t r = 0;
    if (auto it = state.revs.find(key); it != state.revs.end()) r = std::max(r, it->second);
    if (auto it = state.tombstones.find(key); it != state.tombstones.end()) r = std::max(r, it->second);
    return r;
}

void bump_rev(SyncState& state, std::string_view id) {
    const std::string key(id);
    state.revs[key] = next_rev(current_rev(state, id));
    state.tombstones.erase(key);
}

void add_tombstone(SyncState& state, std::string_view id) {
    const std::string key(id);
    const std::uint64_t r = current_rev(state, id);
    state.revs.erase(key);
    state.tombstones[key] = next_rev(r);
}

ImportCounts merge_import(Vault& session, const Key32& dek, SyncState& sync,
                          std::span<const nlohmann::json> records) {
    const std::size_t before = session.items.size();
    ImportCounts counts = merge_import(session, dek, records);
    // The merge appends what it adds and changes nothing before it.
    for (std::size_t i = before; i < session.items.size(); ++i) bump_rev(sync, session.items[i].id);
    return counts;
}

Status store_vault_key(const fs::path& vault_path, std::string_view key) {
    if (key.empty()) return {};
    const fs::path path = sync_state_path(vault_path);

    nlohmann::json doc = nlohmann::json::object();
    if (auto bytes = read_file(path)) {
        if (auto value = json::read_value(*bytes); value && value->is_object()) doc = std::move(*value);
    }
    // A registration and pushed marks made under another key (or under none)
    // belong to another vault's devices: this device registers anew and
    // pushes everything, as a key change in the sync settings does.
    auto old_key = doc.find("vault_key");
    if (old_key == doc.end() || !old_key->is_string() || old_key->get_ref<const std::string&>() != key) {
        doc.erase("token");
        doc.erase("device_id");
        for (const char* pushed : {"pushed_revs", "pushed_tombstones"}) {
            if (doc.contains(pushed)) doc[pushed] = nlohmann::json::object();
        }
    }
    doc["vault_key"] = std::string(key);

    // Whatever the file held that is not an object is kept aside rather than
    // lost; when that fails, nothing is written.
    const auto is_object = [](std::string_view bytes) {
        auto value = json::read_value(bytes);
        return value.has_value() && value->is_object();
    };
    QM_TRY(keep_unreadable_aside(vault_path, path, is_object));
    return write_file_atomic(path, json::pretty(nlohmann::ordered_json(doc)));
}

}  // namespace qm
