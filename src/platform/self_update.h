// How the running program hands itself over to an update that has been
// downloaded and checked. Each side does what its system allows: Windows
// cannot replace a running program's file, so a command script does it after
// the program has ended; here a rename replaces it at once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace qm::platform {

// Which step failed, with the system's text.
struct HandoverError {
    enum class Step {
        NotSupported,  // installers run only on Windows
        Prepare,       // the script could not be written, or the program not replaced
        Start,         // the script or the restart could not be started
    };
    Step step;
    std::string text;
};
template <class T>
using Handover = Result<T, HandoverError>;

// Whether this side runs installers (Windows only).
bool runs_installers();

// Windows: writes the installer script into `update_dir` and starts it
// through cmd.exe /C, hidden and detached; the script waits 2 s and runs the
// installer silently. Here: NotSupported, and nothing is written.
Handover<void> hand_over_to_installer(const std::filesystem::path& installer,
                                      const std::filesystem::path& update_dir);

// Puts `new_program` in the place of the running program `exe` and has it
// started with `args` about 2 s later, once this process has ended.
// Windows: removes a quelmora-old.exe left by an earlier update, writes the
// portable script into `update_dir` (else into the program's folder) and
// starts it through cmd /C start; gives the script's path.
// Here: copies `new_program` to a temporary name beside `exe` and renames it
// over `exe` (a failure leaves `exe` as it was), then starts /bin/sh, which
// waits and then runs the program; gives the program's path.
Handover<std::filesystem::path> hand_over_to_program(const std::filesystem::path& exe,
                                                     const std::filesystem::path& new_program,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& update_dir);

}  // namespace qm::platform
