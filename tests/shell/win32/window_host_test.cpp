// The Windows window host under Wine, with the shell's own handlers and a
// stand-in for the page control (WebView2 is not part of this build): the
// window, the tray icon and menu, the shortcut, close-to-tray, start
// minimised and the message loop. What the system would send (a click on
// the tray icon, a menu choice, the hotkey, a close) is posted to the window
// as the system posts it.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/window/win32_host.h"
#include "shell/shell.h"
#include "shell_fixture.h"
#include "vault/settings.h"

namespace qm::shell {
namespace {

namespace win32 = platform::win32;

struct Page {
    std::mutex mutex;
    std::vector<std::string> scripts;
    int fits = 0;
};

class StandInControl final : public win32::PageControl {
public:
    explicit StandInControl(Page& page) : page_(page) {}
    void fit(int, int) override {
        std::lock_guard lock(page_.mutex);
        ++page_.fits;
    }
    Status eval(std::string_view script) override {
        std::lock_guard lock(page_.mutex);
        page_.scripts.emplace_back(script);
        return {};
    }

private:
    Page& page_;
};

// Handles the messages posted so far, as the loop would.
void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// The global shortcut belongs to the whole desktop: while one test program
// holds Ctrl+Shift+V, another one's window cannot register it. The test
// programs that make windows take turns through a named mutex, held until
// the program ends (the window, and with it the shortcut, lives that long;
// the system hands an ended program's mutex to the next waiter).
void wait_for_the_desktop() {
    static HANDLE turn = [] {
        HANDLE h = CreateMutexW(nullptr, FALSE, L"Local\\quelmora-window-host-tests");
        if (h) {
            const DWORD got = WaitForSingleObject(h, INFINITE);
            EXPECT_TRUE(got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) << got;
        }
        return h;
    }();
    EXPECT_NE(turn, nullptr);
}

class WindowHostTest : public ShellDataFolderTest {
protected:
    WindowHostTest() { wait_for_the_desktop(); }
    // The builder lives on after the test: the capture-protection thread
    // that shell_setup starts keeps its application.
    platform::AppBuilder& build(bool start_minimized) {
        AppSettings s;
        s.start_minimized = start_minimized;
        EXPECT_TRUE(save_settings(shell_vault_path(), s).has_value());
        auto* page = new Page();
        page_ = page;
        auto builder = win32::make_app_builder([page](platform::NativeHandle, const platform::WindowConfig&)
                                                   -> Result<std::unique_ptr<win32::PageControl>> {
            return std::unique_ptr<win32::PageControl>(new StandInControl(*page));
        });
        builder->global_shortcuts({quick_pick_shortcut()}, on_quick_pick_shortcut);
        builder->setup([this](platform::App& app) {
            app_ = &app;
            return shell_setup(app);
        });
        builder->window_events(on_close_requested);
        auto config = assemble_app_config();
        EXPECT_TRUE(config.has_value());
        ::testing::internal::CaptureStderr();
        auto built = builder->build(*config);
        stderr_ = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(built.has_value()) << built.error().message;
        hwnd_ = nullptr;
        if (app_) {
            if (auto view = app_->webview("main"); view && view->own_window) {
                if (auto h = view->own_window->native_handle()) hwnd_ = reinterpret_cast<HWND>(*h);
            }
        }
        return *builder.release();
    }
    std::vector<std::string> scripts() {
        std::lock_guard lock(page_->mutex);
        return std::exchange(page_->scripts, {});
    }
    void post(UINT msg, WPARAM w, LPARAM l) {
        ASSERT_TRUE(PostMessageW(hwnd_, msg, w, l));
        pump();
    }
    void click_tray(UINT mouse_message) { post(win32::kTrayMessage, 0, mouse_message); }
    void choose(std::size_t menu_index) { post(WM_COMMAND, win32::tray_command_id(menu_index), 0); }
    // The menu's "quit": left for the application's own loop to handle.
    void quit() { ASSERT_TRUE(PostMessageW(hwnd_, WM_COMMAND, win32::tray_command_id(2), 0)); }

    Page* page_ = nullptr;
    platform::App* app_ = nullptr;
    HWND hwnd_ = nullptr;
    std::string stderr_;
};

TEST_F(WindowHostTest, TrayMenuShortcutAndCloseToTray) {
    platform::AppBuilder& app = build(false);
    ASSERT_TRUE(hwnd_);
    EXPECT_TRUE(IsWindowVisible(hwnd_));
    EXPECT_GT(page_->fits, 0);
    // The hotkey is registered on the window's thread: registering it again
    // for this thread fails while the window holds it.
    EXPECT_FALSE(RegisterHotKey(nullptr, 77, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, 'V'));
    EXPECT_EQ(stderr_.find("global shortcut"), std::string::npos) << stderr_;
    // Capture protection was applied; a system without the call (Wine) says so.
    EXPECT_TRUE(stderr_.empty() || stderr_ == "SetWindowDisplayAffinity failed (capture protection unchanged)\n")
        << stderr_;

    // Close hides the window; the program runs on.
    post(WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(hwnd_));
    EXPECT_FALSE(IsWindowVisible(hwnd_));

    // A left button's press does nothing; its release shows the window.
    click_tray(WM_LBUTTONDOWN);
    EXPECT_FALSE(IsWindowVisible(hwnd_));
    click_tray(WM_LBUTTONUP);
    EXPECT_TRUE(IsWindowVisible(hwnd_));

    // The menu's "lock" locks the page, then shows the window.
    post(WM_CLOSE, 0, 0);
    choose(1);
    EXPECT_EQ(scripts(), std::vector<std::string>{std::string(kLockSnippet)});
    EXPECT_TRUE(IsWindowVisible(hwnd_));

    // "open" from a minimised window restores it.
    ShowWindow(hwnd_, SW_MINIMIZE);
    choose(0);
    EXPECT_TRUE(IsWindowVisible(hwnd_));
    EXPECT_FALSE(IsIconic(hwnd_));

    // Ctrl+Shift+V: the window comes forward with the quick picker.
    post(WM_CLOSE, 0, 0);
    post(WM_HOTKEY, win32::kFirstHotkeyId, MAKELPARAM(MOD_CONTROL | MOD_SHIFT, 'V'));
    EXPECT_TRUE(IsWindowVisible(hwnd_));
    EXPECT_EQ(scripts(), std::vector<std::string>{std::string(kQuickPickSnippet)});

    // "quit" ends the loop with exit code 0, and the window is left alone.
    quit();
    EXPECT_EQ(app.run(), 0);
    EXPECT_TRUE(IsWindow(hwnd_));
}

// The configured sizes are the page's (the client area), not the frame's,
// and the window, its class and so the taskbar carry the program's own icon.
TEST_F(WindowHostTest, ThePageHasTheConfiguredSizeAndTheWindowTheProgramsIcon) {
    platform::AppBuilder& app = build(false);
    ASSERT_TRUE(hwnd_);
    const UINT dpi = GetDpiForWindow(hwnd_);
    const auto logical = [&](int v) { return MulDiv(v, static_cast<int>(dpi), 96); };
    const auto client = [&] {
        RECT r{};
        EXPECT_TRUE(GetClientRect(hwnd_, &r));
        return std::pair<long, long>{r.right - r.left, r.bottom - r.top};
    };
    // A screen too small for the window would limit it: the screen is named.
    EXPECT_EQ(client(), (std::pair<long, long>{logical(kWindowWidth), logical(kWindowHeight)}))
        << "screen " << GetSystemMetrics(SM_CXSCREEN) << "x" << GetSystemMetrics(SM_CYSCREEN);
    // Made smaller than its minimum, the page keeps the minimum size.
    ASSERT_TRUE(SetWindowPos(hwnd_, nullptr, 0, 0, 200, 150, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
    EXPECT_EQ(client(), (std::pair<long, long>{logical(kWindowMinWidth), logical(kWindowMinHeight)}));

    const HICON system_default = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    const std::wstring name(win32::kIconResource.begin(), win32::kIconResource.end());
    struct Case {
        const char* which;
        int index;
        int width_metric, height_metric;
    };
    // The small one is also the one the tray icon was given.
    for (const Case& c : {Case{"large", GCLP_HICON, SM_CXICON, SM_CYICON},
                          Case{"small", GCLP_HICONSM, SM_CXSMICON, SM_CYSMICON}}) {
        SCOPED_TRACE(c.which);
        const auto icon = reinterpret_cast<HICON>(GetClassLongPtrW(hwnd_, c.index));
        ASSERT_NE(icon, nullptr);
        EXPECT_NE(icon, system_default);
        // Shared images: the program's resource at that size is this very icon.
        EXPECT_EQ(icon, LoadImageW(GetModuleHandleW(nullptr), name.c_str(), IMAGE_ICON, GetSystemMetrics(c.width_metric),
                                   GetSystemMetrics(c.height_metric), LR_SHARED));
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        BITMAP bm{};
        EXPECT_TRUE(GetObjectW(info.hbmColor, sizeof bm, &bm));
        EXPECT_EQ(bm.bmWidth, GetSystemMetrics(c.width_metric));
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
    }
    EXPECT_EQ(platform::program_icon(), platform::Icon{std::string(win32::kIconResource)});
    quit();
    EXPECT_EQ(app.run(), 0);
}

TEST_F(WindowHostTest, StartMinimisedKeepsTheWindowHidden) {
    platform::AppBuilder& app = build(true);
    ASSERT_TRUE(hwnd_);
    EXPECT_FALSE(IsWindowVisible(hwnd_));
    click_tray(WM_RBUTTONDOWN);
    EXPECT_FALSE(IsWindowVisible(hwnd_));
    click_tray(WM_LBUTTONUP);
    EXPECT_TRUE(IsWindowVisible(hwnd_));
    quit();
    EXPECT_EQ(app.run(), 0);
}

// No single-instance guard: a second copy gets its own window and tray icon;
// the shortcut stays with the first, and the second says so and goes on.
TEST_F(WindowHostTest, ASecondCopyRunsBesideTheFirst) {
    build(false);
    const HWND first = hwnd_;
    ASSERT_TRUE(first);
    platform::AppBuilder& second = build(false);
    ASSERT_TRUE(hwnd_);
    EXPECT_NE(hwnd_, first);
    EXPECT_EQ(stderr_.rfind("global shortcut Ctrl+Shift+V is not available\n", 0), 0u) << stderr_;
    EXPECT_TRUE(IsWindowVisible(first));
    EXPECT_TRUE(IsWindowVisible(hwnd_));
    quit();
    EXPECT_EQ(second.run(), 0);
}

TEST(WindowHost, WithoutThePageControlTheApplicationIsNotBuilt) {
    auto builder = platform::make_app_builder();
    EXPECT_EQ(builder->framework_name(), "WebView2");
    bool setup_ran = false;
    builder->setup([&](platform::App&) -> Status {
        setup_ran = true;
        return {};
    });
    auto config = assemble_app_config();
    ASSERT_TRUE(config.has_value());
    auto built = builder->build(*config);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message, win32::kNoWebView2);
    EXPECT_FALSE(setup_ran);
}

}  // namespace
}  // namespace qm::shell
