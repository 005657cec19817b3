/*
 * Covers registering the program to start at login. On Windows, apply_run_key finds the program's
 * path through an injected lookup and runs reg through an injected runner, with arguments built by
 * reg_add_argv or reg_delete_argv. On POSIX, xdg_autostart_entry picks where the desktop entry
 * goes, and desktop_exec_arg and desktop_entry_text quote the program path for the Exec line.
 * FakeReg records each argument vector it receives and replies with a set ProcessOutput or a start
 * failure. This lets the tests check which reg calls happen, their order, and how replies and
 * errors become results.
 */
#include "platform/autostart.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace qm::platform;

namespace {

// The per-user Run key, in the exact form reg receives it.
const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// reg cannot run here: a stand-in that records what it was asked and answers
// as told.
struct FakeReg {
    // Every argument vector passed to the runner, in call order. A call is recorded even when it
    // then fails to start.
    std::vector<std::vector<std::string>> calls;
    // When set, the runner fails with this message instead of answering.
    std::optional<std::string> start_error;
    ProcessOutput answer{0, "The operation completed successfully.\r\n", ""};

    // The lambda captures this, so the FakeReg must outlive every use of the runner. Each test
    // keeps it in the same scope as the calls.
    ProcessRunner runner() {
        return [this](const std::vector<std::string>& argv) -> qm::Result<ProcessOutput> {
            calls.push_back(argv);
            if (start_error) return qm::fail(*start_error);
            return answer;
        };
    }
};

// A lookup that always succeeds with p.
ExeLookup exe_at(const fs::path& p) {
    return [p]() -> qm::Result<fs::path> { return p; };
}

}  // namespace

TEST(RunKey, ArgumentVectorsWordForWord) {
    const std::string exe = "C:\\Program Files\\QuelMora\\quelmora.exe";
    // The path with spaces goes as one /d value wrapped in double quotes, and /f comes last.
    EXPECT_EQ(reg_add_argv(exe),
              (std::vector<std::string>{"reg", "add", kKey, "/v", "QuelMora", "/t", "REG_SZ", "/d",
                                        "\"C:\\Program Files\\QuelMora\\quelmora.exe\"", "/f"}));
    EXPECT_EQ(reg_delete_argv(), (std::vector<std::string>{"reg", "delete", kKey, "/v", "QuelMora", "/f"}));
}

TEST(RunKey, EnableWritesTheQuotedPathEveryTime) {
    FakeReg reg;
    ASSERT_TRUE(apply_run_key(true, exe_at("C:\\Old Place\\quelmora.exe"), reg.runner()));
    ASSERT_TRUE(apply_run_key(true, exe_at("C:\\New Place\\quelmora.exe"), reg.runner()));
    ASSERT_EQ(reg.calls.size(), 2u);
    EXPECT_EQ(reg.calls[0], reg_add_argv("C:\\Old Place\\quelmora.exe"));
    // /f overwrites the old value with the program's current place.
    EXPECT_EQ(reg.calls[1][8], "\"C:\\New Place\\quelmora.exe\"");
    EXPECT_EQ(reg.calls[1].back(), "/f");
}

TEST(RunKey, EnableFailures) {
    {
        SCOPED_TRACE("reg refuses");
        FakeReg reg;
        // On a non-zero exit the message is "reg add: " followed by trimmed stderr and then
        // trimmed stdout. Whitespace-only stdout adds nothing.
        reg.answer = {1, "  \r\n", "ERROR: Access is denied.\r\n"};
        auto r = apply_run_key(true, exe_at("C:\\q\\quelmora.exe"), reg.runner());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "reg add: ERROR: Access is denied.");
    }
    {
        SCOPED_TRACE("error and output are joined with nothing between");
        FakeReg reg;
        reg.answer = {1, " out\n", "\terr \xff\n"};
        auto r = apply_run_key(true, exe_at("C:\\q\\quelmora.exe"), reg.runner());
        ASSERT_FALSE(r);
        // Stderr "\terr \xff\n" trims to "err" plus the replacement for the invalid byte, and
        // stdout " out\n" trims to "out". The two are joined with no separator.
        EXPECT_EQ(r.error().message, "reg add: err \xEF\xBF\xBDout");
    }
    {
        SCOPED_TRACE("reg cannot be started");
        FakeReg reg;
        reg.start_error = "The system cannot find the file specified. (os error 2)";
        auto r = apply_run_key(true, exe_at("C:\\q\\quelmora.exe"), reg.runner());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, *reg.start_error);
    }
    {
        SCOPED_TRACE("the program's path is unknown");
        FakeReg reg;
        // When the path lookup fails, its message comes back unchanged and reg is never run.
        const ExeLookup no_exe = []() -> qm::Result<fs::path> { return qm::fail("Access is denied. (os error 5)"); };
        auto r = apply_run_key(true, no_exe, reg.runner());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Access is denied. (os error 5)");
        EXPECT_TRUE(reg.calls.empty());
    }
}

TEST(RunKey, DisableIgnoresRegsExitCodeButNotAFailedStart) {
    FakeReg reg;
    // Removing a value that is not there makes reg exit 1. Disabling still counts that as success,
    // but a runner that cannot start is still an error.
    reg.answer = {1, "", "ERROR: The system was unable to find the specified registry key or value.\r\n"};
    ASSERT_TRUE(apply_run_key(false, exe_at("unused"), reg.runner()));
    ASSERT_EQ(reg.calls.size(), 1u);
    EXPECT_EQ(reg.calls[0], reg_delete_argv());

    reg.start_error = "cannot start";
    auto r = apply_run_key(false, exe_at("unused"), reg.runner());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cannot start");
}

TEST(XdgAutostart, EntryPlace) {
#ifdef _WIN32
    GTEST_SKIP() << "the XDG folders are POSIX paths (\"/cfg\" is not absolute on Windows)";
#endif
    using O = std::optional<std::string>;
    struct Case {
        O config, home;
        std::optional<fs::path> want;
    };
    // A set config folder is used only if it is non-empty and absolute. Otherwise the entry goes
    // under home/.config. With no usable config folder, an unset or empty home gives no place at
    // all, while "/cfg" works without any home.
    const std::vector<Case> cases = {
        {"/cfg", "/home/u", fs::path("/cfg/autostart/quelmora.desktop")},
        {std::nullopt, "/home/u", fs::path("/home/u/.config/autostart/quelmora.desktop")},
        {"", "/home/u", fs::path("/home/u/.config/autostart/quelmora.desktop")},
        {"relative/cfg", "/home/u", fs::path("/home/u/.config/autostart/quelmora.desktop")},
        {"/cfg", std::nullopt, fs::path("/cfg/autostart/quelmora.desktop")},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.value_or("<unset>") + " | " + c.home.value_or("<unset>"));
        EXPECT_EQ(xdg_autostart_entry(c.config, c.home), c.want);
    }
}

TEST(XdgAutostart, ExecQuoting) {
    // The path is always wrapped in double quotes. Quote, dollar, backtick and backslash get a
    // backslash for Exec quoting, and each backslash is then doubled again for the entry's string
    // escaping. So a quote becomes two backslashes plus the quote, and one backslash becomes four.
    // % is doubled, line break, tab and CR become two-character escapes, and other shell
    // characters pass through. Control bytes 0x01 and 0x7f make it return nothing.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/opt/quelmora/quelmora", "\"/opt/quelmora/quelmora\""},
        {"/opt/Quel Mora/quelmora", "\"/opt/Quel Mora/quelmora\""},
        {"/a\"b", "\"/a\\\\\"b\""},
        {"/a$HOME`x`", "\"/a\\\\$HOME\\\\`x\\\\`\""},
        {"/a\\b", "\"/a\\\\\\\\b\""},
        {"/100%/q", "\"/100%%/q\""},
        {"/a'b;c&d|e*f?g#h(i)j<k>l~m", "\"/a'b;c&d|e*f?g#h(i)j<k>l~m\""},
        {"/x\ny\tz\r", "\"/x\\ny\\tz\\r\""},
        {"/программы/q", "\"/программы/q\""},
        {std::string("/a\x01") + "b", std::nullopt},
        {"/a\x7f", std::nullopt},
    };
    for (const auto& [arg, want] : cases) {
        SCOPED_TRACE(arg);
        EXPECT_EQ(desktop_exec_arg(arg), want);
    }
    // A path that is not valid UTF-8 produces no entry. A valid path produces a five-line entry
    // ending in a newline.
    EXPECT_FALSE(desktop_entry_text("/a\xff/q").has_value());
    EXPECT_EQ(desktop_entry_text("/opt/q q/quelmora"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=QuelMora\n"
              "Exec=\"/opt/q q/quelmora\"\n"
              "Terminal=false\n");
}
