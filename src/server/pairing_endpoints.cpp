#include "server/pairing_endpoints.h"

#include <optional>
#include <string>
#include <utility>

#include "agents/relay.h"
#include "common/build_config.h"
#include "common/unicode.h"
#include "platform/curl_post.h"
#include "sync/sync_state.h"
#include "vault/settings.h"

namespace qm::server {

namespace {

// What an arm copies under the lock.
struct Copied {
    SyncState sync;
    std::string language;
};

// The sync state (and, for the Telegram pairing, the settings' language)
// read under the lock; none when the lock is marked failed.
std::optional<Copied> copy_state(ServerState& state, bool with_settings) {
    auto lock = state.lock();
    if (lock.poisoned()) return std::nullopt;
    Copied out{load_sync_state(lock.vault_path()), {}};
    if (with_settings) out.language = load_settings(lock.vault_path()).language;
    return out;
}

bool has_server_and_token(const SyncState& s) { return !trim(s.server).empty() && !s.token.empty(); }
bool registered(const SyncState& s) { return has_server_and_token(s) && !s.device_id.empty(); }

Json not_linked() { return Json{{"linked", false}}; }

// A status poll: the reply as it came when it is JSON of any kind, else
// {"linked": false}, as for a curl that could not run or failed.
Json status_reply(const agents::RelayOptions& relay, const agents::RelayMessage& message) {
    auto run = agents::relay_post(relay, message);
    if (!run || run->exit_code != 0) return not_linked();
    auto reply = platform::reply_json(run->output);
    return reply ? std::move(*reply) : not_linked();
}

// The relay's own "error" for a refused pairing, unless the page would take
// it for no error at all (null, false, ""): a refusal must not look like a
// success.
Json relay_error(const Json& reply) {
    if (reply.is_object()) {
        auto e = reply.find("error");
        if (e != reply.end() && !e->is_null() && *e != Json(false) && *e != Json(""))
            return *e;
    }
    return Json(std::string(kTelegramNoCode));
}

}  // namespace

Json telegram_pair(const Json&, ServerState& state) {
    auto copied = copy_state(state, true);
    if (!copied) return error_reply(kStatePoisoned);
    const SyncState& sync = copied->sync;
    // Only a device of the maker's service speaks to the relay: an own
    // server's token and device id are never handed to it (and its
    // announcements go to the own server, so a pairing could not work).
    if (!registered(sync)) return error_reply(kTelegramNeedsSync);
    if (!agents::is_maker_relay(sync.server)) return error_reply(kTelegramOwnServer);

    const agents::RelayOptions& relay = state.relay_options();
    const std::string code = agents::make_pairing_code();
    auto run = agents::relay_post(relay, agents::telegram_pair_message(relay, sync, code, copied->language));
    if (!run) return error_reply("нет связи: " + run.error().message);
    if (run->exit_code != 0) return error_reply("сервер: " + utf8_lossy(run->output));

    const Json reply = platform::reply_json(run->output).value_or(Json::object());
    const bool ok = reply.is_object() && reply.contains("ok") && reply["ok"] == Json(true);
    if (!ok) return Json{{"error", relay_error(reply)}};
    std::string bot = std::string(kTelegramBot);
    if (auto named = reply.find("bot"); named != reply.end() && named->is_string()) bot = named->get<std::string>();
    const std::string link = "https://" + std::string(kTelegramLinkHost) + "/" + bot;
    return Json{{"ok", true}, {"code", code}, {"bot", std::move(bot)}, {"link", link}};
}

Json telegram_status(const Json&, ServerState& state) {
    auto copied = copy_state(state, false);
    if (!copied) return error_reply(kStatePoisoned);
    const SyncState& sync = copied->sync;
    if (!has_server_and_token(sync) || !agents::is_maker_relay(sync.server)) return not_linked();
    const agents::RelayOptions& relay = state.relay_options();
    return status_reply(relay, agents::telegram_status_message(relay, sync));
}

Json vk_pair_code(const Json&, ServerState& state) {
    auto copied = copy_state(state, false);
    if (!copied) return error_reply(kStatePoisoned);
    const SyncState& sync = copied->sync;
    if (!registered(sync)) return error_reply(kVkNeedsServer);

    const std::string code = agents::make_pairing_code();
    auto run = agents::relay_post(state.relay_options(), agents::vk_pair_message(sync, code));
    if (!run) return error_reply("нет связи с сервером: " + run.error().message);
    if (run->exit_code != 0) return error_reply("сервер: " + utf8_lossy(run->output));
    return Json{{"ok", true}, {"code", code}};
}

Json vk_pair_status(const Json&, ServerState& state) {
    auto copied = copy_state(state, false);
    if (!copied) return error_reply(kStatePoisoned);
    if (!has_server_and_token(copied->sync)) return not_linked();
    return status_reply(state.relay_options(), agents::vk_status_message(copied->sync));
}

}  // namespace qm::server
