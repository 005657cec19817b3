// The relay client: what travels between this computer and the user's phone.
//
// Two counterparts, chosen by the sync server address in the sync state: the
// maker's relay (a Telegram bot) when the address holds the maker's domain,
// otherwise the user's own sync server, which offers the same under /v1/
// (and pairs a VK mini-application). New requests are announced, the request
// and grant lists are pushed to the maker's relay, and the decisions made on
// the phone come back to approve and deny.
//
// Every message is a POST of compact JSON (keys in ascending order) through
// the one curl routine, so neither the sync token nor a pairing code nor a
// body ever shows on curl's command line. The HTTP status is not looked at:
// the pairing passes the relay's own error documents to the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_files.h"
#include "common/build_config.h"
#include "common/result.h"
#include "platform/curl_post.h"
#include "sync/sync_state.h"

namespace qm::agents {

// The kinds of event an announcement names.
inline constexpr std::string_view kEventPending = "pending";
inline constexpr std::string_view kEventGranted = "granted";
inline constexpr std::string_view kEventDenied = "denied";

// Time limits of the messages, in seconds.
inline constexpr int kRelayPushSeconds = 15;
inline constexpr int kAnnounceSeconds = 15;
inline constexpr int kDecisionsSeconds = 15;
inline constexpr int kTelegramPairSeconds = 20;
inline constexpr int kTelegramStatusSeconds = 25;
inline constexpr int kVkPairSeconds = 15;
inline constexpr int kVkStatusSeconds = 10;

// How often each relay worker wakes.
inline constexpr std::chrono::milliseconds kRelayPeriod{3000};
// The push worker remembers the ids it announced; past this many it keeps
// only those still pending.
inline constexpr std::size_t kAnnouncedLimit = 200;
// Texts from the relay are cut to this many bytes before they are logged.
inline constexpr std::size_t kLogTextLimit = 200;

// The relay's two paths on the maker's host.
inline constexpr std::string_view kRelayAgentPath = "/quelmora/agent/api.php";
inline constexpr std::string_view kRelayTgPath = "/quelmora/tg/api.php";

// The own server's paths, appended to its base address.
inline constexpr std::string_view kOwnNotifyPath = "/v1/notify";
inline constexpr std::string_view kOwnDecisionsPath = "/v1/agent-decisions";
inline constexpr std::string_view kOwnVkPairPath = "/v1/vk-pair";
inline constexpr std::string_view kOwnVkStatusPath = "/v1/vk-pair-status";

// Log lines of the decisions poll.
inline constexpr std::string_view kDecisionsBadJson = "decisions: bad json";
inline constexpr std::string_view kDecisionsUnexpected = "decisions: неожиданный ответ сервера";
inline constexpr std::string_view kDecisionLogPrefix = "решение из Telegram: ";

// The pairing code: six decimal digits.
inline constexpr std::size_t kPairingCodeDigits = 6;

// Starts a function on a thread that nobody joins; throws when the system
// refuses the thread.
using Spawner = std::function<void(std::function<void()>)>;

// How the relay client reaches its counterparts. The program uses the
// defaults; tests point the relay at a loopback fake (plain http), shorten
// the workers' period and watch the announcement threads.
struct RelayOptions {
    std::string curl;  // empty: the system's curl
    std::string agent_url = std::string(kRelayAgentUrl);  // requests and grants
    std::string tg_url = std::string(kRelayTgUrl);        // everything else
    std::string relay_protocols = std::string(platform::kHttpsOnly);
    std::chrono::milliseconds period = kRelayPeriod;
    Spawner spawn;  // empty: a detached thread of the program's usual stack
};

// Points the relay at another base address (a loopback fake in tests): the
// two paths appended to it, plain http allowed.
void point_relay_at(RelayOptions& relay, std::string_view base);

// Whether `server`, as stored, names the maker's service: its domain anywhere
// in the text, case-sensitive.
bool is_maker_relay(std::string_view server);

// The own server's base: `server` with every trailing "/" removed (nothing
// else is trimmed).
std::string own_server_base(std::string_view server);

// One message: where it goes, over which protocols, its time limit, the
// bearer token when it carries one, and the compact body.
struct RelayMessage {
    std::string url;
    std::string protocols;
    int max_time_seconds = 0;
    std::optional<std::string> bearer;
    std::string body;
};

// "lang": "en" when the settings' language is exactly "en", else "ru".
std::string relay_lang(std::string_view language);
// The announcement's three Russian lines (whatever the language).
std::string announcement_text(std::string_view kind, std::string_view secret, std::string_view agent);
// The grants as pushed: "secret", "agent" and "expires_at" of each element
// as stored (any JSON type), null where missing or the element is no object.
nlohmann::json grants_for_push(const JsonList& grants);

// The ten messages. `sync` gives "server", "device_id" and "token" as stored.
RelayMessage push_pending_message(const RelayOptions& relay, const SyncState& sync, const JsonList& pending);
RelayMessage push_grants_message(const RelayOptions& relay, const SyncState& sync, const JsonList& grants);
// To the relay in relay mode, else to the own server's /v1/notify.
RelayMessage announcement_message(const RelayOptions& relay, const SyncState& sync, std::string_view language,
                                  std::string_view kind, std::string_view secret, std::string_view agent,
                                  std::string_view request);
// To the relay in relay mode, else to the own server's /v1/agent-decisions.
RelayMessage decisions_message(const RelayOptions& relay, const SyncState& sync);
RelayMessage telegram_pair_message(const RelayOptions& relay, const SyncState& sync, std::string_view code,
                                   std::string_view language);
RelayMessage telegram_status_message(const RelayOptions& relay, const SyncState& sync);
RelayMessage vk_pair_message(const SyncState& sync, std::string_view code);
RelayMessage vk_status_message(const SyncState& sync);

// The curl call of a message: the JSON content type, then the bearer header.
platform::CurlPost curl_post_for(const RelayOptions& relay, const RelayMessage& message);
// Sends a message and waits for curl. The error is the system's text when
// curl cannot be started.
Result<platform::CurlReply> relay_post(const RelayOptions& relay, const RelayMessage& message);

// The body of an announcement's thread: runs curl, waits for it and ignores
// its output and exit status.
void post_json_detached(const platform::CurlPost& post);

// Announces one event (a new request, an approval, a denial) when remote
// notifications are on and a sync server and token are set. Reads the
// settings and the sync state afresh (without the server's lock), starts one
// thread for the message and returns at once; never fails (a thread the
// system refuses is dropped). The request id is empty for approvals and
// denials.
void send_remote_notification(const RelayOptions& relay, const std::filesystem::path& vault_path,
                              std::string_view kind, std::string_view secret, std::string_view agent,
                              std::string_view request);
// The same through the program's own relay addresses.
void send_remote_notification(const std::filesystem::path& vault_path, std::string_view kind,
                              std::string_view secret, std::string_view agent, std::string_view request);

// One decision made on the phone.
struct Decision {
    std::string request_id;
    std::string decision;  // "" when the element has none
    bool operator==(const Decision&) const = default;
};
// The decisions of a poll's reply (curl's output), in order: each element
// that is an object with a non-empty text "request_id". The error is the line
// to log: kDecisionsBadJson when the reply does not parse, kDecisionsUnexpected
// when it is not an object whose "decisions" is a list.
Result<std::vector<Decision>, std::string> read_decisions(std::string_view reply);

// A text from outside made fit for one log line: control characters (line
// breaks included) escaped, "\n" for a line feed, and the result cut to at
// most kLogTextLimit bytes without splitting a character or an escape.
std::string log_safe(std::string_view text);

// Fills its buffer with random bytes.
using ByteSource = std::function<void(std::span<std::uint8_t>)>;
// Six digits, each a random byte modulo 10. The default source is the
// system's cryptographic random generator.
std::string make_pairing_code(const ByteSource& source = {});

}  // namespace qm::agents
