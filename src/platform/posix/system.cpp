// Environment, paths, permissions and the file manager on POSIX systems.
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "common/file.h"
#include "common/unicode.h"
#include "platform/platform.h"
#include "platform/rules.h"

namespace qm::platform {

namespace fs = std::filesystem;

// There are three outcomes: unset gives a default EnvVar, bytes that are not valid UTF-8 give
// NotUnicode with no value, and anything else gives Set with a copy. The name is copied because
// getenv needs a NUL-terminated string.
EnvVar get_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return {};
    std::string_view value(v);
    if (!is_valid_utf8(value)) return {EnvVar::NotUnicode, {}};
    return {EnvVar::Set, std::string(value)};
}

// On this side the name goes to the program search as given, with no fixed folder put in front.
std::string system_program(std::string_view name) { return std::string(name); }

std::string invalid_argument_text() { return os_error_text(EINVAL); }

void set_binary_stdio() {}

// Whatever get_env does not report as set gives nullopt; otherwise the value is moved out.
std::optional<std::string> env_text(std::string_view name) {
    EnvVar v = get_env(name);
    if (!v.is_set()) return std::nullopt;
    return std::move(v.value);
}

// The final 1 replaces a value that is already there.
void set_env(std::string_view name, std::string_view value) {
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

namespace {

// A null name and an empty name both give none; other bytes are turned into UTF-8 by utf8_lossy.
std::optional<std::string> name_text(const char* name) {
    if (!name || !*name) return std::nullopt;
    return utf8_lossy(name);
}

}  // namespace

std::optional<std::string> user_name() {
    // sysconf may report no limit (-1), and then 1024 bytes are tried. On ERANGE the buffer
    // doubles (1024, 2048, 4096, ...) until it reaches 1 MiB. After that an ERANGE falls through
    // and gives none.
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        int rc = ::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (std::size_t{1} << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // An effective user with no passwd entry gives rc 0 and found null.
        if (rc != 0 || !found) return std::nullopt;
        return name_text(found->pw_name);
    }
}

std::optional<std::string> computer_name() {
    char buf[256] = {0};
    // The buffer starts zeroed and one byte is held back, so the name stays NUL-terminated even if
    // gethostname truncates it.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return name_text(buf);
}

std::optional<fs::path> current_exe() {
    std::error_code ec;
    // The /proc link names the running program; where /proc is absent, the error gives none.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

Result<fs::path> current_exe_or_error() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    // Unlike current_exe, the system's text comes back; an empty link is reported as ENOENT.
    if (ec) return fail(os_error_text(ec.value()));
    if (p.empty()) return fail(os_error_text(ENOENT));
    return p;
}

std::vector<std::string> program_arguments() {
    // The kernel keeps the arguments as the program received them, each
    // ended by a NUL byte.
    std::vector<std::string> args;
    auto text = read_file("/proc/self/cmdline");
    if (!text) return args;
    std::size_t start = 0;
    bool first = true;
    // The first NUL-ended piece is the program's own name and is skipped, and a last piece without
    // a NUL is never taken. Worked: "qm\0-v\0x\0" gives {"-v", "x"}.
    for (std::size_t i = 0; i < text->size(); ++i) {
        if ((*text)[i] != '\0') continue;
        if (!first) args.push_back(text->substr(start, i - start));
        first = false;
        start = i + 1;
    }
    return args;
}

fs::path temp_dir() {
    // An empty TMPDIR counts as unset.
    if (auto t = env_text("TMPDIR"); t && !t->empty()) return *t;
    return "/tmp";
}

fs::path update_dir() {
    return xdg_cache_dir(env_text("XDG_CACHE_HOME"), env_text("HOME")) / "QuelMora" / "update";
}

Result<fs::path> prepare_update_dir(const fs::path& dir) {
    std::error_code ec;
    // Only the parents are made with the default mode; the update folder itself is made with 0700,
    // so it starts private.
    if (fs::path parent = dir.parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return fail(os_error_text(ec.value()));
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno != EEXIST) return fail(os_error_text(errno));
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0) return fail(os_error_text(errno));
        // An existing entry must be a directory; one owned by another user keeps its mode.
        if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
        // A folder of ours that others may enter is closed to them again.
        if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0)
            return fail(os_error_text(errno));
    }
    // The resolved path, with links and dots gone, is what the caller gets.
    fs::path canonical = fs::canonical(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return canonical;
}

fs::path user_data_dir() { return xdg_data_dir(env_text("XDG_DATA_HOME"), env_text("HOME")); }

std::optional<fs::path> ai_client_config_dir() {
    return xdg_ai_client_dir(env_text("XDG_CONFIG_HOME"), env_text("HOME"));
}

std::string_view build_os() {
#if defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "macos";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "unix";
#endif
}

std::string_view build_arch() { return compiled_arch(); }

Status restrict_to_user(const fs::path& file) {
    // 0600 gives read and write to the owner, nothing to group or others, and drops any execute
    // bit.
    if (::chmod(file.c_str(), 0600) != 0) return fail(os_error_text(errno));
    return {};
}

std::optional<FileStatus> file_status(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileStatus status;
    status.size = static_cast<std::uint64_t>(st.st_size);
    // Worked: 3 s and 5 ns give 3000000005.
    status.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    status.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    // Device and inode together name the file, so a file replaced at the same path shows a
    // different identity.
    status.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return status;
}

std::int64_t clock_now_ns() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // CLOCK_REALTIME is wall-clock time, comparable with the file times above, and it can move
    // back when the clock is set.
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void keep_folder_private(const fs::path& dir) {
    // An empty path means the working folder.
    fs::path folder = dir.empty() ? fs::path(".") : dir;
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // Masking with 0700 keeps the owner's bits and clears group, others, setuid, setgid and
    // sticky; a failed chmod is ignored.
    if ((st.st_mode & 077) != 0) (void)::chmod(folder.c_str(), st.st_mode & 0700);
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // The walk goes one level deep and stops quietly at the first iteration error.
    for (; !ec && it != end; it.increment(ec)) {
        // lstat: a link's target may lie anywhere, and is not ours to change.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if ((st.st_mode & 077) != 0) (void)::chmod(it->path().c_str(), st.st_mode & 0700);
    }
}

namespace {

// xdg-open reads a leading "-" as an option; "./" keeps such a relative path
// a path.
std::string as_argument(const fs::path& p) {
    std::string s = p.native();
    if (!s.empty() && s.front() == '-') s = "./" + s;
    return s;
}

}  // namespace

// Nothing is shown on this side.
void show_error_message(std::string_view, std::string_view) {}

void open_folder(const fs::path& folder) {
    // A desktop without xdg-open simply shows nothing.
    (void)spawn_detached({"xdg-open", as_argument(folder)});
}

void select_in_folder(const fs::path& file) {
    // xdg-open cannot select a file; its folder is opened instead.
    fs::path folder = file.parent_path();
    // A bare file name has an empty parent, so the working folder opens.
    open_folder(folder.empty() ? fs::path(".") : folder);
}

}  // namespace qm::platform
