// The data folder is the user's alone: new files are created 0600, the
// folder and files others could read are made private at start, and the
// temporaries of writes cut short by a crash are removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file.h"
#include "server_testing.h"
#include "support/temp_dir.h"
#include "vault/settings.h"

namespace qm::server {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

const std::string kPassword = "password1";

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A temporary left by an earlier run: written longer ago than the clean-up's
// grace time.
void write_old(const std::filesystem::path& p, std::string_view text) {
    write_text(p, text);
    std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) - std::chrono::minutes(2));
}

TEST(DataFolder, FilesArePrivateAndLeftoverTemporariesGo) {
    TempDir dir;
    auto vault = dir.path() / "vault.json";
    ::chmod(dir.path().c_str(), 0755);
    // What an earlier run left: temporaries of interrupted writes (removed),
    // and files that only look like them (kept).
    write_old(dir.path() / "vault.json.tmp-0123456789ab", "older vault copy");
    write_old(dir.path() / "settings.json.tmp-ffffffffffff", "{}");
    const std::vector<std::string> kept_names = {"vault.json.tmp-0123456789", "vault.json.tmp-0123456789AB",
                                                 "notes.txt", "vault.json.tmp-0123456789abc"};
    for (const auto& n : kept_names) write_old(dir.path() / n, n);
    write_text(dir.path() / "open.json", "x");
    ::chmod((dir.path() / "open.json").c_str(), 0644);
    write_text(dir.path() / "mine.json", "x");
    ::chmod((dir.path() / "mine.json").c_str(), 0400);

    {
        testing::TestServer server(vault);
        ASSERT_TRUE(server.running());
        EXPECT_EQ(mode_of(dir.path()), 0700u);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "vault.json.tmp-0123456789ab"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json.tmp-ffffffffffff"));
        for (const auto& n : kept_names) EXPECT_EQ(read_text(dir.path() / n), n) << n;
        EXPECT_EQ(mode_of(dir.path() / "open.json"), 0600u);  // made private
        EXPECT_EQ(mode_of(dir.path() / "mine.json"), 0400u);  // already private: kept
        EXPECT_NE(read_text(dir.path() / "quelmora.log").find("удалены временные файлы прерванных записей: 2"),
                  std::string::npos);

        std::string t = testing::post(server.port(), "/api/create", {{"password", kPassword}}).value("token", "");
        testing::post(server.port(), "/api/save", {{"token", t}, {"title", "x"}});
        AppSettings settings;
        ASSERT_TRUE(save_settings(vault, settings).has_value());
    }
    for (const char* name : {"vault.json", "vault.json.sync.json", "settings.json", "quelmora.log",
                             "vault.agent-bridge.token"}) {
        EXPECT_EQ(mode_of(dir.path() / name), 0600u) << name;
    }
    // No temporary is left by the writes themselves.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_FALSE(is_atomic_write_temporary(entry.path().filename().string())) << entry.path();
    }
}

TEST(DataFolder, TemporaryOfALiveWriterIsLeftAlone) {
    TempDir dir;
    EXPECT_TRUE(is_atomic_write_temporary("vault.json.tmp-00112233aabb"));
    EXPECT_FALSE(is_atomic_write_temporary(".tmp-00112233aabb"));
    // A writer holds its temporary locked until the rename, as the program's
    // connector may be doing while the main program starts.
    auto busy = dir.path() / "vault.agent-pending.json.tmp-a1b2c3d4e5f6";
    write_old(busy, "[]");
    int fd = ::open(busy.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    write_old(dir.path() / "vault.json.tmp-a1b2c3d4e5f6", "dead writer's");
    EXPECT_EQ(remove_leftover_temporaries(dir.path()), 1u);
    EXPECT_TRUE(std::filesystem::exists(busy));
    ::close(fd);
    EXPECT_EQ(remove_leftover_temporaries(dir.path()), 1u);
    EXPECT_FALSE(std::filesystem::exists(busy));
}

}  // namespace
}  // namespace qm::server
