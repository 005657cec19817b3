// The relay client's two workers: the push worker announces each new pending
// request to the phone and, with the maker's relay, pushes the request and
// grant lists; the decisions worker fetches the decisions made on the phone
// and applies them through approve and deny, exactly as the page does.
//
// Each wakes every period, holds the server's lock only to copy what it needs
// and never across curl.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "server/state.h"

namespace qm::server {

// The workers' sleep, and the way tests end them: the program never does.
class WorkerSignal {
public:
    // Waits one period; false when stop() came first (the worker then ends).
    bool sleep(std::chrono::milliseconds period);
    // Counts a worker in before its thread starts, and out when it ends.
    void enter();
    void leave();
    // Wakes every worker, tells it to end and waits until each has.
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    int running_ = 0;
};

// The ids the push worker has announced in this run; never stored.
using AnnouncedIds = std::unordered_set<std::string>;

// One cycle of each worker, as its thread runs it after every sleep.
void relay_push_cycle(ServerState& state, AnnouncedIds& announced);
void decisions_cycle(ServerState& state);

// The thread bodies: a cycle after each period until the signal stops them.
void relay_push_worker(std::shared_ptr<ServerState> state, std::shared_ptr<WorkerSignal> signal);
void decisions_worker(std::shared_ptr<ServerState> state, std::shared_ptr<WorkerSignal> signal);

// Starts the push worker, then the decisions worker, each on a thread of its
// own with a shared reference to the state. A thread the system refuses is
// logged and left out; the server runs on without it.
std::shared_ptr<WorkerSignal> start_relay_workers(const std::shared_ptr<ServerState>& state);

}  // namespace qm::server
