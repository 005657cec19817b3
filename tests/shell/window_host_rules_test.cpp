// The rules every window host follows alike: how a shortcut is spelled, how
// the setup hook runs, and how a failing handler ends the program.
#include "platform/window/host_rules.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_window.h"

namespace qm::platform::window_host {
namespace {

TEST(WindowHostRules, ShortcutsAreSpelledInOneOrder) {
    // Each ModifierNames table gives the prefixes for Ctrl, Shift, Alt and Super, and every
    // shortcut is spelled with both tables.
    constexpr ModifierNames kAccelerator{"<Ctrl>", "<Shift>", "<Alt>", "<Super>"};
    constexpr ModifierNames kText{"Ctrl+", "Shift+", "Alt+", "Win+"};
    struct Case {
        Shortcut shortcut;
        const char* accelerator;
        const char* text;
    } cases[] = {
        {{kModCtrl | kModShift, "V"}, "<Ctrl><Shift>V", "Ctrl+Shift+V"},
        {{0, "F5"}, "F5", "F5"},
        // The order is fixed, whatever order the bits were set in.
        {{kModSuper | kModAlt | kModShift | kModCtrl, "7"}, "<Ctrl><Shift><Alt><Super>7", "Ctrl+Shift+Alt+Win+7"},
        {{kModAlt | kModSuper, "Q"}, "<Alt><Super>Q", "Alt+Win+Q"},
        {{kModShift, "F12"}, "<Shift>F12", "Shift+F12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(spell_shortcut(c.shortcut, kAccelerator), c.accelerator);
        EXPECT_EQ(spell_shortcut(c.shortcut, kText), c.text);
    }
}

TEST(WindowHostRules, TheSetupHookRunsOnceAndItsErrorIsTheBuilds) {
    shell::fakes::FakeApp app;
    // With a null hook, run_setup succeeds without running anything.
    EXPECT_TRUE(run_setup(nullptr, app).has_value());

    int runs = 0;
    App* seen = nullptr;
    auto done = run_setup(
        [&](App& a) -> Status {
            ++runs;
            seen = &a;
            return {};
        },
        app);
    EXPECT_TRUE(done.has_value());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, &app);

    // The error returned by the hook comes back from run_setup with its message unchanged.
    auto failed = run_setup([](App&) -> Status { return fail("no tray here"); }, app);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "no tray here");
}

#if GTEST_HAS_DEATH_TEST
TEST(WindowHostRules, AThrowingHandlerEndsTheProgramWith101) {
    // Exit code 101 with "QuelMora: unexpected failure: " and the what() text. A thrown value that
    // is not a std::exception gets the line without the ": ..." part.
    EXPECT_EXIT(guarded([] { throw std::runtime_error("the tray went away"); }), ::testing::ExitedWithCode(101),
                "^QuelMora: unexpected failure: the tray went away\n$");
    EXPECT_EXIT(guarded([] { throw 7; }), ::testing::ExitedWithCode(101), "^QuelMora: unexpected failure\n$");
    shell::fakes::FakeApp app;
    // An exception thrown by the setup hook inside run_setup ends the program the same way as one
    // thrown inside guarded.
    EXPECT_EXIT((void)run_setup([](App&) -> Status { throw std::logic_error("hook"); }, app),
                ::testing::ExitedWithCode(101), "^QuelMora: unexpected failure: hook\n$");
}
#endif

}  // namespace
}  // namespace qm::platform::window_host
