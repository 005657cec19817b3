// Announcements of agent events to the user's phone.
#pragma once

#include <filesystem>
#include <string_view>

namespace qm::agents {

// The kinds of event an announcement names.
inline constexpr std::string_view kEventPending = "pending";
inline constexpr std::string_view kEventGranted = "granted";
inline constexpr std::string_view kEventDenied = "denied";

// Announces one event (a new request, an approval, a denial) when remote
// notifications are set up; returns at once and never fails. The request id
// is empty for approvals and denials.
//
// The relay client is not built yet: this sends nothing.
void send_remote_notification(const std::filesystem::path& vault_path, std::string_view kind,
                              std::string_view secret, std::string_view agent, std::string_view request);

}  // namespace qm::agents
