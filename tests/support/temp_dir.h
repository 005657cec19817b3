// A temporary folder of a test's own and small whole-file helpers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test_support {

// A fresh folder under the system's temporary folder (named `prefix` and
// random hex), removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "qm-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole file as bytes, or "<missing>" when it is no file that can be
// opened (so that a missing file never compares equal to an empty one).
std::string read_text(const std::filesystem::path& path);

// Writes `text` as the whole file, as is.
void write_text(const std::filesystem::path& path, std::string_view text);

// The entries of `dir` whose file name starts with `prefix`, in the order the
// folder lists them.
std::vector<std::filesystem::path> files_starting_with(const std::filesystem::path& dir,
                                                       std::string_view prefix);

}  // namespace qm::test_support
