// The connector beside the program on Windows: quelmora-mcp.exe written
// whole when missing, an existing file never touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell/shell.h"
#include "support/temp_dir.h"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;

TEST(ConnectorBeside, WrittenWholeWhenMissingAndNeverReplaced) {
    test_support::TempDir dir("qm-beside-");
    const std::string image(200000, 'm');
    const fs::path program = dir.path() / "quelmora.exe";
    ASSERT_TRUE(write_connector_beside(program, as_bytes(image)).has_value());
    EXPECT_TRUE(test_support::read_text(dir.path() / "quelmora-mcp.exe") == image);
    EXPECT_EQ(test_support::files_starting_with(dir.path(), "").size(), 1u);

    test_support::write_text(dir.path() / "quelmora-mcp.exe", "an older connector");
    ASSERT_TRUE(write_connector_beside(program, as_bytes(image)).has_value());
    EXPECT_EQ(test_support::read_text(dir.path() / "quelmora-mcp.exe"), "an older connector");
}

}  // namespace
}  // namespace qm::shell
