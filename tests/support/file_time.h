// Setting a file's write time to the nanosecond (as far as the file system
// keeps it), for tests that make a rewrite look untouched.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qm::test_support {

// Sets the file's last write time to `modified_ns` (nanoseconds since 1970,
// the scale of platform::FileStatus). False when the system refuses.
bool set_write_time_ns(const std::filesystem::path& path, std::int64_t modified_ns);

}  // namespace qm::test_support
