// The reply objects the agent operations answer with, in the API's shapes.
#pragma once

#include <string>
#include <string_view>

#include "agents/agent_files.h"

namespace qm::agents {

// {"error": text}
inline Json error_reply(std::string text) {
    Json j = Json::object();
    j["error"] = std::move(text);
    return j;
}
// {"error": prefix + detail}
inline Json error_with(std::string_view prefix, std::string_view detail) {
    return error_reply(std::string(prefix) + std::string(detail));
}
// {"ok": true}
inline Json ok_reply() {
    Json j = Json::object();
    j["ok"] = true;
    return j;
}

}  // namespace qm::agents
