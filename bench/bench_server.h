// What the benchmarks over HTTP share: a real server on a free loopback port,
// accepting on a thread of its own, and a client that sends each request on
// a connection of its own, as the page makes them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "platform/socket.h"
#include "server/gui_server.h"

namespace qm::bench {

// POSTs `body` as it is; the reply's body as it came (empty when none came).
inline std::string post_text(std::uint16_t port, const std::string& path, const std::string& body) {
    auto socket = platform::connect_loopback(port);
    if (!socket) return {};
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!socket->send_all(as_bytes(request))) return {};
    std::string reply;
    std::uint8_t buf[65536];
    for (;;) {
        auto n = socket->receive(buf);
        if (!n || *n == 0) break;
        reply.append(reinterpret_cast<const char*>(buf), *n);
    }
    auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// POSTs a JSON body (written out as part of the request); the reply's body
// as it came.
inline std::string post_raw(std::uint16_t port, const std::string& path, const nlohmann::json& body) {
    return post_text(port, path, body.dump());
}

// POSTs a JSON body; the reply read as JSON (discarded when it is none).
inline nlohmann::json post(std::uint16_t port, const std::string& path, const nlohmann::json& body) {
    return nlohmann::json::parse(post_raw(port, path, body), nullptr, false);
}

// A server over `vault` on a free loopback port, accepting until it is
// destroyed. A server that does not start ends the benchmark program.
class BenchServer {
public:
    explicit BenchServer(const std::filesystem::path& vault) {
        server::ServerOptions options;
        options.port = 0;
        server_ = server::GuiServer::start(vault, std::move(options));
        if (!server_) std::abort();
        accepting_ = std::thread([this] { server_->accept_loop(); });
    }
    ~BenchServer() {
        server_->stop();
        accepting_.join();
    }
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    std::uint16_t port() const { return server_->port(); }

private:
    std::unique_ptr<server::GuiServer> server_;
    std::thread accepting_;
};

}  // namespace qm::bench
