// Keeping a damaged side file aside on Windows, where another program may
// hold the file open: the failure names the system's own reason.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "common/file.h"
#include "support/temp_dir.h"
#include "vault/settings.h"

namespace {

namespace fs = std::filesystem;
using qm::test_support::files_starting_with;
using qm::test_support::read_text;
using qm::test_support::TempDir;
using qm::test_support::write_text;

TEST(KeepAside, AFileHeldOpenByAnotherProgramStaysAndTheReasonIsTheSystems) {
    TempDir dir;
    const fs::path vault = dir.path() / "vault.json";
    const fs::path settings = dir.path() / "settings.json";
    write_text(settings, "{ damaged");
    // Open as an editor or a sync client might: others may read and write,
    // but not move or delete it.
    HANDLE held = ::CreateFileW(settings.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto saved = qm::save_settings(vault, qm::AppSettings{});
    ::CloseHandle(held);

    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, qm::os_error_text(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(read_text(settings), "{ damaged");
    EXPECT_TRUE(files_starting_with(dir.path(), "settings.json.corrupt-").empty());

    // Let go of, it is kept aside and replaced.
    ASSERT_TRUE(qm::save_settings(vault, qm::AppSettings{}).has_value());
    EXPECT_EQ(files_starting_with(dir.path(), "settings.json.corrupt-").size(), 1u);
}

}  // namespace
