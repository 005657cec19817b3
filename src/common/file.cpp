#include "common/file.h"

#include <cstring>

#include "common/bytes.h"
#include "common/unicode.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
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

#ifdef _WIN32
// Appends UTF-8 for UTF-16 text; a lone surrogate becomes U+FFFD.
void append_utf16(std::string& out, const wchar_t* w, std::size_t n) {
    auto put = [&](char32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = static_cast<char16_t>(w[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
            char32_t d = static_cast<char16_t>(w[i + 1]);
            if (d >= 0xDC00 && d <= 0xDFFF) {
                put(0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
                ++i;
                continue;
            }
        }
        put(c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
    }
}
#endif

}  // namespace

bool is_atomic_write_temporary(std::string_view name) {
    constexpr std::size_t digits = kTempSuffixBytes * 2;
    if (name.size() <= kTempMark.size() + digits) return false;
    std::string_view suffix = name.substr(name.size() - digits);
    if (suffix.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    return name.substr(name.size() - digits - kTempMark.size(), kTempMark.size()) == kTempMark;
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
    append_utf16(out, native.data(), native.size());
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

// A live writer holds its temporary locked until the rename.
bool remove_unless_busy(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) removed = ::unlink(file.c_str()) == 0;
    ::close(fd);
    return removed;
}

}  // namespace

std::string os_error_text(int err) {
    char buf[256] = {0};
    const char* text = strerror_result(strerror_r(err, buf, sizeof buf), buf);
    std::string out = text && *text ? text : "Unknown error " + std::to_string(err);
    return out + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
    // A new file is its owner's alone; a file that exists keeps its
    // permission bits (a file left to its owner alone stays so after being
    // rewritten).
    mode_t mode = 0600;
    struct stat st;
    bool existed = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (existed) mode = st.st_mode & 07777;

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
        temp = temp_path_for(path);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return errno_failure(errno);
    }
    if (fd < 0) return errno_failure(EEXIST);
    // Held until the rename: start-up's clean-up leaves a locked temporary
    // alone, since its writer is still alive.
    (void)::flock(fd, LOCK_EX | LOCK_NB);

    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return errno_failure(err);
    };
    if (existed && ::fchmod(fd, mode) != 0) return abandon(errno);
    if (!write_all(fd, bytes)) return abandon(errno);
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return errno_failure(err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return errno_failure(err);
    }
    // Make the rename itself durable; a folder that cannot be synced changes
    // nothing about the result.
    fs::path dir = path.parent_path();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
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

// A live writer holds its temporary open without sharing, so the system
// refuses to delete it.
bool remove_unless_busy(const fs::path& file) { return ::DeleteFileW(file.c_str()) != 0; }

}  // namespace

std::string os_error_text(int err) {
    wchar_t* buf = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<LPWSTR>(&buf), 0,
                               nullptr);
    std::string text;
    if (n > 0 && buf) {
        // The system's messages end with a line break.
        while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
        append_utf16(text, buf, n);
    }
    if (buf) ::LocalFree(buf);
    if (text.empty()) text = "Unknown error " + std::to_string(err);
    return text + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
    // The library reports some errors with Windows codes, others with errno
    // values; only the former are the system's own numbers.
    if (ec.category() == std::system_category()) return os_error_text(ec.value());
    return ec.message();
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
    fs::path temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < kTempAttempts && h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = temp_path_for(path);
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

    // An existing file is replaced with ReplaceFileW, which gives the new
    // file the old one's access list and attributes: a file left to the user
    // alone (icacls) stays so after every rewrite. A rename would give it
    // the folder's inherited permissions instead.
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        if (::ReplaceFileW(path.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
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
    if (!::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD err = ::GetLastError();
        ::DeleteFileW(temp.c_str());
        return fail(os_error_text(static_cast<int>(err)));
    }
    return {};
}

Status read_file_blocks(const fs::path& path, const std::function<void(std::string_view)>& each) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error_failure();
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

Result<std::string> read_file(const fs::path& path) {
    std::string out;
    auto read = read_file_blocks(path, [&](std::string_view block) { out.append(block); });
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
