/*
 * Shared host rules: an unexpected handler failure ends the process, the setup hook runs guarded,
 * and a shortcut is spelled from its modifier names.
 */
#include "platform/window/host_rules.h"

#include <cstdio>
#include <cstdlib>

namespace qm::platform::window_host {

void end_on_unexpected_failure(const char* what) {
    if (what)
        std::fprintf(stderr, "QuelMora: unexpected failure: %s\n", what);
    else
        std::fprintf(stderr, "QuelMora: unexpected failure\n");
    std::fflush(stderr);
    // _Exit skips atexit handlers and static destructors, so stderr is flushed first to keep the
    // message.
    std::_Exit(kExitUnexpected);
}

Status run_setup(const SetupHook& hook, App& app) {
    Status done;
    // With no hook, the default Status is returned.
    if (hook) guarded([&] { done = hook(app); });
    return done;
}

std::string spell_shortcut(const Shortcut& shortcut, const ModifierNames& names) {
    std::string out;
    if (shortcut.modifiers & kModCtrl) out += names.ctrl;
    if (shortcut.modifiers & kModShift) out += names.shift;
    if (shortcut.modifiers & kModAlt) out += names.alt;
    if (shortcut.modifiers & kModSuper) out += names.super;
    return out + shortcut.key;
}

}  // namespace qm::platform::window_host
