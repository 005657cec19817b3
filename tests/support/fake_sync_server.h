// A sync server for tests, on FakeHttpServer: devices register and are
// grouped by their vault key, each group keeps the highest version of every
// entry id (an equal version replaces: the last writer wins), a pull returns
// all of the group's entries, the device list shows `current` and
// `last_seen`, and a revoked device's token gets 401. It also answers as the
// maker's sync service at kMakerPath (registration during onboarding), and
// on the maker's relay paths and the own server's notification, decision and
// VK pairing paths as FakeRelay does (support/fake_relay.h).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"
#include "support/fake_relay.h"

namespace qm::test_support {

class FakeSyncServer {
public:
    static constexpr std::string_view kMakerPath = "/quelmora/sync/api.php";

    // With `control`, POSTs to the paths under "/_fake/" drive the server
    // (the runner's way for the page tests): "/_fake/requests" (the recorded
    // requests), "/_fake/fault" {"path", "kind", "status", "body",
    // "delay_ms", "times"} (kind: "status", "garbage", "cut", "none",
    // "delay", "hold"), "/_fake/release" (held requests go on),
    // "/_fake/clear" (faults and records),
    // "/_fake/entries" {"vault_key"}, "/_fake/devices", and
    // "/_fake/relay-reply" {"path", "action", "status", "body", "times"}
    // (an answer of the relay paths; see RelayScript).
    explicit FakeSyncServer(bool control = false);

    FakeHttpServer& http() { return http_; }
    std::string url() const { return http_.url(); }
    std::string maker_url() const { return url() + std::string(kMakerPath); }

    // The group's entries by id, as pushed (SyncItem objects).
    std::map<std::string, nlohmann::json> entries(const std::optional<std::string>& vault_key) const;
    // Puts an entry into a group as a push would.
    void put_entry(const std::optional<std::string>& vault_key, const nlohmann::json& item);

    struct Device {
        std::string id;
        std::string name;
        std::string token;
        std::optional<std::string> vault_key;
        bool revoked = false;
        std::uint64_t last_seen = 0;
    };
    std::vector<Device> devices() const;

    // What the maker's service answers instead of a registration.
    void set_maker_reply(std::optional<HttpAnswer> answer);

    // Any request's body and answer as JSON, for the control paths.
    static nlohmann::json request_json(const HttpRequest& r);

private:
    HttpAnswer handle(const HttpRequest& r);
    HttpAnswer control(const HttpRequest& r);
    Device* device_for(const HttpRequest& r);  // by the bearer token; null when unknown or revoked
    Device& add_device(std::string name, std::optional<std::string> vault_key);
    void store(const std::optional<std::string>& vault_key, const nlohmann::json& item);

    bool control_;
    mutable std::mutex mutex_;
    std::vector<Device> devices_;
    // Each entry with its compact text, from which pulls are written.
    struct Stored {
        nlohmann::json item;
        std::string text;
    };
    std::map<std::optional<std::string>, std::map<std::string, Stored>> groups_;
    std::optional<HttpAnswer> maker_reply_;
    RelayScript relay_;
    std::uint64_t next_device_ = 1;
    FakeHttpServer http_;  // last: it stops before the members it uses go
};

}  // namespace qm::test_support
