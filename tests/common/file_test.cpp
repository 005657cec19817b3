#include "common/file.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using qm::test_support::read_text;
using qm::test_support::TempDir;

namespace {

// The system's texts for the failures below, as each side words them.
#ifdef _WIN32
const std::string kNoFile = qm::os_error_text(ERROR_FILE_NOT_FOUND);
const std::string kNoFolder = qm::os_error_text(ERROR_PATH_NOT_FOUND);
const std::string kFolderInTheWay = qm::os_error_text(ERROR_ACCESS_DENIED);
const std::string kReadAFolder = qm::os_error_text(ERROR_ACCESS_DENIED);
#else
const std::string kNoFile = "No such file or directory (os error 2)";
const std::string kNoFolder = kNoFile;
const std::string kFolderInTheWay = "Is a directory (os error 21)";
const std::string kReadAFolder = "Is a directory (os error 21)";
#endif

class FileTest : public ::testing::Test {
protected:
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    TempDir tmp_{"qm-file-"};
    const fs::path dir_ = tmp_.path();
};

TEST(OsErrorText, HasTheSystemTextAndNumber) {
#ifdef _WIN32
    // The system's own message (its words depend on the system's language).
    for (int err : {2, 5}) {
        const std::string text = qm::os_error_text(err);
        SCOPED_TRACE(text);
        EXPECT_TRUE(text.ends_with(" (os error " + std::to_string(err) + ")"));
        EXPECT_FALSE(text.starts_with("Unknown error"));
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
    EXPECT_EQ(qm::os_error_text(0x7ffffff0), "Unknown error 2147483632 (os error 2147483632)");
#else
    EXPECT_EQ(qm::os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(qm::os_error_text(13), "Permission denied (os error 13)");
#endif
}

TEST_F(FileTest, WritesAndReplacesWholeFilesWithoutLeftovers) {
    fs::path target = dir_ / "vault.json";
    std::string binary("a\0b\xff\n", 5);
    ASSERT_TRUE(qm::write_file_atomic(target, binary).has_value());
    EXPECT_EQ(read_text(target), binary);

    ASSERT_TRUE(qm::write_file_atomic(target, "second").has_value());
    auto read = qm::read_file(target);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, "second");

    ASSERT_TRUE(qm::write_file_atomic(target, "").has_value());
    EXPECT_EQ(read_text(target), "");
    EXPECT_EQ(names(), std::vector<std::string>{"vault.json"});  // no temporary file left
}

TEST_F(FileTest, RewriteKeepsTheFilesPermissionBits) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX permission bits; the Windows access list across a rewrite is held by the "
                    "platform tests (FileRestriction)";
#else
    fs::path target = dir_ / "agent-key.json";
    ASSERT_TRUE(qm::write_file_atomic(target, "one").has_value());
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_TRUE(qm::write_file_atomic(target, "two").has_value());
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// The write itself fails half-way: a file size limit makes write() refuse
// with EFBIG after the first bytes. The old content must stay whole and the
// temporary file must go.
TEST_F(FileTest, FailedWriteKeepsTheOldFileWhole) {
#ifdef _WIN32
    GTEST_SKIP() << "a write is made to fail half-way by a file size limit (RLIMIT_FSIZE), which only POSIX has";
#else
    fs::path target = dir_ / "vault.json";
    const std::string old_content(10000, 'o');
    ASSERT_TRUE(qm::write_file_atomic(target, old_content).has_value());

    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = qm::write_file_atomic(target, std::string(100000, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "File too large (os error 27)");
    EXPECT_EQ(read_text(target), old_content);
    EXPECT_EQ(names(), std::vector<std::string>{"vault.json"});
#endif
}

TEST_F(FileTest, FailedRenameOrCreateReportsTheSystemErrorAndLeavesNothing) {
    // A folder in the target's place: the rename over it fails.
    fs::path folder_target = dir_ / "taken";
    fs::create_directories(folder_target / "inner");
    auto r = qm::write_file_atomic(folder_target, "data");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, kFolderInTheWay);
    EXPECT_TRUE(fs::is_directory(folder_target / "inner"));
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});

    // A missing folder: not created.
    r = qm::write_file_atomic(dir_ / "missing" / "vault.json", "data");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, kNoFolder);
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(FileTest, ReadFileErrors) {
    auto missing = qm::read_file(dir_ / "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, kNoFile);
    auto folder = qm::read_file(dir_);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message, kReadAFolder);
}

TEST(WithExtension, ReplacesTheLastExtension) {
    struct Case {
        const char* path;
        const char* ext;
        const char* want;
    } cases[] = {
        {"dir/vault.json", "agent-config.json", "dir/vault.agent-config.json"},
        {"vault.json", "agent-bridge.token", "vault.agent-bridge.token"},
        {"dir/quelmora.log", "log.1", "dir/quelmora.log.1"},
        {"dir/vault", "agent-key.json", "dir/vault.agent-key.json"},
        {"dir/archive.tar.gz", "zip", "dir/archive.tar.zip"},
        {"dir/.hidden", "json", "dir/.hidden.json"},
        {"dir.d/vault", "json", "dir.d/vault.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " + " + c.ext);
        EXPECT_EQ(qm::with_extension(c.path, c.ext), fs::path(c.want));
    }
}

TEST(PathText, ReplacesBytesThatAreNotUtf8) {
    EXPECT_EQ(qm::path_text(qm::path_from_utf8("/tmp/хранилище/vault.json")), "/tmp/хранилище/vault.json");
#ifdef _WIN32
    // Windows paths are UTF-16: a lone surrogate is what cannot be UTF-8.
    EXPECT_EQ(qm::path_text(fs::path(L"C:\\a\xD800" L"b")), "C:\\a\xEF\xBF\xBD" "b");
#else
    EXPECT_EQ(qm::path_text(fs::path("/tmp/a\xff\xfe" "b")), "/tmp/a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
#endif
    EXPECT_EQ(qm::path_from_utf8("dir/файл.json"), fs::path(u8"dir/файл.json"));
}

}  // namespace
