#include "platform/rules.h"

#include "common/file.h"

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

fs::path windows_data_dir(const std::optional<std::string>& appdata,
                          const std::optional<std::string>& userprofile) {
    // A variable that is set counts even when empty: the base is then empty
    // and the data folder lies relative to the working folder, as with ".".
    if (appdata) return path_from_utf8(*appdata);
    if (userprofile) return path_from_utf8(*userprofile);
    return ".";
}

fs::path xdg_data_dir(const std::optional<std::string>& xdg_data_home,
                      const std::optional<std::string>& home) {
    // The XDG rules ignore a relative XDG_DATA_HOME as invalid.
    if (present(xdg_data_home) && xdg_data_home->front() == '/') return path_from_utf8(*xdg_data_home);
    if (present(home)) return path_from_utf8(*home) / ".local" / "share";
    return ".";
}

fs::path xdg_cache_dir(const std::optional<std::string>& xdg_cache_home,
                       const std::optional<std::string>& home) {
    if (present(xdg_cache_home) && xdg_cache_home->front() == '/') return path_from_utf8(*xdg_cache_home);
    if (present(home)) return path_from_utf8(*home) / ".cache";
    return ".";
}

std::optional<fs::path> xdg_config_dir(const std::optional<std::string>& xdg_config_home,
                                       const std::optional<std::string>& home) {
    // As for the data folder, a relative XDG_CONFIG_HOME is invalid.
    if (present(xdg_config_home) && xdg_config_home->front() == '/') return path_from_utf8(*xdg_config_home);
    if (present(home)) return path_from_utf8(*home) / ".config";
    return std::nullopt;
}

std::optional<fs::path> windows_ai_client_dir(const std::optional<std::string>& appdata) {
    if (!appdata) return std::nullopt;
    return path_from_utf8(*appdata) / path_from_utf8(kAiClientFolder);
}

std::optional<fs::path> xdg_ai_client_dir(const std::optional<std::string>& xdg_config_home,
                                          const std::optional<std::string>& home) {
    auto config = xdg_config_dir(xdg_config_home, home);
    if (!config) return std::nullopt;
    return *config / path_from_utf8(kAiClientFolder);
}

std::string_view compiled_arch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    return "x86";
#elif defined(__arm__) || defined(_M_ARM)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__)
    return "powerpc64";
#elif defined(__s390x__)
    return "s390x";
#else
    return "unknown";
#endif
}

std::string windows_quote_arg(std::string_view arg) {
    // The C runtime splits at spaces and tabs outside quotes; inside a quoted
    // argument 2n backslashes before a quote give n backslashes and end the
    // quote, 2n+1 give n backslashes and a literal quote; backslashes not
    // followed by a quote are literal. An argument that needs none of this
    // goes through as it is.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);

    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Backslashes before the closing quote are doubled so it stays a quote.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) line.push_back(' ');
        if (i == 0) {
            // The program name is read by other rules: everything up to the
            // next quote, backslashes literal. A file name cannot hold a
            // quote, so plain quotes around it are always right.
            const std::string& prog = argv[0];
            if (!prog.empty() && prog.find_first_of(" \t") == std::string::npos)
                line += prog;
            else
                line += "\"" + prog + "\"";
        } else {
            line += windows_quote_arg(argv[i]);
        }
    }
    return line;
}

std::vector<std::string> icacls_args(const std::string& file, const std::string& user) {
    return {file, "/inheritance:r", "/grant:r", user + ":F"};
}

}  // namespace qm::platform
