#include "common/file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "common/bytes.h"
#include "common/unicode.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdio>  // renameat2
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr int kTempAttempts = 16;

// The temporary file lies beside the target so that the final rename stays
// on one file system; its random suffix keeps two writers apart.
constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempSuffixBytes = 6;

fs::path temp_path_for(const fs::path& path) {
    fs::path name = path.filename();
    name += std::string(kTempMark) + to_hex(random_bytes(kTempSuffixBytes));
    return path.parent_path() / name;
}

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_before_rename;  // guarded by g_hook_mutex

void before_rename(const fs::path& temp) {
    std::function<void(const fs::path&)> hook;
    {
        std::lock_guard<std::mutex> guard(g_hook_mutex);
        hook = g_before_rename;
    }
    if (hook) hook(temp);
}

// Whether a file last written at `written` (seconds since 1970) may still be
// a live writer's temporary. A time ahead of the clock counts as recent.
bool written_recently(std::int64_t written, std::int64_t now) {
    return written > now - static_cast<std::int64_t>(kTemporaryGraceAge.count());
}

}  // namespace

bool is_atomic_write_temporary(std::string_view name) {
    constexpr std::size_t digits = kTempSuffixBytes * 2;
    if (name.size() <= kTempMark.size() + digits) return false;
    std::string_view suffix = name.substr(name.size() - digits);
    if (suffix.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    return name.substr(name.size() - digits - kTempMark.size(), kTempMark.size()) == kTempMark;
}

void testing::set_before_rename_hook(std::function<void(const fs::path& temp)> hook) {
    std::lock_guard<std::mutex> guard(g_hook_mutex);
    g_before_rename = std::move(hook);
}

namespace {
bool remove_unless_busy(const fs::path& file);
}  // namespace

std::size_t remove_leftover_temporaries(const fs::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        if (!is_atomic_write_temporary(path_text(it->path().filename()))) continue;
        if (remove_unless_busy(it->path())) ++removed;
    }
    return removed;
}

fs::path with_extension(const fs::path& path, std::string_view ext) {
    fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return path;
    fs::path out = path;
    out.replace_extension(path_from_utf8(ext));
    return out;
}

std::string path_text(const fs::path& path) {
    const auto& native = path.native();
#ifdef _WIN32
    std::string out;
    append_utf16(out, native, LoneSurrogate::Replace);
    return out;
#else
    return utf8_lossy(native);
#endif
}

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

#ifndef _WIN32

namespace {

// glibc gives the GNU strerror_r, other systems the XSI one; both are caught.
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }

Status errno_failure(int err) { return fail(os_error_text(err)); }

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

namespace {

// A live writer holds its temporary locked until after the rename, and one
// that has just written it is left alone whatever its lock.
bool remove_unless_busy(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        !written_recently(static_cast<std::int64_t>(st.st_mtime), static_cast<std::int64_t>(::time(nullptr))) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        removed = ::unlink(file.c_str()) == 0;
    ::close(fd);
    return removed;
}

void sync_folder_of(const fs::path& path) {
    // Makes a rename durable; a folder that cannot be synced changes nothing
    // about the result.
    fs::path dir = path.parent_path();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace

std::string os_error_text(int err) {
    char buf[256] = {0};
    const char* text = strerror_result(strerror_r(err, buf, sizeof buf), buf);
    std::string out = text && *text ? text : "Unknown error " + std::to_string(err);
    return out + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

fs::path final_link_target(const fs::path& path) {
    // As many links as the system itself follows in one path.
    constexpr int kMaxLinks = 40;
    fs::path at = path;
    for (int i = 0; i < kMaxLinks; ++i) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(at, ec)) || ec) return at;
        fs::path to = fs::read_symlink(at, ec);
        if (ec || to.empty()) return path;
        at = to.is_absolute() ? to : at.parent_path() / to;
    }
    return path;  // a loop: nothing to follow
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
    const fs::path target = final_link_target(path);
    // A new file is its owner's alone; a file that exists keeps its
    // permission bits (a file left to its owner alone stays so after being
    // rewritten).
    mode_t mode = 0600;
    struct stat st;
    bool existed = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (existed) mode = st.st_mode & 07777;

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
        temp = temp_path_for(target);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return errno_failure(errno);
    }
    if (fd < 0) return errno_failure(EEXIST);
    // Held until after the rename: start-up's clean-up leaves a locked
    // temporary alone, since its writer is still alive.
    (void)::flock(fd, LOCK_EX | LOCK_NB);

    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return errno_failure(err);
    };
    if (existed && ::fchmod(fd, mode) != 0) return abandon(errno);
    if (!write_all(fd, bytes)) return abandon(errno);
    if (::fsync(fd) != 0) return abandon(errno);
    before_rename(temp);
    if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);
    // The bytes are on disk already; closing can no longer lose any.
    ::close(fd);
    sync_folder_of(target);
    return {};
}

Status write_file_new(const fs::path& path, std::string_view bytes, NewFileMode mode) {
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
        temp = temp_path_for(path);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return errno_failure(errno);
    }
    if (fd < 0) return errno_failure(EEXIST);
    // Held until the move is done, as in write_file_atomic.
    (void)::flock(fd, LOCK_EX | LOCK_NB);

    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return errno_failure(err);
    };
    // The owner may run a program; nobody else gets any access.
    if (mode == NewFileMode::Executable && ::fchmod(fd, 0700) != 0) return abandon(errno);
    if (!write_all(fd, bytes)) return abandon(errno);
    if (::fsync(fd) != 0) return abandon(errno);
    before_rename(temp);
    // The move never replaces: renameat2 with RENAME_NOREPLACE, or where the
    // file system lacks it, a hard link under the final name (which fails on
    // an existing name just the same) and the temporary's removal.
    bool moved = false;
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        moved = true;
    } else if (errno != EINVAL && errno != ENOSYS) {
        return abandon(errno);
    }
#endif
    if (!moved) {
        if (::link(temp.c_str(), path.c_str()) != 0) return abandon(errno);
        ::unlink(temp.c_str());
    }
    ::close(fd);
    sync_folder_of(path);
    return {};
}

Status rename_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure(errno);
    return {};
}

Status read_file_blocks(const fs::path& path, const std::function<void(std::string_view)>& each) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_failure(errno);
    std::string buf(kReadBlockSize, '\0');
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return errno_failure(err);
        }
        if (n == 0) break;
        each(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return {};
}

Result<std::string> read_file(const fs::path& path) {
    std::string out;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    auto read = read_file_blocks(path, [&](std::string_view block) { out.append(block); });
    if (!read) return unexpected(std::move(read).error());
    return out;
}

// A rename is one step here: a reader never meets a file half replaced.
Result<std::string> read_file_lock_free(const fs::path& path) { return read_file(path); }

Status remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return errno_failure(errno);
    return {};
}

Status append_file(const fs::path& path, std::string_view bytes) {
    // With O_APPEND every write lands at the end of the file as one piece.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno_failure(errno);
    bool ok = write_all(fd, bytes);
    int err = errno;
    ::close(fd);
    if (!ok) return errno_failure(err);
    return {};
}

#else  // _WIN32

namespace {

Status last_error_failure() { return fail(os_error_text(static_cast<int>(::GetLastError()))); }

// 100 ns ticks from 1601 to 1970.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;

std::int64_t unix_seconds(const FILETIME& t) {
    const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    if (ticks < kUnixEpochTicks) return 0;
    return static_cast<std::int64_t>((ticks - kUnixEpochTicks) / kTicksPerSecond);
}

// A live writer holds its temporary open without sharing while it writes, so
// the system refuses to delete it then; between closing it and the
// replacement only its recent write time keeps it.
bool remove_unless_busy(const fs::path& file) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return false;
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    if (written_recently(unix_seconds(data.ftLastWriteTime), unix_seconds(now))) return false;
    return ::DeleteFileW(file.c_str()) != 0;
}

// Opens a file for reading, sharing it with writers and with a replacement;
// the system's error code on failure.
HANDLE open_for_reading(const fs::path& path) {
    return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

Status read_blocks(HANDLE h, const std::function<void(std::string_view)>& each) {
    std::string buf(kReadBlockSize, '\0');
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
            DWORD err = ::GetLastError();
            ::CloseHandle(h);
            return fail(os_error_text(static_cast<int>(err)));
        }
        if (n == 0) break;
        each(std::string_view(buf.data(), n));
    }
    ::CloseHandle(h);
    return {};
}

// A message with its insert sequences ("%1 is not a valid Win32
// application.") left out: there is nothing to put in their place. An insert
// is "%" and a number from 1 to 99, optionally followed by "!format!"; the
// space it stood beside goes with it, so no doubled space or space before a
// full stop is left. The final line break goes too.
std::wstring without_inserts(std::wstring_view message) {
    auto is_digit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
    std::wstring out;
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] == L'%' && i + 1 < message.size() && message[i + 1] >= L'1' && message[i + 1] <= L'9') {
            std::size_t next = i + 2;
            if (next < message.size() && is_digit(message[next])) ++next;
            if (next < message.size() && message[next] == L'!') {
                const std::size_t close = message.find(L'!', next + 1);
                if (close != std::wstring_view::npos) next = close + 1;
            }
            const wchar_t after = next < message.size() ? message[next] : L'\0';
            if (after == L' ' && (out.empty() || out.back() == L' ')) {
                ++next;  // "%1 is" at the start, or "a %1 b"
            } else if (after == L'.' || after == L',' || after == L';' || after == L':' || after == L')' ||
                       after == L'\r' || after == L'\n' || after == L'\0') {
                while (!out.empty() && out.back() == L' ') out.pop_back();  // "for %1."
            }
            i = next - 1;
            continue;
        }
        out.push_back(message[i]);
    }
    while (!out.empty() && (out.back() == L' ' || out.back() == L'\r' || out.back() == L'\n')) out.pop_back();
    return out;
}

// The Windows error of the same meaning as an errno value that the C library
// reports; 0 when there is none.
DWORD windows_error_for_errno(int err) {
    switch (err) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case EACCES: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_FILE_EXISTS;
        case ENOSPC: return ERROR_DISK_FULL;
        case EROFS: return ERROR_WRITE_PROTECT;
        case ENOTDIR: return ERROR_DIRECTORY;
        case EISDIR: return ERROR_ACCESS_DENIED;
        case EBUSY: return ERROR_BUSY;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return 0;
    }
}

}  // namespace

std::string os_error_text(int err) {
    // Without FORMAT_MESSAGE_IGNORE_INSERTS the system would read arguments
    // that nobody passed; the inserts it leaves are taken out below.
    wchar_t* buf = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<LPWSTR>(&buf), 0,
                               nullptr);
    std::string text;
    if (n > 0 && buf) {
        const std::wstring message = without_inserts(std::wstring_view(buf, n));
        append_utf16(text, message, LoneSurrogate::Replace);
    }
    if (buf) ::LocalFree(buf);
    if (text.empty()) text = "Unknown error " + std::to_string(err);
    return text + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
    // The library reports some errors with Windows codes, others with errno
    // values (EACCES is 13, which as a Windows code means "The data is
    // invalid"): an errno value is told in the system's words for the
    // Windows error of the same meaning.
    if (ec.category() == std::system_category()) return os_error_text(ec.value());
    if (ec.category() == std::generic_category()) {
        if (DWORD err = windows_error_for_errno(ec.value()); err != 0) return os_error_text(static_cast<int>(err));
    }
    return ec.message();
}

fs::path final_link_target(const fs::path& path) {
    // Only a symbolic link is followed: other reparse points (a file that a
    // cloud folder keeps on line, for one) are the file itself.
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW(path.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return path;
    ::FindClose(find);
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || found.dwReserved0 != IO_REPARSE_TAG_SYMLINK)
        return path;
    // Opening the name follows its links; the handle then knows the file's
    // own path. A link that leads nowhere cannot be opened and stays as it is.
    HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return path;
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), VOLUME_NAME_DOS);
    if (n >= buf.size()) {
        buf.resize(n + 1);
        n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), VOLUME_NAME_DOS);
    }
    ::CloseHandle(h);
    if (n == 0 || n >= buf.size()) return path;
    buf.resize(n);
    return fs::path(buf);
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
    const fs::path target = final_link_target(path);
    fs::path temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < kTempAttempts && h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = temp_path_for(target);
        h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) return last_error_failure();
    }
    if (h == INVALID_HANDLE_VALUE) return last_error_failure();

    auto abandon = [&] {
        DWORD err = ::GetLastError();
        ::CloseHandle(h);
        ::DeleteFileW(temp.c_str());
        return fail(os_error_text(static_cast<int>(err)));
    };
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return abandon();
        bytes.remove_prefix(written);
    }
    if (!::FlushFileBuffers(h)) return abandon();
    ::CloseHandle(h);
    before_rename(temp);

    // An existing file is replaced with ReplaceFileW, which gives the new
    // file the old one's access list and attributes: a file left to the user
    // alone (icacls) stays so after every rewrite. A rename would give it
    // the folder's inherited permissions instead.
    const DWORD attrs = ::GetFileAttributesW(target.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        if (::ReplaceFileW(target.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                           nullptr))
            return {};
        const DWORD err = ::GetLastError();
        // These two leave the new file under its temporary name while the
        // old one is already gone or moved aside: the rename below puts the
        // whole new file in place. A target that vanished in between is a
        // plain rename too. Any other failure leaves the old file as it was.
        if (err != ERROR_UNABLE_TO_MOVE_REPLACEMENT && err != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 &&
            err != ERROR_FILE_NOT_FOUND) {
            ::DeleteFileW(temp.c_str());
            return fail(os_error_text(static_cast<int>(err)));
        }
    }
    if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD err = ::GetLastError();
        ::DeleteFileW(temp.c_str());
        return fail(os_error_text(static_cast<int>(err)));
    }
    return {};
}

Status rename_file(const fs::path& from, const fs::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error_failure();
    return {};
}

Status write_file_new(const fs::path& path, std::string_view bytes, NewFileMode) {
    fs::path temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < kTempAttempts && h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = temp_path_for(path);
        h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) return last_error_failure();
    }
    if (h == INVALID_HANDLE_VALUE) return last_error_failure();

    auto abandon = [&](DWORD err) {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        ::DeleteFileW(temp.c_str());
        return fail(os_error_text(static_cast<int>(err)));
    };
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return abandon(::GetLastError());
        bytes.remove_prefix(written);
    }
    if (!::FlushFileBuffers(h)) return abandon(::GetLastError());
    ::CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    before_rename(temp);
    // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing name.
    if (!::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) return abandon(::GetLastError());
    return {};
}

Status read_file_blocks(const fs::path& path, const std::function<void(std::string_view)>& each) {
    HANDLE h = open_for_reading(path);
    if (h == INVALID_HANDLE_VALUE) return last_error_failure();
    return read_blocks(h, each);
}

Result<std::string> read_file(const fs::path& path) {
    std::string out;
    auto read = read_file_blocks(path, [&](std::string_view block) { out.append(block); });
    if (!read) return unexpected(std::move(read).error());
    return out;
}

// Whether a writer is replacing `path` at this moment: a temporary of its
// name, written within kTemporaryGraceAge, lies beside it. During a
// replacement the new file waits under that name until it is moved in.
bool replacement_under_way(const fs::path& path) {
    fs::path pattern = path;
    pattern += std::string(kTempMark) + "*";
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return false;
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    // The pattern also matches short (8.3) names: the long name must be the
    // file's own name and the temporary's suffix.
    const std::wstring prefix = path.filename().wstring() + std::wstring(kTempMark.begin(), kTempMark.end());
    bool under_way = false;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const std::wstring_view long_name(found.cFileName);
        std::string name;
        append_utf16(name, long_name, LoneSurrogate::Replace);
        if (long_name.starts_with(prefix) && is_atomic_write_temporary(name) &&
            written_recently(unix_seconds(found.ftLastWriteTime), unix_seconds(now)))
            under_way = true;
    } while (!under_way && ::FindNextFileW(find, &found));
    ::FindClose(find);
    return under_way;
}

Result<std::string> read_file_lock_free(const fs::path& path) {
    HANDLE h = INVALID_HANDLE_VALUE;
    auto pause = kLockFreeReadPause;
    for (int attempt = 1;; ++attempt) {
        h = open_for_reading(path);
        if (h != INVALID_HANDLE_VALUE) break;
        DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND && !replacement_under_way(path)) {
            // No writer at work: the file is missing, unless a replacement
            // ended between the open and the look.
            h = open_for_reading(path);
            if (h != INVALID_HANDLE_VALUE) break;
            err = ::GetLastError();
            return fail(os_error_text(static_cast<int>(err)));
        }
        // While ReplaceFileW puts the new file in place, the name is held
        // without sharing or is gone for a moment.
        const bool replacing = err == ERROR_SHARING_VIOLATION || err == ERROR_FILE_NOT_FOUND;
        if (!replacing || attempt == kLockFreeReadAttempts) return fail(os_error_text(static_cast<int>(err)));
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
    std::string out;
    auto read = read_blocks(h, [&](std::string_view block) { out.append(block); });
    if (!read) return unexpected(std::move(read).error());
    return out;
}

Status remove_file(const fs::path& path) {
    if (!::DeleteFileW(path.c_str())) return last_error_failure();
    return {};
}

Status append_file(const fs::path& path, std::string_view bytes) {
    // FILE_APPEND_DATA alone makes every WriteFile an append at the end.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error_failure();
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) {
            DWORD err = ::GetLastError();
            ::CloseHandle(h);
            return fail(os_error_text(static_cast<int>(err)));
        }
        bytes.remove_prefix(written);
    }
    ::CloseHandle(h);
    return {};
}

#endif

}  // namespace qm
