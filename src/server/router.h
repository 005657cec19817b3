// The API's single entry: every POST to a path under /api/ lands in
// handle_api with its body already parsed, and gets one JSON object back.
//
// The route table names all paths with their guards. An arm is bound to its
// path with one line in routes.cpp (register_standard_arms); a path whose arm
// is not bound answers like an unknown path.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "server/api.h"
#include "server/state.h"

namespace qm::server {

enum class Guard {
    Open,            // no credential
    OpenPassword,    // opens a session with the master password in the body
    Session,         // the session check, run by the router
    SessionPassword, // the arm runs the session check and a password check itself
    BridgeToken,     // the arm compares "token" with the bridge token
    TokenUnchecked,  // /api/lock
};

// An arm that does its own locking (open, bridge and lock arms, and the
// session arms that check more than the token).
using StateArm = std::function<Json(const Json& body, ServerState& state)>;
// An arm that runs after the router's session check, with the lock held.
using SessionArm = std::function<Json(const Json& body, SessionScope& scope)>;
// Checks of body fields that run before the session check; a reply refuses
// the request.
using BodyCheck = std::function<std::optional<Json>(const Json& body)>;

struct Route {
    std::string_view path;
    Guard guard;
    StateArm state_arm;
    SessionArm session_arm;
    BodyCheck before_session;
    bool bound() const { return state_arm || session_arm; }
};

class Router {
public:
    // Every path of the API with its guard, none bound.
    Router();

    // Binds an arm to one of the table's paths (a path outside the table is
    // a programming error and throws std::logic_error).
    void set_arm(std::string_view path, StateArm arm);
    void set_session_arm(std::string_view path, SessionArm arm, BodyCheck before_session = {});

    // Exact, case-sensitive lookup of the whole path; null when unknown.
    const Route* find(std::string_view path) const;
    std::span<const Route> routes() const { return routes_; }

    // Runs the path's arm, or answers {"error": "unknown api"} without looking
    // at the body or taking the lock. An exception from an arm passes through:
    // the connection then closes without a reply (and, when the arm held the
    // lock, the state stays marked failed).
    Json handle(std::string_view path, const Json& body, ServerState& state) const;

private:
    Route& route_for(std::string_view path);
    std::vector<Route> routes_;
};

// The session check: the body's "token" (a text, else empty) must name an
// open session. Runs `arm` with the lock held, or answers "state poisoned" /
// the session text.
Json with_session(const Json& body, ServerState& state,
                  const std::function<Json(SessionScope&)>& arm);

// Binds every arm the program has (routes.cpp).
void register_standard_arms(Router& router);

// The program's router, built once with register_standard_arms.
std::shared_ptr<const Router> standard_router();

// handle() of the program's router.
Json handle_api(std::string_view path, const Json& body, ServerState& state);

}  // namespace qm::server
