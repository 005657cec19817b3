#include "sync/sync_client.h"

#include <unordered_map>
#include <utility>

#include "common/bytes.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "vault/items.h"
#include "vault/json_text.h"

namespace qm {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string exit_code_text(int exit_code) {
    return exit_code < 0 ? "None" : "Some(" + std::to_string(exit_code) + ")";
}

// The pulled "version": a non-negative integer without fraction or exponent
// within 64 bits, else 1.
std::uint64_t pulled_version(const Json& element) {
    auto it = element.find("version");
    if (it == element.end() || !it->is_number_unsigned()) return 1;
    return it->get<std::uint64_t>();
}

const std::string* string_member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// One element of a pull reply that names an id.
struct Pulled {
    const std::string* id;
    std::uint64_t version;
    bool deleted;
    const std::string* nonce_b64;       // null or empty: nothing to store
    const std::string* ciphertext_b64;  // likewise
    bool decrypts = false;
    bool storable() const {
        return nonce_b64 && ciphertext_b64 && !nonce_b64->empty() && !ciphertext_b64->empty();
    }
};

// A pull reply as the protocol describes it: an object with an "items"
// list. Its elements are judged one by one as the merge meets them.
bool is_pull_reply(const Json& reply) {
    if (!reply.is_object()) return false;
    auto items = reply.find("items");
    return items != reply.end() && items->is_array();
}

std::vector<Pulled> read_pulled(const Json& reply) {
    std::vector<Pulled> out;
    if (!reply.is_object()) return out;
    auto items = reply.find("items");
    if (items == reply.end() || !items->is_array()) return out;
    out.reserve(items->size());
    for (const Json& e : *items) {
        if (!e.is_object()) continue;
        const std::string* id = string_member(e, "id");
        if (!id || id->empty()) continue;
        auto del = e.find("deleted");
        const bool deleted = del != e.end() && del->is_boolean() && del->get<bool>();
        out.push_back(Pulled{id, pulled_version(e), deleted, deleted ? nullptr : string_member(e, "nonce_b64"),
                             deleted ? nullptr : string_member(e, "ciphertext_b64")});
    }
    return out;
}

// Whether each pulled live item decrypts under the data key, found for all
// of them at once (on several threads) before the merge walks the list in
// order. Only elements newer than the state at the start of the merge can be
// applied, since revisions never go down while it runs, so only those are
// tried.
void check_decryption(std::vector<Pulled>& pulled, const SyncState& state, const Key32& dek) {
    std::vector<EncryptedItem> candidates;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < pulled.size(); ++i) {
        const Pulled& p = pulled[i];
        if (p.deleted || !p.storable() || current_rev(state, *p.id) >= p.version) continue;
        candidates.push_back(EncryptedItem{*p.id, 1, *p.nonce_b64, *p.ciphertext_b64});
        index.push_back(i);
    }
    if (candidates.empty()) return;
    auto decrypted = decrypt_items(candidates, dek);
    for (std::size_t k = 0; k < index.size(); ++k) pulled[index[k]].decrypts = decrypted[k].has_value();
}

// The item list with its ids indexed once, so that each pulled element finds
// its entries without a scan of the list.
class ItemList {
public:
    explicit ItemList(std::vector<EncryptedItem> items) : items_(std::move(items)), dropped_(items_.size(), false) {
        positions_.reserve(items_.size());
        for (std::size_t i = 0; i < items_.size(); ++i) positions_[items_[i].id].push_back(i);
    }

    // Replaces the first entry with the id in place, or appends.
    void store(EncryptedItem item) {
        auto& at = positions_[item.id];
        if (!at.empty()) {
            items_[at.front()] = std::move(item);
            return;
        }
        at.push_back(items_.size());
        items_.push_back(std::move(item));
        dropped_.push_back(false);
    }

    // Removes every entry with the id.
    void remove(const std::string& id) {
        auto it = positions_.find(id);
        if (it == positions_.end()) return;
        for (std::size_t i : it->second) dropped_[i] = true;
        any_dropped_ = any_dropped_ || !it->second.empty();
        positions_.erase(it);
    }

    std::vector<EncryptedItem> take() && {
        if (!any_dropped_) return std::move(items_);
        std::vector<EncryptedItem> out;
        out.reserve(items_.size());
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (!dropped_[i]) out.push_back(std::move(items_[i]));
        }
        return out;
    }

private:
    std::vector<EncryptedItem> items_;
    std::vector<bool> dropped_;
    bool any_dropped_ = false;
    std::unordered_map<std::string, std::vector<std::size_t>> positions_;
};

Json device_body(const SyncState& state) {
    Json body = Json::object();
    body["device_id"] = state.device_id;
    body["token"] = state.token;
    return body;
}

Status register_device(const SyncOptions& options, SyncState& state, const fs::path& vault_path) {
    Json body = Json::object();
    body["device_name"] = kSyncDeviceName;
    body["vault_key"] = state.vault_key ? Json(*state.vault_key) : Json();
    Json reply = QM_TRY(sync_post(options, state.server, kRegisterPath, std::nullopt, body));
    const std::string* token = reply.is_object() ? string_member(reply, "token") : nullptr;
    const std::string* device_id = reply.is_object() ? string_member(reply, "device_id") : nullptr;
    state.token = token ? *token : std::string();
    state.device_id = device_id ? *device_id : std::string();
    if (state.token.empty() || state.device_id.empty()) return fail(std::string(kNoRegistration));
    // Kept at once: a round that fails after this point must not register
    // again next time and leave a dead device record at the server.
    return save_sync_state(vault_path, state);
}

// One push entry written straight as compact JSON, its keys in ascending
// order: the same bytes as json::compact of sync_item_json, without building
// a document of ten thousand objects first.
constexpr std::string_view kItemCiphertext = "{\"ciphertext_b64\":";
constexpr std::string_view kItemLive = ",\"deleted\":false,\"id\":";
constexpr std::string_view kItemDeleted = ",\"deleted\":true,\"id\":";
constexpr std::string_view kItemNonce = ",\"nonce_b64\":";
constexpr std::string_view kItemVersion = ",\"version\":";

void append_sync_item(std::string& out, std::string_view id, std::uint64_t version, std::string_view nonce_b64,
                      std::string_view ciphertext_b64, bool deleted) {
    out += kItemCiphertext;
    detail::append_json_string(out, ciphertext_b64);
    out += deleted ? kItemDeleted : kItemLive;
    detail::append_json_string(out, id);
    out += kItemNonce;
    detail::append_json_string(out, nonce_b64);
    out += kItemVersion;
    out += std::to_string(version);
    out += '}';
}

// What append_sync_item writes when no text needs an escape; an escape only
// makes the entry longer, so this is never more than it writes.
std::size_t sync_item_size(std::string_view id, std::uint64_t version, std::string_view nonce_b64,
                           std::string_view ciphertext_b64, bool deleted) {
    return kItemCiphertext.size() + ciphertext_b64.size() + 2 + (deleted ? kItemDeleted : kItemLive).size() +
           id.size() + 2 + kItemNonce.size() + nonce_b64.size() + 2 + kItemVersion.size() +
           std::to_string(version).size() + 1;
}

// Pushes what the server has not received yet and marks it as received.
Result<std::uint64_t> push_changes(const SyncOptions& options, const Session& session, SyncState& state) {
    PushList push = push_list(session, state);
    if (push.empty()) return std::uint64_t{0};
    Json reply = QM_TRY(sync_post_text(options, state.server, kPushPath, state.token, std::move(push.body)));
    // Its members are not read, but garbage or a bare value is no receipt.
    if (!reply.is_object()) return fail(std::string(kBadSyncReply));
    for (const auto& [item, rev] : push.live) state.pushed_revs[item->id] = rev;
    for (const auto& [id, trev] : push.deleted) state.pushed_tombstones[*id] = trev;
    return push.live.size() + push.deleted.size();
}

}  // namespace

PushList push_list(const Session& session, const SyncState& state) {
    PushList push;
    for (const EncryptedItem& item : session.items) {
        std::uint64_t rev = current_rev(state, item.id);
        if (rev == 0) rev = 1;
        if (auto it = state.pushed_revs.find(item.id); it != state.pushed_revs.end() && it->second >= rev) continue;
        push.live.emplace_back(&item, rev);
    }
    for (const auto& [id, trev] : state.tombstones) {
        if (auto it = state.pushed_tombstones.find(id); it != state.pushed_tombstones.end() && it->second >= trev)
            continue;
        push.deleted.emplace_back(&id, trev);
    }
    if (push.empty()) return push;

    std::string head = "{\"device_id\":";
    detail::append_json_string(head, state.device_id);
    head += ",\"items\":[";
    std::string tail = "],\"token\":";
    detail::append_json_string(tail, state.token);
    tail += '}';

    // Room for exactly the entries that go: one large entry among many small
    // ones asks for no more than the body holds.
    std::size_t size = head.size() + tail.size() + (push.live.size() + push.deleted.size() - 1);
    for (const auto& [item, rev] : push.live)
        size += sync_item_size(item->id, rev, item->nonce_b64, item->ciphertext_b64, false);
    for (const auto& [id, trev] : push.deleted) size += sync_item_size(*id, trev, "", "", true);
    push.body.reserve(size);
    push.reserved = size;

    push.body += head;
    bool first = true;
    auto next = [&] {
        if (!first) push.body += ',';
        first = false;
    };
    for (const auto& [item, rev] : push.live) {
        next();
        append_sync_item(push.body, item->id, rev, item->nonce_b64, item->ciphertext_b64, false);
    }
    for (const auto& [id, trev] : push.deleted) {
        next();
        append_sync_item(push.body, *id, trev, "", "", true);
    }
    push.body += tail;
    return push;
}

void merge_pull(const Json& reply, const Key32& dek, SyncState& state, std::vector<EncryptedItem>& list,
                SyncCounts& counts) {
    std::vector<Pulled> pulled = read_pulled(reply);
    if (pulled.empty()) return;
    ItemList items(std::move(list));
    check_decryption(pulled, state, dek);
    for (const Pulled& p : pulled) {
        if (current_rev(state, *p.id) >= p.version) continue;
        if (p.deleted) {
            items.remove(*p.id);
            state.revs.erase(*p.id);
            state.tombstones[*p.id] = p.version;
            ++counts.deleted;
            continue;
        }
        // Items of another data key (another vault) and malformed ones are
        // left out silently.
        if (!p.storable() || !p.decrypts) continue;
        items.store(EncryptedItem{*p.id, 1, *p.nonce_b64, *p.ciphertext_b64});
        // A tombstone of the id stays; current_rev takes the larger value.
        state.revs[*p.id] = p.version;
        ++counts.merged;
    }
    list = std::move(items).take();
}

Result<Json> sync_post(const SyncOptions& options, std::string_view server, std::string_view path,
                       std::optional<std::string_view> bearer, const Json& body) {
    return sync_post_text(options, server, path, bearer, json::compact(body));
}

Result<Json> sync_post_text(const SyncOptions& options, std::string_view server, std::string_view path,
                            std::optional<std::string_view> bearer, std::string body) {
    platform::CurlPost post;
    post.program = options.curl;
    post.protocols = std::string(platform::kHttpOrHttps);
    post.max_time_seconds = options.max_time_seconds;
    post.url = std::string(server) + std::string(path);
    post.headers.emplace_back(platform::kJsonContentType);
    if (bearer) post.headers.push_back("Authorization: Bearer " + std::string(*bearer));
    post.body = std::move(body);
    post.want_status = true;
    post.max_reply_bytes = options.max_reply_bytes;

    auto reply = platform::curl_post(post);
    if (!reply) return fail("curl не запустился: " + reply.error().message);
    if (reply->too_large) return fail(std::string(kBadSyncReply));
    if (reply->exit_code != 0) return fail("HTTP-ошибка: curl завершился с кодом " + exit_code_text(reply->exit_code));
    const int status = reply->status.value_or(0);
    if (status < 200 || status > 299) return fail("HTTP-ошибка: сервер ответил " + std::to_string(status));
    return platform::reply_json(reply->output).value_or(Json());
}

Json sync_item_json(std::string_view id, std::uint64_t version, std::string_view nonce_b64,
                    std::string_view ciphertext_b64, bool deleted) {
    Json item = Json::object();
    auto& m = item.get_ref<Json::object_t&>();
    m.emplace("ciphertext_b64", ciphertext_b64);
    m.emplace("deleted", deleted);
    m.emplace("id", id);
    m.emplace("nonce_b64", nonce_b64);
    m.emplace("version", version);
    return item;
}

Result<SyncRound> sync_now(const Session& session, const fs::path& vault_path, const SyncOptions& options) {
    SyncRound round;
    SyncState& state = round.state;
    state = load_sync_state(vault_path);
    if (state.server.empty()) return fail(std::string(kNoSyncServer));
    if (state.token.empty()) QM_TRY(register_device(options, state, vault_path));

    round.counts.pushed = QM_TRY(push_changes(options, session, state));

    Json reply = QM_TRY(sync_post(options, state.server, kPullPath, state.token, [&] {
        Json body = device_body(state);
        body["since"] = 0;
        return body;
    }()));
    if (!is_pull_reply(reply)) return fail(std::string(kBadSyncReply));
    round.items = session.items;
    merge_pull(reply, session.dek, state, round.items, round.counts);
    round.counts.server = state.server;
    return round;
}

void record_sync_outcome(SyncState& state, std::string_view error) {
    state.last_sync_at = now_secs();
    state.last_sync_ok = error.empty();
    state.last_sync_error = std::string(error);
}

Result<Json> list_devices(const SyncOptions& options, std::string_view server, std::string_view token,
                          std::string_view device_id) {
    Json body = Json::object();
    body["device_id"] = device_id;
    Json reply = QM_TRY(sync_post(options, server, kDevicesPath, token, body));
    if (reply.is_object()) {
        auto it = reply.find("devices");
        if (it != reply.end() && it->is_array()) return *it;
    }
    return Json::array();
}

Status revoke_device(const SyncOptions& options, std::string_view server, std::string_view token,
                     std::string_view device_id, std::string_view target_id) {
    Json body = Json::object();
    body["device_id"] = device_id;
    body["target_id"] = target_id;
    body["token"] = token;
    QM_TRY(sync_post(options, server, kRevokePath, token, body));
    return {};
}

Result<MakerRegistration, Json> register_at_maker(const SyncOptions& options) {
    platform::CurlPost post;
    post.program = options.curl;
    post.protocols = options.maker_protocols;
    post.max_time_seconds = options.maker_max_time_seconds;
    post.url = options.maker_url;
    post.headers.emplace_back(platform::kJsonContentType);
    post.body = json::compact(Json{{"action", "register"}, {"device_name", kMakerDeviceName}});

    auto run = platform::curl_post(post);
    if (!run) return unexpected(Json("нет связи: " + run.error().message));
    if (run->exit_code != 0) return unexpected(Json("сервер: " + utf8_lossy(run->output)));
    auto reply = platform::reply_json(run->output);
    if (!reply) return unexpected(Json("некорректный ответ сервера"));

    auto ok = reply->is_object() ? reply->find("ok") : reply->end();
    if (!reply->is_object() || ok == reply->end() || !ok->is_boolean() || !ok->get<bool>()) {
        // The service's own error goes to the page as it is, unless the page
        // would read it as no error at all (null, false, ""): a refused
        // registration must not look like a success.
        if (reply->is_object()) {
            auto e = reply->find("error");
            if (e != reply->end() && !e->is_null() && *e != Json(false) && *e != Json(""))
                return unexpected(*e);
        }
        return unexpected(Json("ошибка регистрации"));
    }
    const std::string* device_id = string_member(*reply, "device_id");
    const std::string* token = string_member(*reply, "token");
    if (!device_id || device_id->empty() || !token || token->empty())
        return unexpected(Json("сервер не вернул устройство/токен"));
    const std::string* server = string_member(*reply, "server");
    return MakerRegistration{server ? *server : std::string(), *device_id, *token};
}

}  // namespace qm
