// The system's texts for the failures the tests provoke, as each side words
// them (Windows' own words depend on the system's language).
#pragma once

#include <string>

#include "common/file.h"

namespace qm::test_support {

// A named file that does not exist: ENOENT and ERROR_FILE_NOT_FOUND are both 2.
inline std::string no_such_file_text() { return qm::os_error_text(2); }

// A folder standing where a file is written or read: POSIX says EISDIR,
// Windows refuses to open a folder as a file with ERROR_ACCESS_DENIED.
inline std::string folder_in_the_way_text() {
#ifdef _WIN32
    return qm::os_error_text(5);
#else
    return qm::os_error_text(21);
#endif
}

}  // namespace qm::test_support
