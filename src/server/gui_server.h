// The server's start-up and accept loop as an object, so that tests can run
// servers on free ports and stop them; run_gui_server (server.h) is the
// program's way in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/platform.h"
#include "platform/socket.h"
#include "agents/relay.h"
#include "server/http.h"
#include "server/relay_workers.h"
#include "server/router.h"
#include "server/server.h"
#include "server/state.h"

namespace qm::server {

inline constexpr int kListenBacklog = 128;

// The server's own settings, and (as the base) what it hands on to the shared
// state: sync, relay and the program's path.
struct ServerOptions : ServerStateOptions {
    std::uint16_t port = kGuiPort;  // 0: any free port (tests)
    std::chrono::milliseconds receive_timeout = kReceiveTimeout;
    std::shared_ptr<const Router> router;  // the program's router when null
    // Starts a connection's thread. The default makes a detached thread;
    // tests replace it to see what a refused thread does. It may throw.
    std::function<void(std::function<void()>)> spawn;
};

class GuiServer {
public:
    // Start-up in order: vault check line, log line, bridge token, agent file
    // permissions, state, listening socket, the two start lines. Null when
    // the socket cannot be opened (its line has been written then).
    static std::unique_ptr<GuiServer> start(const std::filesystem::path& vault_path,
                                            ServerOptions options = {});
    // Ends the relay workers as stop() does.
    ~GuiServer();

    std::uint16_t port() const { return listener_.port(); }
    const std::shared_ptr<ServerState>& state() const { return state_; }

    // Accepts connections, one thread each, until stop().
    void accept_loop();
    // Ends accept_loop (from any thread) and closes the listening socket;
    // wakes the relay workers and waits until they have ended (a worker in
    // the middle of a curl call finishes it first). Connections already
    // accepted finish on their own threads. The program never calls it.
    void stop();

private:
    GuiServer() = default;
    platform::Listener listener_;
    std::shared_ptr<ServerState> state_;
    ConnectionOptions connection_options_;
    std::function<void(std::function<void()>)> spawn_;
    std::atomic<bool> stopping_{false};
    std::shared_ptr<WorkerSignal> workers_;
};

// Entry of one connection's thread: serves the request, closes the socket,
// and keeps every exception inside the thread.
void connection_thread_main(platform::Socket socket, std::shared_ptr<ServerState> state,
                            ConnectionOptions options);

// Start-up's file steps, also used by tests: a fresh bridge token when there
// is none, then the agent files restricted to the current user.
void ensure_bridge_token(const std::filesystem::path& vault_path);
void restrict_agent_files(const std::filesystem::path& vault_path);

}  // namespace qm::server
