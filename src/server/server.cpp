#include "server/server.h"

namespace qm::server {

void run_gui_server(const std::filesystem::path&, std::uint16_t) {}

void gui_server_thread_main(std::filesystem::path vault_path) {
    try {
        run_gui_server(vault_path);
    } catch (...) {
    }
}

}  // namespace qm::server
