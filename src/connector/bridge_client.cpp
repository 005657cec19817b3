#include "connector/bridge_client.h"

#include <atomic>
#include <optional>

#include "agents/agent_files.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "connector/agent_records.h"
#include "connector/environment.h"
#include "platform/port_owner.h"
#include "platform/socket.h"

namespace qm::connector {

namespace fs = std::filesystem;

namespace {

std::atomic<std::int64_t> g_read_timeout_ms{0};

std::chrono::milliseconds read_timeout() {
    auto ms = g_read_timeout_ms.load();
    if (ms > 0) return std::chrono::milliseconds(ms);
    return kBridgeReadTimeout;
}

// The reply's "error" when it is an object holding that text.
std::optional<std::string> reply_error(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find("error");
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Why nothing may be sent over `connection` to 127.0.0.1:`port`: the program
// that holds its other end runs under another account, or its owner cannot
// be told. None when it is a program of our own account.
std::optional<std::string> foreign_peer_text(const platform::Socket& connection, std::uint16_t port) {
    const std::string held_by_other = "port " + std::to_string(port) + " is held by another user's program";
    const std::string unknown = "cannot tell who holds port " + std::to_string(port);
    if (!platform::peer_accounts_known()) {
        // Where a connection's owner cannot be told (Wine), the listener on
        // the port is looked at instead, after the connection is made.
        auto holder = platform::loopback_port_holder(port);
        if (!holder) return unknown + ": " + holder.error().message;
        switch (*holder) {
            case platform::PortHolder::Us: return std::nullopt;
            case platform::PortHolder::Other: return held_by_other;
            case platform::PortHolder::Nobody: break;
        }
        return "nothing listens on port " + std::to_string(port);
    }
    auto owner = platform::connection_peer_owner(connection);
    if (!owner) return unknown + ": " + owner.error().message;
    if (*owner == platform::PeerOwner::Us) return std::nullopt;
    return *owner == platform::PeerOwner::Other ? held_by_other : unknown;
}

}  // namespace

void testing::set_bridge_read_timeout(std::chrono::milliseconds timeout) {
    g_read_timeout_ms.store(timeout.count());
}

bool use_bridge(const fs::path& vault_path) {
    if (master_password()) return false;
    if (!read_agent_config(vault_path).bridge_enabled) return false;
    return agents::read_bridge_token(vault_path).has_value();
}

Result<nlohmann::json> bridge_request(std::string_view path, const nlohmann::json& body) {
    const std::string payload = json::compact(body);
    const std::uint16_t port = bridge_port();
    auto socket = platform::connect_loopback(port);
    if (!socket) return fail("bridge connect: " + socket.error().message);
    // Any account on the computer may listen on the loopback port: the body
    // (which carries the bridge token) goes only to a program of our own.
    // Otherwise the call fails as when no program runs there, and not a byte
    // is sent. What is asked is who holds the server's end of this very
    // connection: a listener that took it and then let the port go to our
    // program still holds it.
    if (auto refused = foreign_peer_text(*socket, port)) return fail("bridge connect: " + *refused);
    (void)socket->set_receive_timeout(read_timeout());

    std::string request = "POST ";
    request.append(path);
    request.append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ");
    request.append(std::to_string(payload.size()));
    request.append("\r\nConnection: close\r\n\r\n");
    request.append(payload);
    auto sent = socket->send_all(as_bytes(request));
    if (!sent) return fail(sent.error().message);

    // Until the peer closes; the status line and the headers are not read.
    std::string received;
    std::uint8_t buf[16384];
    for (;;) {
        auto n = socket->receive(buf);
        if (!n) return fail(n.error().message);
        if (*n == 0) break;
        received.append(reinterpret_cast<const char*>(buf), *n);
    }
    std::string text = utf8_lossy(received);
    auto blank = text.find("\r\n\r\n");
    std::string_view reply_body = text;
    if (blank != std::string::npos) reply_body.remove_prefix(blank + 4);
    auto value = json::read_value(reply_body);
    if (!value) return fail("bridge json: " + value.error().message);
    return std::move(value).value();
}

Result<std::vector<std::string>> bridge_list_secrets(const fs::path& vault_path) {
    auto token = agents::read_bridge_token(vault_path);
    if (!token) return fail(std::string(kBridgeTokenMissing));
    auto reply = bridge_request(kBridgeListPath, nlohmann::json{{"token", *token}});
    if (!reply) return unexpected(std::move(reply).error());
    if (auto error = reply_error(*reply)) return fail(std::move(*error));
    std::vector<std::string> names;
    if (reply->is_object()) {
        auto it = reply->find("secrets");
        if (it != reply->end() && it->is_array()) {
            for (const auto& e : *it) {
                if (e.is_string()) names.push_back(e.get<std::string>());
            }
        }
    }
    return names;
}

Result<std::string> bridge_fetch_secret(const fs::path& vault_path, std::string_view name) {
    auto token = agents::read_bridge_token(vault_path);
    if (!token) return fail(std::string(kBridgeTokenMissing));
    auto reply = bridge_request(kBridgeFetchPath, nlohmann::json{{"name", std::string(name)}, {"token", *token}});
    if (!reply) return unexpected(std::move(reply).error());
    if (auto error = reply_error(*reply)) return fail(std::move(*error));
    if (reply->is_object()) {
        auto it = reply->find("value");
        if (it != reply->end() && it->is_string()) return it->get<std::string>();
    }
    return fail(std::string(kBridgeNoValue));
}

}  // namespace qm::connector
