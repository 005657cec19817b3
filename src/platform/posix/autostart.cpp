// Autostart here: an XDG autostart entry whose Exec line starts the running
// executable.
#include "platform/autostart.h"

#include <cerrno>
#include <system_error>

#include "common/file.h"

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> entry_path() {
    return xdg_autostart_entry(env_text("XDG_CONFIG_HOME"), env_text("HOME"));
}

Status enable() {
    auto entry = entry_path();
    if (!entry) return fail("neither XDG_CONFIG_HOME nor HOME is set");
    errno = 0;
    auto exe = current_exe();
    if (!exe) return fail(os_error_text(errno != 0 ? errno : ENOENT));
    auto text = desktop_entry_text(exe->native());
    if (!text) return fail("the program's path cannot be written into an autostart entry: " + path_text(*exe));

    std::error_code ec;
    fs::create_directories(entry->parent_path(), ec);
    if (ec) return fail(os_error_text(ec.value()));
    return write_file_atomic(*entry, *text);
}

Status disable() {
    auto entry = entry_path();
    if (!entry) return {};  // nowhere an entry could be, so none is there
    std::error_code ec;
    fs::remove(*entry, ec);  // a missing entry is no error
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

}  // namespace

Status set_autostart(bool enable_it) { return enable_it ? enable() : disable(); }

}  // namespace qm::platform
