/*
 * Builds every message the relay client sends and turns each into a curl POST. With the maker's
 * relay, a builder takes a URL and protocols from RelayOptions. Otherwise it uses the own server's
 * base plus a /v1 path, always allows http and always attaches the sync token as bearer. Each body
 * is made compact once and stored in a RelayMessage, which curl_post_for maps onto a CurlPost.
 * relay_post waits for that post, while send_remote_notification hands it to a spawned thread.
 * read_decisions parses a poll reply, log_safe prepares outside text for one log line, and
 * make_pairing_code draws the six-digit code.
 */
#include "agents/relay.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <sodium.h>

#include "common/bytes.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "platform/thread.h"
#include "vault/settings.h"

namespace qm::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBearerPrefix = "Authorization: Bearer ";

// A field of an element for the push of grants: as stored, null when missing.
Json stored_or_null(const Json& element, std::string_view key) {
    // An element that is not an object, such as a number or a string, gives null for every field
    // instead of being searched.
    if (!element.is_object()) return nullptr;
    auto it = element.find(key);
    return it == element.end() ? Json(nullptr) : *it;
}

std::string text_or_empty(const Json& element, std::string_view key) {
    // A missing field and one that entry_text does not return as text both become the empty
    // string.
    return entry_text(element, key).value_or(std::string());
}

RelayMessage to_relay(const RelayOptions& relay, std::string url, int max_time, bool bearer, const SyncState& sync,
                      const Json& body) {
    // Only announcements and decision polls pass bearer as true. Pushes and pairing carry the
    // token in the body built by relay_body instead.
    return RelayMessage{std::move(url), relay.relay_protocols, max_time,
                        bearer ? std::optional<std::string>(sync.token) : std::nullopt, json::compact(body)};
}

// The own server may be plain http on the local network.
RelayMessage to_own(const SyncState& sync, std::string_view path, int max_time, const Json& body) {
    return RelayMessage{own_server_base(sync.server) + std::string(path), std::string(platform::kHttpOrHttps),
                        max_time, sync.token, json::compact(body)};
}

// The first fields of every relay body.
Json relay_body(std::string_view action, const SyncState& sync) {
    // Callers add their own fields to this object afterwards; json::compact orders the keys,
    // whatever order they were inserted in.
    Json body = Json::object();
    body["action"] = std::string(action);
    body["device_id"] = sync.device_id;
    body["token"] = sync.token;
    return body;
}

std::string_view kind_title(std::string_view kind) {
    // Any kind other than the three known ones falls through to a generic title.
    if (kind == kEventPending) return "запрос секрета";
    if (kind == kEventGranted) return "доступ выдан";
    if (kind == kEventDenied) return "запрос отклонён";
    return "событие";
}

// Used when RelayOptions.spawn is empty. A refused thread throws, and send_remote_notification
// catches that.
void spawn_default(std::function<void()> body) { platform::spawn_thread(std::move(body)); }

// The length of the UTF-8 sequence that starts with `lead` (1 for a byte that
// starts none, which the caller then escapes).
std::size_t sequence_length(unsigned char lead) {
    // Example: 0xE2 & 0xF0 is 0xE0, so a sequence starting with 0xE2 is three bytes long.
    // Continuation bytes and 0xF8 to 0xFF fall to the final return of 1.
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

std::string hex_escape(const char* prefix, unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
    return buf;
}

}  // namespace

void point_relay_at(RelayOptions& relay, std::string_view base) {
    // Only the two URLs and the protocols change; curl, period and spawn keep their values.
    relay.agent_url = std::string(base) + std::string(kRelayAgentPath);
    relay.tg_url = std::string(base) + std::string(kRelayTgPath);
    relay.relay_protocols = std::string(platform::kHttpOrHttps);
}

// This is a plain substring test, so the domain also matches inside a longer host name or a path.
bool is_maker_relay(std::string_view server) { return server.find(kRelayDomain) != std::string_view::npos; }

std::string own_server_base(std::string_view server) {
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    return std::string(server);
}

std::string relay_lang(std::string_view language) { return language == "en" ? "en" : "ru"; }

std::string announcement_text(std::string_view kind, std::string_view secret, std::string_view agent) {
    // The title, secret and agent are joined with line feeds and inserted as given.
    std::string text = "🤖 QuelMora: ";
    text += kind_title(kind);
    text += "\nсекрет: ";
    text += secret;
    text += "\nагент: ";
    text += agent;
    return text;
}

Json grants_for_push(const JsonList& grants) {
    Json out = Json::array();
    // Each element yields exactly one object, so count and order match the stored list. Fields
    // other than these three, such as request_id, are not sent.
    for (const Json& g : grants) {
        Json one = Json::object();
        one["secret"] = stored_or_null(g, "secret");
        one["agent"] = stored_or_null(g, "agent");
        one["expires_at"] = stored_or_null(g, "expires_at");
        out.push_back(std::move(one));
    }
    return out;
}

RelayMessage push_pending_message(const RelayOptions& relay, const SyncState& sync, const JsonList& pending) {
    Json body = relay_body("push_pending", sync);
    // The pending list goes out as stored, unlike grants, which are cut down to three fields.
    body["requests"] = Json(pending);
    return to_relay(relay, relay.agent_url, kRelayPushSeconds, false, sync, body);
}

RelayMessage push_grants_message(const RelayOptions& relay, const SyncState& sync, const JsonList& grants) {
    Json body = relay_body("push_grants", sync);
    body["grants"] = grants_for_push(grants);
    return to_relay(relay, relay.agent_url, kRelayPushSeconds, false, sync, body);
}

RelayMessage announcement_message(const RelayOptions& relay, const SyncState& sync, std::string_view language,
                                  std::string_view kind, std::string_view secret, std::string_view agent,
                                  std::string_view request) {
    Json body = Json::object();
    body["device_id"] = sync.device_id;
    body["kind"] = std::string(kind);
    body["secret"] = std::string(secret);
    body["agent"] = std::string(agent);
    body["request"] = std::string(request);
    // The own server gets only the five fields set so far, with the token in the bearer header.
    // The maker's relay also gets action, token, lang and the ready-made text.
    if (!is_maker_relay(sync.server)) return to_own(sync, kOwnNotifyPath, kAnnounceSeconds, body);
    body["action"] = "notify";
    body["token"] = sync.token;
    body["lang"] = relay_lang(language);
    body["text"] = announcement_text(kind, secret, agent);
    return to_relay(relay, relay.tg_url, kAnnounceSeconds, true, sync, body);
}

RelayMessage decisions_message(const RelayOptions& relay, const SyncState& sync) {
    // The own server's body holds only device_id and relies on the bearer header. The relay gets
    // action, device_id and token in the body as well as the header.
    if (!is_maker_relay(sync.server))
        return to_own(sync, kOwnDecisionsPath, kDecisionsSeconds, Json{{"device_id", sync.device_id}});
    return to_relay(relay, relay.tg_url, kDecisionsSeconds, true, sync, relay_body("decisions", sync));
}

RelayMessage telegram_pair_message(const RelayOptions& relay, const SyncState& sync, std::string_view code,
                                   std::string_view language) {
    Json body = relay_body("pair", sync);
    body["code"] = std::string(code);
    body["lang"] = relay_lang(language);
    return to_relay(relay, relay.tg_url, kTelegramPairSeconds, false, sync, body);
}

RelayMessage telegram_status_message(const RelayOptions& relay, const SyncState& sync) {
    return to_relay(relay, relay.tg_url, kTelegramStatusSeconds, false, sync, relay_body("poll", sync));
}

// VK pairing and its status go only to the own server, so neither needs RelayOptions.
RelayMessage vk_pair_message(const SyncState& sync, std::string_view code) {
    return to_own(sync, kOwnVkPairPath, kVkPairSeconds, Json{{"device_id", sync.device_id}, {"code", std::string(code)}});
}

RelayMessage vk_status_message(const SyncState& sync) {
    return to_own(sync, kOwnVkStatusPath, kVkStatusSeconds, Json{{"device_id", sync.device_id}});
}

platform::CurlPost curl_post_for(const RelayOptions& relay, const RelayMessage& message) {
    platform::CurlPost post;
    post.program = relay.curl;
    post.protocols = message.protocols;
    post.max_time_seconds = message.max_time_seconds;
    post.url = message.url;
    post.headers.emplace_back(platform::kJsonContentType);
    if (message.bearer) post.headers.push_back(std::string(kBearerPrefix) + *message.bearer);
    post.body = message.body;
    return post;
}

Result<platform::CurlReply> relay_post(const RelayOptions& relay, const RelayMessage& message) {
    return platform::curl_post(curl_post_for(relay, message));
}

void post_json_detached(const platform::CurlPost& post) {
    // The reply and any failure are dropped. Catching everything keeps an exception from leaving
    // the unjoined thread, which would call std::terminate.
    try {
        (void)platform::curl_post(post);
    } catch (...) {
        // Nobody waits for this thread: whatever happens stays in it.
    }
}

void send_remote_notification(const RelayOptions& relay, const fs::path& vault_path, std::string_view kind,
                              std::string_view secret, std::string_view agent, std::string_view request) {
    try {
        // The settings are read first, so with notifications off the sync state is never loaded.
        const AppSettings settings = load_settings(vault_path);
        if (!settings.notify_remote) return;
        const SyncState sync = load_sync_state(vault_path);
        // Server and token only need to be non-blank after trimming; the message itself uses the
        // stored, untrimmed values.
        if (trim(sync.server).empty() || trim(sync.token).empty()) return;  // device_id may be empty
        platform::CurlPost post =
            curl_post_for(relay, announcement_message(relay, sync, settings.language, kind, secret, agent, request));
        // Tests inject their own spawner here; otherwise spawn_default starts a detached thread.
        const Spawner& spawn = relay.spawn ? relay.spawn : Spawner(spawn_default);
        // The CurlPost is moved into the lambda, so the thread owns its URL, headers and body
        // after this function returns.
        spawn([post = std::move(post)] { post_json_detached(post); });
    } catch (...) {
        // No thread (or no memory for the message): this announcement is
        // dropped, and the approval or denial that called stands.
    }
}

void send_remote_notification(const fs::path& vault_path, std::string_view kind, std::string_view secret,
                              std::string_view agent, std::string_view request) {
    send_remote_notification(RelayOptions{}, vault_path, kind, secret, agent, request);
}

Result<std::vector<Decision>, std::string> read_decisions(std::string_view reply) {
    // Example: {"decisions":[{"request_id":"a","decision":"yes"},{"request_id":""},{"x":1}]} gives
    // one Decision ("a", "yes"). The empty and missing ids are skipped rather than reported as
    // errors.
    auto value = platform::reply_json(reply);
    if (!value) return unexpected(std::string(kDecisionsBadJson));
    if (!value->is_object()) return unexpected(std::string(kDecisionsUnexpected));
    auto list = value->find("decisions");
    if (list == value->end() || !list->is_array()) return unexpected(std::string(kDecisionsUnexpected));
    std::vector<Decision> out;
    for (const Json& element : *list) {
        auto id = entry_text(element, "request_id");
        if (!id || id->empty()) continue;
        out.push_back(Decision{std::move(*id), text_or_empty(element, "decision")});
    }
    return out;
}

std::string log_safe(std::string_view raw) {
    std::string lossy;
    // Invalid UTF-8 is first repaired into `lossy`, which stays alive because raw then views it.
    if (!is_valid_utf8(raw)) {
        lossy = utf8_lossy(raw);
        raw = lossy;
    }
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        const auto lead = static_cast<unsigned char>(raw[i]);
        // min keeps a lead byte that claims more bytes than remain from reading past the end.
        std::size_t n = std::min(sequence_length(lead), raw.size() - i);
        std::string piece;
        if (lead == '\n') {
            piece = "\\n";
        } else if (lead == '\r') {
            piece = "\\r";
        } else if (lead == '\t') {
            piece = "\\t";
        } else if (lead == '\\') {
            piece = "\\\\";
        } else if (lead < 0x20 || lead == 0x7F) {
            // Other C0 controls and DEL become two hex digits; for example, 0x1B becomes \x1b.
            piece = hex_escape("\\x", lead, 2);
        } else {
            std::string_view seq = raw.substr(i, n);
            // The C1 controls (U+0085 is a line break to some readers) and
            // the Unicode line and paragraph separators.
            if (seq.size() == 2 && lead == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0) {
                piece = hex_escape("\\u", static_cast<unsigned char>(seq[1]), 4);
            } else if (seq == "\u2028" || seq == "\u2029") {
                // U+2028 and U+2029 are three-byte sequences, compared whole against their
                // encodings.
                piece = hex_escape("\\u", seq == "\u2028" ? 0x2028u : 0x2029u, 4);
            } else {
                piece = std::string(seq);
            }
        }
        // Each piece is added whole or not at all, so the cut never splits a character or an
        // escape. The loop stops at the first piece that would pass kLogTextLimit.
        if (out.size() + piece.size() > kLogTextLimit) break;
        out += piece;
        i += n;
    }
    return out;
}

std::string make_pairing_code(const ByteSource& source) {
    // The array has kPairingCodeDigits bytes, and the source or random_bytes fills all of them.
    std::uint8_t bytes[kPairingCodeDigits];
    if (source) {
        source(bytes);
    } else {
        random_bytes(bytes);
    }
    std::string code;
    // Each byte becomes one digit; for example, byte 255 gives '5'.
    for (std::uint8_t b : bytes) code += static_cast<char>('0' + b % 10);
    // The random bytes are wiped so they do not remain in this stack frame once the code is built.
    sodium_memzero(bytes, sizeof bytes);
    return code;
}

}  // namespace qm::agents
