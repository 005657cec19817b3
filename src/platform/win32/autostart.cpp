// Autostart on Windows: the system's reg program writes or deletes the
// "QuelMora" value under the current user's Run key.
#include "platform/autostart.h"

#include <windows.h>

#include "common/file.h"

namespace qm::platform {

Status set_autostart(bool enable) {
    const ExeLookup exe = []() -> Result<std::filesystem::path> {
        SetLastError(0);
        auto path = current_exe();
        if (!path) {
            const DWORD err = GetLastError();
            return fail(os_error_text(static_cast<int>(err != 0 ? err : ERROR_FILE_NOT_FOUND)));
        }
        return *path;
    };
    // reg by its full path in the system folder: a reg.exe in the working
    // folder must never be the one that runs.
    const ProcessRunner run = [](std::vector<std::string> argv) {
        argv[0] = system_program(argv[0]);
        return run_process(argv);
    };
    return apply_run_key(enable, exe, run);
}

}  // namespace qm::platform
