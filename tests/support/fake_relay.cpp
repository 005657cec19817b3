/*
 * Serves the scripted answers of the relay and own-server paths. RelayScript keeps scripted
 * answers keyed by path and action; answer() looks a request up there and falls back to fixed
 * defaults, and control() lets a POST to "/_fake/relay-reply" add one. FakeRelay puts a script
 * behind a FakeHttpServer whose handler answers the served paths and gives 404 elsewhere. Its
 * queries filter the server's recorded requests by path and action. The script's mutex guards the
 * map against concurrent connection threads.
 */
#include "support/fake_relay.h"

#include <nlohmann/json.hpp>

namespace qm::test_support {

using Json = nlohmann::json;

namespace {

// Only the two relay paths carry an "action"; they are matched apart in relay_path.
constexpr std::string_view kOwnPaths[] = {"/v1/notify", "/v1/agent-decisions", "/v1/vk-pair", "/v1/vk-pair-status"};

HttpAnswer json_answer(int status, const Json& body) { return {status, body.dump(), "application/json"}; }

bool relay_path(std::string_view path) { return path == kRelayAgentPath || path == kRelayTgPath; }

// A tg-path request with no readable action gets 400, while the agent path answers ok whatever its
// action.
HttpAnswer default_answer(const std::string& path, const std::string& action) {
    const HttpAnswer ok = json_answer(200, Json{{"ok", true}});
    const HttpAnswer no_decisions = json_answer(200, Json{{"decisions", Json::array()}});
    const HttpAnswer not_linked = json_answer(200, Json{{"linked", false}});
    if (path == kRelayAgentPath) return ok;
    if (path == kRelayTgPath) {
        if (action == "notify" || action == "pair") return ok;
        if (action == "decisions") return no_decisions;
        if (action == "poll") return not_linked;
        return json_answer(400, Json{{"error", "unknown action"}});
    }
    if (path == "/v1/agent-decisions") return no_decisions;
    if (path == "/v1/vk-pair-status") return not_linked;
    // "/v1/notify" and "/v1/vk-pair" end here, as does any other path.
    return ok;
}

}  // namespace

std::string action_of(const HttpRequest& request) {
    // Without exceptions, bad JSON parses to a discarded value, which is no object, so it gives
    // "".
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return "";
    auto it = body.find("action");
    return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

bool RelayScript::serves(std::string_view path) {
    if (relay_path(path)) return true;
    for (std::string_view own : kOwnPaths) {
        if (path == own) return true;
    }
    return false;
}

void RelayScript::set_reply(std::string path, std::string action, HttpAnswer answer, int times) {
    std::lock_guard<std::mutex> g(mutex_);
    // Replaces any earlier script for the same pair, resetting its count; a count not above zero
    // never runs out.
    replies_[{std::move(path), std::move(action)}] = Scripted{std::move(answer), times};
}

void RelayScript::clear() {
    std::lock_guard<std::mutex> g(mutex_);
    replies_.clear();
}

HttpAnswer RelayScript::answer(const HttpRequest& request) {
    // Own-server scripts are keyed with "" and so match whatever the body holds.
    const std::string action = relay_path(request.path) ? action_of(request) : "";
    std::lock_guard<std::mutex> g(mutex_);
    auto it = replies_.find({request.path, action});
    if (it == replies_.end()) return default_answer(request.path, action);
    // Copied before a possible erase, which would leave `it` dangling.
    HttpAnswer a = it->second.answer;
    // With times 2, the first request leaves 1, the second reaches 0 and erases it, and the third
    // gets the default.
    if (it->second.times > 0 && --it->second.times == 0) replies_.erase(it);
    return a;
}

std::optional<HttpAnswer> RelayScript::control(const HttpRequest& request) {
    if (request.path != "/_fake/relay-reply") return std::nullopt;
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return json_answer(400, Json{{"error", "bad body"}});
    // Missing fields become path "", action "", status 200, body "" and times -1.
    set_reply(body.value("path", ""), body.value("action", ""),
              HttpAnswer{body.value("status", 200), body.value("body", ""), "application/json"}, body.value("times", -1));
    return json_answer(200, Json{{"ok", true}});
}

// script_ is declared first, so it exists before the server starts calling this handler.
FakeRelay::FakeRelay()
    : http_([this](const HttpRequest& r) {
          if (RelayScript::serves(r.path)) return script_.answer(r);
          return json_answer(404, Json{{"error", "not found"}});
      }) {}

std::vector<HttpRequest> FakeRelay::requests_to(std::string_view path, std::string_view action) const {
    std::vector<HttpRequest> out;
    for (auto& r : http_.requests_to(path)) {
        if (action.empty() || action_of(r) == action) out.push_back(std::move(r));
    }
    return out;
}

// The predicate repeats requests_to's filter because it sees every recorded request. On timeout
// the result is ignored and the matches so far are returned, possibly fewer than `count`.
std::vector<HttpRequest> FakeRelay::wait_for(std::string_view path, std::string_view action, std::size_t count) {
    http_.wait_until([&](const std::vector<HttpRequest>& all) {
        std::size_t n = 0;
        for (const auto& r : all) {
            if (r.path == path && (action.empty() || action_of(r) == action)) ++n;
        }
        return n >= count;
    });
    return requests_to(path, action);
}

}  // namespace qm::test_support
