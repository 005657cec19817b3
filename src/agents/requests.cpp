#include "agents/requests.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "agents/relay.h"
#include "agents/replies.h"
#include "vault/log.h"

namespace qm::agents {

namespace fs = std::filesystem;

namespace {

bool active(const Json& entry, std::uint64_t now) {
    auto expires = entry_time(entry, "expires_at");
    return expires && *expires > now;
}

// A request or grant field that must be a text equal to `wanted`.
bool text_is(const Json& entry, std::string_view key, std::string_view wanted) {
    if (!entry.is_object()) return false;
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == wanted;
}

std::string agent_of(const Json& entry) { return entry_text(entry, "agent").value_or(std::string(kDefaultAgent)); }
std::string secret_of(const Json& entry) { return entry_text(entry, "secret").value_or(std::string()); }

// The pending list as read under the agent-files lock, and the entry that a
// decision names in it.
struct Found {
    ListFile pending;
    std::size_t index = 0;
    std::string id;
    std::string secret;
    std::string agent;

    // Takes the entry out of the list.
    Json take() {
        Json request = std::move(pending.entries[index]);
        pending.entries.erase(pending.entries.begin() + static_cast<std::ptrdiff_t>(index));
        return request;
    }
};

constexpr std::string_view kQueueWriteFailed = "не удалось обновить очередь: ";

// The pending entry whose "id" is that text; none when there is none.
std::optional<Found> find_request(const fs::path& vault_path, const std::string& id) {
    Found f{load_json_list(agent_file_path(vault_path, kPendingFile)), 0, id, {}, {}};
    auto it = std::find_if(f.pending.entries.begin(), f.pending.entries.end(),
                           [&](const Json& e) { return text_is(e, "id", id); });
    if (it == f.pending.entries.end()) return std::nullopt;
    f.index = static_cast<std::size_t>(it - f.pending.entries.begin());
    f.secret = secret_of(*it);
    f.agent = agent_of(*it);
    return f;
}

// Takes the found entry out of the list and writes the shortened list back.
// The entry, or the reply when the write failed (the file is then as it was).
Result<Json, Json> take_request(const fs::path& vault_path, Found& found) {
    Json request = found.take();
    if (auto written = store_json_list(vault_path, agent_file_path(vault_path, kPendingFile), found.pending); !written)
        return unexpected(error_with(kQueueWriteFailed, written.error().message));
    return request;
}

// Puts a request taken out a moment ago back at the end of the pending list
// (the caller still holds the agent-files lock, so the list is as it left
// it). A failure is not reported: the caller's own reply says what went
// wrong.
void put_back(const fs::path& vault_path, Found& found, Json request) {
    found.pending.entries.push_back(std::move(request));
    (void)store_json_list(vault_path, agent_file_path(vault_path, kPendingFile), found.pending);
}

// Moves a request that stays undecided to the end of the pending list, so
// that the banner shows the next one. One write of the whole list: when it
// fails the file is as it was, and the request is still there.
void move_to_end(const fs::path& vault_path, Found& found) {
    found.pending.entries.push_back(found.take());
    (void)store_json_list(vault_path, agent_file_path(vault_path, kPendingFile), found.pending);
}

// A decided request, out of the pending list: the agent-files lock, held until
// the decision's last write; the shortened list, to put the request back when
// that write fails; and the request itself.
struct Taken {
    platform::FileLock lock;
    Found found;
    Json request;
};

// May refuse a decision while its request is still in the pending list: the
// reply then, or none to go on.
using BeforeTake = std::function<std::optional<Json>(Found& found)>;

// What approve and deny do first: the id check, the agent-files lock, the
// request's lookup and taking it out of the pending list, with `before_take`
// run between the last two. The reply when any of them refuses.
Result<Taken, Json> take_decided_request(const fs::path& vault_path, const Json& body,
                                         const BeforeTake& before_take = {}) {
    if (auto refused = missing_request_id(body)) return unexpected(std::move(*refused));
    const std::string id = *entry_text(body, "id");

    auto lock = lock_agent_files(vault_path);
    if (!lock) return unexpected(error_with(kQueueWriteFailed, lock.error().message));
    auto found = find_request(vault_path, id);
    if (!found) return unexpected(error_reply(std::string(kRequestNotFound)));
    if (before_take) {
        if (auto refused = before_take(*found)) return unexpected(std::move(*refused));
    }
    auto request = take_request(vault_path, *found);
    if (!request) return unexpected(std::move(request).error());
    return Taken{std::move(*lock), std::move(*found), std::move(*request)};
}

}  // namespace

std::optional<Json> missing_request_id(const Json& body) {
    auto id = entry_text(body, "id");
    if (!id || id->empty()) return error_reply(std::string(kNoRequestId));
    return std::nullopt;
}

Json list_pending_requests(const fs::path& vault_path, const Json&, std::uint64_t) {
    Json requests = Json::array();
    for (const Json& e : read_json_list(agent_file_path(vault_path, kPendingFile))) {
        auto id = entry_text(e, "id");
        if (!id) continue;  // an entry without a text id can be neither listed nor decided
        requests.push_back(Json{{"id", std::move(*id)}, {"agent", agent_of(e)}, {"secret", secret_of(e)}});
    }
    Json reply = Json::object();
    reply["requests"] = std::move(requests);
    return reply;
}

Json approve_request(const fs::path& vault_path, const Json& body, std::uint64_t now, const RelayOptions& relay) {
    const fs::path grants_path = agent_file_path(vault_path, kGrantsFile);
    ListFile grants;
    AgentConfig config;
    // The lease limit is looked at before the request leaves the list: a
    // refusal then removes nothing and cannot lose the request. Leases of the
    // secret count over all agents; expired ones no longer count.
    auto taken = take_decided_request(vault_path, body, [&](Found& found) -> std::optional<Json> {
        grants = load_json_list(grants_path);
        config = load_agent_config(vault_path);
        const auto leases = static_cast<std::uint64_t>(std::count_if(
            grants.entries.begin(), grants.entries.end(),
            [&](const Json& g) { return text_is(g, "secret", found.secret) && active(g, now); }));
        const std::uint64_t limit = config.max_leases_per_secret;
        if (limit == 0 || leases < limit) return std::nullopt;
        move_to_end(vault_path, found);
        return error_reply("лимит аренд на " + found.secret + " достигнут (" + std::to_string(leases) + "/" +
                           std::to_string(limit) + ") — отзовите старые");
    });
    if (!taken) return std::move(taken).error();
    const std::string& secret = taken->found.secret;
    const std::string& agent = taken->found.agent;

    const std::uint64_t ttl = config.ttl_secs;
    Json grant = Json::object();
    grant["secret"] = secret;
    grant["agent"] = agent;
    grant["expires_at"] = saturating_add(now, ttl);
    grant["request_id"] = taken->found.id;
    grants.entries.push_back(std::move(grant));
    if (auto written = store_json_list(vault_path, grants_path, grants); !written) {
        // The request has already left the queue; without a grant it would be
        // lost, so it goes back to the end of the list to be decided again.
        put_back(vault_path, taken->found, std::move(taken->request));
        return error_with("не удалось сохранить аренду: ", written.error().message);
    }
    taken->lock.release();

    // The names are the agent's own choice: one line each, bounded.
    append_log(vault_path, "агент " + log_safe(agent) + ": доступ к " + log_safe(secret) + " выдан на " +
                               std::to_string(ttl) + " с");
    send_remote_notification(relay, vault_path, kEventGranted, secret, agent, "");
    return Json{{"ok", true}, {"secret", secret}, {"agent", agent}, {"ttl", ttl}};
}

Json deny_request(const fs::path& vault_path, const Json& body, std::uint64_t now, const RelayOptions& relay) {
    auto taken = take_decided_request(vault_path, body);
    if (!taken) return std::move(taken).error();
    const std::string& secret = taken->found.secret;
    const std::string& agent = taken->found.agent;

    // Expired denials, and entries without a usable expiry, are dropped; an
    // unexpired denial of the same agent and secret stays.
    const fs::path denials_path = agent_file_path(vault_path, kDenialsFile);
    ListFile denials = load_json_list(denials_path);
    std::erase_if(denials.entries, [&](const Json& d) { return !active(d, now); });
    Json denial = Json::object();
    denial["secret"] = secret;
    denial["agent"] = agent;
    denial["expires_at"] = saturating_add(now, load_agent_config(vault_path).deny_cooldown_secs);
    denials.entries.push_back(std::move(denial));
    if (auto written = store_json_list(vault_path, denials_path, denials); !written) {
        // Without its denial the request would be gone with no cooldown: the
        // agent would ask again at once. It goes back to be decided again.
        put_back(vault_path, taken->found, std::move(taken->request));
        return error_with("не удалось сохранить отказ: ", written.error().message);
    }
    taken->lock.release();

    append_log(vault_path, "агент запросил " + log_safe(secret) + ": отклонено");
    send_remote_notification(relay, vault_path, kEventDenied, secret, agent, "");
    return ok_reply();
}

Json list_active_grants(const fs::path& vault_path, const Json&, std::uint64_t now) {
    Json grants = Json::array();
    for (const Json& g : read_json_list(agent_file_path(vault_path, kGrantsFile))) {
        auto expires = entry_time(g, "expires_at");
        if (!expires || *expires <= now) continue;
        auto secret = entry_text(g, "secret");
        if (!secret) continue;
        grants.push_back(Json{{"secret", std::move(*secret)}, {"agent", agent_of(g)}, {"expires_in", *expires - now}});
    }
    Json reply = Json::object();
    reply["grants"] = std::move(grants);
    return reply;
}

Json revoke_grant(const fs::path& vault_path, const Json& body, std::uint64_t now) {
    const std::string secret = entry_text(body, "secret").value_or(std::string());
    const std::string agent = entry_text(body, "agent").value_or(std::string());
    constexpr std::string_view kFailed = "не удалось сохранить: ";

    auto lock = lock_agent_files(vault_path);
    if (!lock) return error_with(kFailed, lock.error().message);
    const fs::path path = agent_file_path(vault_path, kGrantsFile);
    ListFile grants = load_json_list(path);
    // Only unexpired grants of exactly that secret and agent go; an expired
    // matching one stays like every other entry.
    auto removed = std::erase_if(grants.entries, [&](const Json& g) {
        return active(g, now) && text_is(g, "secret", secret) && text_is(g, "agent", agent);
    });
    if (removed == 0) return error_reply(std::string(kLeaseNotFound));
    if (auto written = store_json_list(vault_path, path, grants); !written)
        return error_with(kFailed, written.error().message);
    lock->release();

    append_log(vault_path, "агент " + log_safe(agent) + ": аренда " + log_safe(secret) + " отозвана");
    return ok_reply();
}

Json revoke_all_grants(const fs::path& vault_path, const Json&, std::uint64_t) {
    constexpr std::string_view kFailed = "не удалось очистить: ";
    auto lock = lock_agent_files(vault_path);
    if (!lock) return error_with(kFailed, lock.error().message);
    const fs::path path = agent_file_path(vault_path, kGrantsFile);
    ListFile grants = load_json_list(path);
    const std::uint64_t n = grants.entries.size();  // expired and malformed entries included
    grants.entries.clear();
    if (auto written = store_json_list(vault_path, path, grants); !written)
        return error_with(kFailed, written.error().message);
    lock->release();

    append_log(vault_path, "все аренды агентов отозваны (" + std::to_string(n) + ")");
    return Json{{"ok", true}, {"revoked", n}};
}

Json add_test_request(const fs::path& vault_path, const Json&, std::uint64_t now) {
    auto lock = lock_agent_files(vault_path);
    if (!lock) return error_reply(lock.error().message);
    const fs::path path = agent_file_path(vault_path, kPendingFile);
    ListFile pending = load_json_list(path);
    const std::string id = new_test_request_id(now);
    Json request = Json::object();
    request["id"] = id;
    request["agent"] = std::string(kTestAgent);
    request["secret"] = std::string(kTestSecret);
    request["created_at"] = now;
    pending.entries.push_back(std::move(request));
    if (auto written = store_json_list(vault_path, path, pending); !written)
        return error_reply(written.error().message);
    return Json{{"ok", true}, {"id", id}};
}

}  // namespace qm::agents
