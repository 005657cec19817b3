// Shared pieces of the connector's tests: a temporary vault folder, the
// environment of one test, a vault in memory (no key derivation), an audit
// log in memory, and a fake bridge on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_files.h"
#include "common/bytes.h"
#include "connector/agent_records.h"
#include "connector/audit.h"
#include "connector/local_vault.h"
#include "platform/socket.h"
#include "common/file.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "vault/items.h"

namespace qm::connector::testing {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// Sets and unsets environment variables for one test and puts every one
// back as it was at the end (through the system's own environment on both
// sides, which is what the connector and the programs it starts read).
class EnvGuard {
public:
    void set(const std::string& name, const std::string& value) { slot(name).set(value); }
    void unset(const std::string& name) { slot(name).unset(); }

private:
    test_support::ScopedEnv& slot(const std::string& name) {
        auto& v = vars_[name];
        if (!v) v = std::make_unique<test_support::ScopedEnv>(name);
        return *v;
    }
    std::map<std::string, std::unique_ptr<test_support::ScopedEnv>> vars_;
};

// The system's error numbers that the tests meet, as the error texts carry them.
#ifdef _WIN32
inline constexpr int kErrRefused = 10061;    // WSAECONNREFUSED
inline constexpr int kErrTimedOut = 10060;   // WSAETIMEDOUT
inline constexpr int kErrExists = 183;       // ERROR_ALREADY_EXISTS
inline constexpr const char* kExe = ".exe";
#else
inline constexpr int kErrRefused = 111;      // ECONNREFUSED
inline constexpr int kErrTimedOut = 11;      // EAGAIN: a receive time-out
inline constexpr int kErrExists = 17;        // EEXIST
inline constexpr const char* kExe = "";
#endif
inline constexpr int kErrNotFound = 2;  // ENOENT, ERROR_FILE_NOT_FOUND

// The connector program of this build.
inline std::string connector_program() {
    return path_text(std::filesystem::absolute(std::filesystem::path(QM_BIN_DIR) /
                                               (std::string("quelmora-mcp") + kExe))
                         .make_preferred());
}

// Every variable the connector reads, unset, for a test that sets its own.
inline void clear_connector_env(EnvGuard& env) {
    for (const char* name : {"QUELMORA_AGENT_NAME", "QUELMORA_AGENT_ALLOW", "QUELMORA_PASSWORD",
                             "QUELMORA_AGENT_KEY", "QUELMORA_BRIDGE_PORT"})
        env.unset(name);
}

// One record of a test vault.
struct Record {
    std::string title;
    std::string password;
    bool shared = true;
    std::string url;
    std::string notes;
};

// A vault in memory under a random data key: no derivation.
inline LocalVault memory_vault(const std::vector<Record>& records) {
    LocalVault v;
    v.dek = Key32::random();
    int n = 0;
    for (const auto& r : records) {
        Item item = new_item("id-" + std::to_string(++n), r.title);
        item.password = r.password;
        item.agent_allow = r.shared;
        item.url = r.url;
        item.notes = r.notes;
        EXPECT_TRUE(encrypt_item(v.vault, v.dek, item).has_value());
    }
    return v;
}

// The audit log in memory: what a call appended, and what the daily count reads.
class MemoryAudit final : public AuditTrail {
public:
    std::vector<nlohmann::json> log;
    const std::vector<nlohmann::json>& entries() override { return log; }
    void append(const nlohmann::json& entry) override { log.push_back(entry); }
};

inline std::filesystem::path agent_file(const std::filesystem::path& vault, std::string_view name) {
    return agents::agent_file_path(vault, name);
}

// A loopback server that answers every connection with what `respond` makes
// of the request it read (up to the request's end), then closes. Silent
// when `respond` gives none: the connection stays open until the server ends.
class FakeBridge {
public:
    using Respond = std::function<std::optional<std::string>(const std::string& request)>;

    explicit FakeBridge(Respond respond) : respond_(std::move(respond)) {
        auto l = platform::Listener::bind_loopback(0, 16);
        if (!l) throw std::runtime_error(l.error().message);
        listener_ = std::move(l).value();
        port_ = listener_.port();
        thread_ = std::thread([this] { run(); });
    }
    ~FakeBridge() {
        stop_ = true;
        // Wake the accept with a connection of our own.
        (void)platform::connect_loopback(port_);
        thread_.join();
    }
    FakeBridge(const FakeBridge&) = delete;
    FakeBridge& operator=(const FakeBridge&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // A reply of the main program's shape: status line, headers and body.
    static std::string http(const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    void run() {
        std::vector<platform::Socket> silent;
        while (!stop_) {
            auto s = listener_.accept();
            if (!s || stop_) break;
            std::string request = read_request(*s);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            if (auto reply = respond_(request)) {
                (void)s->send_all(as_bytes(*reply));
            } else {
                silent.push_back(std::move(*s));
            }
        }
    }
    static std::string read_request(platform::Socket& s) {
        std::string in;
        std::uint8_t buf[4096];
        (void)s.set_receive_timeout(std::chrono::seconds(5));
        for (;;) {
            auto head = in.find("\r\n\r\n");
            if (head != std::string::npos) {
                auto cl = in.find("Content-Length: ");
                std::size_t length = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
                if (in.size() >= head + 4 + length) return in;
            }
            auto n = s.receive(buf);
            if (!n || *n == 0) return in;
            in.append(reinterpret_cast<const char*>(buf), *n);
        }
    }

    Respond respond_;
    platform::Listener listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// The body of a request the fake bridge received.
inline nlohmann::json request_body(const std::string& request) {
    auto head = request.find("\r\n\r\n");
    return nlohmann::json::parse(request.substr(head + 4));
}

}  // namespace qm::connector::testing
