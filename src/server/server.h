// The loopback GUI server: the page's files and the JSON API on
// 127.0.0.1:8097, one thread per connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace qm::server {

// The one port the program listens on; no option changes it.
inline constexpr std::uint16_t kGuiPort = 8097;

class Router;

// Prepares the files start-up needs (log line, bridge token, agent file
// permissions), builds the shared state, binds 127.0.0.1:`port` and serves
// connections for the rest of the process. Returns only when the listening
// socket cannot be opened. The program always uses kGuiPort; other ports
// exist for tests. `router` answers the API (the standard arms when null);
// the shell hands over one with its own arms bound as well.
void run_gui_server(const std::filesystem::path& vault_path, std::uint16_t port = kGuiPort,
                    std::shared_ptr<const Router> router = nullptr);

// Entry of the server thread the shell starts and never joins: runs
// run_gui_server and keeps any exception inside the thread.
void gui_server_thread_main(std::filesystem::path vault_path, std::shared_ptr<const Router> router = nullptr);

}  // namespace qm::server
