// What every window host does alike, whatever system draws its window: how a
// handler's failure ends the program, how a close request is kept from
// closing, how the setup hook runs, and how a shortcut's keys are spelled.
// Plain code, built into each host; no window system is called here.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/window.h"

namespace qm::platform::window_host {

// The exit code of a program whose handler failed unexpectedly.
inline constexpr int kExitUnexpected = 101;

// Writes "QuelMora: unexpected failure" (with `what` after a colon when
// given) on standard error and ends the process at once with kExitUnexpected.
[[noreturn]] void end_on_unexpected_failure(const char* what);

// Runs a handler or hook; one that throws ends the program.
template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        end_on_unexpected_failure(e.what());
    } catch (...) {
        end_on_unexpected_failure(nullptr);
    }
}

// The close request handed to the window-event handler; the host closes the
// window unless the handler prevented it.
class PreventableClose final : public CloseRequest {
public:
    Status prevent() override {
        prevented = true;
        return {};
    }
    bool prevented = false;
};

// Runs the setup hook once, when there is one; its error is the build's.
Status run_setup(const SetupHook& hook, App& app);

// How a framework names the four modifiers.
struct ModifierNames {
    std::string_view ctrl, shift, alt, super;
};
// The held modifiers' names, always in the order Ctrl, Shift, Alt, Super,
// then the key: "<Ctrl><Shift>V" or "Ctrl+Shift+V", as the names make it.
std::string spell_shortcut(const Shortcut& shortcut, const ModifierNames& names);

}  // namespace qm::platform::window_host
