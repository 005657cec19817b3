// The window behaves as a tray application: closing hides it, the tray opens,
// locks or quits, and Ctrl+Shift+V brings it forward with the quick picker.
// The window is looked up anew by its label every time; nothing keeps it.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "shell/shell.h"
#include "vault/log.h"
#include "vault/settings.h"

namespace qm::shell {

using platform::App;
using platform::Window;

namespace {

void write_stderr_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void eval_in_main_window(App& app, std::string_view script) {
    if (Window* window = find_main_window(app)) {
        (void)window->eval(script);  // a page without the function ignores it
    }
}

}  // namespace

platform::Shortcut quick_pick_shortcut() {
    return platform::Shortcut{platform::kModCtrl | platform::kModShift, "V"};
}

Window* find_main_window(App& app) {
    auto webview = app.webview(kMainLabel);
    if (!webview) return nullptr;
    return webview->own_window;
}

void show_main_window(App& app) {
    Window* window = find_main_window(app);
    if (!window) return;
    // Each step is tried even when the one before failed.
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

void apply_capture_protection(App& app, bool enabled) {
    Window* window = find_main_window(app);
    if (!window) return;
    auto handle = window->native_handle();
    if (!handle) {
        write_stderr_line("hwnd unavailable: " + handle.error().message);
        return;
    }
    // The value is applied either way, so a window started with protection
    // off is explicitly set to no restriction.
    auto applied = app.set_display_affinity(
        *handle, enabled ? kAffinityExcludeFromCapture : kAffinityNone);
    if (!applied) {
        write_stderr_line(applied.error().message + " (capture protection unchanged)");
    }
}

Status shell_setup(App& app) {
    platform::TrayConfig tray;
    tray.id = kTrayId;
    tray.tooltip = kTrayTooltip;
    tray.menu = {
        {std::string(kMenuOpen), std::string(kMenuOpenLabel)},
        {std::string(kMenuLock), std::string(kMenuLockLabel)},
        {std::string(kMenuQuit), std::string(kMenuQuitLabel)},
    };
    tray.menu_on_left_click = false;  // the right click opens the menu
    tray.on_menu = on_tray_menu;
    tray.on_icon = on_tray_icon;
    tray.icon = app.default_window_icon();
    QM_TRY(app.build_tray(tray));

    const std::filesystem::path vault_path = shell_vault_path();
    const AppSettings settings = load_settings(vault_path);

    apply_capture_protection(app, settings.capture_protection);

    if (settings.start_minimized) {
        if (Window* window = find_main_window(app)) (void)window->hide();
    }

    // A thread that cannot be started is an unexpected failure: the
    // exception leaves the hook and ends the program.
    std::thread(capture_guard, std::ref(app), vault_path, settings.capture_protection).detach();
    return {};
}

void on_tray_menu(App& app, std::string_view item_id) {
    if (item_id == kMenuOpen) {
        show_main_window(app);
    } else if (item_id == kMenuLock) {
        eval_in_main_window(app, kLockSnippet);
        show_main_window(app);
    } else if (item_id == kMenuQuit) {
        // Pending page work is not awaited; every thread ends with the process.
        app.exit(kExitOk);
    }
}

void on_tray_icon(App& app, const platform::TrayEvent& event) {
    using platform::TrayEvent;
    if (event.kind == TrayEvent::Kind::Click && event.button == platform::MouseButton::Left &&
        event.state == platform::ButtonState::Up) {
        show_main_window(app);
    }
}

void on_close_requested(Window& window, const platform::WindowEvent& event) {
    if (event.kind != platform::WindowEvent::Kind::CloseRequested) return;
    // Only the tray's quit ends the program: a close only hides the window.
    if (!event.close) throw std::runtime_error("close request without a way to prevent it");
    auto prevented = event.close->prevent();
    if (!prevented) {
        throw std::runtime_error("cannot prevent the window's close: " + prevented.error().message);
    }
    (void)window.hide();
}

void on_quick_pick_shortcut(App& app, const platform::Shortcut& shortcut,
                            platform::ShortcutState state) {
    if (!(shortcut == quick_pick_shortcut()) || state != platform::ShortcutState::Pressed) return;
    show_main_window(app);
    eval_in_main_window(app, kQuickPickSnippet);
}

bool capture_guard_round(App& app, const std::filesystem::path& vault_path, bool& last_applied) {
    const bool wanted = load_settings(vault_path).capture_protection;
    if (wanted == last_applied) return false;
    apply_capture_protection(app, wanted);
    // Logged whenever the value changed, whether or not it could be applied;
    // a failed application is not retried until the setting changes again.
    append_log(vault_path, std::string("capture_protection -> ") + (wanted ? "true" : "false"));
    last_applied = wanted;
    return true;
}

void capture_guard(App& app, std::filesystem::path vault_path, bool last_applied) {
    for (;;) {
        std::this_thread::sleep_for(kCaptureGuardInterval);
        try {
            capture_guard_round(app, vault_path, last_applied);
        } catch (const std::exception& e) {
            // The thread's edge: one bad round must not end the guard.
            write_stderr_line(std::string("capture protection check failed: ") + e.what());
        }
    }
}

}  // namespace qm::shell
