/*
 * Sets only a file's last write time from nanoseconds since 1970. On Windows it converts them to
 * FILETIME ticks and writes them through a handle opened just for attributes. On other systems it
 * calls utimensat and leaves the access time as it is.
 */
#include "support/file_time.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace qm::test_support {

bool set_write_time_ns(const std::filesystem::path& path, std::int64_t modified_ns) {
#ifdef _WIN32
    // FILETIME counts 100 ns ticks since 1601.
    const std::uint64_t ticks = static_cast<std::uint64_t>(modified_ns / 100 + 116444736000000000LL);
    // The 64-bit tick count is split into its low and high 32-bit halves, which is the layout
    // FILETIME uses; nanoseconds below 100 are dropped by the division.
    FILETIME t{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
    HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = ::SetFileTime(h, nullptr, nullptr, &t) != 0;
    ::CloseHandle(h);
    return ok;
#else
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time unchanged, so only times[1], the modification time, is
    // written.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(modified_ns / 1'000'000'000);
    // Example: 1'700'000'000'123'456'789 ns gives tv_sec 1'700'000'000 and tv_nsec 123'456'789.
    times[1].tv_nsec = static_cast<long>(modified_ns % 1'000'000'000);
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

}  // namespace qm::test_support
