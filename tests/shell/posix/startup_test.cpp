// Start-up's pure parts: the vault and webview paths, the port wait, the fixed
// configuration and the configuration thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/rules.h"
#include "platform/socket.h"
#include "shell/shell.h"
#include "shell_fixture.h"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;
using opt = std::optional<std::string>;

// Each row gives the two inputs to windows_data_dir and the path expected after vault_path_under.
// The first row has both values set, the second only the second value, and the third neither,
// where the base becomes ".".
TEST(ShellVaultPath, FollowsTheWindowsRules) {
    struct Case {
        opt appdata, userprofile;
        fs::path expected;
    };
    const Case cases[] = {
        {R"(C:\Users\ann\AppData\Roaming)", R"(C:\Users\ann)",
         fs::path(R"(C:\Users\ann\AppData\Roaming)") / "QuelMora" / "vault.json"},
        {std::nullopt, R"(C:\Users\ann)", fs::path(R"(C:\Users\ann)") / "QuelMora" / "vault.json"},
        // A value that is not valid Unicode reaches this rule as unset.
        {std::nullopt, std::nullopt, fs::path(".") / "QuelMora" / "vault.json"},
    };
    for (const Case& c : cases) {
        // Labels any failure with the row's expected path, since the rows have no names.
        SCOPED_TRACE(c.expected.string());
        EXPECT_EQ(vault_path_under(platform::windows_data_dir(c.appdata, c.userprofile)), c.expected);
    }
}

TEST(ShellWebviewFolder, FollowsTheWindowsRules) {
    EXPECT_EQ(windows_webview_data_dir(R"(C:\Users\ann\AppData\Local)"),
              fs::path(R"(C:\Users\ann\AppData\Local)") / "QuelMora" / "WebView2");
    // With no folder given, the base falls back to the working folder ".".
    EXPECT_EQ(windows_webview_data_dir(std::nullopt), fs::path(".") / "QuelMora" / "WebView2");
}

class ShellPathsTest : public ShellDataFolderTest {};

// The fixture roots XDG data under root_/data. The path is built, and its parent folder created,
// but the vault file itself is not written.
TEST_F(ShellPathsTest, VaultPathUsesXdgDataHomeAndCreatesItsFolder) {
    const fs::path expected = root_ / "data" / "QuelMora" / "vault.json";
    EXPECT_EQ(shell_vault_path(), expected);
    EXPECT_TRUE(fs::is_directory(expected.parent_path()));
    EXPECT_FALSE(fs::exists(expected));  // only the folder
    EXPECT_EQ(shell_vault_path(), expected);  // and again, cheaply
    EXPECT_EQ(webview_data_dir(), root_ / "data" / "QuelMora" / "webview");
}

TEST_F(ShellPathsTest, WithoutXdgDataHomeTheVaultLiesUnderHome) {
    xdg_.unset();
    EXPECT_EQ(shell_vault_path(), root_ / "home" / ".local" / "share" / "QuelMora" / "vault.json");
    EXPECT_TRUE(fs::is_directory(root_ / "home" / ".local" / "share" / "QuelMora"));
}

TEST_F(ShellPathsTest, WithNeitherUsableTheWorkingFolderIsTheBase) {
    xdg_.unset();
    home_.set("/tmp/\xff\xfe-not-unicode");  // counts as unset
    const fs::path before = fs::current_path();
    // The working folder is switched to root_ so that the relative "." base lands inside the
    // temporary tree. It is restored before any expectation is checked, with got and created read
    // first.
    fs::current_path(root_);
    const fs::path got = shell_vault_path();
    const bool created = fs::is_directory(root_ / "QuelMora");
    fs::current_path(before);
    EXPECT_EQ(got, fs::path(".") / "QuelMora" / "vault.json");
    EXPECT_TRUE(created);
}

// create_directories fails on the file standing in the folder's place, yet the path is still
// returned rather than an error.
TEST_F(ShellPathsTest, AFolderThatCannotBeCreatedIsIgnored) {
    // A file stands where the folder would go.
    fs::create_directories(root_ / "data");
    { std::ofstream(root_ / "data" / "QuelMora") << "x"; }
    EXPECT_EQ(shell_vault_path(), root_ / "data" / "QuelMora" / "vault.json");
}

TEST(ShellPortWait, ReturnsAtOnceWhenThePortAnswers) {
    auto listener = platform::Listener::bind_loopback(0, 4);
    ASSERT_TRUE(listener.has_value()) << listener.error().message;
    // The arguments are the overall limit and the pause between tries. A listening port should
    // succeed on the first try.
    EXPECT_TRUE(wait_for_port(listener->port(), std::chrono::seconds(5), std::chrono::milliseconds(50)));
}

TEST(ShellPortWait, GivesUpAfterItsLimitWhenNothingListens) {
    std::uint16_t port = 0;
    {
        auto listener = platform::Listener::bind_loopback(0, 4);
        ASSERT_TRUE(listener.has_value());
        port = listener->port();
    }  // closed: connections are refused now
    EXPECT_FALSE(wait_for_port(port, std::chrono::milliseconds(200), std::chrono::milliseconds(50)));
}

TEST(ShellPortWait, NoticesAServerThatComesUpWhileWaiting) {
    std::uint16_t port = 0;
    {
        // Binding port 0 and releasing it finds a port that is free for now. The thread below
        // binds the same port 150 ms into a 5-second wait, so the wait must succeed on a later
        // try.
        auto probe = platform::Listener::bind_loopback(0, 4);
        ASSERT_TRUE(probe.has_value());
        port = probe->port();
    }
    std::atomic<bool> bound{false};
    // Keeps the late listener open until the end of the test; it is only read after join, and
    // bound is atomic because the main thread reads it.
    std::optional<platform::Listener> late;
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        auto l = platform::Listener::bind_loopback(port, 4);
        if (l) {
            late.emplace(std::move(*l));
            bound = true;
        }
    });
    const bool answered = wait_for_port(port, std::chrono::seconds(5), std::chrono::milliseconds(50));
    starter.join();
    // Skips rather than fails when the starter thread could not bind the port.
    if (!bound) GTEST_SKIP() << "the port was taken by another program meanwhile";
    EXPECT_TRUE(answered);
}

TEST(ShellConfig, IsTheFixedWindow) {
    auto config = assemble_app_config();
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->product_name, "QuelMora");
    EXPECT_EQ(config->version, "0.3.21");
    EXPECT_EQ(config->window.label, "main");
    EXPECT_EQ(config->window.title, "QuelMora");
    EXPECT_EQ(config->window.url, "http://127.0.0.1:8097/");
    EXPECT_EQ(config->window.width, 1180);
    EXPECT_EQ(config->window.height, 780);
    EXPECT_EQ(config->window.min_width, 900);
    EXPECT_EQ(config->window.min_height, 620);
}

// The thread's real stack size is read with pthread_getattr_np. If that call fails, stack stays 0
// and the EXPECT_GE check fails. Reading id and stack afterwards relies on
// run_on_thread_with_stack having finished the thread before it returns.
TEST(ShellConfigThread, RunsOnAThreadWithTheReservedStack) {
    std::size_t stack = 0;
    std::thread::id id;
    auto done = platform::run_on_thread_with_stack(kConfigStackSize, [&] {
        id = std::this_thread::get_id();
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
    });
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_GE(stack, kConfigStackSize);
}

}  // namespace
}  // namespace qm::shell
