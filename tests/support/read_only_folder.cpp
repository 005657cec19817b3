/*
 * Makes a folder refuse new files while the object lives. A non-root user removes the folder's
 * write permission with chmod. Root, whom permissions do not stop, sets the immutable flag through
 * ioctl instead. A probe file then checks that creation really fails; if it does not, the change
 * is undone and active() reports false. On Windows nothing is done.
 */
#include "support/read_only_folder.h"

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qm::test_support {

#ifndef _WIN32

namespace {

bool set_immutable(const std::filesystem::path& dir, bool on) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // Reads the current flags first and changes only the immutable bit, keeping the other
        // attribute flags.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Whether a file can be created in the folder right now.
bool can_create_in(const std::filesystem::path& dir) {
    auto probe = dir / ".qm-write-probe";
    // The probe file is created and then unlinked at once, so a folder that is still writable is
    // left as it was.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

}  // namespace

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
        if (::chmod(dir_.c_str(), 0500) == 0) how_ = How::Permissions;
    } else if (set_immutable(dir_, true)) {
        how_ = How::Immutable;
    }
    // Example: a chmod under an account that ignores permissions succeeds, yet the probe still
    // gets created, so the change is undone.
    if (how_ != How::None && can_create_in(dir_)) undo();
}

ReadOnlyFolder::~ReadOnlyFolder() { undo(); }

void ReadOnlyFolder::undo() {
    // Restores 0700, not whatever mode the folder had before.
    if (how_ == How::Permissions) (void)::chmod(dir_.c_str(), 0700);
    if (how_ == How::Immutable) (void)set_immutable(dir_, false);
    how_ = How::None;
}

#else

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}
ReadOnlyFolder::~ReadOnlyFolder() = default;
void ReadOnlyFolder::undo() {}

#endif

}  // namespace qm::test_support
