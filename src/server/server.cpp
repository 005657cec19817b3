#include "server/server.h"

#include <cstdio>
#include <string>
#include <thread>

#include "agents/agent_files.h"
#include "common/bytes.h"
#include "common/file.h"
#include "platform/platform.h"
#include "platform/thread.h"
#include "server/api.h"
#include "server/gui_server.h"
#include "vault/log.h"

namespace qm::server {

namespace {

void print_line(std::FILE* stream, const std::string& line) {
    std::fputs((line + "\n").c_str(), stream);
    std::fflush(stream);
}

// Connection threads get the program's usual 2 MiB stack: the requests
// need far less, and the C library keeps enough such stacks for reuse that a
// busy page does not map and unmap one per connection.
void spawn_detached_thread(std::function<void()> body) { platform::spawn_thread(std::move(body)); }

}  // namespace

void ensure_bridge_token(const std::filesystem::path& vault_path) {
    if (agents::read_bridge_token(vault_path)) return;
    Bytes bytes = random_bytes(agents::kBridgeTokenBytes);
    // A failure leaves the bridge closed until a token exists.
    (void)write_file_atomic(agents::agent_file_path(vault_path, agents::kBridgeTokenFile), to_hex(bytes));
}

void restrict_agent_files(const std::filesystem::path& vault_path) {
    for (std::string_view name : agents::kRestrictedAgentFiles) {
        auto file = agents::agent_file_path(vault_path, name);
        if (!metadata_readable(file)) continue;  // not created yet
        (void)platform::restrict_to_user(file);
    }
}

std::unique_ptr<GuiServer> GuiServer::start(const std::filesystem::path& vault_path, ServerOptions options) {
    const std::string shown = path_text(vault_path);
    if (!metadata_readable(vault_path)) {
        print_line(stdout, "хранилище ещё не создано: " + shown + " (создайте его в интерфейсе)");
    }
    // The data folder and its files are the user's alone, and what writes cut
    // short by a crash left behind (older copies of the vault among them)
    // goes before anything else is written there.
    const std::filesystem::path folder = vault_path.parent_path();
    platform::keep_folder_private(folder);
    std::size_t leftovers = remove_leftover_temporaries(folder.empty() ? std::filesystem::path(".") : folder);
    append_log(vault_path, "GUI старт: порт " + std::to_string(options.port) + ", vault " + shown);
    if (leftovers > 0)
        append_log(vault_path, "удалены временные файлы прерванных записей: " + std::to_string(leftovers));
    ensure_bridge_token(vault_path);
    restrict_agent_files(vault_path);

    std::unique_ptr<GuiServer> server(new GuiServer());
    // The state takes what it keeps (sync, relay, program path); the rest of
    // the options stays with the server.
    server->state_ = std::make_shared<ServerState>(vault_path, std::move(static_cast<ServerStateOptions&>(options)));

    auto listener = platform::Listener::bind_loopback(options.port, kListenBacklog);
    if (!listener) {
        print_line(stderr, "не удалось занять порт " + std::to_string(options.port) + ": " +
                               listener.error().message);
        return nullptr;
    }
    server->listener_ = std::move(*listener);
    server->connection_options_ = ConnectionOptions{
        .port = server->listener_.port(),
        .receive_timeout = options.receive_timeout,
        .router = options.router ? options.router : standard_router(),
    };
    server->spawn_ = options.spawn ? std::move(options.spawn) : spawn_detached_thread;
    // The relay workers, each with a reference to the state. They start once
    // the port is this program's: a second copy, whose bind failed, must not
    // announce and apply decisions beside the first.
    server->workers_ = start_relay_workers(server->state_);

    print_line(stdout, "QuelMora GUI: http://127.0.0.1:" + std::to_string(server->port()));
    print_line(stdout, "хранилище: " + shown);
    return server;
}

void GuiServer::accept_loop() {
    while (!stopping_.load()) {
        auto accepted = listener_.accept();
        if (stopping_.load()) break;
        if (!accepted) {
            // Dropped; a short pause keeps a persistent error (no free
            // descriptors) from spinning the processor.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        try {
            auto socket = std::make_shared<platform::Socket>(std::move(*accepted));
            try {
                spawn_([socket, state = state_, options = connection_options_]() mutable {
                    connection_thread_main(std::move(*socket), std::move(state), std::move(options));
                });
            } catch (...) {
                // No thread for this connection: close it unanswered. The server
                // thread never holds the state's lock, so nothing is marked failed.
                socket->close();
            }
        } catch (...) {
            // No memory for the connection: it closes with `accepted`, and the
            // loop goes on.
        }
    }
    listener_.close();
}

GuiServer::~GuiServer() {
    if (workers_) workers_->stop();
}

void GuiServer::stop() {
    if (!stopping_.exchange(true)) {
        // Wake the accept call with a connection of our own.
        auto wake = platform::connect_loopback(listener_.port());
        (void)wake;
    }
    if (workers_) workers_->stop();
}

void connection_thread_main(platform::Socket socket, std::shared_ptr<ServerState> state,
                            ConnectionOptions options) {
    try {
        SocketConnection connection(socket);
        handle_connection(connection, *state, options);
    } catch (...) {
    }
    socket.close();
}

void run_gui_server(const std::filesystem::path& vault_path, std::uint16_t port,
                    std::shared_ptr<const Router> router) {
    ServerOptions options;
    options.port = port;
    options.router = std::move(router);
    auto server = GuiServer::start(vault_path, std::move(options));
    if (!server) return;
    server->accept_loop();
}

void gui_server_thread_main(std::filesystem::path vault_path, std::shared_ptr<const Router> router) {
    try {
        run_gui_server(vault_path, kGuiPort, std::move(router));
    } catch (...) {
        // The shell goes on without a server, as when the port is taken.
    }
}

}  // namespace qm::server
