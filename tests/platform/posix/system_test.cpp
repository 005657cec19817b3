/*
 * Checks the POSIX platform helpers against the real process environment and file system. It
 * covers how a variable's state is read, where the executable, temporary, data and update folders
 * come from, the permissions given to private files and folders, and how the file manager is asked
 * to show a path. ScopedEnv changes one variable for a block and restores it on leaving, so cases
 * cannot leak into later ones. FileManagerTest sets PATH to a folder holding only its own
 * recording xdg-open, so each call's arguments can be read back from a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "common/file.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace platform = qm::platform;
using qm::test_support::TempDir;

namespace {

// Sets or unsets a variable for one test and puts the old value back.
class ScopedEnv {
public:
    // The old value is copied into old_ before setenv runs, because a later setenv may replace the
    // storage that getenv's pointer refers to. A null value means the variable is unset, not set
    // to empty.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; every caller here passes a
    // string literal.
    const char* name_;
    std::optional<std::string> old_;
};

// env_text gives nullopt both for an unset variable and for bytes that are not valid UTF-8; only
// get_env's state tells the two apart. An empty value is Set with the text "".
TEST(Environment, UnsetAndNotUnicodeAreToldApart) {
    const char* name = "QM_TEST_ENV_VALUE";
    struct Case {
        const char* value;
        platform::EnvVar::State state;
        std::optional<std::string> text;
    } cases[] = {
        {nullptr, platform::EnvVar::Unset, std::nullopt},
        {"", platform::EnvVar::Set, ""},
        {"значение", platform::EnvVar::Set, "значение"},
        {"bad\xff\xfe", platform::EnvVar::NotUnicode, std::nullopt},
        {"\xED\xA0\x80", platform::EnvVar::NotUnicode, std::nullopt},  // an encoded surrogate
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE needs a real string, so a null value is shown as "(unset)".
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ScopedEnv env(name, c.value);
        auto v = platform::get_env(name);
        EXPECT_EQ(v.state, c.state);
        if (c.text) {
            EXPECT_EQ(v.value, *c.text);
        }
        EXPECT_EQ(platform::env_text(name), c.text);
    }
    {
        ScopedEnv env(name, nullptr);
        // The value written by set_env is read back through env_text; the surrounding ScopedEnv
        // then restores whatever was there before.
        platform::set_env(name, "0.3.21");
        EXPECT_EQ(platform::env_text(name), "0.3.21");
    }
}

TEST(Paths, CurrentExeTempAndDataFolders) {
    auto exe = platform::current_exe();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(exe->filename(), "qm_platform_tests");
    EXPECT_TRUE(exe->is_absolute());

    {
        ScopedEnv tmp("TMPDIR", "/var/tmp/qm");
        EXPECT_EQ(platform::temp_dir(), fs::path("/var/tmp/qm"));
    }
    {
        ScopedEnv tmp("TMPDIR", nullptr);
        EXPECT_EQ(platform::temp_dir(), fs::path("/tmp"));
    }
    {
        // A valid XDG_DATA_HOME wins over HOME. A value that is not Unicode counts as unset,
        // giving HOME/.local/share. With both unset the result is ".".
        ScopedEnv xdg("XDG_DATA_HOME", "/xdg/data");
        ScopedEnv home("HOME", "/home/me");
        EXPECT_EQ(platform::user_data_dir(), fs::path("/xdg/data"));
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", "\xff");  // not Unicode counts as unset
        ScopedEnv home("HOME", "/home/me");
        EXPECT_EQ(platform::user_data_dir(), fs::path("/home/me/.local/share"));
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", nullptr);
        EXPECT_EQ(platform::user_data_dir(), fs::path("."));
    }
}

TEST(Paths, ProgramArgumentsAreThisProcesssOwn) {
    // gtest is started by ctest with its filter arguments; whatever they are,
    // they are the ones after the program's name.
    auto args = platform::program_arguments();
    // /proc/self/cmdline ends each argument with a NUL. For
    // "qm_platform_tests\0--gtest_filter=X\0", dropping everything up to the first NUL leaves
    // "--gtest_filter=X\0", which matches joined built from the same list.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string joined;
    for (const auto& a : args) joined += a + '\0';
    EXPECT_EQ(all.substr(all.find('\0') + 1), joined);
    EXPECT_EQ(platform::current_exe_or_error().value(), platform::current_exe().value());
}

TEST(UpdateDir, AFolderOfTheUsersOwn) {
    TempDir dir;
    {
        ScopedEnv xdg("XDG_CACHE_HOME", (dir.path() / "cache").c_str());
        ScopedEnv home("HOME", "/home/me");
        EXPECT_EQ(platform::update_dir(), dir.path() / "cache" / "QuelMora" / "update");
    }
    {
        ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
        ScopedEnv home("HOME", "/home/me");
        EXPECT_EQ(platform::update_dir(), fs::path("/home/me/.cache/QuelMora/update"));
    }

    // Created with its parents, left to its owner alone, given canonically.
    const fs::path folder = dir.path() / "cache" / "QuelMora" / "update";
    // The path goes through a folder "x" and then "..". The result must equal the canonical form
    // of the real folder, and that folder must be created with its missing parents and mode 0700.
    auto made = platform::prepare_update_dir(dir.path() / "cache" / "x" / ".." / "QuelMora" / "update");
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(*made, fs::canonical(folder));
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An existing folder that others could enter is closed again.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // Calling it again on an existing folder set to 0755 must set it back to 0700, not merely
    // accept it as it is.
    ASSERT_TRUE(platform::prepare_update_dir(folder).has_value());
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::ofstream(dir.path() / "file") << "x";
    // A regular file where the folder should be fails with the system's ENOTDIR text.
    auto blocked = platform::prepare_update_dir(dir.path() / "file");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().message, "Not a directory (os error 20)");
}

TEST(Permissions, RestrictToUserLeavesOwnerReadWrite) {
    TempDir dir;
    fs::path file = dir.path() / "vault.agent-key.json";
    std::ofstream(file) << "{}";
    // The mode is set to 0644 first so that the change is visible. Masking with 07777 also checks
    // that no setuid, setgid or sticky bit is left on.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_TRUE(platform::restrict_to_user(file).has_value());
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto missing = platform::restrict_to_user(dir.path() / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// A stand-in xdg-open on PATH records the arguments it was given.
class FileManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = dir_.path() / "bin";
        fs::create_directories(bin_);
        record_ = dir_.path() / "record";
        fs::path script = bin_ / "xdg-open";
        // The script writes the argument count and then each argument on its own line to
        // record.tmp, then renames it to record, so a reader never sees a half-written file. mv is
        // called as /bin/mv because PATH holds only bin_.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record_.string() << ".tmp'\n/bin/mv '"
                              << record_.string() << ".tmp' '" << record_.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    std::string wait_record() {
        // Polls for about five seconds (500 tries of 10 ms). On timeout it returns "", which fails
        // the caller's comparison.
        for (int i = 0; i < 500; ++i) {
            if (auto r = qm::read_file(record_)) return *r;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }
    TempDir dir_;
    fs::path bin_, record_;
};

TEST_F(FileManagerTest, OpensTheFolderWithXdgOpen) {
    ScopedEnv path("PATH", bin_.c_str());
    platform::open_folder("/data/Quel Mora");
    // The leading "1" is the argument count: the path with a space arrives as one argument.
    EXPECT_EQ(wait_record(), "1\n/data/Quel Mora\n");
}

TEST_F(FileManagerTest, SelectingAFileOpensItsFolder) {
    ScopedEnv path("PATH", bin_.c_str());
    platform::select_in_folder("/data/QuelMora/quelmora.log");
    EXPECT_EQ(wait_record(), "1\n/data/QuelMora\n");
}

TEST_F(FileManagerTest, ALeadingDashStaysAPath) {
    ScopedEnv path("PATH", bin_.c_str());
    platform::open_folder("-rf");
    // "-rf" reaches xdg-open as "./-rf", so it cannot be read as an option.
    EXPECT_EQ(wait_record(), "1\n./-rf\n");
}

TEST(FileManager, MissingXdgOpenIsIgnored) {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().c_str());
    // With no xdg-open on PATH both calls must simply return; the test passes if nothing throws or
    // ends the process.
    platform::open_folder(empty.path());
    platform::select_in_folder(empty.path() / "x");
    SUCCEED();
}

}  // namespace
