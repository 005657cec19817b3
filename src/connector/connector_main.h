// The connector's entry: the command line, the vault path, and either one
// short command for the user or the MCP server for an AI client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::connector {

// The sample vault of init-test: its default file and built-in password (a
// test vault holds only the three sample records below).
inline constexpr std::string_view kTestVaultFile = "test-vault.json";
inline constexpr std::string_view kTestVaultPassword = "demo-pass";
inline constexpr std::string_view kDefaultVaultFile = "vault.json";

// The path after the first argument that is exactly "--vault", unchanged;
// "vault.json" when there is none or it is the last argument.
std::string vault_path_text(const std::vector<std::string>& args);

// Runs the command that the arguments (those after the program's name)
// select and returns the process's exit code. Output goes to the standard
// streams.
int connector_main(const std::vector<std::string>& args);

}  // namespace qm::connector
