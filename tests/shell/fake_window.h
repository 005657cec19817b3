// A recording stand-in for the window framework: every call the shell makes
// lands in one list of lines, in order, so a test states the exact sequence.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.h"

namespace qm::shell::fakes {

// One ordered log shared by FakeApp and its FakeWindow. The lock keeps adds from several threads
// in one sequence, and take() empties the log so each check sees only the calls made since the
// previous one.
struct Calls {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

// Each method records its name before checking its fail flag, so a call that fails still appears
// in the sequence.
class FakeWindow final : public platform::Window {
public:
    explicit FakeWindow(Calls& calls) : calls_(calls) {}
    std::string label() const override { return "main"; }
    Status show() override { return record("show", fail_show); }
    Status hide() override { return record("hide", fail_hide); }
    Status unminimize() override { return record("unminimize", fail_unminimize); }
    Status set_focus() override { return record("set_focus", fail_focus); }
    Result<platform::NativeHandle> native_handle() override {
        calls_.add("native_handle");
        if (handle_error) return fail(*handle_error);
        // The same value on every call, so a test can expect it in FakeApp's "affinity" line,
        // where std::to_string writes it in decimal.
        return platform::NativeHandle{0x4242};
    }
    Status eval(std::string_view script) override {
        calls_.add("eval " + std::string(script));
        if (fail_eval) return fail("page gone");
        return {};
    }

    bool fail_show = false, fail_hide = false, fail_unminimize = false, fail_focus = false,
         fail_eval = false;
    std::optional<std::string> handle_error;

private:
    Status record(const char* what, bool failing) {
        calls_.add(what);
        // The error text is the call's name plus " failed", for example "show failed".
        if (failing) return fail(std::string(what) + " failed");
        return {};
    }
    Calls& calls_;
};

class FakeCloseRequest final : public platform::CloseRequest {
public:
    explicit FakeCloseRequest(Calls& calls) : calls_(calls) {}
    Status prevent() override {
        calls_.add("prevent_close");
        if (failing) return fail("cannot");
        return {};
    }
    bool failing = false;

private:
    Calls& calls_;
};

// calls is declared before window, so it is constructed first. That order matters: the constructor
// hands window a reference to calls, and reordering the two members would hand it an unconstructed
// object.
class FakeApp final : public platform::App {
public:
    FakeApp() : window(calls) {}

    std::optional<platform::WebviewRef> webview(std::string_view label) override {
        calls.add("webview " + std::string(label));
        // Only the label "main" finds a webview, and only while has_webview is true; with
        // own_window false the reference carries a null window pointer.
        if (!has_webview || label != "main") return std::nullopt;
        return platform::WebviewRef{own_window ? &window : nullptr};
    }
    Status build_tray(const platform::TrayConfig& config) override {
        calls.add("build_tray");
        // The config is stored even when tray_error makes the call fail, so a test can inspect
        // what the shell tried to build.
        tray = config;
        if (tray_error) return fail(*tray_error);
        return {};
    }
    // Not recorded in calls, unlike the other overrides.
    std::optional<platform::Icon> default_window_icon() override { return icon; }
    Status set_display_affinity(platform::NativeHandle handle, std::uint32_t affinity) override {
        calls.add("affinity " + std::to_string(handle) + " " + std::to_string(affinity));
        if (affinity_error) return fail(*affinity_error);
        return {};
    }
    void exit(int code) override { calls.add("exit " + std::to_string(code)); }

    // Only the calls that act on the window or the application, without the
    // look-ups that lead to them.
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (auto& line : calls.take()) {
            // rfind with position 0 is a prefix test, so only lines starting with "webview " are
            // dropped. The take() above also empties the log.
            if (line.rfind("webview ", 0) != 0) out.push_back(line);
        }
        return out;
    }

    Calls calls;
    FakeWindow window;
    bool has_webview = true;
    bool own_window = true;
    std::optional<platform::Icon> icon;
    std::optional<std::string> tray_error;
    std::optional<std::string> affinity_error;
    std::optional<platform::TrayConfig> tray;
};

}  // namespace qm::shell::fakes
