#include "server/onboarding_endpoints.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/file.h"
#include "platform/platform.h"
#include "vault/log.h"
#include "vault/settings.h"
#include "vault/side_file.h"

namespace qm::server {

namespace fs = std::filesystem;

namespace {

// The file that a link at `path` leads to, so that a configuration kept as a
// link elsewhere is rewritten there and the link stays; `path` itself when it
// is no link or leads nowhere.
fs::path link_target(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path real = fs::canonical(path, ec);
    return ec ? path : real;
}

// The vault path, copied under the lock; none when the state is poisoned.
std::optional<fs::path> copy_vault_path(ServerState& state) {
    auto lock = state.lock();
    if (lock.poisoned()) return std::nullopt;
    return lock.vault_path();
}

}  // namespace

std::optional<Json> client_config_document(std::string_view bytes) {
    int depth = 0;
    Json parsed = Json::parse(
        bytes,
        [&depth](int d, Json::parse_event_t, Json&) {
            depth = std::max(depth, d);
            return true;
        },
        false);
    if (parsed.is_discarded() || depth > kClientConfigMaxDepth) return std::nullopt;
    // Anything but an object (or null, which stands for an empty one) would
    // be lost by the merge.
    if (!parsed.is_object() && !parsed.is_null()) return std::nullopt;
    return parsed;
}

std::string client_config_text(const Json& document) {
    return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

fs::path connector_path(const std::optional<fs::path>& program) {
    if (program) {
        if (auto beside = mcp_exe_path(*program)) return *beside;
    }
    return fs::path(".") / path_from_utf8(kMcpExeName);
}

Json connector_entry(std::string_view connector_text, std::string_view vault_text) {
    Json entry = Json::object();
    entry["command"] = std::string(connector_text);
    entry["args"] = Json::array({"--vault", std::string(vault_text)});
    return entry;
}

std::string agent_config_text(std::string_view connector_text, std::string_view vault_text) {
    Json document = Json::object();
    document["mcpServers"][std::string(kConnectorEntryName)] = connector_entry(connector_text, vault_text);
    return client_config_text(document);
}

Json with_connector_entry(Json document, Json entry) {
    if (document.is_null()) document = Json::object();
    auto servers = document.find("mcpServers");
    if (servers == document.end() || !servers->is_object()) document["mcpServers"] = Json::object();
    document["mcpServers"][std::string(kConnectorEntryName)] = std::move(entry);
    return document;
}

Json onboarding_finish(const Json&, ServerState& state) {
    auto lock = state.lock();
    if (lock.poisoned()) return error_reply(kStatePoisoned);
    AppSettings settings = load_settings(lock.vault_path());
    settings.onboarding_done = true;
    if (auto saved = save_settings(lock.vault_path(), settings); !saved) return error_reply(saved.error().message);
    return ok_reply();
}

Json onboarding_agent_config(const Json&, ServerState& state) {
    auto vault = copy_vault_path(state);
    if (!vault) return error_reply(kStatePoisoned);
    const std::string mcp_text = path_text(connector_path(state.current_exe()));
    const std::string vault_text = path_text(*vault);
    Json reply = Json::object();
    reply["ok"] = true;
    reply["config"] = agent_config_text(mcp_text, vault_text);
    reply["mcp_path"] = mcp_text;
    reply["vault_path"] = vault_text;
    return reply;
}

Json onboarding_save_claude(const Json&, ServerState& state) {
    auto vault = copy_vault_path(state);
    if (!vault) return error_reply(kStatePoisoned);

    auto folder = platform::ai_client_config_dir();
    if (!folder) return error_reply(kNoConfigFolder);
    std::error_code ec;
    fs::create_directories(*folder, ec);  // a folder that cannot be made shows at the write
    const fs::path file = *folder / path_from_utf8(kAiClientConfigFile);
    const fs::path target = link_target(file);

    Json document = nullptr;
    if (auto bytes = read_file(target)) {
        if (auto read = client_config_document(*bytes)) document = std::move(*read);
    }
    // The user's own servers and settings are never thrown away unseen: a
    // file we cannot merge into is moved aside first, and when that fails
    // nothing is written.
    auto kept = keep_unreadable_aside(*vault, target, [](std::string_view bytes) {
        return client_config_document(bytes).has_value();
    });
    if (!kept) return error_reply(std::string(kConfigNotWritten) + kept.error().message);

    const Json entry = connector_entry(path_text(connector_path(state.current_exe())), path_text(*vault));
    document = with_connector_entry(std::move(document), entry);
    const std::string text = client_config_text(document);
    // Whole or not at all; on POSIX systems the file keeps its permission bits.
    if (auto written = write_file_atomic(target, text); !written)
        return error_reply(std::string(kConfigNotWritten) + written.error().message);
    return Json{{"ok", true}, {"path", path_text(file)}};
}

}  // namespace qm::server
