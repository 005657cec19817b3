// Updates on POSIX systems: the new program is renamed over the running one
// (the running process keeps its own copy open), and a shell restarts it.
#include "platform/self_update.h"

#include "common/file.h"
#include "platform/platform.h"
#include "platform/update_scripts.h"

namespace qm::platform {

namespace fs = std::filesystem;

bool runs_installers() { return false; }

Handover<void> hand_over_to_installer(const fs::path&, const fs::path&) {
    return unexpected(HandoverError{HandoverError::Step::NotSupported, {}});
}

Handover<fs::path> hand_over_to_program(const fs::path& exe, const fs::path& new_program,
                                        const std::vector<std::string>& args, const fs::path&) {
    auto bytes = read_file(new_program);
    if (!bytes) return unexpected(HandoverError{HandoverError::Step::Prepare, bytes.error().message});
    // A temporary file beside the program gets every byte and is renamed
    // over it; the program keeps its permission bits. On any failure the
    // program's file stays as it was.
    if (auto written = write_file_atomic(exe, *bytes); !written)
        return unexpected(HandoverError{HandoverError::Step::Prepare, written.error().message});
    if (auto started = spawn_detached(posix_restart_argv(exe.native(), args)); !started)
        return unexpected(HandoverError{HandoverError::Step::Start, started.error().message});
    return exe;
}

}  // namespace qm::platform
