#pragma once

#include <chrono>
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
// A symbolic link at `path` stays: the file it leads to is the one replaced
// (final_link_target), so a vault kept elsewhere through a link keeps being
// updated there.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The file that `path` finally names: a symbolic link, or a chain of them, is
// followed to the path it leads to, whether or not a file exists there yet.
// `path` itself when it is no link, or when the chain cannot be followed.
std::filesystem::path final_link_target(const std::filesystem::path& path);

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

// A temporary written to within this time may belong to a writer that is
// about to rename it (another copy of the program starting meanwhile must not
// take it away), so the clean-up below leaves it alone.
inline constexpr std::chrono::seconds kTemporaryGraceAge{60};

// Removes from `dir` (not its subfolders) the temporary files that writes cut
// short by a crash left behind. Only names of write_file_atomic's own form
// are touched; a temporary last written within kTemporaryGraceAge, or (on
// POSIX) one that its writer still holds locked, is left alone. Returns how
// many were removed.
std::size_t remove_leftover_temporaries(const std::filesystem::path& dir);

// Appends bytes at the end of a file, creating it when missing and never
// truncating it. The bytes go to the system in one append (a short write goes
// on with the rest), so what two writers append at the same moment never
// mixes. For append-only logs; the error is os_error_text's form.
Status append_file(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file; the error is os_error_text's form.
Result<std::string> read_file(const std::filesystem::path& path);

// read_file for a reader that takes no lock while another program may be
// replacing the file. A replacement on Windows (ReplaceFileW) is not one step:
// the old file is moved out of the way before the new one is moved in, and an
// open in between is refused (a sharing violation) or finds no file. Such an
// open is tried again, kLockFreeReadAttempts times at most, with pauses that
// start at kLockFreeReadPause and double (about a second in all); a missing
// file counts only while a writer's recent temporary lies beside it, so a
// file that simply does not exist costs no wait. On POSIX a replacement is
// one rename and this is read_file.
inline constexpr int kLockFreeReadAttempts = 11;
inline constexpr std::chrono::milliseconds kLockFreeReadPause{1};
Result<std::string> read_file_lock_free(const std::filesystem::path& path);

// Renames a file, replacing one that `to` names; the error is
// os_error_text's form, with the system's own error number.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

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

namespace testing {
// Called by write_file_atomic and write_file_new with the path of their
// temporary once every byte is written and flushed, just before the rename or
// move that puts it in place (on POSIX the writer still holds its lock on the
// temporary then). An empty function removes the hook.
void set_before_rename_hook(std::function<void(const std::filesystem::path& temp)> hook);
}  // namespace testing

}  // namespace qm
