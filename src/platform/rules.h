// Plain rules of the platform layer that touch no system call, so that both
// sides share them and they are tested on every build.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// The data folder from the environment's values, by the Windows rules:
// APPDATA, else USERPROFILE, else "." (a set but empty value is an empty base;
// a value that is not valid Unicode reaches this rule as unset).
std::filesystem::path windows_data_dir(const std::optional<std::string>& appdata,
                                       const std::optional<std::string>& userprofile);
// The same by the XDG rules: XDG_DATA_HOME, else HOME/.local/share, else ".".
std::filesystem::path xdg_data_dir(const std::optional<std::string>& xdg_data_home,
                                   const std::optional<std::string>& home);

// The cache folder by the XDG rules: XDG_CACHE_HOME (absolute), else
// HOME/.cache, else ".".
std::filesystem::path xdg_cache_dir(const std::optional<std::string>& xdg_cache_home,
                                    const std::optional<std::string>& home);

// The user's configuration folder by the XDG rules: XDG_CONFIG_HOME when it
// is absolute, else HOME/.config; none when neither is usable.
std::optional<std::filesystem::path> xdg_config_dir(const std::optional<std::string>& xdg_config_home,
                                                    const std::optional<std::string>& home);

// The AI client's configuration folder is "Claude" inside the system's folder
// for such files.
inline constexpr std::string_view kAiClientFolder = "Claude";
// By the Windows rules: APPDATA\Claude (a set but empty APPDATA is an empty
// base); none when APPDATA is unset.
std::optional<std::filesystem::path> windows_ai_client_dir(const std::optional<std::string>& appdata);
// By the XDG rules: xdg_config_dir()/Claude.
std::optional<std::filesystem::path> xdg_ai_client_dir(const std::optional<std::string>& xdg_config_home,
                                                       const std::optional<std::string>& home);

// The processor the program was built for.
std::string_view compiled_arch();

// One argument quoted for a Windows command line the way the C runtime's
// parser reads it back (backslashes before quotes doubled).
std::string windows_quote_arg(std::string_view arg);
// A whole Windows command line from an argument vector.
std::string windows_command_line(const std::vector<std::string>& argv);

// The icacls arguments that leave a file to one user.
std::vector<std::string> icacls_args(const std::string& file, const std::string& user);

}  // namespace qm::platform
