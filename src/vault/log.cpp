#include "vault/log.h"

#include <mutex>
#include <string>
#include <system_error>

#include "common/file.h"
#include "platform/platform.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogName = "quelmora.log";
constexpr std::string_view kRotatedExtension = "log.1";
constexpr std::string_view kBuiltinVersion = "0.3.21";
constexpr std::string_view kVersionVariable = "QUELMORA_APP_VERSION";

fs::path folder_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

std::optional<fs::path> beside(const fs::path& program, std::string_view name) {
    fs::path parent = program.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent / path_from_utf8(name);
}

}  // namespace

fs::path log_path(const fs::path& vault_path) { return folder_of(vault_path) / path_from_utf8(kLogName); }

void append_log(const fs::path& vault_path, std::string_view text) {
    fs::path path = log_path(vault_path);

    // Threads of this process append one at a time. Two threads that both
    // found the log too large would otherwise both move it aside, the second
    // moving the fresh log over the one just kept (a whole MiB of history
    // lost); and a line the system takes in two writes could get another
    // thread's line between its pieces.
    static std::mutex append_mutex;
    std::lock_guard lock(append_mutex);

    // The size is checked before the new line, so a log may pass 1 MiB by
    // its last line; the next append moves it aside.
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (!ec && size > kLogRotateSize) fs::rename(path, with_extension(path, kRotatedExtension), ec);

    std::string line = "[" + std::to_string(now_secs()) + "] ";
    line.append(text);
    line.push_back('\n');
    (void)append_file(path, line);  // a line that cannot be written is lost
}

std::string builtin_version() { return std::string(kBuiltinVersion); }

std::string app_version() {
    if (auto v = platform::env_text(kVersionVariable)) return *v;
    return builtin_version();
}

std::optional<fs::path> mcp_exe_path(const fs::path& program) { return beside(program, kMcpExeName); }

std::optional<fs::path> notification_wav_path(const fs::path& program) {
    return beside(program, kNotificationWavName);
}

void open_data_folder(const fs::path& vault_path) { platform::open_folder(folder_of(vault_path)); }

}  // namespace qm
