// Start-up of the quelmora program, in one pass on the main thread: data
// folders and environment, the GUI server on a thread of its own, a short
// wait for its port, then the window application and its event loop.
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "common/file.h"
#include "platform/platform.h"
#include "platform/port_owner.h"
#include "platform/socket.h"
#include "server/router.h"
#include "server/server.h"
#include "shell/shell.h"
#include "shell/update.h"
#include "vault/log.h"

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

void write_stderr_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void create_folder_quietly(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);  // a failure shows later, or never
}

}  // namespace

fs::path vault_path_under(const fs::path& base) { return base / "QuelMora" / "vault.json"; }

fs::path shell_vault_path() {
    fs::path path = vault_path_under(platform::user_data_dir());
    create_folder_quietly(path.parent_path());
    return path;
}

fs::path windows_webview_data_dir(const std::optional<std::string>& localappdata) {
    fs::path base = localappdata ? path_from_utf8(*localappdata) : fs::path(".");
    return base / "QuelMora" / "WebView2";
}

fs::path webview_data_dir() {
#ifdef _WIN32
    // WebView2 keeps its data under the local (not roaming) application data.
    return windows_webview_data_dir(platform::env_text("LOCALAPPDATA"));
#else
    return platform::user_data_dir() / "QuelMora" / "webview";
#endif
}

Status write_connector_beside(const fs::path& program, ByteView image) {
    auto target = mcp_exe_path(program);
    if (!target) return {};
    // Anything there, even a file that cannot be examined, stays as it is.
    std::error_code ec;
    if (fs::status(*target, ec).type() != fs::file_type::not_found) return {};
    const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
    return write_file_new(*target, bytes, NewFileMode::Executable);
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit,
                   std::chrono::milliseconds round) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (std::chrono::steady_clock::now() - start >= limit) return false;
        // Connected and closed at once: nothing is sent.
        if (platform::connect_loopback(port)) return true;
        std::this_thread::sleep_for(round);
    }
}

std::string port_taken_text(std::uint16_t port) {
    return "порт " + std::to_string(port) + " занят программой другого пользователя";
}

std::optional<PortRefusal> foreign_port_refusal(std::uint16_t port) {
    auto holder = platform::loopback_port_holder(port);
    if (holder && *holder != platform::PortHolder::Other) return std::nullopt;
    PortRefusal refusal;
    refusal.message = port_taken_text(port);
    refusal.log_line = "окно не открыто: " + refusal.message;
    if (!holder) refusal.log_line += " (владельца не определить: " + holder.error().message + ")";
    return refusal;
}

Result<platform::AppConfig> assemble_app_config() {
    platform::AppConfig config;
    config.product_name = kProductName;
    config.version = kAppVersion;
    config.window.label = kMainLabel;
    config.window.title = kWindowTitle;
    config.window.url = kWindowUrl;
    config.window.width = kWindowWidth;
    config.window.height = kWindowHeight;
    config.window.min_width = kWindowMinWidth;
    config.window.min_height = kWindowMinHeight;
    config.icon = platform::program_icon();
    const auto& w = config.window;
    if (w.label.empty() || w.width < w.min_width || w.height < w.min_height || w.min_width <= 0 ||
        w.min_height <= 0) {
        return fail("the window's size does not fit its minimum size");
    }
    return config;
}

namespace {

int run_shell(ByteView image) {
    // 1. The data folder exists from here on.
    (void)shell_vault_path();

    // 2. The connector beside this program, when missing; a failure leaves
    //    it missing and start-up goes on.
    if (auto exe = platform::current_exe()) (void)write_connector_beside(*exe, image);

    // 3. The webview's website data; the window framework takes the folder
    //    from this variable when it starts the webview.
    const fs::path webview_dir = webview_data_dir();
    create_folder_quietly(webview_dir);
    platform::set_env(kWebviewDataEnv, path_text(webview_dir));

    // 4.
    platform::set_env(kAppVersionEnv, kAppVersion);

    // 5. The server thread is never joined; when its bind fails (another
    //    copy holds the port) the program goes on without a server, and its
    //    window talks to the other copy's server.
    //    The server does not link the shell: the update arms are bound into
    //    the router it is given.
    auto router = std::make_shared<server::Router>();
    server::register_standard_arms(*router);
    register_update_arms(*router, default_update_config(shell_vault_path()));
    std::thread(server::gui_server_thread_main, shell_vault_path(), std::shared_ptr<const server::Router>(router))
        .detach();

    // 6. Whether or not the port answers, the window is built; but never on
    //    a port that another account's program holds.
    (void)wait_for_port(server::kGuiPort, kPortWaitLimit, kPortWaitRound);
    if (auto refused = foreign_port_refusal(server::kGuiPort)) {
        append_log(shell_vault_path(), refused->log_line);
        write_stderr_line(refused->message);
        platform::show_error_message(kProductName, refused->message);
        return kExitWindowFailed;
    }

    // 7.
    auto builder = platform::make_app_builder();
    builder->global_shortcuts({quick_pick_shortcut()}, on_quick_pick_shortcut);
    builder->setup(shell_setup);
    builder->window_events(on_close_requested);

    std::optional<Result<platform::AppConfig>> assembled;
    auto started = platform::run_on_thread_with_stack(kConfigStackSize, [&] {
        try {
            assembled.emplace(assemble_app_config());
        } catch (const std::exception& e) {
            assembled.emplace(fail(e.what()));
        }
    });
    if (!started) {
        throw std::runtime_error("cannot start the configuration thread: " + started.error().message);
    }
    if (!assembled || !assembled->has_value()) {
        write_stderr_line("failed to assemble the window configuration: " +
                          (assembled ? assembled->error().message : std::string("no result")));
        return kExitUnexpected;
    }

    // 8.
    auto built = builder->build(assembled->value());
    if (!built) {
        append_log(shell_vault_path(), "error while running " + std::string(builder->framework_name()) +
                                           " application: " + built.error().message);
        write_stderr_line("не удалось запустить окно QuelMora: " + built.error().message);
        return kExitWindowFailed;
    }

    // 9. In normal use the process ends through the tray's quit.
    return builder->run();
}

}  // namespace

int shell_main(ByteView connector_image) {
    try {
        return run_shell(connector_image);
    } catch (const std::exception& e) {
        write_stderr_line(std::string("QuelMora: unexpected failure: ") + e.what());
    } catch (...) {
        write_stderr_line("QuelMora: unexpected failure");
    }
    return kExitUnexpected;
}

}  // namespace qm::shell
