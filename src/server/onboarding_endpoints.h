// The getting-started arms: marking the onboarding done, and the connector's
// entry for an AI client, shown as text or written into the client's own
// configuration file. All are open and read nothing from the body.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/api.h"
#include "server/state.h"

namespace qm::server {

// The AI client's configuration file inside ai_client_config_dir().
inline constexpr std::string_view kAiClientConfigFile = "claude_desktop_config.json";
// The connector's entry goes under mcpServers with this name.
inline constexpr std::string_view kConnectorEntryName = "quelmora";

inline constexpr std::string_view kNoConfigFolder = "не найдена папка APPDATA";
inline constexpr std::string_view kConfigNotWritten = "не удалось записать конфиг: ";

// The connector beside the running program; "." stands for the folder when
// the program's path is unknown or has none.
std::filesystem::path connector_path(const std::optional<std::filesystem::path>& program);

// {"command": connector, "args": ["--vault", vault]}: the connector then opens
// the same vault and agent files as this program.
Json connector_entry(std::string_view connector_text, std::string_view vault_text);
// {"mcpServers": {"quelmora": entry}} as text: two spaces of indent, keys
// sorted ("args" before "command"), no final line break.
std::string agent_config_text(std::string_view connector_text, std::string_view vault_text);

// A configuration nested deeper than this is no real one; writing it back
// would recurse that deep, so it is treated like one that does not parse.
inline constexpr int kClientConfigMaxDepth = 512;

// The AI client's configuration as the merge takes it: the document when the
// bytes hold a JSON object or null, none when they do not parse (invalid
// UTF-8 included), nest deeper than kClientConfigMaxDepth or hold another
// kind of value. What gives none is kept aside before it is replaced.
std::optional<Json> client_config_document(std::string_view bytes);
// The text written into the client's file: two spaces of indent, keys sorted.
std::string client_config_text(const Json& document);

// The client's configuration with our entry set: null becomes an object,
// an "mcpServers" that is not an object becomes an empty one, and every other
// member and server stays. `document` must be an object or null.
Json with_connector_entry(Json document, Json entry);

// /api/onboarding/finish: onboarding_done set, every other setting kept.
Json onboarding_finish(const Json& body, ServerState& state);
// /api/onboarding/agent-config: {"ok", "config", "mcp_path", "vault_path"}.
Json onboarding_agent_config(const Json& body, ServerState& state);
// /api/onboarding/save-claude: writes the entry into the AI client's
// configuration file, keeping what else it holds. A file that cannot be read,
// does not parse, or holds something other than an object or null is kept
// aside (NAME.corrupt-SECONDS, with a line in our log) before it is replaced;
// the new text replaces the file whole or not at all.
Json onboarding_save_claude(const Json& body, ServerState& state);

}  // namespace qm::server
