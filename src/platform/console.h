// The standard streams of a console program as plain bytes, and its
// arguments as UTF-8. A program that speaks a protocol on its standard input
// and output (the connector) needs both untouched: no "\n" made "\r\n" on
// Windows, no signal when the reader has gone away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qm::platform {

// Up to out.size() bytes of standard input; 0 at its end. An interrupted read
// is retried; the error is the system's text.
Result<std::size_t> read_stdin(std::span<std::uint8_t> out);

// Writes every byte to standard output or standard error, or fails with the
// system's text (a reader that has gone away is such a failure, never a
// signal once ignore_broken_pipe has run).
Status write_stdout(std::string_view bytes);
Status write_stderr(std::string_view bytes);

// A write to a pipe whose reader has gone away fails instead of ending the
// process (SIGPIPE is ignored here; Windows has no such signal).
void ignore_broken_pipe();

// The arguments after the program's own name, as UTF-8: here argv as given;
// on Windows the wide command line split by the system's rules, with text
// that is not valid UTF-16 replaced.
std::vector<std::string> program_arguments(int argc, char** argv);

// The process that started this one.
struct ParentProcess {
    std::string name;  // the program's file name ("node", "Code.exe"); may be empty
    std::string path;  // the program's full path; may be empty
};
// None when the parent cannot be found (no parent id, or neither a name nor
// a path could be read). Here: getppid and the target of /proc/PID/exe;
// Windows: a Toolhelp32 snapshot and QueryFullProcessImageNameW.
std::optional<ParentProcess> parent_process();

}  // namespace qm::platform
