#include "server/relay_workers.h"

#include <exception>
#include <utility>

#include "agents/relay.h"
#include "common/unicode.h"
#include "platform/thread.h"
#include "server/agent_endpoints.h"
#include "sync/sync_state.h"
#include "vault/log.h"

namespace qm::server {

namespace fs = std::filesystem;
using agents::JsonList;

namespace {

// The lists go to the maker's relay only, and only for a registered device.
bool pushes_lists(const SyncState& sync) {
    return agents::is_maker_relay(sync.server) && !sync.token.empty() && !sync.device_id.empty();
}

// The pending list as it is now, then the grants; the worker waits for each
// curl and ignores the replies. The sync state is read before each, so a
// device that was unregistered meanwhile stops at once.
void push_lists(const agents::RelayOptions& relay, const fs::path& vault_path) {
    SyncState sync = load_sync_state(vault_path);
    if (!pushes_lists(sync)) return;
    const JsonList pending = agents::read_json_list(agents::agent_file_path(vault_path, agents::kPendingFile));
    (void)agents::relay_post(relay, agents::push_pending_message(relay, sync, pending));

    sync = load_sync_state(vault_path);
    if (!pushes_lists(sync)) return;
    const JsonList grants = agents::read_json_list(agents::agent_file_path(vault_path, agents::kGrantsFile));
    (void)agents::relay_post(relay, agents::push_grants_message(relay, sync, grants));
}

// A request id the push worker announces: a non-empty text.
std::optional<std::string> announced_id(const Json& element) {
    auto id = agents::entry_text(element, "id");
    if (!id || id->empty()) return std::nullopt;
    return id;
}

// Counts a worker out however its thread ends.
struct Leaving {
    WorkerSignal& signal;
    ~Leaving() { signal.leave(); }
};

template <class Body>
void run_worker(const std::shared_ptr<ServerState>& state, const std::shared_ptr<WorkerSignal>& signal, Body cycle) {
    Leaving leaving{*signal};
    const std::chrono::milliseconds period = state->relay_options().period;
    while (signal->sleep(period)) {
        try {
            cycle(*state);
        } catch (...) {
            // The next cycle tries again. (Had the lock been held, the state
            // is marked failed, as for any arm that dies holding it.)
        }
    }
}

}  // namespace

bool WorkerSignal::sleep(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> g(mutex_);
    return !cv_.wait_for(g, period, [this] { return stopping_; });
}

void WorkerSignal::enter() {
    std::lock_guard<std::mutex> g(mutex_);
    ++running_;
}

void WorkerSignal::leave() {
    std::lock_guard<std::mutex> g(mutex_);
    --running_;
    cv_.notify_all();
}

void WorkerSignal::stop() {
    std::unique_lock<std::mutex> g(mutex_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait(g, [this] { return running_ == 0; });
}

void relay_push_cycle(ServerState& state, AnnouncedIds& announced) {
    fs::path vault_path;
    JsonList pending;
    {
        auto lock = state.lock();
        if (lock.poisoned()) return;
        vault_path = lock.vault_path();
        pending = agents::read_json_list(agents::agent_file_path(vault_path, agents::kPendingFile));
    }
    const agents::RelayOptions& relay = state.relay_options();
    for (const Json& element : pending) {
        auto id = announced_id(element);
        if (!id || !announced.insert(*id).second) continue;
        agents::send_remote_notification(relay, vault_path, agents::kEventPending, text_or_empty(element, "secret"),
                                         text_or_empty(element, "agent"), *id);
        push_lists(relay, vault_path);
    }
    // Past the bound the ids of decided requests go; those still pending stay,
    // so a request that waits is announced once per run, however many wait.
    if (announced.size() > agents::kAnnouncedLimit) {
        AnnouncedIds still;
        for (const Json& element : pending) {
            auto id = announced_id(element);
            if (id && announced.contains(*id)) still.insert(std::move(*id));
        }
        announced = std::move(still);
    }
}

void decisions_cycle(ServerState& state) {
    fs::path vault_path;
    SyncState sync;
    {
        auto lock = state.lock();
        if (lock.poisoned()) return;
        vault_path = lock.vault_path();
        sync = load_sync_state(vault_path);
    }
    if (trim(sync.server).empty() || sync.token.empty() || sync.device_id.empty()) return;

    const agents::RelayOptions& relay = state.relay_options();
    auto run = agents::relay_post(relay, agents::decisions_message(relay, sync));
    if (!run || run->exit_code != 0) return;  // no connection: the next cycle asks again
    auto decisions = agents::read_decisions(run->output);
    if (!decisions) {
        append_log(vault_path, decisions.error());
        return;
    }
    for (const agents::Decision& d : *decisions) {
        const Json body = {{"id", d.request_id}};
        // Only the exact word approves; anything else denies. The reply (an
        // unknown or already decided request, a lease limit) is not ours to show.
        if (d.decision == "approve") {
            (void)approve_request(state, body);
        } else {
            (void)deny_request(state, body);
        }
        // Both texts come from the relay: one line each, of bounded length.
        append_log(vault_path, std::string(agents::kDecisionLogPrefix) + agents::log_safe(d.decision) + " " +
                                   agents::log_safe(d.request_id));
    }
}

void relay_push_worker(std::shared_ptr<ServerState> state, std::shared_ptr<WorkerSignal> signal) {
    AnnouncedIds announced;
    run_worker(state, signal, [&](ServerState& s) { relay_push_cycle(s, announced); });
}

void decisions_worker(std::shared_ptr<ServerState> state, std::shared_ptr<WorkerSignal> signal) {
    run_worker(state, signal, [](ServerState& s) { decisions_cycle(s); });
}

std::shared_ptr<WorkerSignal> start_relay_workers(const std::shared_ptr<ServerState>& state) {
    auto signal = std::make_shared<WorkerSignal>();
    using Worker = void (*)(std::shared_ptr<ServerState>, std::shared_ptr<WorkerSignal>);
    for (Worker worker : {&relay_push_worker, &decisions_worker}) {
        signal->enter();
        try {
            platform::spawn_thread([worker, state, signal] { worker(state, signal); });
        } catch (const std::exception& e) {
            signal->leave();
            fs::path vault_path;
            {
                auto lock = state->lock();
                vault_path = lock.vault_path();
            }
            append_log(vault_path, std::string("не удалось запустить поток уведомлений: ") + e.what());
        }
    }
    return signal;
}

}  // namespace qm::server
