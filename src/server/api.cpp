/*
 * Builds the API's reply objects, reads typed fields from a request body, and turns the result of
 * writing the open vault into an optional error reply. The field readers give nothing for a body
 * that is not an object, a missing field, or a field of another JSON type.
 */
#include "server/api.h"

#include <system_error>

namespace qm::server {

Json error_reply(std::string_view text) {
    Json j = Json::object();
    j["error"] = std::string(text);
    return j;
}

Json ok_reply() {
    Json j = Json::object();
    j["ok"] = true;
    return j;
}

std::optional<std::string> text_field(const Json& body, std::string_view name) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string text_or_empty(const Json& body, std::string_view name) {
    return text_field(body, name).value_or(std::string());
}

std::optional<bool> bool_field(const Json& body, std::string_view name) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(name);
    if (it == body.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

bool metadata_readable(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload does not throw, so both an error in ec and a not_found type count as
    // unreadable.
    auto st = std::filesystem::status(path, ec);
    return !ec && st.type() != std::filesystem::file_type::not_found;
}

std::optional<Json> write_open_vault(SessionScope& scope) {
    auto written = scope.lock.write_vault();
    // Only Written gives no reply; FileChanged answers with the session text, and Failed leaves
    // the switch to report the error text.
    switch (written.kind) {
        case ServerState::Lock::WriteResult::Written: return std::nullopt;
        case ServerState::Lock::WriteResult::FileChanged: return error_reply(kSessionExpired);
        case ServerState::Lock::WriteResult::Failed: break;
    }
    return error_reply("не удалось сохранить vault: " + written.error);
}

}  // namespace qm::server
