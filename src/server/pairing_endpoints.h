// The four pairing arms: Telegram notifications through the maker's relay,
// and the VK mini-application through the user's own sync server. None takes
// a session or reads its body; each holds the server's lock only to copy the
// sync state (and the settings), and runs curl after it has let go.
#pragma once

#include <string_view>

#include "server/api.h"
#include "server/state.h"

namespace qm::server {

inline constexpr std::string_view kTelegramNeedsSync = "сначала включите синхронизацию (Начало работы → уведомления)";
// For a device synced through the user's own server: the bot lives at the
// maker's service, and the own server pairs VK instead.
inline constexpr std::string_view kTelegramOwnServer =
    "Telegram работает через сервис QuelMora; со своим сервером используйте уведомления ВКонтакте";
inline constexpr std::string_view kVkNeedsServer = "сначала настройте сервер синхронизации (Устройства)";
inline constexpr std::string_view kTelegramNoCode = "не удалось создать код";

// A pairing code for the Telegram bot, sent to the maker's relay: {"ok",
// "code", "bot", "link"} or the relay's own "error".
Json telegram_pair(const Json& body, ServerState& state);
// The relay's answer on the pairing as it sent it, or {"linked": false}.
Json telegram_status(const Json& body, ServerState& state);
// A pairing code for VK, given to the own sync server: {"ok", "code"}.
Json vk_pair_code(const Json& body, ServerState& state);
// The own server's answer on the VK pairing as it sent it, or {"linked": false}.
Json vk_pair_status(const Json& body, ServerState& state);

}  // namespace qm::server
