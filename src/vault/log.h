// The log file beside the vault and the small routines several parts share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace qm {

inline constexpr std::uint64_t kLogRotateSize = 1048576;  // larger logs move to .log.1

// quelmora.log in the vault's folder ("." when the path has no folder).
std::filesystem::path log_path(const std::filesystem::path& vault_path);
// Appends "[unix seconds] text\n" in one write; rotates a log larger than
// 1 MiB to quelmora.log.1 first. Failures are dropped.
void append_log(const std::filesystem::path& vault_path, std::string_view text);

// The program's version text.
std::string builtin_version();
// The version the system reports: QUELMORA_APP_VERSION, else builtin_version().
std::string app_version();

// The connector's file name: it lies beside the program.
#ifdef _WIN32
inline constexpr std::string_view kMcpExeName = "quelmora-mcp.exe";
#else
inline constexpr std::string_view kMcpExeName = "quelmora-mcp";
#endif
inline constexpr std::string_view kNotificationWavName = "notification.wav";

// The connector beside the program (quelmora-mcp.exe on Windows,
// quelmora-mcp elsewhere); none when the program path has no folder.
std::optional<std::filesystem::path> mcp_exe_path(const std::filesystem::path& program);
std::optional<std::filesystem::path> notification_wav_path(const std::filesystem::path& program);

// Shows the vault's folder in the file manager; failures are ignored.
void open_data_folder(const std::filesystem::path& vault_path);

}  // namespace qm
