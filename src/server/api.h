// What the API's arms share: reading fields of the request body, the fixed
// texts of the frame, and the scope a session arm runs in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/state.h"

namespace qm::server {

using Json = nlohmann::json;

inline constexpr std::string_view kUnknownApi = "unknown api";
inline constexpr std::string_view kStatePoisoned = "state poisoned";
inline constexpr std::string_view kSessionExpired = "сессия истекла — разблокируйте снова";

// {"error": text}
Json error_reply(std::string_view text);
// {"ok": true}
Json ok_reply();

// Body fields: a field that is missing, of another JSON type, or in a body
// that is not an object counts as absent.
std::optional<std::string> text_field(const Json& body, std::string_view name);
// The text, or the empty text when absent.
std::string text_or_empty(const Json& body, std::string_view name);
std::optional<bool> bool_field(const Json& body, std::string_view name);

// Whether the file system can tell anything about the path (it exists and
// its metadata can be read, following links).
bool metadata_readable(const std::filesystem::path& path);

// A session arm runs with the lock held, on the open vault that the body's
// token reaches (every token reaches the same one).
struct SessionScope {
    ServerState::Lock& lock;
    const std::string& token;
    Session& session;
    const std::filesystem::path& vault_path() const { return lock.vault_path(); }
};

// Writes the open vault to its file: nothing on success, else the reply,
// "не удалось сохранить vault: " and the system's text, or the session text
// when the file changed under the arm (nothing is written then).
std::optional<Json> write_open_vault(SessionScope& scope);

}  // namespace qm::server
