#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace qm {

// The operating system's text for an error number, in the form
// "No such file or directory (os error 2)".
std::string os_error_text(int err);
// The same for an error of std::filesystem.
std::string os_error_text(const std::error_code& ec);

// Writes the whole file or nothing: a temporary file in the same folder gets
// all the bytes and is flushed to disk, then renamed over the target. On any
// failure the old file stays as it was and the error is os_error_text's form.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// How write_file_new leaves a new file: readable and writable by its owner
// alone, or also executable by its owner (a program).
enum class NewFileMode { Private, Executable };

// Writes a file that must not exist yet: a temporary file in the same folder
// gets all the bytes and is flushed to disk, then moved to `path` by a move
// that never replaces (an existing file stays untouched and the error is the
// system's "file exists" text). On any failure the temporary is removed and
// nothing is left at `path`.
Status write_file_new(const std::filesystem::path& path, std::string_view bytes,
                      NewFileMode mode = NewFileMode::Private);

// Whether a file name has the form of write_file_atomic's temporary files:
// the target's name, ".tmp-" and 12 lower-case hex digits.
bool is_atomic_write_temporary(std::string_view file_name);

// Removes from `dir` (not its subfolders) the temporary files that writes cut
// short by a crash left behind. Only names of write_file_atomic's own form
// are touched, and a temporary whose writer is still at work is left alone.
// Returns how many were removed.
std::size_t remove_leftover_temporaries(const std::filesystem::path& dir);

// Appends bytes at the end of a file, creating it when missing and never
// truncating it. The bytes go to the system in one append (a short write goes
// on with the rest), so what two writers append at the same moment never
// mixes. For append-only logs; the error is os_error_text's form.
Status append_file(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file; the error is os_error_text's form.
Result<std::string> read_file(const std::filesystem::path& path);

// Deletes one file. A file that does not exist is an error too (the system's
// not-found text), unlike std::filesystem::remove.
Status remove_file(const std::filesystem::path& path);

// Reads a file from start to end in blocks of 65,536 bytes (the last may be
// shorter), handing each to `each`; the file is closed in every case. The
// error is os_error_text's form.
inline constexpr std::size_t kReadBlockSize = 65536;
Status read_file_blocks(const std::filesystem::path& path, const std::function<void(std::string_view)>& each);

// The path with its extension replaced: ("dir/vault.json", "agent-config.json")
// gives "dir/vault.agent-config.json".
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext);

// A path as text for replies and logs: anything that is not valid UTF-8
// becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);
// A path from UTF-8 text (on Windows the text is not read in the ANSI code
// page, which std::filesystem::path(std::string) would do).
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace qm
