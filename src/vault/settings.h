// The user's preferences: settings.json in the vault's folder. Every reader
// reads the file anew and every writer writes the whole record; a missing or
// unusable file means the defaults.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/result.h"

namespace qm {

// Fields in declared order: the order of the file, of the array form and of
// settings_field_index. The record holds no range limits of its own; the save
// endpoint applies the limits the user may set.
struct AppSettings {
    bool autostart = false;
    bool start_minimized = false;
    std::uint32_t lock_minutes = 5;
    std::uint32_t clipboard_seconds = 20;
    std::string language = "ru";
    bool check_updates = true;
    bool capture_protection = true;
    bool notify_remote = true;
    bool sound_notifications = true;
    bool onboarding_done = false;

    bool operator==(const AppSettings&) const = default;
};

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::size_t kSettingsFieldCount = 10;
inline constexpr std::array<std::string_view, kSettingsFieldCount> kSettingsKeys = {
    "autostart",     "start_minimized",    "lock_minutes",  "clipboard_seconds",
    "language",      "check_updates",      "capture_protection",
    "notify_remote", "sound_notifications", "onboarding_done",
};

// The field's number 0 to 9 for its key (exact, byte for byte), or none for
// any other key, which the readers skip with its value.
std::optional<std::size_t> settings_field_index(std::string_view key);

// The vault path's folder ("." when it has none) joined with settings.json.
std::filesystem::path settings_path(const std::filesystem::path& vault_path);

// Never fails: a missing, unreadable or invalid file gives all ten defaults,
// and one bad field discards the good ones too.
AppSettings load_settings(const std::filesystem::path& vault_path);

// Writes the record in declared order, pretty-printed with two spaces. A file
// that exists but does not read cleanly is kept aside first. The error is the
// system's text.
Status save_settings(const std::filesystem::path& vault_path, const AppSettings& settings);

// The record from a JSON value already in hand (an object or the array form);
// missing fields take the defaults. Fails on any other value and on a field
// of the wrong type.
Result<AppSettings, json::JsonError> settings_from_json(const nlohmann::json& value);

// The ten fields as a JSON object, for replies.
nlohmann::json settings_to_json(const AppSettings& settings);

// The exact bytes save_settings writes.
std::string settings_file_text(const AppSettings& settings);

}  // namespace qm

// Both readers (the file and settings_from_json) take the record through this
// one declaration, whose keys are kSettingsKeys: every field may be missing,
// a key given twice is an error, at most ten values in the array form.
template <>
struct qm::json::Record<qm::AppSettings> {
    static constexpr std::string_view name = "AppSettings";
    static constexpr auto fields = std::make_tuple(
        qm::json::optional_field(qm::kSettingsKeys[0], &qm::AppSettings::autostart),
        qm::json::optional_field(qm::kSettingsKeys[1], &qm::AppSettings::start_minimized),
        qm::json::optional_field(qm::kSettingsKeys[2], &qm::AppSettings::lock_minutes),
        qm::json::optional_field(qm::kSettingsKeys[3], &qm::AppSettings::clipboard_seconds),
        qm::json::optional_field(qm::kSettingsKeys[4], &qm::AppSettings::language),
        qm::json::optional_field(qm::kSettingsKeys[5], &qm::AppSettings::check_updates),
        qm::json::optional_field(qm::kSettingsKeys[6], &qm::AppSettings::capture_protection),
        qm::json::optional_field(qm::kSettingsKeys[7], &qm::AppSettings::notify_remote),
        qm::json::optional_field(qm::kSettingsKeys[8], &qm::AppSettings::sound_notifications),
        qm::json::optional_field(qm::kSettingsKeys[9], &qm::AppSettings::onboarding_done));
};
