// Updates on Windows: a running program's file cannot be replaced, so a
// command script does the work once the program has ended.
#include <windows.h>

#include <string>
#include <system_error>

#include "common/file.h"
#include "platform/platform.h"
#include "platform/self_update.h"
#include "platform/update_scripts.h"
#include "platform/win32/text.h"

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

using Step = HandoverError::Step;

Unexpected<HandoverError> step_failed(Step step, std::string text) { return unexpected(HandoverError{step, std::move(text)}); }

// cmd reads a script in the console's code page, which for a program without
// a console is the OEM code page, not UTF-8: a path such as
// C:\Users\Иван\... must reach it in that code page. A character the code
// page cannot hold would name another file, so such a text is refused.
Result<std::string> oem_text(std::string_view utf8) {
    std::wstring wide = win32::widen(utf8);
    if (wide.empty()) return std::string();
    BOOL lost = FALSE;
    int n = ::WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                                  nullptr, 0, nullptr, &lost);
    if (n <= 0) return fail(os_error_text(static_cast<int>(::GetLastError())));
    if (lost) return fail("the path cannot be written in the console's code page");
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                          nullptr, &lost);
    return out;
}

Status write_script(const fs::path& path, std::string_view text) {
    auto encoded = oem_text(text);
    if (!encoded) return fail(encoded.error().message);
    return write_file_atomic(path, *encoded);
}

}  // namespace

bool runs_installers() { return true; }

Handover<void> hand_over_to_installer(const fs::path& installer, const fs::path& update_dir) {
    const fs::path script = update_dir / path_from_utf8(kInstallerScriptName);
    if (auto written = write_script(script, installer_script_text(path_text(installer))); !written)
        return step_failed(Step::Prepare, written.error().message);
    SpawnOptions hidden;
    hidden.hidden_and_detached = true;
    if (auto started = spawn_detached(installer_script_argv(system_program("cmd"), path_text(script)), hidden);
        !started)
        return step_failed(Step::Start, started.error().message);
    return {};
}

Handover<fs::path> hand_over_to_program(const fs::path& exe, const fs::path& new_program,
                                        const std::vector<std::string>& args, const fs::path& update_dir) {
    const fs::path folder = exe.parent_path();
    const fs::path old = folder / path_from_utf8(kOldProgramName);
    // What an earlier update left behind would make the script's rename fail.
    std::error_code ignored;
    fs::remove(old, ignored);

    const std::string text = portable_script_text(path_text(exe), path_text(new_program), args, path_text(old));
    fs::path script = update_dir / path_from_utf8(kPortableScriptName);
    auto first = write_script(script, text);
    if (!first) {
        script = folder / path_from_utf8(kPortableScriptName);
        auto second = write_script(script, text);
        if (!second) return step_failed(Step::Prepare, first.error().message + " / " + second.error().message);
    }
    if (auto started = spawn_detached(portable_script_argv(system_program("cmd"), path_text(script))); !started)
        return step_failed(Step::Start, started.error().message);
    return script;
}

}  // namespace qm::platform
