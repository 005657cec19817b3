// The window framework of the Windows build: a top-level window that holds
// the page control, a tray icon through Shell_NotifyIconW with a popup menu,
// the system-wide shortcut through RegisterHotKey on the window's thread, and
// one message loop. Compiled only there.
//
// The page control itself is WebView2. Its SDK (WebView2.h and the
// WebView2Loader library) is not available where this program is built, so
// this build has no page control: the default factory fails, the window
// application is not built, and start-up reports exactly that. Everything
// else here is built and exercised under Wine with a stand-in control.
//
// Every operation of App and Window may come from any thread; those from
// other threads are carried over to the message loop's thread with
// SendMessageW and waited for.
#include <windows.h>
#include <shellapi.h>

#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/window.h"
#include "platform/window/host_rules.h"
#include "platform/window/win32_host.h"
#include "platform/win32/text.h"

namespace qm::platform {

namespace {

using win32::widen;
using window_host::guarded;

constexpr UINT kCallMessage = WM_APP + 2;  // wParam: a std::function<void()>*
constexpr UINT kExitMessage = WM_APP + 3;  // wParam: the exit code
constexpr UINT kTrayIconId = 1;
constexpr wchar_t kWindowClass[] = L"QuelMoraWindow";
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;

std::string last_error_text(const char* what) {
    return std::string(what) + " failed (Windows error " + std::to_string(::GetLastError()) + ")";
}

UINT hotkey_modifiers(const Shortcut& s) {
    UINT m = MOD_NOREPEAT;
    if (s.modifiers & kModCtrl) m |= MOD_CONTROL;
    if (s.modifiers & kModShift) m |= MOD_SHIFT;
    if (s.modifiers & kModAlt) m |= MOD_ALT;
    if (s.modifiers & kModSuper) m |= MOD_WIN;
    return m;
}

// "V" and "7" are their own virtual keys; "F1" to "F24" are named.
UINT virtual_key(const std::string& key) {
    if (key.size() == 1 && ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9')))
        return static_cast<UINT>(key[0]);
    if (key.size() >= 2 && key[0] == 'F') {
        int n = std::atoi(key.c_str() + 1);
        if (n >= 1 && n <= 24) return static_cast<UINT>(VK_F1 + n - 1);
    }
    return 0;
}

// The keys as the user knows them, for messages.
constexpr window_host::ModifierNames kShortcutNames{"Ctrl+", "Shift+", "Alt+", "Win+"};

class Host;

class HostWindow final : public Window {
public:
    explicit HostWindow(Host& host) : host_(host) {}
    std::string label() const override;
    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status set_focus() override;
    Result<NativeHandle> native_handle() override;
    Status eval(std::string_view script) override;

private:
    Host& host_;
};

// The application: window, tray and loop state. Lives until the process ends.
class Host final : public App {
public:
    explicit Host(win32::PageControlFactory factory) : factory_(std::move(factory)), window_(*this) {}

    // ---- App -------------------------------------------------------------
    std::optional<WebviewRef> webview(std::string_view label) override {
        if (!hwnd_ || label != config_.window.label) return std::nullopt;
        return WebviewRef{&window_};
    }

    Status build_tray(const TrayConfig& config) override {
        return on_loop([&]() -> Status {
            tray_ = config;
            HMENU menu = ::CreatePopupMenu();
            if (!menu) return fail(last_error_text("CreatePopupMenu"));
            for (std::size_t i = 0; i < tray_.menu.size(); ++i) {
                std::wstring label = widen(tray_.menu[i].label);
                if (!::AppendMenuW(menu, MF_STRING, win32::tray_command_id(i), label.c_str())) {
                    ::DestroyMenu(menu);
                    return fail("the tray menu item " + tray_.menu[i].id + ": " + last_error_text("AppendMenuW"));
                }
            }
            menu_ = menu;
            if (!add_tray_icon()) return fail(last_error_text("Shell_NotifyIconW"));
            return {};
        });
    }

    std::optional<Icon> default_window_icon() override { return config_.icon; }

    Status set_display_affinity(NativeHandle window, std::uint32_t affinity) override {
        // 0x11 (WDA_EXCLUDEFROMCAPTURE) needs Windows 10 2004 or later; older
        // systems refuse it and the window keeps the affinity it had.
        return on_loop([&]() -> Status {
            if (!::SetWindowDisplayAffinity(reinterpret_cast<HWND>(window), affinity))
                return fail("SetWindowDisplayAffinity failed");
            return {};
        });
    }

    // Posted, so that the loop ends after the handler that asked returns; to
    // the window while there is one (a message for the thread alone would be
    // lost in a menu's or dialog's own loop).
    void exit(int code) override {
        if (HWND h = hwnd_; h && ::PostMessageW(h, kExitMessage, static_cast<WPARAM>(code), 0)) return;
        ::PostThreadMessageW(loop_thread_, kExitMessage, static_cast<WPARAM>(code), 0);
    }

    // ---- Building and running ------------------------------------------------
    Status create(const AppConfig& config, const std::vector<Shortcut>& shortcuts) {
        config_ = config;
        loop_thread_ = ::GetCurrentThreadId();
        instance_ = ::GetModuleHandleW(nullptr);
        // The taskbar and Alt+Tab show the large icon; the title bar and the
        // tray the small one, drawn for its size rather than shrunk.
        icon_ = load_icon(SM_CXICON, SM_CYICON);
        small_icon_ = load_icon(SM_CXSMICON, SM_CYSMICON);

        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Host::window_proc;
        wc.hInstance = instance_;
        wc.hIcon = icon_;
        wc.hIconSm = small_icon_;
        wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        wc.lpszClassName = kWindowClass;
        if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return fail(last_error_text("RegisterClassExW"));

        // Logical pixels: the sizes are scaled to the system's DPI. Both the
        // size and the minimum size are the page's, as on GTK: the frame and
        // the title bar come on top of them.
        dpi_ = system_dpi();
        const auto scale = [&](int v) { return ::MulDiv(v, static_cast<int>(dpi_), 96); };
        min_size_ = {scale(config.window.min_width), scale(config.window.min_height)};
        const SIZE frame = frame_for_client(scale(config.window.width), scale(config.window.height));
        std::wstring title = widen(config.window.title);
        hwnd_ = ::CreateWindowExW(0, kWindowClass, title.c_str(), kWindowStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                  frame.cx, frame.cy, nullptr, nullptr, instance_, this);
        if (!hwnd_) return fail(last_error_text("CreateWindowExW"));
        taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");

        auto control = factory_(reinterpret_cast<NativeHandle>(hwnd_), config.window);
        if (!control) {
            ::DestroyWindow(hwnd_);
            hwnd_ = nullptr;
            return fail(control.error().message);
        }
        page_ = std::move(*control);
        RECT rc{};
        ::GetClientRect(hwnd_, &rc);
        page_->fit(rc.right - rc.left, rc.bottom - rc.top);

        // The shortcut belongs to this thread's window. Another program (or
        // another copy of this one) may hold it: the window works on without.
        shortcuts_ = shortcuts;
        for (std::size_t i = 0; i < shortcuts_.size(); ++i) {
            const Shortcut& s = shortcuts_[i];
            const UINT vk = virtual_key(s.key);
            if (!vk || !::RegisterHotKey(hwnd_, win32::kFirstHotkeyId + static_cast<int>(i), hotkey_modifiers(s), vk)) {
                const std::string keys = window_host::spell_shortcut(s, kShortcutNames);
                std::fprintf(stderr, "global shortcut %s is not available\n", keys.c_str());
                std::fflush(stderr);
            }
        }
        return {};
    }

    // Shows the window unless the setup hook hid it (start minimised), so a
    // hidden start never flashes.
    void start_shown() {
        started_ = true;
        if (shown_wanted_) {
            ::ShowWindow(hwnd_, SW_SHOWNORMAL);
            ::UpdateWindow(hwnd_);
        }
    }

    int run() {
        MSG msg;
        int code = 0;
        for (;;) {
            BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
            if (got == 0) {
                code = static_cast<int>(msg.wParam);
                break;
            }
            if (got < 0) break;
            if (msg.message == kExitMessage && msg.hwnd == nullptr) {
                ::PostQuitMessage(static_cast<int>(msg.wParam));
                continue;
            }
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        remove_tray_icon();
        return code;
    }

    // ---- Runs `f` on the loop's thread and gives its result ------------------
    template <class F>
    auto on_loop(F&& f) -> decltype(f()) {
        using R = decltype(f());
        if (!hwnd_ || ::GetCurrentThreadId() == loop_thread_) return f();
        if constexpr (std::is_void_v<R>) {
            std::function<void()> call = [&] { f(); };
            ::SendMessageW(hwnd_, kCallMessage, reinterpret_cast<WPARAM>(&call), 0);
        } else {
            R result{};
            std::function<void()> call = [&] { result = f(); };
            ::SendMessageW(hwnd_, kCallMessage, reinterpret_cast<WPARAM>(&call), 0);
            return result;
        }
    }

    win32::PageControlFactory factory_;
    HostWindow window_;
    AppConfig config_;
    HWND hwnd_ = nullptr;
    HINSTANCE instance_ = nullptr;
    HICON icon_ = nullptr;
    HICON small_icon_ = nullptr;
    HMENU menu_ = nullptr;
    DWORD loop_thread_ = 0;
    UINT taskbar_created_ = 0;
    UINT dpi_ = 96;
    SIZE min_size_{};
    bool tray_added_ = false;
    bool shown_wanted_ = true;  // loop thread only
    bool started_ = false;      // loop thread only
    TrayConfig tray_;
    std::vector<Shortcut> shortcuts_;
    std::unique_ptr<win32::PageControl> page_;
    ShortcutHandler shortcut_handler_;
    WindowEventHandler window_events_;

private:
    static UINT system_dpi() {
        HDC dc = ::GetDC(nullptr);
        int dpi = dc ? ::GetDeviceCaps(dc, LOGPIXELSX) : 96;
        if (dc) ::ReleaseDC(nullptr, dc);
        return dpi > 0 ? static_cast<UINT>(dpi) : 96;
    }

    // The window's outer size for a client area of the given size.
    SIZE frame_for_client(int width, int height) const {
        RECT r{0, 0, width, height};
        ::AdjustWindowRectExForDpi(&r, kWindowStyle, FALSE, 0, dpi_);
        return {r.right - r.left, r.bottom - r.top};
    }

    // The icon resource named by the configuration, at the size that the
    // system metrics give, when the program carries one; else the system's
    // application icon. Shared images: the system frees them with the
    // program.
    HICON load_icon(int width_metric, int height_metric) {
        if (config_.icon) {
            std::wstring name = widen(config_.icon->name);
            if (HANDLE h = ::LoadImageW(instance_, name.c_str(), IMAGE_ICON, ::GetSystemMetrics(width_metric),
                                        ::GetSystemMetrics(height_metric), LR_SHARED))
                return static_cast<HICON>(h);
        }
        return ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    }

    NOTIFYICONDATAW tray_data() {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = hwnd_;
        nid.uID = kTrayIconId;
        return nid;
    }

    bool add_tray_icon() {
        NOTIFYICONDATAW nid = tray_data();
        nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        nid.uCallbackMessage = win32::kTrayMessage;
        nid.hIcon = small_icon_;
        std::wstring tip = widen(tray_.tooltip);
        if (tip.size() >= std::size(nid.szTip)) tip.resize(std::size(nid.szTip) - 1);
        tip.copy(nid.szTip, tip.size());
        tray_added_ = ::Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
        return tray_added_;
    }

    void remove_tray_icon() {
        if (!tray_added_) return;
        NOTIFYICONDATAW nid = tray_data();
        ::Shell_NotifyIconW(NIM_DELETE, &nid);
        tray_added_ = false;
    }

    void show_tray_menu() {
        if (!menu_) return;
        POINT pt{};
        ::GetCursorPos(&pt);
        // The menu closes when the user clicks elsewhere only when our
        // window is in the foreground while it is open.
        ::SetForegroundWindow(hwnd_);
        ::TrackPopupMenu(menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, 0, hwnd_, nullptr);
        ::PostMessageW(hwnd_, WM_NULL, 0, 0);
    }

    void on_tray_message(LPARAM lparam) {
        TrayEvent e;
        switch (static_cast<UINT>(lparam)) {
            case WM_LBUTTONDOWN: e = {TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Down}; break;
            case WM_LBUTTONUP: e = {TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Up}; break;
            case WM_RBUTTONDOWN: e = {TrayEvent::Kind::Click, MouseButton::Right, ButtonState::Down}; break;
            case WM_RBUTTONUP: e = {TrayEvent::Kind::Click, MouseButton::Right, ButtonState::Up}; break;
            case WM_MBUTTONDOWN: e = {TrayEvent::Kind::Click, MouseButton::Middle, ButtonState::Down}; break;
            case WM_MBUTTONUP: e = {TrayEvent::Kind::Click, MouseButton::Middle, ButtonState::Up}; break;
            case WM_LBUTTONDBLCLK: e = {TrayEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up}; break;
            case WM_RBUTTONDBLCLK: e = {TrayEvent::Kind::DoubleClick, MouseButton::Right, ButtonState::Up}; break;
            case WM_MOUSEMOVE: e = {TrayEvent::Kind::Move, MouseButton::Left, ButtonState::Up}; break;
            default: return;
        }
        if (tray_.on_icon) guarded([&] { tray_.on_icon(*this, e); });
        // The menu opens on the right button's release, and on the left one's
        // only when the configuration asks for it.
        const UINT msg = static_cast<UINT>(lparam);
        if (msg == WM_RBUTTONUP || (msg == WM_LBUTTONUP && tray_.menu_on_left_click)) show_tray_menu();
    }

    void emit(WindowEvent event) {
        if (window_events_) guarded([&] { window_events_(window_, event); });
    }

    LRESULT handle(UINT msg, WPARAM wparam, LPARAM lparam) {
        switch (msg) {
            case kCallMessage:
                (*reinterpret_cast<std::function<void()>*>(wparam))();
                return 0;
            case kExitMessage:
                ::PostQuitMessage(static_cast<int>(wparam));
                return 0;
            case win32::kTrayMessage:
                on_tray_message(lparam);
                return 0;
            case WM_COMMAND: {
                const UINT id = LOWORD(wparam);
                for (std::size_t i = 0; i < tray_.menu.size(); ++i) {
                    if (id == win32::tray_command_id(i) && tray_.on_menu) {
                        const std::string item = tray_.menu[i].id;
                        guarded([&] { tray_.on_menu(*this, item); });
                        return 0;
                    }
                }
                break;
            }
            case WM_HOTKEY: {
                const int index = static_cast<int>(wparam) - win32::kFirstHotkeyId;
                if (index >= 0 && static_cast<std::size_t>(index) < shortcuts_.size() && shortcut_handler_) {
                    const Shortcut s = shortcuts_[static_cast<std::size_t>(index)];
                    // The system reports the press only; a release never comes.
                    guarded([&] { shortcut_handler_(*this, s, ShortcutState::Pressed); });
                }
                return 0;
            }
            case WM_CLOSE: {
                window_host::PreventableClose request;
                emit({WindowEvent::Kind::CloseRequested, &request});
                if (!request.prevented) ::DestroyWindow(hwnd_);
                return 0;
            }
            case WM_DESTROY:
                emit({WindowEvent::Kind::Destroyed, nullptr});
                remove_tray_icon();
                hwnd_ = nullptr;
                // The only window is gone: the application ends.
                ::PostQuitMessage(0);
                return 0;
            case WM_SETFOCUS:
                emit({WindowEvent::Kind::Focused, nullptr});
                break;
            case WM_KILLFOCUS:
                emit({WindowEvent::Kind::Unfocused, nullptr});
                break;
            case WM_SIZE:
                if (page_) page_->fit(LOWORD(lparam), HIWORD(lparam));
                emit({WindowEvent::Kind::Resized, nullptr});
                break;
            case WM_MOVE:
                emit({WindowEvent::Kind::Moved, nullptr});
                break;
            case WM_GETMINMAXINFO: {
                auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
                const SIZE frame = frame_for_client(min_size_.cx, min_size_.cy);
                info->ptMinTrackSize = {frame.cx, frame.cy};
                return 0;
            }
            default:
                // Explorer was restarted: the tray icon must be added again.
                if (msg == taskbar_created_ && taskbar_created_ != 0 && tray_added_) {
                    tray_added_ = false;
                    add_tray_icon();
                    return 0;
                }
                break;
        }
        return ::DefWindowProcW(hwnd_, msg, wparam, lparam);
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
        if (msg == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(lparam);
            auto* host = static_cast<Host*>(cs->lpCreateParams);
            host->hwnd_ = hwnd;
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host));
        }
        auto* host = reinterpret_cast<Host*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!host || host->hwnd_ != hwnd) return ::DefWindowProcW(hwnd, msg, wparam, lparam);
        return host->handle(msg, wparam, lparam);
    }
};

std::string HostWindow::label() const { return host_.config_.window.label; }

Status HostWindow::show() {
    host_.on_loop([&] {
        host_.shown_wanted_ = true;
        if (host_.started_ && host_.hwnd_) ::ShowWindow(host_.hwnd_, SW_SHOW);
    });
    return {};
}

Status HostWindow::hide() {
    host_.on_loop([&] {
        host_.shown_wanted_ = false;
        if (host_.hwnd_) ::ShowWindow(host_.hwnd_, SW_HIDE);
    });
    return {};
}

Status HostWindow::unminimize() {
    host_.on_loop([&] {
        if (host_.hwnd_ && ::IsIconic(host_.hwnd_)) ::ShowWindow(host_.hwnd_, SW_RESTORE);
    });
    return {};
}

Status HostWindow::set_focus() {
    host_.on_loop([&] {
        if (!host_.hwnd_ || !::IsWindowVisible(host_.hwnd_)) return;
        ::SetForegroundWindow(host_.hwnd_);
        ::SetFocus(host_.hwnd_);
    });
    return {};
}

Result<NativeHandle> HostWindow::native_handle() {
    if (!host_.hwnd_) return fail("the window has no system window");
    return reinterpret_cast<NativeHandle>(host_.hwnd_);
}

Status HostWindow::eval(std::string_view script) {
    std::string text(script);
    return host_.on_loop([&]() -> Status {
        if (!host_.page_) return fail("the window has no page");
        return host_.page_->eval(text);
    });
}

class Win32Builder final : public AppBuilder {
public:
    explicit Win32Builder(win32::PageControlFactory factory) : host_(new Host(std::move(factory))) {}

    std::string_view framework_name() const override { return "WebView2"; }
    void global_shortcuts(std::vector<Shortcut> shortcuts, ShortcutHandler handler) override {
        shortcuts_ = std::move(shortcuts);
        host_->shortcut_handler_ = std::move(handler);
    }
    void setup(SetupHook hook) override { setup_ = std::move(hook); }
    void window_events(WindowEventHandler handler) override { host_->window_events_ = std::move(handler); }

    Status build(const AppConfig& config) override {
        QM_TRY(host_->create(config, shortcuts_));
        QM_TRY(window_host::run_setup(setup_, *host_));
        host_->start_shown();
        return {};
    }

    int run() override { return host_->run(); }

private:
    // Lives until the process ends: the capture-protection thread keeps a
    // reference to it.
    Host* host_;
    std::vector<Shortcut> shortcuts_;
    SetupHook setup_;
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

std::unique_ptr<AppBuilder> win32::make_app_builder(PageControlFactory page_control) {
    return std::make_unique<Win32Builder>(std::move(page_control));
}

Icon program_icon() { return Icon{std::string(win32::kIconResource)}; }

std::unique_ptr<AppBuilder> make_app_builder() {
    return win32::make_app_builder(
        [](NativeHandle, const WindowConfig&) -> Result<std::unique_ptr<win32::PageControl>> {
            return fail(std::string(win32::kNoWebView2));
        });
}

Status run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& fn) {
    // The stack is reserved, not committed up front.
    uintptr_t handle = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_entry,
                                        const_cast<std::function<void()>*>(&fn),
                                        STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) return fail(last_error_text("_beginthreadex"));
    ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
    ::CloseHandle(reinterpret_cast<HANDLE>(handle));
    return {};
}

}  // namespace qm::platform
