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
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using qm::test_support::read_text;
using qm::test_support::write_text;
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
    // A message written for an insert ("%1 is not a valid Win32
    // application.") keeps its words and loses the bare insert.
    const std::string bad_exe = qm::os_error_text(ERROR_BAD_EXE_FORMAT);
    SCOPED_TRACE(bad_exe);
    EXPECT_EQ(bad_exe.find('%'), std::string::npos);
    EXPECT_TRUE(bad_exe.ends_with(" (os error 193)"));
    EXPECT_FALSE(bad_exe.starts_with(" ") || bad_exe.starts_with("Unknown error") || bad_exe.starts_with("."));
    EXPECT_EQ(bad_exe.find("  "), std::string::npos);
    EXPECT_EQ(bad_exe.find(" ."), std::string::npos);
    // The library reports some errors as errno values: EACCES is 13, which
    // as a Windows code is "The data is invalid".
    EXPECT_EQ(qm::os_error_text(std::make_error_code(std::errc::permission_denied)),
              qm::os_error_text(ERROR_ACCESS_DENIED));
    EXPECT_EQ(qm::os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
              qm::os_error_text(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(qm::os_error_text(std::error_code(ERROR_SHARING_VIOLATION, std::system_category())),
              qm::os_error_text(ERROR_SHARING_VIOLATION));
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

// Makes a file look last written two minutes ago: older than the clean-up's
// grace time.
void backdate(const fs::path& file) {
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::minutes(2));
}

// Another copy of the program starts, and cleans up leftover temporaries,
// while this one sits between the last write of a save and its rename: the
// save still succeeds. The temporary is kept by its recent write time and, on
// POSIX, by its writer's lock alone when it looks old.
TEST_F(FileTest, CleanUpDuringASaveLeavesTheSaveWhole) {
    struct HookReset {
        ~HookReset() { qm::testing::set_before_rename_hook({}); }
    } reset;
    const fs::path target = dir_ / "vault.json";
    ASSERT_TRUE(qm::write_file_atomic(target, "old").has_value());
    struct Case {
        const char* name;
        bool looks_old;
    } cases[] = {
        {"just written", false},
#ifndef _WIN32
        {"written long ago, still locked by its writer", true},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<fs::path> at_rename;
        std::promise<void> go_on;
        std::shared_future<void> go = go_on.get_future().share();
        qm::testing::set_before_rename_hook([&](const fs::path& temp) {
            at_rename.set_value(temp);
            go.wait();
        });
        const std::string content = std::string("new: ") + c.name;
        auto save = std::async(std::launch::async, [&] { return qm::write_file_atomic(target, content); });
        const fs::path temp = at_rename.get_future().get();
        if (c.looks_old) backdate(temp);
        EXPECT_EQ(qm::remove_leftover_temporaries(dir_), 0u);
        EXPECT_TRUE(fs::exists(temp));
        go_on.set_value();
        auto saved = save.get();
        qm::testing::set_before_rename_hook({});
        EXPECT_TRUE(saved.has_value()) << saved.error().message;
        EXPECT_EQ(read_text(target), content);
        EXPECT_EQ(names(), std::vector<std::string>{"vault.json"});
    }

    // What a writer that died left behind goes once it is old; a recent one
    // (its writer may yet rename it) stays.
    write_text(dir_ / "vault.json.tmp-0123456789ab", "dead writer's");
    write_text(dir_ / "settings.json.tmp-ba9876543210", "recent");
    backdate(dir_ / "vault.json.tmp-0123456789ab");
    EXPECT_EQ(qm::remove_leftover_temporaries(dir_), 1u);
    EXPECT_EQ(names(), (std::vector<std::string>{"settings.json.tmp-ba9876543210", "vault.json"}));
}

// A file that must not exist yet: one already at the path, or one that
// another program puts there while the new one is being written, stays as it
// is, the error is the system's "file exists" text and the temporary goes.
TEST_F(FileTest, NewFileNeverReplacesOne) {
    struct HookReset {
        ~HookReset() { qm::testing::set_before_rename_hook({}); }
    } reset;
#ifdef _WIN32
    const std::string kExists = qm::os_error_text(ERROR_ALREADY_EXISTS);
#else
    const std::string kExists = "File exists (os error 17)";
#endif
    const fs::path target = dir_ / "vault.json";
    struct Case {
        const char* name;
        bool appears_meanwhile;
    } cases[] = {
        {"there before", false},
        {"put there before the move", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(target);
        if (c.appears_meanwhile) {
            qm::testing::set_before_rename_hook([&](const fs::path&) { write_text(target, "theirs"); });
        } else {
            write_text(target, "theirs");
        }
        auto written = qm::write_file_new(target, "ours");
        qm::testing::set_before_rename_hook({});
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().message, kExists);
        EXPECT_EQ(read_text(target), "theirs");
        EXPECT_EQ(names(), std::vector<std::string>{"vault.json"});
    }

    // With the way clear, the whole file is written.
    fs::remove(target);
    ASSERT_TRUE(qm::write_file_new(target, "ours").has_value());
    EXPECT_EQ(read_text(target), "ours");
    EXPECT_EQ(names(), std::vector<std::string>{"vault.json"});
}

// A vault or settings file kept in another folder (a synced one) through a
// symbolic link: a save updates the file the link leads to and leaves the
// link as it was.
TEST_F(FileTest, ASaveThroughALinkKeepsTheLinkAndUpdatesItsTarget) {
#ifdef _WIN32
    GTEST_SKIP() << "making a symbolic link on Windows needs a privilege that a user (and Wine) does not have";
#else
    const fs::path synced = dir_ / "synced";
    fs::create_directory(synced);
    struct Case {
        const char* name;
        fs::path link;
        fs::path real;     // the file the save must reach
        fs::path link_to;  // what the link holds
        bool real_exists;
    } cases[] = {
        {"relative link", dir_ / "vault.json", synced / "vault.json", "synced/vault.json", true},
        {"link to a link", dir_ / "settings.json", synced / "settings.json", dir_ / "hop.json", true},
        {"link to a file not made yet", dir_ / "vault.json.sync.json", synced / "state.json", synced / "state.json",
         false},
    };
    fs::create_symlink("synced/settings.json", dir_ / "hop.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.real_exists) {
            write_text(c.real, "old");
            ASSERT_EQ(::chmod(c.real.c_str(), 0640), 0);
        }
        fs::create_symlink(c.link_to, c.link);
        auto saved = qm::write_file_atomic(c.link, "new");
        ASSERT_TRUE(saved.has_value()) << saved.error().message;
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(c.link)));
        EXPECT_EQ(fs::read_symlink(c.link), c.link_to);
        EXPECT_EQ(read_text(c.real), "new");
        struct stat st;
        ASSERT_EQ(::stat(c.real.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.real_exists ? 0640u : 0600u);
    }
    // No temporary left on either side of the links.
    for (const fs::path& folder : {dir_, synced}) {
        for (const auto& e : fs::directory_iterator(folder))
            EXPECT_FALSE(qm::is_atomic_write_temporary(e.path().filename().string())) << e.path();
    }
#endif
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
