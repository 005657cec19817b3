// The client of a sync server: the requests it speaks (all POSTs of compact
// JSON through curl) and the sync round that registers this device when
// needed, pushes what changed here and pulls and merges what the server
// holds. Items travel as they are stored, encrypted under the vault's data
// key; the server never sees a plaintext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/build_config.h"
#include "common/result.h"
#include "platform/curl_post.h"
#include "sync/sync_state.h"
#include "vault/keys.h"

namespace qm {

// Each request of a round, the device list and a revoke may take this long.
inline constexpr int kSyncMaxTimeSeconds = 25;
// Registration at the maker's sync service during onboarding.
inline constexpr int kMakerRegisterMaxTimeSeconds = 20;

inline constexpr std::string_view kSyncDeviceName = "quelmora-gui";
inline constexpr std::string_view kMakerDeviceName = "QuelMora desktop";

inline constexpr std::string_view kRegisterPath = "/v1/device/register";
inline constexpr std::string_view kPushPath = "/v1/sync/push";
inline constexpr std::string_view kPullPath = "/v1/sync/pull";
inline constexpr std::string_view kDevicesPath = "/v1/devices";
inline constexpr std::string_view kRevokePath = "/v1/device/revoke";

// The most of a sync server's reply that is read. A pull carries the whole
// vault's entries, encrypted; a larger reply is refused whole rather than let
// grow the program's memory without end.
inline constexpr std::size_t kSyncMaxReplyBytes = std::size_t{256} * 1024 * 1024;

inline constexpr std::string_view kNoSyncServer = "укажите адрес сервера синхронизации";
inline constexpr std::string_view kNoRegistration = "сервер не вернул token/device_id";
// A push or pull reply that is not the object the protocol describes (not
// JSON, another type, a pull without its "items" list, too large).
inline constexpr std::string_view kBadSyncReply = "ошибка синхронизации: неверный ответ сервера";

// How the client reaches the servers. The program uses the defaults; tests
// point the maker's service at a loopback fake and shorten the limits.
struct SyncOptions {
    std::string curl;  // empty: the system's curl
    int max_time_seconds = kSyncMaxTimeSeconds;
    std::size_t max_reply_bytes = kSyncMaxReplyBytes;
    // The maker's sync service (registration during onboarding).
    std::string maker_url = std::string(kMakerSyncUrl);
    std::string maker_protocols = std::string(platform::kHttpsOnly);
    int maker_max_time_seconds = kMakerRegisterMaxTimeSeconds;
};

// POSTs `body` (compact, keys in ascending order) to server + path (plain
// concatenation) with an optional bearer token, and returns the reply read as
// JSON: null when it is not JSON, which is no error. Errors:
// "curl не запустился: {system text}", "HTTP-ошибка: curl завершился с кодом
// Some(N)" (or None when curl did not end normally), "HTTP-ошибка: сервер
// ответил {status}" for any status outside 200-299 (an error page or a
// redirect never counts as delivered), and kBadSyncReply for a reply larger
// than max_reply_bytes.
Result<nlohmann::json> sync_post(const SyncOptions& options, std::string_view server, std::string_view path,
                                 std::optional<std::string_view> bearer, const nlohmann::json& body);

// The same with a body already written as compact JSON.
Result<nlohmann::json> sync_post_text(const SyncOptions& options, std::string_view server, std::string_view path,
                                      std::optional<std::string_view> bearer, std::string body);

// One entry of a push list: a live item or a deletion.
nlohmann::json sync_item_json(std::string_view id, std::uint64_t version, std::string_view nonce_b64,
                              std::string_view ciphertext_b64, bool deleted);

// The push of a round before it is sent: the compact body {"device_id",
// "items", "token"} and the entries it carries with their revisions (they
// point into the session's items and the state's tombstones). `reserved` is
// the room set aside for the body up front: the sum of the entries that go,
// never more than the body's final size, so one large entry among many small
// ones asks for no more memory than the push needs.
struct PushList {
    std::string body;
    std::vector<std::pair<const EncryptedItem*, std::uint64_t>> live;
    std::vector<std::pair<const std::string*, std::uint64_t>> deleted;
    std::size_t reserved = 0;
    bool empty() const { return live.empty() && deleted.empty(); }
};
// Live items whose revision the server has not received (in item order),
// then tombstones likewise (in id order). Empty: nothing to push, no body.
PushList push_list(const Session& session, const SyncState& state);

struct SyncCounts {
    std::string server;
    std::uint64_t pushed = 0;   // entries sent in the push
    std::uint64_t merged = 0;   // pulled live items stored
    std::uint64_t deleted = 0;  // pulled deletions applied
};

// A finished round that is not yet stored: the caller writes the vault with
// `items` first and then `state` (pushed marks, pulled revisions), so that a
// failed vault write or a death in between only repeats work.
struct SyncRound {
    SyncCounts counts;
    SyncState state;
    std::vector<EncryptedItem> items;  // the session's item list after the merge
};

// Runs one round on the session's items and the sync state file: register
// (when there is no token), push, pull, merge. Writes nothing but a new
// registration, which is saved the moment the server gives it, so a round
// that fails later never registers the device twice. Errors: the texts of
// sync_post, kNoSyncServer, kNoRegistration, the system's text of a failed
// registration write, kBadSyncReply for a push reply that is no JSON object
// or a pull reply that is no object with an "items" list (nothing of such a
// round counts as pushed or merged).
Result<SyncRound> sync_now(const Session& session, const std::filesystem::path& vault_path,
                           const SyncOptions& options);

// The merge step of a round: applies a pull reply's elements in order to the
// item list and the state (newer entries stored, deletions applied; elements
// that are malformed, not newer or not of this data key left out). Applying
// the same reply twice changes nothing the second time.
void merge_pull(const nlohmann::json& reply, const Key32& dek, SyncState& state, std::vector<EncryptedItem>& items,
                SyncCounts& counts);

// The last-sync fields of a round that succeeded or failed.
void record_sync_outcome(SyncState& state, std::string_view error);

// The server's device list, passed on as the server wrote it; empty when the
// reply has none.
Result<nlohmann::json> list_devices(const SyncOptions& options, std::string_view server, std::string_view token,
                                    std::string_view device_id);

// Revokes another device. Any reply the server gives with a 2xx status is
// success.
Status revoke_device(const SyncOptions& options, std::string_view server, std::string_view token,
                     std::string_view device_id, std::string_view target_id);

// Registration at the maker's sync service.
struct MakerRegistration {
    std::string server;  // "" when the service gave none
    std::string device_id;
    std::string token;
};
// The error is what the reply for the page carries under "error": normally a
// text ("нет связи: …", "сервер: …", "некорректный ответ сервера",
// "ошибка регистрации", "сервер не вернул устройство/токен"), or the
// service's own "error" value unchanged.
Result<MakerRegistration, nlohmann::json> register_at_maker(const SyncOptions& options);

}  // namespace qm
