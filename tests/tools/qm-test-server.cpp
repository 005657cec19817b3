// qm-test-server --vault PATH --port N [--maker-sync-url URL]: the real GUI
// server on a port of the test's choosing (the program itself always listens
// on 8097). It writes the same start lines as the program, "QuelMora GUI:
// http://127.0.0.1:PORT" among them, and serves until it is killed. With
// --maker-sync-url, onboarding registers at that address (a loopback fake,
// plain http allowed) instead of the maker's sync service.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/curl_post.h"
#include "server/gui_server.h"

int main(int argc, char** argv) {
    std::filesystem::path vault;
    long port = -1;
    qm::server::ServerOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--vault") {
            vault = argv[i + 1];
        } else if (flag == "--port") {
            char* end = nullptr;
            port = std::strtol(argv[i + 1], &end, 10);
            if (*end != '\0') port = -1;
        } else if (flag == "--maker-sync-url") {
            options.sync.maker_url = argv[i + 1];
            options.sync.maker_protocols = std::string(qm::platform::kHttpOrHttps);
        } else {
            port = -1;
        }
    }
    if (vault.empty() || port < 0 || port > 65535 || argc % 2 == 0) {
        std::fputs("usage: qm-test-server --vault PATH --port N [--maker-sync-url URL]\n", stderr);
        return 2;
    }
    options.port = static_cast<std::uint16_t>(port);
    auto server = qm::server::GuiServer::start(vault, std::move(options));
    if (!server) return 1;  // the port could not be bound
    server->accept_loop();
    return 0;
}
