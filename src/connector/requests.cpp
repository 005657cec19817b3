#include "connector/requests.h"

#include <algorithm>

#include "agents/agent_files.h"
#include "common/bytes.h"
#include "connector/environment.h"
#include "connector/policy.h"

namespace qm::connector {

namespace fs = std::filesystem;

namespace {

std::string not_found(std::string_view id) { return "request " + std::string(id) + " not found"; }

// Takes the pending request with that id out of the list.
std::optional<PendingRequest> take_request(std::vector<PendingRequest>& list, std::string_view id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const PendingRequest& r) { return r.id == id; });
    if (it == list.end()) return std::nullopt;
    PendingRequest r = std::move(*it);
    list.erase(it);
    return r;
}

// A decision whose grant or denial could not be written would lose its
// request (an approval its lease, a denial its cooldown, so that the agent
// simply asks again): the request goes back to the end of the list, still
// under the lock, to be decided again, as in the main program. A failure of
// that write is dropped; the decision's own error is the answer.
Unexpected<Error> put_back(const fs::path& vault_path, std::vector<PendingRequest>& pending,
                           PendingRequest request, std::string error) {
    pending.push_back(std::move(request));
    (void)write_pending_requests(vault_path, pending);
    return fail(std::move(error));
}

}  // namespace

std::string create_pending_request(const fs::path& vault_path, std::string_view agent, std::string_view secret) {
    RestrictAfterLock new_files;  // ends after the lock
    auto lock = agents::lock_agent_files(vault_path);
    auto list = read_pending_requests(vault_path);
    const std::uint64_t now = now_secs();
    std::string id = agents::new_request_id(now);
    // Without the lock the list is not written: another writer is at work.
    if (lock) {
        list.push_back(PendingRequest{id, std::string(agent), std::string(secret), now_secs()});
        (void)write_pending_requests(vault_path, list);
    }
    return id;
}

Result<PendingRequest> approve_pending(const fs::path& vault_path, std::string_view id) {
    RestrictAfterLock new_files;  // ends after the lock
    auto lock = agents::lock_agent_files(vault_path);
    if (!lock) return fail("write pending: " + lock.error().message);
    auto pending = read_pending_requests(vault_path);
    auto request = take_request(pending, id);
    if (!request) return fail(not_found(id));

    const AgentConfig config = read_agent_config(vault_path);
    const std::uint64_t now = now_secs();
    auto grants = read_grants(vault_path);
    if (auto refused = lease_limit_refusal(config, grants, request->secret, now)) {
        if (auto w = write_pending_requests(vault_path, pending); !w) return fail("write pending: " + w.error().message);
        return fail(std::move(*refused));
    }
    if (auto w = write_pending_requests(vault_path, pending); !w) return fail("write pending: " + w.error().message);
    grants.push_back(Grant{request->secret, request->agent, agents::saturating_add(now, config.ttl_secs), request->id});
    if (auto w = write_grants(vault_path, grants); !w)
        return put_back(vault_path, pending, std::move(*request), "write grants: " + w.error().message);
    return std::move(*request);
}

Result<PendingRequest> deny_pending(const fs::path& vault_path, std::string_view id) {
    RestrictAfterLock new_files;  // ends after the lock
    auto lock = agents::lock_agent_files(vault_path);
    if (!lock) return fail("write pending: " + lock.error().message);
    auto pending = read_pending_requests(vault_path);
    auto request = take_request(pending, id);
    if (!request) return fail(not_found(id));
    if (auto w = write_pending_requests(vault_path, pending); !w) return fail("write pending: " + w.error().message);

    const AgentConfig config = read_agent_config(vault_path);
    auto denials = read_denials(vault_path);
    std::erase_if(denials, [&](const Denial& d) { return d.secret == request->secret && d.agent == request->agent; });
    denials.push_back(Denial{request->secret, request->agent, agents::saturating_add(now_secs(), config.deny_cooldown_secs)});
    if (auto w = write_denials(vault_path, denials); !w)
        return put_back(vault_path, pending, std::move(*request), "write denials: " + w.error().message);
    return std::move(*request);
}

Status set_daily_limit(const fs::path& vault_path, std::uint64_t limit) {
    RestrictAfterLock new_files;  // ends after the lock
    auto lock = agents::lock_agent_files(vault_path);
    if (!lock) return fail("write config: " + lock.error().message);
    AgentConfig config = read_agent_config(vault_path);
    // Written over, a damaged file would turn into the defaults plus the new
    // limit: a looser policy than the user's. It stays as it is until the
    // user saves the policy in the main program.
    if (config.damaged) return fail("write config: " + std::string(kPolicyDoesNotRead));
    config.daily_limit = limit;
    if (auto w = write_agent_config(vault_path, config); !w) return fail("write config: " + w.error().message);
    return {};
}

}  // namespace qm::connector
