#include "platform/autostart.h"

#include <sys/stat.h>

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

const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// reg cannot run here: a stand-in that records what it was asked and answers
// as told.
struct FakeReg {
    std::vector<std::vector<std::string>> calls;
    std::optional<std::string> start_error;
    ProcessOutput answer{0, "The operation completed successfully.\r\n", ""};

    ProcessRunner runner() {
        return [this](const std::vector<std::string>& argv) -> qm::Result<ProcessOutput> {
            calls.push_back(argv);
            if (start_error) return qm::fail(*start_error);
            return answer;
        };
    }
};

ExeLookup exe_at(const fs::path& p) {
    return [p]() -> qm::Result<fs::path> { return p; };
}

}  // namespace

TEST(RunKey, ArgumentVectorsWordForWord) {
    const std::string exe = "C:\\Program Files\\QuelMora\\quelmora.exe";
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
        const ExeLookup no_exe = []() -> qm::Result<fs::path> { return qm::fail("Access is denied. (os error 5)"); };
        auto r = apply_run_key(true, no_exe, reg.runner());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Access is denied. (os error 5)");
        EXPECT_TRUE(reg.calls.empty());
    }
}

TEST(RunKey, DisableIgnoresRegsExitCodeButNotAFailedStart) {
    FakeReg reg;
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
    using O = std::optional<std::string>;
    struct Case {
        O config, home;
        std::optional<fs::path> want;
    };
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
    EXPECT_FALSE(desktop_entry_text("/a\xff/q").has_value());
    EXPECT_EQ(desktop_entry_text("/opt/q q/quelmora"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=QuelMora\n"
              "Exec=\"/opt/q q/quelmora\"\n"
              "Terminal=false\n");
}

// The real thing against a temporary configuration folder.
class XdgAutostartFiles : public ::testing::Test {
protected:
    void SetUp() override {
        save("HOME", home_);
        save("XDG_CONFIG_HOME", config_);
    }
    void TearDown() override {
        restore("HOME", home_);
        restore("XDG_CONFIG_HOME", config_);
    }
    static void save(const char* name, std::optional<std::string>& slot) {
        if (const char* v = std::getenv(name)) slot = v;
    }
    static void restore(const char* name, const std::optional<std::string>& slot) {
        if (slot) ::setenv(name, slot->c_str(), 1);
        else ::unsetenv(name);
    }
    static std::string exec_line(const fs::path& entry) {
        std::ifstream in(entry);
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("Exec=")) return line;
        }
        return "";
    }

    qm::test_support::TempDir tmp_{"qm-autostart-"};
    const fs::path dir_ = tmp_.path();
    std::optional<std::string> home_, config_;
};

TEST_F(XdgAutostartFiles, EnableDisableEnableUnderHome) {
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    const fs::path entry = dir_ / ".config" / "autostart" / "quelmora.desktop";

    ASSERT_TRUE(set_autostart(true));
    ASSERT_TRUE(fs::is_regular_file(entry));
    const auto exe = current_exe();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(exec_line(entry), "Exec=" + desktop_exec_arg(exe->native()).value());
    EXPECT_EQ(qm::read_file(entry).value(), desktop_entry_text(exe->native()).value());

    ASSERT_TRUE(set_autostart(false));
    EXPECT_FALSE(fs::exists(entry));
    // Disabling again, with nothing there, still succeeds.
    ASSERT_TRUE(set_autostart(false));

    ASSERT_TRUE(set_autostart(true));
    ASSERT_TRUE(set_autostart(true));
    EXPECT_TRUE(fs::is_regular_file(entry));
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(entry.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(XdgAutostartFiles, ConfigHomeWinsOverHome) {
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
    ASSERT_TRUE(set_autostart(true));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "cfg" / "autostart" / "quelmora.desktop"));
    EXPECT_FALSE(fs::exists(dir_ / "home"));
    ASSERT_TRUE(set_autostart(false));
    EXPECT_FALSE(fs::exists(dir_ / "cfg" / "autostart" / "quelmora.desktop"));
}

TEST_F(XdgAutostartFiles, FailuresGiveTheSystemsText) {
    // A configuration folder that is really a file: nothing can go below it.
    std::ofstream(dir_ / "plain-file") << "x";
    ::setenv("XDG_CONFIG_HOME", (dir_ / "plain-file").c_str(), 1);
    auto r = set_autostart(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, qm::os_error_text(ENOTDIR));

    // An entry that is a folder with something in it cannot be removed.
    ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
    fs::create_directories(dir_ / "cfg" / "autostart" / "quelmora.desktop" / "inside");
    auto d = set_autostart(false);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, qm::os_error_text(ENOTEMPTY));
}

// GLib's launcher reads the entry as desktops do: a program whose path holds
// the awkward characters is started with exactly that path. ("%" is left out:
// GLib looks for the program before it turns "%%" back into "%", so it cannot
// start such a path however it is written.)
TEST_F(XdgAutostartFiles, DesktopLauncherStartsTheQuotedPath) {
    if (std::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "gio is not installed";
    const fs::path folder = dir_ / "Quel Mora \"$HOME\" `x` a\\b ;&|'(~)#*?<>";
    fs::create_directories(folder);
    const fs::path program = folder / "start me";
    const fs::path marker = dir_ / "started";
    {
        std::ofstream out(program);
        out << "#!/bin/sh\nprintf '%s' \"$0\" > '" << marker.native() << "'\n";
    }
    ::chmod(program.c_str(), 0755);
    const fs::path entry = dir_ / "quelmora.desktop";
    std::ofstream(entry) << desktop_entry_text(program.native()).value();

    auto out = run_process({"gio", "launch", entry.native()});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    ASSERT_EQ(out->exit_code, 0) << out->err;
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(qm::read_file(marker).value(), program.native());
}
