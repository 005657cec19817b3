// The XDG autostart entry written for real under a temporary configuration
// folder, and read back by GLib's launcher.
#include "platform/autostart.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace qm::platform;

namespace {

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

}  // namespace
