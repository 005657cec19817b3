// The window framework on Linux desktops: a GTK 3 window holding a WebKitGTK
// 4.1 webview, a tray icon through Ayatana AppIndicator (StatusNotifierItem),
// and the system-wide shortcut through keybinder (X11 key grabs).
//
// GTK is single-threaded: every operation of App and Window runs on the
// thread of the event loop; calls from other threads (the capture-protection
// thread) are carried over there and waited for.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib names its return type Status, which is also ours.
#undef Status
#endif
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/platform.h"
#include "platform/window.h"
#include "platform/window/host_rules.h"

namespace qm::platform {

namespace {

using window_host::guarded;

std::thread::id g_loop_thread;

// Runs `f` on the event loop's thread and gives its result.
template <class F>
auto on_loop(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (std::this_thread::get_id() == g_loop_thread) return f();
    struct Task {
        F* fn;
        std::promise<R> done;
    } task{&f, {}};
    auto future = task.done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<Task*>(data);
            guarded([&] {
                if constexpr (std::is_void_v<R>) {
                    (*t->fn)();
                    t->done.set_value();
                } else {
                    t->done.set_value((*t->fn)());
                }
            });
            return G_SOURCE_REMOVE;
        },
        &task);
    return future.get();
}

void open_in_browser(const char* uri) {
    if (!uri || !is_web_address(uri)) return;
    // An argument vector: the address reaches xdg-open as one argument.
    (void)spawn_detached({"xdg-open", uri});
}

// GTK's accelerator names, as keybinder reads them.
constexpr window_host::ModifierNames kAcceleratorNames{"<Ctrl>", "<Shift>", "<Alt>", "<Super>"};

class GtkBuilder;

class GtkWebWindow final : public Window {
public:
    GtkWebWindow(std::string label, GtkWidget* window, WebKitWebView* view)
        : label_(std::move(label)), window_(window), view_(view) {}

    std::string label() const override { return label_; }

    Status show() override {
        on_loop([&] {
            shown_wanted_ = true;
            if (loop_started_) gtk_widget_show(window_);
        });
        return {};
    }
    Status hide() override {
        on_loop([&] {
            shown_wanted_ = false;
            gtk_widget_hide(window_);
        });
        return {};
    }
    Status unminimize() override {
        on_loop([&] { gtk_window_deiconify(GTK_WINDOW(window_)); });
        return {};
    }
    Status set_focus() override {
        on_loop([&] {
            if (!gtk_widget_get_visible(window_)) return;
            gtk_window_present(GTK_WINDOW(window_));
            gtk_widget_grab_focus(GTK_WIDGET(view_));
        });
        return {};
    }
    Result<NativeHandle> native_handle() override {
        return on_loop([&]() -> Result<NativeHandle> {
            gtk_widget_realize(window_);
            GdkWindow* gdk_window = gtk_widget_get_window(window_);
            if (!gdk_window) return fail("the window has no system window yet");
#ifdef GDK_WINDOWING_X11
            if (GDK_IS_X11_WINDOW(gdk_window)) {
                return static_cast<NativeHandle>(gdk_x11_window_get_xid(gdk_window));
            }
#endif
            return fail("the window has no X11 handle on this display");
        });
    }
    Status eval(std::string_view script) override {
        std::string text(script);
        on_loop([&] {
            webkit_web_view_evaluate_javascript(view_, text.data(), static_cast<gssize>(text.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        });
        return {};
    }

    // Called once the setup hook has run: the window appears unless the hook
    // hid it (start minimised), so a hidden start never flashes.
    void start_shown() {
        loop_started_ = true;
        if (shown_wanted_) gtk_widget_show(window_);
    }

private:
    std::string label_;
    GtkWidget* window_;
    WebKitWebView* view_;
    bool shown_wanted_ = true;   // event-loop thread only
    bool loop_started_ = false;  // event-loop thread only
};

class GtkApp final : public App {
public:
    std::optional<WebviewRef> webview(std::string_view label) override {
        if (!window_ || window_->label() != label) return std::nullopt;
        return WebviewRef{window_};
    }

    Status build_tray(const TrayConfig& config) override {
        return on_loop([&]() -> Status {
            tray_ = config;
            const char* icon = config.icon ? config.icon->name.c_str() : "";
            AppIndicator* indicator =
                app_indicator_new(config.id.c_str(), icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
            if (!indicator) return fail("the tray icon could not be created");
            // A StatusNotifierItem has a title where other trays have a tooltip.
            app_indicator_set_title(indicator, config.tooltip.c_str());
            GtkWidget* menu = gtk_menu_new();
            for (const MenuItem& item : tray_.menu) {
                GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
                if (!entry) return fail("the tray menu item " + item.id + " could not be created");
                g_signal_connect(entry, "activate", G_CALLBACK(&GtkApp::on_menu_item),
                                 const_cast<MenuItem*>(&item));
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
            }
            gtk_widget_show_all(menu);
            // AppIndicator items are menus: the desktop opens the menu on a
            // click and reports no clicks of its own, so the icon handler
            // gets no events here; the menu's "open" item shows the window.
            app_indicator_set_menu(indicator, GTK_MENU(menu));
            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
            indicator_ = indicator;
            return {};
        });
    }

    std::optional<Icon> default_window_icon() override { return icon_; }

    Status set_display_affinity(NativeHandle, std::uint32_t affinity) override {
        // Every window here can be captured: no restriction is how it already
        // is, and leaving one out of capture cannot be done.
        if (affinity == 0) return {};
        return fail("screen capture exclusion is not available on Linux desktops");
    }

    void exit(int code) override {
        on_loop([&] {
            exit_code_ = code;
            gtk_main_quit();
        });
    }

    static void on_menu_item(GtkMenuItem*, gpointer data) {
        const auto* item = static_cast<const MenuItem*>(data);
        guarded([&] {
            if (self->tray_.on_menu) self->tray_.on_menu(*self, item->id);
        });
    }

    static inline GtkApp* self = nullptr;

    GtkWebWindow* window_ = nullptr;
    std::optional<Icon> icon_;
    TrayConfig tray_;
    AppIndicator* indicator_ = nullptr;
    int exit_code_ = 0;
};

class GtkBuilder final : public AppBuilder {
public:
    std::string_view framework_name() const override { return "GTK/WebKitGTK"; }
    void global_shortcuts(std::vector<Shortcut> shortcuts, ShortcutHandler handler) override {
        shortcuts_ = std::move(shortcuts);
        shortcut_handler_ = std::move(handler);
    }
    void setup(SetupHook hook) override { setup_ = std::move(hook); }
    void window_events(WindowEventHandler handler) override { window_events_ = std::move(handler); }

    Status build(const AppConfig& config) override {
        if (!gtk_init_check(nullptr, nullptr)) {
            const char* display = std::getenv("DISPLAY");
            return fail(display && *display ? std::string("cannot open the display ") + display
                                            : std::string("cannot open the display (DISPLAY is not set)"));
        }
        g_loop_thread = std::this_thread::get_id();
        g_set_application_name(config.product_name.c_str());

        // Lives until the process ends; threads keep references to it.
        app_ = new GtkApp();
        GtkApp::self = app_;
        app_->icon_ = config.icon;

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), config.window.width, config.window.height);
        GdkGeometry hints{};
        hints.min_width = config.window.min_width;
        hints.min_height = config.window.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        if (config.icon) gtk_window_set_icon_name(GTK_WINDOW(window), config.icon->name.c_str());

        WebKitWebView* view = make_webview();
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show(GTK_WIDGET(view));

        window_ = new GtkWebWindow(config.window.label, window, view);
        app_->window_ = window_;
        g_signal_connect(window, "delete-event", G_CALLBACK(&GtkBuilder::on_delete), this);
        g_signal_connect(window, "destroy", G_CALLBACK(&GtkBuilder::on_destroy), this);
        g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkBuilder::on_focus_in), this);
        g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkBuilder::on_focus_out), this);

        webkit_web_view_load_uri(view, config.window.url.c_str());

        bind_shortcuts();

        QM_TRY(window_host::run_setup(setup_, *app_));
        window_->start_shown();
        return {};
    }

    int run() override {
        gtk_main();
        return app_ ? app_->exit_code_ : 0;
    }

private:
    static WebKitWebView* make_webview() {
        // The webview's cookies, local storage and cache stay in the program's
        // own folder, named by the same variable that WebView2 reads.
        WebKitWebsiteDataManager* data = nullptr;
        if (const char* dir = std::getenv("WEBVIEW2_USER_DATA_FOLDER"); dir && *dir) {
            std::string base(dir);
            data = webkit_website_data_manager_new("base-data-directory", (base + "/data").c_str(),
                                                   "base-cache-directory", (base + "/cache").c_str(),
                                                   nullptr);
        } else {
            data = webkit_website_data_manager_new(nullptr);
        }
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
        g_object_unref(context);

        // The page copies passwords to the clipboard from its own scripts.
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkBuilder::on_decide_policy), nullptr);
        g_signal_connect(view, "create", G_CALLBACK(&GtkBuilder::on_create), nullptr);
        return view;
    }

    void bind_shortcuts() {
        if (shortcuts_.empty()) return;
        keybinder_init();
        // Match the key as pressed: Ctrl+Shift+V is the V key with Ctrl and
        // Shift held. Cooked matching would count Shift as used up by the
        // capital letter and never see the shortcut.
        keybinder_set_use_cooked_accelerators(FALSE);
        for (const Shortcut& s : shortcuts_) {
            const std::string keys = window_host::spell_shortcut(s, kAcceleratorNames);
            if (!keybinder_bind(keys.c_str(), &GtkBuilder::on_shortcut, const_cast<Shortcut*>(&s))) {
                // Another program (or another copy of this one) holds the
                // keys, or the display allows no key grabs (Wayland): the
                // window works on without the shortcut.
                std::fprintf(stderr, "global shortcut %s is not available\n", keys.c_str());
                std::fflush(stderr);
            }
        }
    }

    // keybinder reports presses only.
    static void on_shortcut(const char*, void* data) {
        const auto* shortcut = static_cast<const Shortcut*>(data);
        guarded([&] {
            if (self()->shortcut_handler_) {
                self()->shortcut_handler_(*self()->app_, *shortcut, ShortcutState::Pressed);
            }
        });
    }

    void emit(WindowEvent event) {
        guarded([&] {
            if (window_events_) window_events_(*window_, event);
        });
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* builder = static_cast<GtkBuilder*>(data);
        window_host::PreventableClose request;
        builder->emit({WindowEvent::Kind::CloseRequested, &request});
        return request.prevented ? TRUE : FALSE;
    }
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* builder = static_cast<GtkBuilder*>(data);
        builder->emit({WindowEvent::Kind::Destroyed, nullptr});
        // The only window is gone: the application ends.
        builder->app_->window_ = nullptr;
        gtk_main_quit();
    }
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<GtkBuilder*>(data)->emit({WindowEvent::Kind::Focused, nullptr});
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<GtkBuilder*>(data)->emit({WindowEvent::Kind::Unfocused, nullptr});
        return FALSE;
    }

    // Pages that the page opens in a new window (an entry's address) go to the
    // system browser; the window itself never navigates away.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        open_in_browser(webkit_uri_request_get_uri(request));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        open_in_browser(webkit_uri_request_get_uri(request));
        return nullptr;
    }

    static GtkBuilder* self() { return instance_; }

    std::vector<Shortcut> shortcuts_;
    ShortcutHandler shortcut_handler_;
    SetupHook setup_;
    WindowEventHandler window_events_;
    GtkApp* app_ = nullptr;
    GtkWebWindow* window_ = nullptr;

public:
    static inline GtkBuilder* instance_ = nullptr;
};

}  // namespace

std::unique_ptr<AppBuilder> make_app_builder() {
    auto builder = std::make_unique<GtkBuilder>();
    GtkBuilder::instance_ = builder.get();
    return builder;
}

// A themed image that every desktop icon theme carries.
Icon program_icon() { return Icon{"dialog-password"}; }

}  // namespace qm::platform
