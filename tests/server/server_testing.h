// A real server on a free loopback port in a temporary folder, and a raw HTTP
// client that shows exactly what came back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/socket.h"
#include "server/gui_server.h"
#include "server/router.h"
#include "support/temp_dir.h"

namespace qm::server::testing {

// A fresh folder under the system's temporary folder, removed at the end.
using qm::test_support::TempDir;

// The server's answer as it arrived.
struct RawReply {
    std::string bytes;   // everything read until the server closed
    bool reset = false;  // the read ended with an error instead of the end
};

struct HttpReply {
    int status = 0;  // 0: no reply at all
    std::string status_line;
    std::map<std::string, std::string> headers;  // as sent
    std::string head;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

inline HttpReply parse_reply(const std::string& bytes) {
    HttpReply r;
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.head = bytes.substr(0, end + 4);
    r.body = bytes.substr(end + 4);
    std::size_t pos = 0;
    bool first = true;
    while (pos < end) {
        std::size_t nl = bytes.find("\r\n", pos);
        std::string line = bytes.substr(pos, nl - pos);
        pos = nl + 2;
        if (first) {
            r.status_line = line;
            if (line.size() >= 12) r.status = std::stoi(line.substr(9, 3));
            first = false;
            continue;
        }
        auto colon = line.find(": ");
        if (colon != std::string::npos) r.headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return r;
}

// Sends `request` as it is, then reads until the server closes. With
// `end_sending`, our side is shut down after the request (the server then
// sees the peer's end).
inline RawReply exchange(std::uint16_t port, std::string_view request, bool end_sending = false) {
    RawReply out;
    auto socket = platform::connect_loopback(port);
    if (!socket) {
        out.reset = true;
        return out;
    }
    // A reply never takes long; this only keeps a broken server from hanging
    // the test run.
    (void)socket->set_receive_timeout(std::chrono::seconds(30));
    if (!request.empty()) (void)socket->send_all(as_bytes(request));
    if (end_sending) socket->shutdown_send();
    std::uint8_t buf[8192];
    for (;;) {
        auto n = socket->receive(buf);
        if (!n) {
            out.reset = true;
            break;
        }
        if (*n == 0) break;
        out.bytes.append(reinterpret_cast<const char*>(buf), *n);
    }
    return out;
}

inline HttpReply request(std::uint16_t port, std::string_view raw, bool end_sending = false) {
    return parse_reply(exchange(port, raw, end_sending).bytes);
}

inline HttpReply get(std::uint16_t port, std::string_view path) {
    return request(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

inline HttpReply post_raw(std::uint16_t port, std::string_view path, std::string_view body) {
    return request(port, "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

// POSTs a JSON body and returns the reply's JSON object (null when no reply).
inline nlohmann::json post(std::uint16_t port, std::string_view path, const nlohmann::json& body) {
    HttpReply r = post_raw(port, path, body.dump());
    if (r.status != 200) return nullptr;
    return r.json();
}

// A GuiServer on a free port, accepting on a thread of its own until the
// object is destroyed.
class TestServer {
public:
    explicit TestServer(std::filesystem::path vault_path, ServerOptions options = {}) {
        options.port = 0;
        server_ = GuiServer::start(vault_path, std::move(options));
        if (server_) thread_ = std::thread([this] { server_->accept_loop(); });
    }
    ~TestServer() {
        if (server_) {
            server_->stop();
            thread_.join();
        }
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    bool running() const { return server_ != nullptr; }
    std::uint16_t port() const { return server_->port(); }
    ServerState& state() const { return *server_->state(); }

private:
    std::unique_ptr<GuiServer> server_;
    std::thread thread_;
};

// A session opened straight in the server's state, without a vault file or
// a key derivation: its token passes the session check, for arms that need
// the session but not the vault's content (the agents' lists, the log).
inline std::string open_bare_session(ServerState& state) {
    auto lock = state.lock();
    return lock.open_vault(Session{}, file_digest(""));
}

// Options whose router has every standard arm and, at `path`, one that dies
// holding the state's lock: the first call there leaves the state poisoned
// for good (and gets no reply).
inline ServerOptions poisoning_options(std::string_view path = "/api/self-test") {
    auto router = std::make_shared<Router>();
    register_standard_arms(*router);
    router->set_arm(path, [](const nlohmann::json&, ServerState& state) -> nlohmann::json {
        auto lock = state.lock();
        throw std::runtime_error("dies holding the lock");
    });
    ServerOptions options;
    options.router = std::move(router);
    return options;
}

// A server over `dir`/vault.json with the given options.
struct ServerFixture {
    TempDir dir;
    std::filesystem::path vault = dir.path() / "vault.json";
    std::unique_ptr<TestServer> server;

    explicit ServerFixture(ServerOptions options = {}) {
        server = std::make_unique<TestServer>(vault, std::move(options));
    }
    std::uint16_t port() const { return server->port(); }
};

}  // namespace qm::server::testing
