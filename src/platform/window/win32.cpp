// The window framework of the Windows build. Compiled only there.
//
// What is here: the two Windows calls that the shell relies on and that need
// no window host (the configuration thread with a reserved 8 MiB stack, and
// the display affinity that leaves a window out of screen capture).
//
// What comes with the Windows build: the WebView2 window itself (a top-level
// window hosting a WebView2 controller created through WebView2Loader, with
// its user data folder taken from WEBVIEW2_USER_DATA_FOLDER), the tray icon
// through Shell_NotifyIconW with a popup menu, the shortcut through
// RegisterHotKey, and the message loop. Until then build() reports that this
// build has no window, which the shell turns into its start-up failure.
#include <windows.h>

#include <process.h>

#include <string>

#include "platform/window.h"

namespace qm::platform {

namespace {

std::string last_error_text() {
    return "Windows error " + std::to_string(::GetLastError());
}

// The application side that needs no window host; the window host hands it
// to the setup hook once it exists.
class Win32App final : public App {
public:
    std::optional<WebviewRef> webview(std::string_view) override { return std::nullopt; }
    Status build_tray(const TrayConfig&) override { return fail("the tray comes with the Windows build"); }
    std::optional<Icon> default_window_icon() override { return std::nullopt; }
    Status set_display_affinity(NativeHandle window, std::uint32_t affinity) override {
        // 0x11 is WDA_EXCLUDEFROMCAPTURE (Windows 10 2004 and later); older
        // systems refuse it and the window keeps the affinity it had.
        if (!::SetWindowDisplayAffinity(reinterpret_cast<HWND>(window), affinity)) {
            return fail("SetWindowDisplayAffinity failed");
        }
        return {};
    }
    void exit(int code) override { ::ExitProcess(static_cast<UINT>(code)); }
};

class Win32Builder final : public AppBuilder {
public:
    std::string_view framework_name() const override { return "WebView2"; }
    void global_shortcuts(std::vector<Shortcut>, ShortcutHandler) override {}
    void setup(SetupHook) override {}
    void window_events(WindowEventHandler) override {}
    Status build(const AppConfig&) override {
        return fail("the WebView2 window is not part of this build");
    }
    int run() override { return 0; }
};

unsigned __stdcall thread_entry(void* arg) {
    const auto* fn = static_cast<const std::function<void()>*>(arg);
    try {
        (*fn)();
    } catch (...) {
    }
    return 0;
}

}  // namespace

std::unique_ptr<AppBuilder> make_app_builder() { return std::make_unique<Win32Builder>(); }

Status run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& fn) {
    // The stack is reserved, not committed up front.
    uintptr_t handle = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_entry,
                                        const_cast<std::function<void()>*>(&fn),
                                        STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) return fail(last_error_text());
    ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
    ::CloseHandle(reinterpret_cast<HANDLE>(handle));
    return {};
}

}  // namespace qm::platform
