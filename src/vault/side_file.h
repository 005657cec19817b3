// Side files beside the vault (settings, sync state) read as their defaults
// when they do not parse. Before a save replaces such a file, what it held is
// kept aside, so that a damaged file is never silently overwritten.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.h"

namespace qm {

// When `file` exists as a regular file and either cannot be read or its bytes
// do not pass `reads_cleanly`, renames it to NAME.corrupt-UNIXSECONDS in the
// same folder (NAME.corrupt-UNIXSECONDS-2 and so on when that name is taken)
// and writes one line to the vault's log. A missing file, or one that reads
// cleanly, is left alone. A symbolic link is followed: the file it leads to is
// moved aside and the link stays. The error is the system's text of a failed
// rename; the caller then does not write, so the old bytes are still there.
Status keep_unreadable_aside(const std::filesystem::path& vault_path,
                             const std::filesystem::path& file,
                             const std::function<bool(std::string_view)>& reads_cleanly);

}  // namespace qm
