// The tray, close, shortcut and capture-protection handlers against a
// recording window framework.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "shell/shell.h"
#include "fake_window.h"
#include "shell_fixture.h"
#include "vault/log.h"
#include "vault/settings.h"

namespace qm::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using platform::ButtonState;
using platform::MouseButton;
using platform::TrayEvent;
using platform::WindowEvent;
using fakes::FakeApp;
using fakes::FakeCloseRequest;

// The three calls, in this order, that showing the main window records on the fake. Many expected
// sequences below are built from it.
const std::vector<std::string> kShowSteps = {"show", "unminimize", "set_focus"};

// Appends b to a copy of a, so an expected call sequence can be written as two parts, for example
// the eval line followed by kShowSteps.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ShellSnippets, AreTheExactTextsThePageExpects) {
    EXPECT_EQ(kLockSnippet, "if (typeof lock === 'function') { lock(); }");
    // 43 and 65 are the character counts of the two literals, so a stray or missing character in
    // either constant shows up in the size check as well as in the text check.
    EXPECT_EQ(kLockSnippet.size(), 43u);
    EXPECT_EQ(kQuickPickSnippet, "if (typeof openQuickPicker === 'function') { openQuickPicker(); }");
    EXPECT_EQ(kQuickPickSnippet.size(), 65u);
}

TEST(ShellTrayMenu, OpenShowsRestoresAndFocusesInThatOrder) {
    FakeApp app;
    on_tray_menu(app, "open");
    EXPECT_EQ(app.actions(), kShowSteps);
}

TEST(ShellTrayMenu, LockRunsTheLockSnippetThenShows) {
    FakeApp app;
    on_tray_menu(app, "lock");
    // Lock evaluates the snippet before showing the window. The recorded line is "eval " followed
    // by the exact snippet text.
    EXPECT_EQ(app.actions(), concat({"eval " + std::string(kLockSnippet)}, kShowSteps));
}

TEST(ShellTrayMenu, LockStillShowsWhenThePageRefusesTheScript) {
    FakeApp app;
    // fail_eval makes the fake's eval report failure. The handler still has to go on to all three
    // show steps.
    app.window.fail_eval = true;
    on_tray_menu(app, "lock");
    EXPECT_EQ(app.actions(), concat({"eval " + std::string(kLockSnippet)}, kShowSteps));
}

TEST(ShellTrayMenu, QuitEndsTheApplicationWithCodeZero) {
    FakeApp app;
    on_tray_menu(app, "quit");
    EXPECT_THAT(app.actions(), ElementsAre("exit 0"));
}

TEST(ShellTrayMenu, OtherIdsAreIgnored) {
    // Ids must match exactly. A different case, surrounding whitespace, a trailing newline and the
    // empty string all miss, and "exit" does not count as quit.
    for (const char* id : {"", "Open", "QUIT", "open ", "lock\n", "exit"}) {
        SCOPED_TRACE(id);
        FakeApp app;
        on_tray_menu(app, id);
        // The other tests compare actions() without any "webview main" lookup, while take()
        // returns every recorded call. An ignored id therefore must not even look the window up.
        EXPECT_THAT(app.calls.take(), IsEmpty());
    }
}

TEST(ShellTrayMenu, WithoutTheWindowOnlyQuitDoesAnything) {
    FakeApp app;
    // Without a webview the window lookup finds nothing. Open and lock then record nothing, while
    // quit still ends the application because it does not need the window.
    app.has_webview = false;
    on_tray_menu(app, "open");
    on_tray_menu(app, "lock");
    EXPECT_THAT(app.actions(), IsEmpty());
    on_tray_menu(app, "quit");
    EXPECT_THAT(app.actions(), ElementsAre("exit 0"));
}

TEST(ShellTrayIcon, OnlyTheLeftButtonsReleaseShowsTheWindow) {
    struct Case {
        const char* name;
        TrayEvent event;
        bool shows;
    };
    // The DoubleClick, Enter, Move and Leave cases carry Left and Up too. They show that the event
    // kind is checked as well as the button and its state.
    const Case cases[] = {
        {"left up", {TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Up}, true},
        {"left down", {TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Down}, false},
        {"right up", {TrayEvent::Kind::Click, MouseButton::Right, ButtonState::Up}, false},
        {"right down", {TrayEvent::Kind::Click, MouseButton::Right, ButtonState::Down}, false},
        {"middle up", {TrayEvent::Kind::Click, MouseButton::Middle, ButtonState::Up}, false},
        {"double left", {TrayEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
        {"enter", {TrayEvent::Kind::Enter, MouseButton::Left, ButtonState::Up}, false},
        {"move", {TrayEvent::Kind::Move, MouseButton::Left, ButtonState::Up}, false},
        {"leave", {TrayEvent::Kind::Leave, MouseButton::Left, ButtonState::Up}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApp app;
        on_tray_icon(app, c.event);
        // Every case that does not show the window must record no action at all.
        EXPECT_EQ(app.actions(), c.shows ? kShowSteps : std::vector<std::string>{});
    }
}

TEST(ShellShowWindow, EachStepIsTriedEvenWhenTheOneBeforeFailed) {
    FakeApp app;
    // The first two steps fail, yet set_focus is still recorded, so a failed step does not stop
    // the ones after it.
    app.window.fail_show = true;
    app.window.fail_unminimize = true;
    show_main_window(app);
    EXPECT_EQ(app.actions(), kShowSteps);
}

TEST(ShellFindWindow, IsLookedUpByItsLabelEveryTime) {
    FakeApp app;
    EXPECT_EQ(find_main_window(app), &app.window);
    EXPECT_EQ(find_main_window(app), &app.window);
    // Two calls make two lookups, so the window pointer is not kept between calls.
    EXPECT_THAT(app.calls.take(), ElementsAre("webview main", "webview main"));
}

TEST(ShellFindWindow, AWebviewThatIsNotAWindowOfItsOwnCountsAsNone) {
    FakeApp app;
    // Here the webview exists but is not a window of its own. find_main_window returns null, and
    // neither show_main_window nor the shortcut handler records anything.
    app.own_window = false;
    EXPECT_EQ(find_main_window(app), nullptr);
    show_main_window(app);
    on_quick_pick_shortcut(app, quick_pick_shortcut(), platform::ShortcutState::Pressed);
    EXPECT_THAT(app.actions(), IsEmpty());
}

TEST(ShellClose, ACloseRequestIsPreventedAndTheWindowHidden) {
    FakeApp app;
    FakeCloseRequest request(app.calls);
    // The close request writes prevent_close into the same call log as the window, so the order
    // shows that the close is prevented before the hide.
    on_close_requested(app.window, {WindowEvent::Kind::CloseRequested, &request});
    EXPECT_THAT(app.actions(), ElementsAre("prevent_close", "hide"));
}

TEST(ShellClose, AFailedHideIsIgnored) {
    FakeApp app;
    app.window.fail_hide = true;
    FakeCloseRequest request(app.calls);
    // A hide that fails is swallowed: no exception leaves the handler, and both calls are still
    // recorded.
    EXPECT_NO_THROW(on_close_requested(app.window, {WindowEvent::Kind::CloseRequested, &request}));
    EXPECT_THAT(app.actions(), ElementsAre("prevent_close", "hide"));
}

TEST(ShellClose, OtherWindowEventsAreIgnored) {
    for (auto kind : {WindowEvent::Kind::Destroyed, WindowEvent::Kind::Focused,
                      WindowEvent::Kind::Unfocused, WindowEvent::Kind::Resized,
                      WindowEvent::Kind::Moved}) {
        SCOPED_TRACE(static_cast<int>(kind));
        FakeApp app;
        // Events other than CloseRequested carry a null request, which the handler must not touch.
        on_close_requested(app.window, {kind, nullptr});
        EXPECT_THAT(app.actions(), IsEmpty());
    }
}

TEST(ShellClose, AFailureToPreventTheCloseIsAnUnexpectedFailure) {
    FakeApp app;
    FakeCloseRequest request(app.calls);
    // failing makes prevent_close fail. Unlike a failed hide, this failure leaves the handler as
    // an exception.
    request.failing = true;
    EXPECT_THROW(on_close_requested(app.window, {WindowEvent::Kind::CloseRequested, &request}),
                 std::exception);
}

TEST(ShellShortcut, PressShowsTheWindowThenOpensTheQuickPicker) {
    FakeApp app;
    on_quick_pick_shortcut(app, quick_pick_shortcut(), platform::ShortcutState::Pressed);
    // This is the opposite order from lock: the window is shown first and the snippet is evaluated
    // after it.
    EXPECT_EQ(app.actions(), concat(kShowSteps, {"eval " + std::string(kQuickPickSnippet)}));
}

TEST(ShellShortcut, ReleaseAndOtherShortcutsDoNothing) {
    using platform::kModAlt;
    using platform::kModCtrl;
    using platform::kModShift;
    FakeApp app;
    // A release of the right shortcut is ignored. Only a press acts.
    on_quick_pick_shortcut(app, quick_pick_shortcut(), platform::ShortcutState::Released);
    EXPECT_THAT(app.actions(), IsEmpty());
    // Each entry differs from Ctrl+Shift+V in one way: a missing modifier, an extra Alt, another
    // key, or a lowercase key. Keys are therefore compared case-sensitively.
    const platform::Shortcut others[] = {
        {kModCtrl, "V"},
        {kModShift, "V"},
        {kModCtrl | kModShift | kModAlt, "V"},
        {kModCtrl | kModShift, "C"},
        {kModCtrl | kModShift, "v"},
    };
    for (const auto& s : others) {
        SCOPED_TRACE(s.key + std::to_string(s.modifiers));
        on_quick_pick_shortcut(app, s, platform::ShortcutState::Pressed);
        EXPECT_THAT(app.actions(), IsEmpty());
    }
}

TEST(ShellShortcut, IsCtrlShiftV) {
    EXPECT_EQ(quick_pick_shortcut(),
              (platform::Shortcut{platform::kModCtrl | platform::kModShift, "V"}));
}

// ---- shell_setup and the capture-protection guard ----------------------------

// Tests that run shell_setup hand the application to a thread that lives on
// after the test: those applications are never freed.
FakeApp& lasting_app() { return *new FakeApp(); }

// Fixture built on ShellDataFolderTest, which supplies shell_vault_path(). It adds helpers that
// write settings there and read the log back.
class ShellSetupTest : public ShellDataFolderTest {
protected:
    void write_settings(const AppSettings& s) {
        // ASSERT_TRUE inside a void helper returns only from the helper, so the calling test keeps
        // running after a failed save.
        ASSERT_TRUE(save_settings(shell_vault_path(), s).has_value());
    }
    std::string log_text() {
        // A log file that does not exist yet reads as an empty string.
        std::ifstream in(log_path(shell_vault_path()));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(ShellSetupTest, BuildsTheTrayAndProtectsTheWindowByDefault) {
    FakeApp& app = lasting_app();
    app.icon = platform::Icon{"app-icon"};
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(shell_setup(app).has_value());
    // No settings file is written, so the defaults apply. When capture protection is applied
    // without trouble, nothing reaches standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // The tray comes first, then the native handle, then the affinity call. With protection on,
    // its last number is 17; the next test shows 0 with protection off.
    EXPECT_THAT(app.actions(), ElementsAre("build_tray", "native_handle", "affinity 16962 17"));
    ASSERT_TRUE(app.tray);
    const platform::TrayConfig& tray = *app.tray;
    EXPECT_EQ(tray.id, "quelmora-tray");
    EXPECT_EQ(tray.tooltip, "QuelMora");
    EXPECT_THAT(tray.menu, ElementsAre(platform::MenuItem{"open", "Открыть"},
                                       platform::MenuItem{"lock", "Заблокировать"},
                                       platform::MenuItem{"quit", "Выход"}));
    // With the menu kept off left clicks, a left click reaches on_icon, which shows the window.
    EXPECT_FALSE(tray.menu_on_left_click);
    EXPECT_EQ(tray.icon, platform::Icon{"app-icon"});

    // The tray's handlers are the shell's own.
    ASSERT_TRUE(tray.on_menu && tray.on_icon);
    // The stored handlers record the same calls as on_tray_menu and on_icon called directly.
    tray.on_menu(app, "quit");
    tray.on_icon(app, {TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
    EXPECT_EQ(app.actions(), concat({"exit 0"}, kShowSteps));
}

TEST_F(ShellSetupTest, StartMinimisedHidesAndProtectionOffSetsNoRestriction) {
    AppSettings s;
    s.start_minimized = true;
    s.capture_protection = false;
    write_settings(s);
    FakeApp& app = lasting_app();
    ASSERT_TRUE(shell_setup(app).has_value());
    // With start_minimized the hide comes last, after the affinity call. The app was given no icon
    // here, so the tray has none.
    EXPECT_THAT(app.actions(), ElementsAre("build_tray", "native_handle", "affinity 16962 0", "hide"));
    EXPECT_FALSE(app.tray->icon);
}

TEST_F(ShellSetupTest, AFailedHideAtStartIsIgnored) {
    AppSettings s;
    s.start_minimized = true;
    write_settings(s);
    FakeApp& app = lasting_app();
    app.window.fail_hide = true;
    // A hide that fails at start-up does not make shell_setup fail.
    EXPECT_TRUE(shell_setup(app).has_value());
}

TEST_F(ShellSetupTest, ATrayFailureFailsTheHookBeforeAnythingElse) {
    FakeApp& app = lasting_app();
    app.tray_error = "no tray";
    auto result = shell_setup(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "no tray");
    // After a tray failure nothing else is tried: no handle request, no affinity call, no hide.
    // The error message is passed through unchanged.
    EXPECT_THAT(app.actions(), ElementsAre("build_tray"));
}

TEST_F(ShellSetupTest, CaptureFailuresAreReportedOnStandardErrorAndStartUpGoesOn) {
    {
        FakeApp& app = lasting_app();
        app.window.handle_error = "window not realised";
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(shell_setup(app).has_value());
        // When the handle cannot be had, the reason is printed after "hwnd unavailable: " and the
        // affinity step is skipped.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "hwnd unavailable: window not realised\n");
        EXPECT_THAT(app.actions(), ElementsAre("build_tray", "native_handle"));
    }
    {
        FakeApp& app = lasting_app();
        app.affinity_error = "SetWindowDisplayAffinity failed";
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(shell_setup(app).has_value());
        // A failed affinity call prints its message with " (capture protection unchanged)" added,
        // and setup still succeeds.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "SetWindowDisplayAffinity failed (capture protection unchanged)\n");
    }
}

TEST_F(ShellSetupTest, WithoutAWindowTheCaptureStepIsSkippedSilently) {
    FakeApp& app = lasting_app();
    app.has_webview = false;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(shell_setup(app).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Without a window there is no handle request and nothing on standard error.
    EXPECT_THAT(app.actions(), ElementsAre("build_tray"));
}

TEST_F(ShellSetupTest, TheGuardAppliesAChangeInOneRoundAndLogsItOnce) {
    AppSettings s;
    s.capture_protection = false;
    write_settings(s);
    FakeApp app;
    bool last = false;

    // The stored setting (false) equals last (false), so the round reports no change and records
    // no call.
    EXPECT_FALSE(capture_guard_round(app, shell_vault_path(), last));
    EXPECT_THAT(app.actions(), IsEmpty());

    s.capture_protection = true;
    write_settings(s);
    // Once the setting differs, the round returns true, stores the new value in last, applies it
    // and logs it.
    EXPECT_TRUE(capture_guard_round(app, shell_vault_path(), last));
    EXPECT_TRUE(last);
    EXPECT_THAT(app.actions(), ElementsAre("native_handle", "affinity 16962 17"));

    // The next round sees no change: no call and no second line.
    EXPECT_FALSE(capture_guard_round(app, shell_vault_path(), last));
    EXPECT_THAT(app.actions(), IsEmpty());

    const std::string log = log_text();
    // A single newline across all three rounds means exactly one log line was written.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(log.front(), '[');
    // The line opens with '[' and ends with "] capture_protection -> true".
    EXPECT_TRUE(log.ends_with("] capture_protection -> true\n")) << log;
}

TEST_F(ShellSetupTest, TheGuardLogsAChangeEvenWhenItCannotBeApplied) {
    FakeApp app;
    app.has_webview = false;
    bool last = false;  // no settings file: protection on by default
    // With no window the round still reports the change and updates last, even though nothing can
    // be applied.
    EXPECT_TRUE(capture_guard_round(app, shell_vault_path(), last));
    EXPECT_TRUE(last);

    // A second fake, whose affinity call fails, is used for the next round. The same last carries
    // over from the first app.
    FakeApp refusing;
    refusing.affinity_error = "SetWindowDisplayAffinity failed";
    AppSettings s;
    s.capture_protection = false;
    write_settings(s);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(capture_guard_round(refusing, shell_vault_path(), last));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "SetWindowDisplayAffinity failed (capture protection unchanged)\n");
    EXPECT_FALSE(last);  // remembered even though it failed: not retried

    std::string log = log_text();
    // Both changes, the one that could not be applied and the one that failed, end up in the log.
    EXPECT_NE(log.find("] capture_protection -> true\n"), std::string::npos);
    EXPECT_NE(log.find("] capture_protection -> false\n"), std::string::npos);
}

}  // namespace
}  // namespace qm::shell
