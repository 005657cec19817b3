// The arms' effects that only POSIX systems show: a failing XDG autostart
// entry, the file manager (a recording stand-in for xdg-open), and the permission
// bits, links and read-only folders around the AI client's configuration.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "common/file.h"
#include "server_testing.h"
#include "support/temp_dir.h"
#include "user_env.h"

namespace qm::server {
namespace {

namespace fs = std::filesystem;
using test_support::files_starting_with;
using test_support::read_text;
using test_support::write_text;

using UserFolders = testing::UserServer;

// Sets a baseline settings file with lock_minutes 7. Then a regular file stands where the
// autostart folder belongs, so every later save must fail on the autostart step. The byte
// comparison shows that lock_minutes 9 from the failing save is never written.
TEST_F(UserFolders, AFailedAutostartWritesNothing) {
    ASSERT_EQ(call("/api/settings-save", {{"settings", {{"lock_minutes", 7}}}})["ok"], true);
    const std::string before = read_text(settings_file());

    // A regular file where the autostart folder should be.
    write_text(env.config / "autostart", "not a folder");
    // Both enabling and disabling autostart are expected to fail here, because neither can go
    // through a path that is a regular file.
    for (bool enable : {true, false}) {
        SCOPED_TRACE(enable);
        std::string err = call("/api/settings-save", {{"settings", {{"autostart", enable}, {"lock_minutes", 9}}}})
                              .value("error", "");
        // The length check requires a reason after the fixed prefix, not the prefix alone.
        EXPECT_TRUE(err.starts_with("автозапуск: ") && err.size() > std::string("автозапуск: ").size()) << err;
        EXPECT_EQ(read_text(settings_file()), before);
    }
}

// The log is deleted first, so open-log has to create it. The reply names the log, and the new
// file holds exactly one line recording that it was created.
TEST_F(UserFolders, OpenLogCreatesAMissingLogAndShowsIt) {
    const Json session = {{"token", testing::open_bare_session(server->state())}};
    fs::remove(log());
    Json reply = call("/api/open-log", session);
    EXPECT_EQ(reply, Json({{"ok", true}, {"log_path", path_text(log())}}));
    // regex_match covers the whole file: one bracketed number, the fixed text, a newline and
    // nothing else.
    EXPECT_TRUE(std::regex_match(read_text(log()),
                                 std::regex(R"(\[[0-9]+\] лог запрошен пользователем \(файл создан\)\n)")))
        << read_text(log());
    // xdg-open cannot select a file: it is given the log's folder.
    EXPECT_EQ(env.file_manager_call(), path_text(env.vault_dir) + "\n");

    // A log that exists gets no line.
    const std::string before = read_text(log());
    // On the second call the log already exists. The file manager is again handed the folder, and
    // the log's bytes must not change.
    EXPECT_EQ(call("/api/open-log", session)["ok"], true);
    EXPECT_EQ(env.file_manager_call(), path_text(env.vault_dir) + "\n");
    EXPECT_EQ(read_text(log()), before);
}

// This arm is called without a session token, and the file manager receives the vault's folder,
// not a file.
TEST_F(UserFolders, OpenDataFolderShowsTheVaultsFolder) {
    EXPECT_EQ(call("/api/open-data-folder"), Json({{"ok", true}}));
    EXPECT_EQ(env.file_manager_call(), path_text(env.vault_dir) + "\n");
}

// With the file manager removed, both arms still answer ok, so a failed launch is never reported
// to the page.
TEST_F(UserFolders, AMissingFileManagerIsIgnored) {
    env.remove_file_manager();
    const Json session = {{"token", testing::open_bare_session(server->state())}};
    EXPECT_EQ(call("/api/open-log", session), Json({{"ok", true}, {"log_path", path_text(log())}}));
    EXPECT_EQ(call("/api/open-data-folder"), Json({{"ok", true}}));
}

// Each test starts with no configuration file in the AI client's folder. save() calls the
// onboarding arm that writes it.
class ClaudeConfigFile : public testing::UserServer {
protected:
    const fs::path folder = env.claude;
    const fs::path file = env.claude_file;
    Json save() { return call("/api/onboarding/save-claude"); }
    // The exact document expected after a save over {"mcpServers": {}}: one entry named quelmora
    // that runs the connector with --vault and the vault's path.
    Json only_ours() const {
        return {{"mcpServers",
                 {{"quelmora", {{"command", path_text(env.connector)}, {"args", {"--vault", path_text(env.vault)}}}}}}};
    }
};

// The file starts at 0640, and after the save it must still be 0640. Rewriting it must not reset
// it to the data folder's 0600.
TEST_F(ClaudeConfigFile, TheFileKeepsItsPermissionBits) {
    fs::create_directories(folder);
    write_text(file, R"({"mcpServers": {}})");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(save()["ok"], true);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Json::parse(read_text(file)), only_ours());
}

// The configuration is a symbolic link into another folder. The save must update the file at the
// link's target and leave the link in place.
TEST_F(ClaudeConfigFile, AConfigurationKeptAsALinkIsWrittenThroughTheLink) {
    const fs::path elsewhere = env.dir.path() / "dotfiles" / "claude.json";
    fs::create_directories(elsewhere.parent_path());
    write_text(elsewhere, R"({"theme": "dark"})");
    fs::create_directories(folder);
    fs::create_symlink(elsewhere, file);

    ASSERT_EQ(save()["ok"], true);
    EXPECT_TRUE(fs::is_symlink(file));
    // The target's unrelated top-level key (theme) survives the merge next to the new entry.
    Json want = only_ours();
    want["theme"] = "dark";
    EXPECT_EQ(Json::parse(read_text(elsewhere)), want);
}

// Makes a folder refuse every change for as long as it lives: read-only for an
// ordinary user, immutable for root (whom permissions do not stop).
class ReadOnlyFolder {
public:
    // Without root, write permission is removed with mode 0555. Root ignores mode bits, so the
    // folder is marked immutable instead. ok_ stays false if open or either ioctl fails, for
    // example on a file system without that flag.
    explicit ReadOnlyFolder(const fs::path& dir) : dir_(dir) {
        if (::geteuid() != 0) {
            ok_ = ::chmod(dir.c_str(), 0555) == 0;
            return;
        }
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        int flags = 0;
        // Read-modify-write: the current flags are fetched first, so setting the immutable bit
        // keeps the others.
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
    }
    // Undoes the constructor so the test can delete the folder afterwards. Non-root gets 0755
    // back, root has only the immutable bit cleared. Failures here are ignored.
    ~ReadOnlyFolder() {
        if (::geteuid() != 0) {
            ::chmod(dir_.c_str(), 0755);
            return;
        }
        int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }
    // Callers skip the test when this is false, because the folder would then accept writes.
    bool ok() const { return ok_; }

private:
    fs::path dir_;
    bool ok_ = false;
};

// Both cases must fail with the write error and leave the old bytes in place. The unparsable case
// would first need a keep-aside copy in the same folder, which also cannot be written.
TEST_F(ClaudeConfigFile, AFolderThatRefusesWritesLeavesTheOldFile) {
    struct Case {
        const char* name;
        std::string old;
    } cases[] = {
        {"a file to merge into", R"({"mcpServers": {"other": {"command": "x"}}})"},
        // It would have to be kept aside first, which fails as well.
        {"a file that does not parse", R"({"mcpServers": ,})"},
    };
    // Each case builds the folder again and removes it at the end, so the cases do not see each
    // other's files.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(folder);
        write_text(file, c.old);
        {
            // Scoped so that the destructor restores writability before the checks and before
            // remove_all, which would fail on a folder that still refuses changes.
            ReadOnlyFolder read_only(folder);
            // GTEST_SKIP returns from the whole test body, and the destructor still runs on the
            // way out.
            if (!read_only.ok()) GTEST_SKIP() << "this file system cannot make a folder read-only";
            std::string err = save().value("error", "");
            EXPECT_TRUE(err.starts_with("не удалось записать конфиг: ") &&
                        err.size() > std::string("не удалось записать конфиг: ").size())
                << err;
        }
        EXPECT_EQ(read_text(file), c.old);
        // No corrupt- copy may appear, even for the file that does not parse.
        EXPECT_TRUE(files_starting_with(folder, "claude_desktop_config.json.corrupt-").empty());
        fs::remove_all(folder);
    }
}

}  // namespace
}  // namespace qm::server
