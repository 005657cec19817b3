#include "agents/agent_files.h"

#include "common/file.h"
#include "common/unicode.h"

namespace qm::agents {

std::filesystem::path agent_file_path(const std::filesystem::path& vault_path,
                                      std::string_view name) {
    return with_extension(vault_path, name);
}

std::optional<std::string> read_bridge_token(const std::filesystem::path& vault_path) {
    auto text = read_file(agent_file_path(vault_path, kBridgeTokenFile));
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    std::string token = trim(*text);
    if (token.empty()) return std::nullopt;
    return token;
}

}  // namespace qm::agents
