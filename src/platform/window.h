// The desktop window framework behind one small interface: one webview
// window, a tray icon with a menu, one system-wide shortcut, window events,
// script evaluation in the page and the end of the application.
//
// Implementations (one is linked into the program, chosen in window.cmake):
//   window/gtk.cpp       GTK 3 + WebKitGTK 4.1, Ayatana AppIndicator, keybinder
//   window/headless.cpp  no window at all: the server runs alone and the page
//                        is opened in a browser
//   window/win32.cpp     the WebView2 window of the Windows build
//
// The shell's handlers are written once against these types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qm::platform {

// ---- Shortcuts -------------------------------------------------------------

inline constexpr std::uint32_t kModCtrl = 1u << 0;
inline constexpr std::uint32_t kModShift = 1u << 1;
inline constexpr std::uint32_t kModAlt = 1u << 2;
inline constexpr std::uint32_t kModSuper = 1u << 3;

// A key with its modifiers. `key` is the key's name: one upper-case letter or
// digit ("V"), or a named key ("F5").
struct Shortcut {
    std::uint32_t modifiers = 0;
    std::string key;
    bool operator==(const Shortcut&) const = default;
};
enum class ShortcutState { Pressed, Released };

// ---- Tray ------------------------------------------------------------------

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
struct TrayEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;  // Click and DoubleClick only
    ButtonState state = ButtonState::Up;     // Click only
};

// An image for the tray: a themed icon name or an image file's path here, a
// resource name in the Windows build.
struct Icon {
    std::string name;
    bool operator==(const Icon&) const = default;
};

struct MenuItem {
    std::string id;
    std::string label;
    bool operator==(const MenuItem&) const = default;
};

class App;
using TrayMenuHandler = std::function<void(App&, std::string_view item_id)>;
using TrayIconHandler = std::function<void(App&, const TrayEvent&)>;

struct TrayConfig {
    std::string id;
    std::string tooltip;
    std::vector<MenuItem> menu;  // in this order
    bool menu_on_left_click = true;
    TrayMenuHandler on_menu;
    TrayIconHandler on_icon;
    std::optional<Icon> icon;
};

// ---- Windows and their events ----------------------------------------------

// The system's handle of a window (an X11 window id here, an HWND on Windows).
using NativeHandle = std::uintptr_t;

// A top-level window that holds a webview. Every operation may be called from
// any thread; implementations carry it over to their event-loop thread.
class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
    virtual Result<NativeHandle> native_handle() = 0;
    // Starts the script in the page; its result is not awaited.
    virtual Status eval(std::string_view script) = 0;
};

// Handed with a close request: prevent() keeps the window open.
class CloseRequest {
public:
    virtual ~CloseRequest() = default;
    virtual Status prevent() = 0;
};

struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved };
    Kind kind = Kind::CloseRequested;
    CloseRequest* close = nullptr;  // set for CloseRequested only
};

// A webview found by its label: `own_window` is its window when the webview is
// a window of its own, null when it sits inside another window.
struct WebviewRef {
    Window* own_window = nullptr;
};

// ---- The running application -------------------------------------------------

// Lives until the process ends; every operation may be called from any thread.
class App {
public:
    virtual ~App() = default;
    virtual std::optional<WebviewRef> webview(std::string_view label) = 0;
    // Builds the menu items, the menu and the icon; the first failure is the
    // error.
    virtual Status build_tray(const TrayConfig& config) = 0;
    virtual std::optional<Icon> default_window_icon() = 0;
    // Applies a display affinity (0: none; 0x11: left out of screen capture)
    // to a window. The error says what could not be done, for example that
    // the desktop has no such facility.
    virtual Status set_display_affinity(NativeHandle window, std::uint32_t affinity) = 0;
    // Ends the event loop; the process then ends with `code`.
    virtual void exit(int code) = 0;
};

// ---- Building the application ----------------------------------------------

// The fixed configuration: set when the program is built, read from no file.
struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};
struct AppConfig {
    std::string product_name;
    std::string version;
    WindowConfig window;
    std::optional<Icon> icon;  // the default window icon
};

using SetupHook = std::function<Status(App&)>;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
using ShortcutHandler = std::function<void(App&, const Shortcut&, ShortcutState)>;

// Handlers run on the event-loop thread. A handler or hook that throws is an
// unexpected failure: the implementation writes it on standard error and ends
// the process with code 101.
class AppBuilder {
public:
    virtual ~AppBuilder() = default;
    // The framework's name, for messages ("GTK", "WebView2").
    virtual std::string_view framework_name() const = 0;
    virtual void global_shortcuts(std::vector<Shortcut> shortcuts, ShortcutHandler handler) = 0;
    virtual void setup(SetupHook hook) = 0;
    virtual void window_events(WindowEventHandler handler) = 0;
    // Builds the application and its window and runs the setup hook once; an
    // error of the hook is the build's error. The webview keeps its website
    // data under WEBVIEW2_USER_DATA_FOLDER when that variable is set.
    virtual Status build(const AppConfig& config) = 0;
    // Runs the event loop on the calling thread until App::exit; returns the
    // code given there (0 when the loop ended otherwise).
    virtual int run() = 0;
};

std::unique_ptr<AppBuilder> make_app_builder();

// The program's own icon as this framework names it: a themed icon name
// here, the icon resource that the Windows program carries there.
Icon program_icon();

// Whether a page may hand this address to the system browser: http and https
// only (letters in any case); anything else a page could name (file:,
// javascript:, custom handlers) stays closed.
bool is_web_address(std::string_view uri);

// Runs `fn` on a new thread whose stack reserves `stack_size` bytes (address
// space, not memory) and waits for it. Fails when the thread cannot be made.
Status run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& fn);

}  // namespace qm::platform
