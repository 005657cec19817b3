// The build without a desktop window: there is no window, tray or shortcut,
// the GUI server runs alone and the page is opened in a browser on the same
// machine. The event loop only waits for the end of the process.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/window.h"
#include "platform/window/host_rules.h"

namespace qm::platform {

namespace {

class HeadlessApp final : public App {
public:
    std::optional<WebviewRef> webview(std::string_view) override { return std::nullopt; }
    // Nothing to show a tray in; the program goes on without one.
    Status build_tray(const TrayConfig&) override { return {}; }
    std::optional<Icon> default_window_icon() override { return std::nullopt; }
    Status set_display_affinity(NativeHandle, std::uint32_t) override {
        return fail("this build has no window");
    }
    void exit(int code) override {
        std::lock_guard lock(mutex_);
        code_ = code;
        ended_ = true;
        cv_.notify_all();
    }

    int wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return ended_; });
        return code_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    int code_ = 0;
};

class HeadlessBuilder final : public AppBuilder {
public:
    std::string_view framework_name() const override { return "headless"; }
    void global_shortcuts(std::vector<Shortcut>, ShortcutHandler) override {}
    void setup(SetupHook hook) override { setup_ = std::move(hook); }
    void window_events(WindowEventHandler) override {}

    Status build(const AppConfig& config) override {
        url_ = config.window.url;
        return window_host::run_setup(setup_, *app_);
    }

    int run() override {
        std::printf("This build of QuelMora has no desktop window: open %s in a browser.\n", url_.c_str());
        std::fflush(stdout);
        return app_->wait();
    }

private:
    SetupHook setup_;
    std::string url_;
    // Lives until the process ends: the capture-protection thread keeps a
    // reference to it.
    HeadlessApp* app_ = new HeadlessApp();
};

}  // namespace

std::unique_ptr<AppBuilder> make_app_builder() { return std::make_unique<HeadlessBuilder>(); }

// A themed image that every desktop icon theme carries.
Icon program_icon() { return Icon{"dialog-password"}; }

}  // namespace qm::platform
