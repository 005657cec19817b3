/*
 * Implements the fake sync server through one handler that routes each request in turn: control
 * paths when enabled, relay and own-server paths to the RelayScript, the maker's registration,
 * device registration, then the token-checked sync and device paths. Devices and entry groups sit
 * under mutex_. Groups are keyed by an optional vault key, so keyless devices share one group.
 * Each stored entry keeps its compact text, which pulls join without re-serializing. control()
 * runs without mutex_, and the accessors it calls lock it themselves.
 */
#include "support/fake_sync_server.h"

#include "common/bytes.h"

namespace qm::test_support {

using Json = nlohmann::json;

namespace {

HttpAnswer json_answer(int status, const Json& body) { return {status, body.dump(), "application/json"}; }

// A malformed body becomes JSON null, which callers check with is_object before reading fields.
Json parse_body(const std::string& body) {
    Json j = Json::parse(body, nullptr, false);
    return j.is_discarded() ? Json() : j;
}

// An absent or non-text key gives nullopt, the group of maker-registered devices.
std::optional<std::string> key_of(const Json& body) {
    if (body.is_object()) {
        auto it = body.find("vault_key");
        if (it != body.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

// Unknown names, "status" among them, give Status.
Fault::Kind fault_kind(const std::string& name) {
    if (name == "garbage") return Fault::Kind::Garbage;
    if (name == "cut") return Fault::Kind::CutShort;
    if (name == "none") return Fault::Kind::NoAnswer;
    if (name == "delay") return Fault::Kind::Delay;
    if (name == "hold") return Fault::Kind::Hold;
    return Fault::Kind::Status;
}

}  // namespace

FakeSyncServer::FakeSyncServer(bool control)
    : control_(control), http_([this](const HttpRequest& r) { return handle(r); }) {}

// The body stays raw text rather than parsed JSON.
Json FakeSyncServer::request_json(const HttpRequest& r) {
    Json headers = Json::object();
    for (const auto& [k, v] : r.headers) headers[k] = v;
    return Json{{"method", r.method}, {"path", r.path}, {"headers", headers}, {"body", r.body}};
}

std::map<std::string, Json> FakeSyncServer::entries(const std::optional<std::string>& vault_key) const {
    std::lock_guard<std::mutex> g(mutex_);
    std::map<std::string, Json> out;
    // find rather than operator[], so asking about an unknown key creates no group.
    auto it = groups_.find(vault_key);
    if (it != groups_.end()) {
        for (const auto& [id, stored] : it->second) out.emplace(id, stored.item);
    }
    return out;
}

void FakeSyncServer::put_entry(const std::optional<std::string>& vault_key, const Json& item) {
    std::lock_guard<std::mutex> g(mutex_);
    store(vault_key, item);
}

std::vector<FakeSyncServer::Device> FakeSyncServer::devices() const {
    std::lock_guard<std::mutex> g(mutex_);
    return devices_;
}

void FakeSyncServer::set_maker_reply(std::optional<HttpAnswer> answer) {
    std::lock_guard<std::mutex> g(mutex_);
    maker_reply_ = std::move(answer);
}

void FakeSyncServer::store(const std::optional<std::string>& vault_key, const Json& item) {
    // Items without a text id are dropped silently.
    if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) return;
    std::uint64_t version = 0;
    // A missing version, or one that is negative or fractional, counts as 0.
    if (auto v = item.find("version"); v != item.end() && v->is_number_unsigned()) version = v->get<std::uint64_t>();
    auto& group = groups_[vault_key];
    const std::string id = item["id"].get<std::string>();
    auto it = group.find(id);
    if (it != group.end() && it->second.item["version"].get<std::uint64_t>() > version) return;
    Json kept = item;
    kept["version"] = version;
    std::string text = kept.dump();
    group[id] = Stored{std::move(kept), std::move(text)};
}

// The "Bearer " prefix is matched case-sensitively. A revoked token gives null just as an unknown
// one does, hence 401.
FakeSyncServer::Device* FakeSyncServer::device_for(const HttpRequest& r) {
    const std::string auth = r.header("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (!std::string_view(auth).starts_with(kBearer)) return nullptr;
    const std::string token = auth.substr(kBearer.size());
    for (auto& d : devices_) {
        if (d.token == token && !d.revoked) return &d;
    }
    return nullptr;
}

// The caller holds mutex_. Ids run dev-1, dev-2 and so on. The returned reference lasts only until
// the next push_back, so callers use it at once.
FakeSyncServer::Device& FakeSyncServer::add_device(std::string name, std::optional<std::string> vault_key) {
    Device d;
    d.id = "dev-" + std::to_string(next_device_++);
    d.name = std::move(name);
    d.token = "tok-" + to_hex(random_bytes(12));
    d.vault_key = std::move(vault_key);
    d.last_seen = now_secs();
    devices_.push_back(std::move(d));
    return devices_.back();
}

HttpAnswer FakeSyncServer::handle(const HttpRequest& r) {
    // Without control_, "/_fake/" paths fall through to the final 404.
    if (control_ && std::string_view(r.path).starts_with("/_fake/")) return control(r);
    // Relay answers need no lock here, because RelayScript has its own mutex.
    if (RelayScript::serves(r.path)) return relay_.answer(r);
    const Json body = parse_body(r.body);
    std::lock_guard<std::mutex> g(mutex_);

    if (r.path == kMakerPath) {
        // A scripted reply adds no device.
        if (maker_reply_) return *maker_reply_;
        // Maker-registered devices carry no vault key. The answer's server address tells the
        // client where to sync.
        Device& d = add_device(body.is_object() ? body.value("device_name", "") : "", std::nullopt);
        return json_answer(200, Json{{"ok", true}, {"device_id", d.id}, {"token", d.token}, {"server", url()}});
    }
    if (r.path == "/v1/device/register") {
        // A name that is not text becomes "".
        std::string name = body.is_object() && body.contains("device_name") && body["device_name"].is_string()
                               ? body["device_name"].get<std::string>()
                               : "";
        Device& d = add_device(std::move(name), key_of(body));
        return json_answer(200, Json{{"device_id", d.id}, {"token", d.token}});
    }

    // Looked up for every path, but only the four below require it.
    Device* d = device_for(r);
    if (r.path == "/v1/sync/push" || r.path == "/v1/sync/pull" || r.path == "/v1/devices" ||
        r.path == "/v1/device/revoke") {
        if (!d) return json_answer(401, Json{{"error", "unauthorized"}});
        // Set before the path's work, so /v1/devices shows the caller's own request time.
        d->last_seen = now_secs();
    }
    if (r.path == "/v1/sync/push") {
        std::size_t n = 0;
        if (body.is_object() && body.contains("items") && body["items"].is_array()) {
            for (const Json& item : body["items"]) {
                store(d->vault_key, item);
                // Counts every array element, including ones store dropped, so "stored" can exceed
                // what was kept.
                ++n;
            }
        }
        return json_answer(200, Json{{"ok", true}, {"stored", n}});
    }
    if (r.path == "/v1/sync/pull") {
        // Shadows the request body. Entries come in id order, and operator[] creates an empty
        // group when the key is new.
        std::string body = "{\"items\":[";
        for (const auto& [id, stored] : groups_[d->vault_key]) {
            // The buffer ends in '[' only before the first entry, so every later entry is preceded
            // by a comma.
            if (body.back() != '[') body += ',';
            body += stored.text;
        }
        body += "]}";
        return {200, std::move(body), "application/json"};
    }
    if (r.path == "/v1/devices") {
        Json list = Json::array();
        for (const Device& other : devices_) {
            if (other.revoked || other.vault_key != d->vault_key) continue;
            list.push_back(Json{{"device_id", other.id},
                                {"name", other.name},
                                {"current", other.id == d->id},
                                {"last_seen", other.last_seen}});
        }
        return json_answer(200, Json{{"devices", std::move(list)}});
    }
    if (r.path == "/v1/device/revoke") {
        const std::string target = body.is_object() ? body.value("target_id", "") : "";
        for (Device& other : devices_) {
            // A device may name itself; its own token then gets 401 from the next request.
            if (other.id == target && other.vault_key == d->vault_key && !other.revoked) {
                other.revoked = true;
                return json_answer(200, Json{{"ok", true}});
            }
        }
        // An unknown id, another group's device or one already revoked all give 404.
        return json_answer(404, Json{{"error", "unknown device"}});
    }
    return json_answer(404, Json{{"error", "not found"}});
}

HttpAnswer FakeSyncServer::control(const HttpRequest& r) {
    const Json body = parse_body(r.body);
    if (r.path == "/_fake/requests") {
        Json list = Json::array();
        // Control requests are not recorded, so they don't show here.
        for (const auto& req : http_.requests()) list.push_back(request_json(req));
        return json_answer(200, Json{{"requests", std::move(list)}});
    }
    // A non-object body skips this and ends in the final 404.
    if (r.path == "/_fake/fault" && body.is_object()) {
        Fault f;
        f.kind = fault_kind(body.value("kind", "status"));
        f.status = body.value("status", 500);
        f.body = body.value("body", "");
        f.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
        f.times = body.value("times", -1);
        http_.set_fault(body.value("path", ""), std::move(f));
        return json_answer(200, Json{{"ok", true}});
    }
    if (r.path == "/_fake/release") {
        http_.release();
        return json_answer(200, Json{{"ok", true}});
    }
    // Only "/_fake/relay-reply" is answered here; other paths go on.
    if (auto scripted = relay_.control(r)) return *scripted;
    // Devices and stored entries survive a clear.
    if (r.path == "/_fake/clear") {
        http_.clear_faults();
        http_.clear_requests();
        relay_.clear();
        return json_answer(200, Json{{"ok", true}});
    }
    if (r.path == "/_fake/entries") {
        Json list = Json::array();
        // A body without a text vault_key lists the keyless group.
        for (const auto& [id, item] : entries(key_of(body))) list.push_back(item);
        return json_answer(200, Json{{"items", std::move(list)}});
    }
    if (r.path == "/_fake/devices") {
        Json list = Json::array();
        for (const Device& d : devices()) {
            list.push_back(Json{{"device_id", d.id}, {"name", d.name}, {"revoked", d.revoked},
                                {"vault_key", d.vault_key ? Json(*d.vault_key) : Json()}});
        }
        return json_answer(200, Json{{"devices", std::move(list)}});
    }
    return json_answer(404, Json{{"error", "not found"}});
}

}  // namespace qm::test_support
