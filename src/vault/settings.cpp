/*
 * Reads and writes settings.json beside the vault. load_settings passes the file through the
 * shared AppSettings record reader and falls back to all defaults on any failure. save_settings
 * builds the text with to_object in kSettingsKeys order, moves an existing file that would not
 * read cleanly aside, then writes through write_file_atomic. settings_to_json and
 * settings_from_json carry the same ten fields for replies and requests.
 */
#include "vault/settings.h"

#include "common/file.h"
#include "vault/side_file.h"

namespace qm {

namespace fs = std::filesystem;

std::optional<std::size_t> settings_field_index(std::string_view key) {
    for (std::size_t i = 0; i < kSettingsKeys.size(); ++i) {
        if (kSettingsKeys[i] == key) return i;
    }
    return std::nullopt;
}

fs::path settings_path(const fs::path& vault_path) {
    fs::path folder = vault_path.parent_path();
    // A bare name such as "vault.json" has an empty parent, so the result becomes
    // "./settings.json".
    if (folder.empty()) folder = ".";
    return folder / kSettingsFileName;
}

namespace {

// Uses the same strict reader as load_settings, so any file that load_settings would reset to
// defaults is kept aside before it is overwritten.
bool settings_read_cleanly(std::string_view bytes) {
    return json::read<AppSettings>(bytes).has_value();
}

// The ten fields into an object of either kind, in declared order.
template <class Json>
Json to_object(const AppSettings& s) {
    // The ordered_json form keeps this insertion order in the saved file, while plain
    // nlohmann::json sorts its keys.
    Json o = Json::object();
    o[kSettingsKeys[0]] = s.autostart;
    o[kSettingsKeys[1]] = s.start_minimized;
    o[kSettingsKeys[2]] = s.lock_minutes;
    o[kSettingsKeys[3]] = s.clipboard_seconds;
    o[kSettingsKeys[4]] = s.language;
    o[kSettingsKeys[5]] = s.check_updates;
    o[kSettingsKeys[6]] = s.capture_protection;
    o[kSettingsKeys[7]] = s.notify_remote;
    o[kSettingsKeys[8]] = s.sound_notifications;
    o[kSettingsKeys[9]] = s.onboarding_done;
    return o;
}

}  // namespace

AppSettings load_settings(const fs::path& vault_path) {
    auto bytes = read_file(settings_path(vault_path));
    if (!bytes) return {};
    auto parsed = json::read<AppSettings>(*bytes);
    if (!parsed) return {};
    return std::move(parsed).value();
}

std::string settings_file_text(const AppSettings& settings) {
    return json::pretty(to_object<nlohmann::ordered_json>(settings));
}

Status save_settings(const fs::path& vault_path, const AppSettings& settings) {
    const fs::path path = settings_path(vault_path);
    const std::string text = settings_file_text(settings);
    // On a failed rename, QM_TRY returns before the write, so the damaged bytes stay in place.
    QM_TRY(keep_unreadable_aside(vault_path, path, settings_read_cleanly));
    return write_file_atomic(path, text);
}

Result<AppSettings, json::JsonError> settings_from_json(const nlohmann::json& value) {
    return json::from_value<AppSettings>(value);
}

nlohmann::json settings_to_json(const AppSettings& s) {
    return to_object<nlohmann::json>(s);
}

}  // namespace qm
