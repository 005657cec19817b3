// The maker's relay and the own server's relay paths, for tests. The relay
// answers on two paths and tells its messages apart by the body's "action";
// the own server answers its four /v1/ paths. Each answer can be scripted
// (for a number of requests, or until changed); otherwise:
//   relay, requests and grants: {"ok": true}
//   relay, other: "notify" {"ok": true}, "decisions" {"decisions": []},
//                 "pair" {"ok": true}, "poll" {"linked": false},
//                 any other action: 400 {"error": "unknown action"}
//   /v1/notify {"ok": true}, /v1/agent-decisions {"decisions": []},
//   /v1/vk-pair {"ok": true}, /v1/vk-pair-status {"linked": false}
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_http_server.h"

namespace qm::test_support {

inline constexpr std::string_view kRelayAgentPath = "/quelmora/agent/api.php";
inline constexpr std::string_view kRelayTgPath = "/quelmora/tg/api.php";

// The body's "action" when it is a JSON object with a text there, else "".
std::string action_of(const HttpRequest& request);

// The answers, shared by FakeRelay and the fake sync server (which serves
// the same paths, so that one runner stands for all of the maker's services
// and for the user's own server).
class RelayScript {
public:
    // Whether the path is one of the relay's or the own server's.
    static bool serves(std::string_view path);
    // Scripts the answer for `path` and, on the relay's paths, `action` (""
    // elsewhere): for `times` requests, or every one with -1.
    void set_reply(std::string path, std::string action, HttpAnswer answer, int times = -1);
    void clear();
    // The answer for a request to one of the served paths.
    HttpAnswer answer(const HttpRequest& request);
    // "/_fake/relay-reply" {"path", "action", "status", "body", "times"}: a
    // scripted answer, for the runner's callers. None for other paths.
    std::optional<HttpAnswer> control(const HttpRequest& request);

private:
    struct Scripted {
        HttpAnswer answer;
        int times;
    };
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Scripted> replies_;
};

class FakeRelay {
public:
    FakeRelay();

    FakeHttpServer& http() { return http_; }
    const FakeHttpServer& http() const { return http_; }
    // "http://127.0.0.1:PORT": the relay's base, and the own server's address.
    std::string url() const { return http_.url(); }

    void set_reply(std::string path, std::string action, HttpAnswer answer, int times = -1) {
        script_.set_reply(std::move(path), std::move(action), std::move(answer), times);
    }

    // The requests to `path` whose action is `action` (any with "").
    std::vector<HttpRequest> requests_to(std::string_view path, std::string_view action = {}) const;
    // Waits until at least `count` such requests have arrived (at most 30 s);
    // returns those that did.
    std::vector<HttpRequest> wait_for(std::string_view path, std::string_view action, std::size_t count = 1);

private:
    RelayScript script_;
    FakeHttpServer http_;  // last: it stops before the script goes
};

}  // namespace qm::test_support
