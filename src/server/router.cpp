#include "server/router.h"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

namespace qm::server {

namespace {

struct PathGuard {
    std::string_view path;
    Guard guard;
};

// Every path of the API and its guard. Every account on the computer can
// reach the loopback port, so what decides, changes or reads the agents'
// state, and the log arms, need the session like the vault's own arms; what
// stays open tells nothing about the vault and changes nothing of it that
// another account could turn to its use.
constexpr std::array<PathGuard, 59> kRouteTable = {{
    // vault
    {"/api/status", Guard::Open},
    {"/api/create", Guard::OpenPassword},
    {"/api/unlock", Guard::OpenPassword},
    {"/api/lock", Guard::TokenUnchecked},
    {"/api/list", Guard::Session},
    {"/api/item", Guard::Session},
    {"/api/save", Guard::Session},
    {"/api/delete", Guard::Session},
    {"/api/passwd", Guard::Session},
    // import and export
    {"/api/export", Guard::Session},
    {"/api/import", Guard::Session},
    {"/api/export-enc", Guard::Session},
    {"/api/import-enc", Guard::Session},
    {"/api/export-csv", Guard::Session},
    {"/api/import-csv", Guard::Session},
    // settings, onboarding, maintenance
    {"/api/version", Guard::Open},
    {"/api/diagnostics", Guard::Open},
    {"/api/self-test", Guard::Open},
    {"/api/settings", Guard::Open},
    {"/api/settings-save", Guard::Open},
    {"/api/open-log", Guard::Session},
    {"/api/clear-log", Guard::Session},
    {"/api/open-data-folder", Guard::Open},
    {"/api/onboarding/finish", Guard::Open},
    {"/api/onboarding/agent-config", Guard::Open},
    {"/api/onboarding/save-claude", Guard::Open},
    // agent requests and grants
    {"/api/agent-pending", Guard::Session},
    {"/api/agent-approve", Guard::Session},
    {"/api/agent-deny", Guard::Session},
    {"/api/agent-grants", Guard::Session},
    {"/api/agent-revoke", Guard::Session},
    {"/api/agent-revoke-all", Guard::Session},
    {"/api/agent-test-request", Guard::Session},
    // agent bridge
    {"/api/agent-bridge-list", Guard::BridgeToken},
    {"/api/agent-bridge-fetch", Guard::BridgeToken},
    {"/api/agent-bridge-rotate", Guard::Session},
    // agent key and policy
    {"/api/agent-key-status", Guard::Session},
    {"/api/agent-key-create", Guard::SessionPassword},
    {"/api/agent-key-revoke", Guard::Session},
    {"/api/agent-config", Guard::Session},
    {"/api/agent-config-save", Guard::Session},
    // agent audit
    {"/api/agent-audit", Guard::Session},
    {"/api/agent-stats", Guard::Session},
    // remote pairing
    {"/api/telegram/pair", Guard::Open},
    {"/api/telegram/status", Guard::Open},
    {"/api/vk-pair-code", Guard::Open},
    {"/api/vk-pair-status", Guard::Open},
    // sync and devices
    {"/api/sync-settings", Guard::Session},
    {"/api/sync-settings-save", Guard::Session},
    {"/api/sync-now", Guard::Session},
    {"/api/devices", Guard::Session},
    {"/api/device-revoke", Guard::Session},
    {"/api/onboarding/register-server", Guard::Open},
    // transfer code
    {"/api/pair-code", Guard::Session},
    {"/api/import-code", Guard::OpenPassword},
    // updates
    {"/api/update-download", Guard::Open},
    {"/api/update-apply", Guard::Open},
    {"/api/update-rollback", Guard::Open},
    {"/api/update-rollback-status", Guard::Open},
}};

}  // namespace

Router::Router() {
    routes_.reserve(kRouteTable.size());
    for (const auto& r : kRouteTable) routes_.push_back(Route{r.path, r.guard, {}, {}, {}});
}

Route& Router::route_for(std::string_view path) {
    for (Route& r : routes_) {
        if (r.path == path) return r;
    }
    throw std::logic_error("no such API path: " + std::string(path));
}

void Router::set_arm(std::string_view path, StateArm arm) {
    Route& r = route_for(path);
    r.state_arm = std::move(arm);
    r.session_arm = {};
    r.before_session = {};
}

void Router::set_session_arm(std::string_view path, SessionArm arm, BodyCheck before_session) {
    Route& r = route_for(path);
    r.session_arm = std::move(arm);
    r.before_session = std::move(before_session);
    r.state_arm = {};
}

const Route* Router::find(std::string_view path) const {
    for (const Route& r : routes_) {
        if (r.path.size() == path.size() && r.path == path) return &r;
    }
    return nullptr;
}

Json with_session(const Json& body, ServerState& state,
                  const std::function<Json(SessionScope&)>& arm) {
    std::string token = text_or_empty(body, "token");
    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    if (!lock.has_token(token)) return error_reply(kSessionExpired);
    // Another copy of the program, a restore or a file sync tool may have
    // replaced the file: the arm works on what the file holds now.
    if (lock.check_vault_file() == VaultCheck::KeyGone) return error_reply(kSessionExpired);
    SessionScope scope{lock, token, *lock.vault()};
    return arm(scope);
}

Json Router::handle(std::string_view path, const Json& body, ServerState& state) const {
    const Route* route = find(path);
    if (!route || !route->bound()) return error_reply(kUnknownApi);
    if (route->state_arm) return route->state_arm(body, state);
    if (route->before_session) {
        if (auto refused = route->before_session(body)) return std::move(*refused);
    }
    return with_session(body, state, [&](SessionScope& scope) { return route->session_arm(body, scope); });
}

std::shared_ptr<const Router> standard_router() {
    static const std::shared_ptr<const Router> router = [] {
        auto r = std::make_shared<Router>();
        register_standard_arms(*r);
        return r;
    }();
    return router;
}

Json handle_api(std::string_view path, const Json& body, ServerState& state) {
    return standard_router()->handle(path, body, state);
}

}  // namespace qm::server
