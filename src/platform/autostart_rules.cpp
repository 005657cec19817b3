// The parts of autostart that touch no system call: the reg argument vectors
// and the Run-key steps, the XDG entry's place and text.
#include "platform/autostart.h"

#include "common/file.h"
#include "common/unicode.h"
#include "platform/rules.h"

namespace qm::platform {

std::string run_value_data(std::string_view exe_path) {
    std::string out = "\"";
    out += exe_path;
    out += '"';
    return out;
}

std::vector<std::string> reg_add_argv(std::string_view exe_path) {
    return {std::string(kRegProgram), "add", std::string(kRunKey), "/v", std::string(kRunValueName),
            "/t", "REG_SZ", "/d", run_value_data(exe_path), "/f"};
}

std::vector<std::string> reg_delete_argv() {
    return {std::string(kRegProgram), "delete", std::string(kRunKey), "/v",
            std::string(kRunValueName), "/f"};
}

std::string reg_add_failure(const ProcessOutput& output) {
    return "reg add: " + trim(utf8_lossy(output.err)) + trim(utf8_lossy(output.out));
}

Status apply_run_key(bool enable, const ExeLookup& exe, const ProcessRunner& run) {
    if (!enable) {
        // A value that is not there makes reg fail, which is no error here.
        auto out = run(reg_delete_argv());
        if (!out) return fail(out.error().message);
        return {};
    }
    auto path = exe();
    if (!path) return fail(path.error().message);
    auto out = run(reg_add_argv(path_text(*path)));
    if (!out) return fail(out.error().message);
    if (out->exit_code != 0) return fail(reg_add_failure(*out));
    return {};
}

std::optional<std::filesystem::path> xdg_autostart_entry(const std::optional<std::string>& xdg_config_home,
                                                         const std::optional<std::string>& home) {
    auto config = xdg_config_dir(xdg_config_home, home);
    if (!config) return std::nullopt;
    return *config / "autostart" / kAutostartEntryName;
}

std::optional<std::string> desktop_exec_arg(std::string_view arg) {
    // First the quoting of the Exec key, then the string escapes of the file,
    // which readers undo first: a literal backslash ends up as four.
    std::string quoted = "\"";
    for (char c : arg) {
        switch (c) {
            case '"': case '`': case '$': case '\\': quoted += '\\'; quoted += c; break;
            case '%': quoted += "%%"; break;
            default: quoted += c;
        }
    }
    quoted += '"';

    std::string out;
    for (char c : quoted) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20 || u == 0x7f) return std::nullopt;
                out += c;
        }
    }
    return out;
}

std::optional<std::string> desktop_entry_text(std::string_view exe_text) {
    if (!is_valid_utf8(exe_text)) return std::nullopt;
    auto exec = desktop_exec_arg(exe_text);
    if (!exec) return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=QuelMora\n"
           "Exec=" + *exec + "\n"
           "Terminal=false\n";
}

}  // namespace qm::platform
