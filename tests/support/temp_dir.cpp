/*
 * Creates a test's own temporary folder with a random name and removes it with all its contents at
 * the end. Small helpers read and write whole files as raw bytes. read_text returns "<missing>"
 * instead of throwing.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "common/bytes.h"

namespace fs = std::filesystem;

namespace qm::test_support {

TempDir::TempDir(std::string_view prefix) {
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Eight random bytes give sixteen hex characters, for example "qm-test-" followed by 16
        // hex digits.
        fs::path candidate = base / (std::string(prefix) + to_hex(random_bytes(8)));
        // create_directory is false when the name is taken: then another name.
        if (fs::create_directory(candidate)) {
            path_ = std::move(candidate);
            return;
        }
    }
    // After sixteen taken names the constructor gives up and throws.
    throw std::runtime_error("no free temporary folder name");
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken the owner's rights away from the folder itself.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // The error_code overloads keep the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
}

std::string read_text(const fs::path& path) {
    std::error_code ec;
    // A folder is reported as missing, the same as an absent file.
    if (fs::is_directory(path, ec)) return "<missing>";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, std::string_view text) {
    // The temporary stream truncates the file, writes and closes at the end of the statement; a
    // failure is not reported.
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<fs::path> files_starting_with(const fs::path& dir, std::string_view prefix) {
    std::vector<fs::path> out;
    // Without an error_code, directory_iterator throws filesystem_error when `dir` cannot be
    // opened.
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    }
    return out;
}

}  // namespace qm::test_support
