// qm-test-server --vault PATH --port N [--update-prefix URL] [--update-dir DIR]
//                [--maker-sync-url URL] [--relay-url BASE] [--relay-period-ms N]:
// the real GUI server on a port of the test's choosing (the program itself
// always listens on 8097), with the program's update arms. It writes the same
// start lines as the program, "QuelMora GUI: http://127.0.0.1:PORT" among
// them, and serves until it is killed or an update ends it.
//
// The update arms take the build's trusted prefix and the user's update
// folder unless the flags name others (a local test server, a temporary
// folder); onboarding registers at the maker's sync service unless
// --maker-sync-url names another address (a loopback fake, where plain http
// is allowed); the relay client speaks to the maker's relay unless
// --relay-url names a base address to which its two paths are appended (a
// loopback fake, plain http allowed), and its workers wake every 3 s unless
// --relay-period-ms says otherwise; everything else is as in the program.
// Flags it does not know are ignored, so a test can give it arguments to see
// them passed on.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "agents/relay.h"
#include "platform/curl_post.h"
#include "server/gui_server.h"
#include "server/router.h"
#include "shell/update.h"

int main(int argc, char** argv) {
    std::filesystem::path vault;
    long port = -1;
    std::string update_prefix;
    std::filesystem::path update_dir;
    qm::server::ServerOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--vault") {
            vault = argv[i + 1];
        } else if (flag == "--port") {
            char* end = nullptr;
            port = std::strtol(argv[i + 1], &end, 10);
            if (*end != '\0') port = -1;
        } else if (flag == "--update-prefix") {
            update_prefix = argv[i + 1];
        } else if (flag == "--update-dir") {
            update_dir = argv[i + 1];
        } else if (flag == "--maker-sync-url") {
            options.sync.maker_url = argv[i + 1];
            options.sync.maker_protocols = std::string(qm::platform::kHttpOrHttps);
        } else if (flag == "--relay-url") {
            qm::agents::point_relay_at(options.relay, argv[i + 1]);
        } else if (flag == "--relay-period-ms") {
            char* end = nullptr;
            long ms = std::strtol(argv[i + 1], &end, 10);
            if (*end != '\0' || ms <= 0) port = -1;  // refused below
            options.relay.period = std::chrono::milliseconds(ms);
        }
    }
    if (vault.empty() || port < 0 || port > 65535 || argc % 2 == 0) {
        std::fputs("usage: qm-test-server --vault PATH --port N [--update-prefix URL] [--update-dir DIR] "
                   "[--maker-sync-url URL] [--relay-url BASE] [--relay-period-ms N]\n",
                   stderr);
        return 2;
    }

    qm::shell::UpdateConfig update = qm::shell::default_update_config(vault);
    if (!update_prefix.empty()) update.trusted_prefix = update_prefix;
    if (!update_dir.empty()) update.update_dir = update_dir;
    auto router = std::make_shared<qm::server::Router>();
    qm::server::register_standard_arms(*router);
    qm::shell::register_update_arms(*router, std::move(update));

    options.port = static_cast<std::uint16_t>(port);
    options.router = std::move(router);
    auto server = qm::server::GuiServer::start(vault, std::move(options));
    if (!server) return 1;  // the port could not be bound
    server->accept_loop();
    return 1;
}
