// The Windows window host's seam for the control that shows the page. The
// product's control is WebView2, whose SDK (WebView2.h and its loader) is not
// available where this program is built, so the default factory reports that
// the control is missing and the window application is not built. Tests hand
// in a stand-in control and drive the rest of the host (window, tray,
// shortcut, close-to-tray, message loop) under Wine. Windows build only.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "platform/window.h"

namespace qm::platform::win32 {

// The control inside the main window that shows the page.
class PageControl {
public:
    virtual ~PageControl() = default;
    // Fills the window's client area; called when the window's size changes.
    virtual void fit(int width, int height) = 0;
    // Starts the script in the page; its result is not awaited.
    virtual Status eval(std::string_view script) = 0;
};

// Creates the control in `parent` (an HWND) and starts loading `url`.
using PageControlFactory =
    std::function<Result<std::unique_ptr<PageControl>>(NativeHandle parent, const WindowConfig& window)>;

// The text of the error when the page control is not part of the build.
inline constexpr std::string_view kNoWebView2 =
    "the WebView2 control is not part of this build (its SDK, WebView2.h and WebView2Loader, was not "
    "available where it was built)";

// The window application with the given page control.
std::unique_ptr<AppBuilder> make_app_builder(PageControlFactory page_control);

// The name of the program's icon resource (the .rc file that the program
// and the window tests link names it so).
inline constexpr std::string_view kIconResource = "QUELMORA";

// The tray icon's callback message and the hotkey id of the first shortcut,
// for tests that post what the system would post.
inline constexpr unsigned kTrayMessage = 0x8000 + 1;  // WM_APP + 1
inline constexpr int kFirstHotkeyId = 1;
// The command id of the tray menu's item at `index`.
inline constexpr unsigned tray_command_id(std::size_t index) { return 100 + static_cast<unsigned>(index); }

}  // namespace qm::platform::win32
