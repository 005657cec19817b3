/*
 * Tests the log and the helpers that find files beside the vault or the program. append_log writes
 * one timestamped line per call to a log in the vault's folder, and moves that file to a ".1" copy
 * once it grows past one mebibyte. The tests check line shape, the size limit, and that concurrent
 * writers neither split lines nor rotate twice. Version lookup, paths beside the executable, and
 * opening the vault's folder through the desktop opener are also checked.
 */
#include "vault/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/file.h"
#include "support/env.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;
using qm::test_support::read_text;
using qm::test_support::TempDir;
using qm::test_support::write_text;

namespace {

// Each test gets a fresh temporary folder. The vault file itself is never created, and only its
// folder is used.
class LogTest : public ::testing::Test {
protected:
    TempDir tmp_{"qm-log-"};
    const fs::path dir_ = tmp_.path();
    const fs::path vault_ = dir_ / "vault.json";
    const fs::path log_ = dir_ / "quelmora.log";
    const fs::path rotated_ = dir_ / "quelmora.log.1";
};

TEST(LogPath, LiesInTheVaultsFolder) {
    struct Case {
        const char* vault;
        const char* want;
    } cases[] = {
        {"/data/QuelMora/vault.json", "/data/QuelMora/quelmora.log"},
        {"rel/dir/vault.json", "rel/dir/quelmora.log"},
        {"vault.json", "./quelmora.log"},  // a bare file name: the working folder
        {"/vault.json", "/quelmora.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vault);
        // log_path swaps the vault's file name for the log name in the same folder. A bare name
        // gives "./", not an empty parent.
        EXPECT_EQ(qm::log_path(c.vault), fs::path(c.want));
    }
}

TEST_F(LogTest, LineIsSecondsThenTheTextUnchanged) {
    auto before = qm::now_secs();
    qm::append_log(vault_, "GUI старт: порт 8097");
    // The text is kept byte for byte, so an inner newline and a trailing CR are written.
    // append_log adds only the final newline.
    qm::append_log(vault_, "two\nlines\r");
    auto after = qm::now_secs();

    std::string content = read_text(log_);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(content, m, std::regex("\\[(\\d+)\\] GUI старт: порт 8097\n\\[(\\d+)\\] two\nlines\r\n")))
        << content;
    // Both stamps must fall between the seconds read before and after the appends.
    for (int i : {1, 2}) {
        auto t = std::stoull(m[i].str());
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
}

TEST_F(LogTest, MissingFolderIsNotCreated) {
    // The vault's folder does not exist here, and append_log must not create it.
    qm::append_log(dir_ / "missing" / "vault.json", "lost");
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(LogTest, RotatesOnlyAboveOneMebibyte) {
    struct Case {
        std::size_t size;
        bool rotated;
    } cases[] = {{1048575, false}, {1048576, false}, {1048577, true}, {3000000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        fs::remove(log_);
        // A previous rotated file exists in every case, to show whether it is kept or overwritten.
        write_text(rotated_, "older rotation\n");
        const std::string old_log(c.size, 'x');
        write_text(log_, old_log);

        qm::append_log(vault_, "next");

        std::string log = read_text(log_);
        if (c.rotated) {
            EXPECT_EQ(read_text(rotated_), old_log);  // the older .log.1 is replaced
            EXPECT_TRUE(std::regex_match(log, std::regex("\\[\\d+\\] next\n"))) << log.substr(0, 80);
        } else {
            EXPECT_EQ(read_text(rotated_), "older rotation\n");
            ASSERT_GT(log.size(), old_log.size());
            EXPECT_EQ(log.substr(0, old_log.size()), old_log);
            // Without rotation, the new line follows the old content directly.
            EXPECT_TRUE(std::regex_match(log.substr(old_log.size()), std::regex("\\[\\d+\\] next\n")));
        }
    }
}

TEST_F(LogTest, ConcurrentAppendsLeaveOnlyWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    // Long lines, so that a line cut into pieces would show.
    const std::string padding(400, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Eight threads times 200 lines of about 430 bytes come to roughly 690 KB, under the
            // limit, so the rotated file must stay absent.
            for (int i = 0; i < kLines; ++i)
                qm::append_log(vault_, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + padding);
        });
    }
    for (auto& th : threads) th.join();

    std::istringstream in(read_text(log_));
    std::string line;
    std::set<std::pair<int, int>> seen;
    const std::regex shape("\\[\\d+\\] thread (\\d) line (\\d+) p{400}");
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
        // Each thread and line pair may appear only once. Together with the total count checked
        // next, this means every line arrives exactly once.
        EXPECT_TRUE(seen.emplace(std::stoi(m[1].str()), std::stoi(m[2].str())).second);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
    EXPECT_FALSE(fs::exists(rotated_));
}

TEST_F(LogTest, ConcurrentAppendsRotateOnce) {
    // Threads that all find the log above 1 MiB at the same moment move it
    // aside once: a second rotation would move the fresh log (with the lines
    // just written) over the one that was just kept.
    constexpr int kThreads = 8;
    // Twenty rounds give the race several chances to show.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::error_code ec;
        fs::remove(rotated_, ec);
        // The log is one byte over the limit, so the first append of each round must rotate.
        const std::string old_log(1048577, 'o');
        write_text(log_, old_log);

        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // This is a spin barrier: every thread waits until all eight have started, so
                // their appends reach the full log almost together.
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                qm::append_log(vault_, "thread " + std::to_string(t));
            });
        }
        for (auto& th : threads) th.join();

        // The rotated file must hold exactly the old log. A second rotation would have replaced it
        // with the short fresh log.
        ASSERT_EQ(fs::file_size(rotated_), old_log.size());
        std::istringstream in(read_text(log_));
        std::string line;
        int lines = 0;
        while (std::getline(in, line)) {
            ASSERT_TRUE(std::regex_match(line, std::regex("\\[\\d+\\] thread \\d"))) << line.substr(0, 80);
            ++lines;
        }
        // All eight lines end up in the fresh log, and nothing else.
        EXPECT_EQ(lines, kThreads);
    }
}

TEST(Version, BuiltinAndFromTheEnvironment) {
    EXPECT_EQ(qm::builtin_version(), "0.3.21");
    // ScopedEnv restores the variable when the test ends.
    qm::test_support::ScopedEnv env("QUELMORA_APP_VERSION");
    env.unset();
    EXPECT_EQ(qm::app_version(), "0.3.21");
    env.set("0.4.0-beta");
    // A set variable overrides the built-in value and is taken as given.
    EXPECT_EQ(qm::app_version(), "0.4.0-beta");
    // A value that is not valid Unicode counts as unset.
#ifdef _WIN32
    SetEnvironmentVariableW(L"QUELMORA_APP_VERSION", L"bad\xD800");
#else
    // This sets an invalid UTF-8 byte on POSIX. On Windows the value holds a lone surrogate
    // instead.
    env.set("bad\xff");
#endif
    EXPECT_EQ(qm::app_version(), "0.3.21");
}

TEST(BesideTheProgram, ConnectorAndSound) {
#ifdef _WIN32
    const std::string mcp = "quelmora-mcp.exe";
#else
    const std::string mcp = "quelmora-mcp";
#endif
    // Both helpers place the file in the program's folder. The connector gets the platform's
    // executable suffix.
    EXPECT_EQ(qm::mcp_exe_path("/opt/QuelMora/quelmora"), fs::path("/opt/QuelMora/" + mcp));
    EXPECT_EQ(qm::notification_wav_path("/opt/QuelMora/quelmora"), fs::path("/opt/QuelMora/notification.wav"));
    EXPECT_EQ(qm::mcp_exe_path("bin/quelmora"), fs::path("bin/" + mcp));
    // Unlike log_path, a bare program name gives no path at all.
    EXPECT_EQ(qm::mcp_exe_path("quelmora"), std::nullopt);
    EXPECT_EQ(qm::notification_wav_path("quelmora"), std::nullopt);
}

TEST_F(LogTest, OpenDataFolderShowsTheVaultsFolder) {
#ifdef _WIN32
    GTEST_SKIP() << "explorer is started by its full path in the Windows folder, so no stand-in can record "
                    "its argument; the start itself is held by the platform tests";
#else
    // A stand-in xdg-open on PATH records its argument.
    fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    fs::path record = dir_ / "record";
    // The script writes its first argument to a temporary file and renames it onto record, so the
    // poll below never reads a half-written value.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << ".tmp'\n/bin/mv '"
                                    << record.string() << ".tmp' '" << record.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // PATH holds only the new folder during the call and is restored afterwards. That is why the
    // script calls mv by full path.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.c_str(), 1);
    qm::open_data_folder(vault_);
    ::setenv("PATH", old_path.c_str(), 1);

    std::string got;
    // The opener may finish after open_data_folder returns, so the record is polled up to 500
    // times at 10 ms, about five seconds.
    for (int i = 0; i < 500 && got.empty(); ++i) {
        if (auto r = qm::read_file(record)) got = *r;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The opener must receive the vault's folder, not the vault file.
    EXPECT_EQ(got, dir_.string());
#endif
}

}  // namespace
