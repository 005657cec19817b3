// The quelmora program: start-up, the window with its tray and shortcut, and
// screen-capture protection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "platform/window.h"

namespace qm::shell {

inline constexpr std::string_view kProductName = "QuelMora";
inline constexpr std::string_view kAppVersion = "0.3.21";
inline constexpr std::string_view kAppVersionEnv = "QUELMORA_APP_VERSION";
inline constexpr std::string_view kWebviewDataEnv = "WEBVIEW2_USER_DATA_FOLDER";

// The one window.
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kWindowTitle = "QuelMora";
inline constexpr std::string_view kWindowUrl = "http://127.0.0.1:8097/";
inline constexpr int kWindowWidth = 1180;
inline constexpr int kWindowHeight = 780;
inline constexpr int kWindowMinWidth = 900;
inline constexpr int kWindowMinHeight = 620;

// The tray and its menu, in menu order.
inline constexpr std::string_view kTrayId = "quelmora-tray";
inline constexpr std::string_view kTrayTooltip = "QuelMora";
inline constexpr std::string_view kMenuOpen = "open";
inline constexpr std::string_view kMenuLock = "lock";
inline constexpr std::string_view kMenuQuit = "quit";
inline constexpr std::string_view kMenuOpenLabel = "Открыть";
inline constexpr std::string_view kMenuLockLabel = "Заблокировать";
inline constexpr std::string_view kMenuQuitLabel = "Выход";

// The only two things the shell says to the page.
inline constexpr std::string_view kLockSnippet = "if (typeof lock === 'function') { lock(); }";
inline constexpr std::string_view kQuickPickSnippet =
    "if (typeof openQuickPicker === 'function') { openQuickPicker(); }";

// Display affinities: left out of screen capture, or no restriction.
inline constexpr std::uint32_t kAffinityExcludeFromCapture = 0x11;
inline constexpr std::uint32_t kAffinityNone = 0;

inline constexpr std::chrono::seconds kCaptureGuardInterval{2};
inline constexpr std::chrono::milliseconds kPortWaitRound{50};
inline constexpr std::chrono::seconds kPortWaitLimit{5};
// The configuration is assembled on a thread of its own with this much stack
// reserved.
inline constexpr std::size_t kConfigStackSize = 8 * 1024 * 1024;

// Exit codes of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitWindowFailed = 1;
inline constexpr int kExitUnexpected = 101;

platform::Shortcut quick_pick_shortcut();  // Ctrl+Shift+V

// ---- Paths -----------------------------------------------------------------

// base/QuelMora/vault.json.
std::filesystem::path vault_path_under(const std::filesystem::path& base);
// The vault's path under the user's data folder (platform::user_data_dir);
// creates base/QuelMora with its parents on every call and ignores a failure.
std::filesystem::path shell_vault_path();
// Where the webview keeps its website data: by the Windows rules
// LOCALAPPDATA (else ".") + QuelMora\WebView2.
std::filesystem::path windows_webview_data_dir(const std::optional<std::string>& localappdata);
// The folder that start-up gives the webview: on Windows the rule above;
// here the program's data folder + QuelMora/webview.
std::filesystem::path webview_data_dir();

// ---- Start-up ---------------------------------------------------------------

// Waits until 127.0.0.1:`port` accepts a connection: one blocking attempt per
// round, `round` apart, until `limit` has passed. True when one connected.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit,
                   std::chrono::milliseconds round);

// "порт 8097 занят программой другого пользователя", with the port given.
std::string port_taken_text(std::uint16_t port);

// Why the window must not load its page from 127.0.0.1:`port`: the listener
// there runs under another account, or its owner cannot be told. Nothing
// listening is no reason: the window is then built as when the server did
// not come up.
struct PortRefusal {
    std::string message;   // for standard error and the message box
    std::string log_line;  // the same, with the system's text when the owner cannot be told
};
std::optional<PortRefusal> foreign_port_refusal(std::uint16_t port);

// The fixed configuration of the window application.
Result<platform::AppConfig> assemble_app_config();

// The connector's executable image that this program carries (defined in
// the program alone, not in the shell's library).
ByteView connector_image();

// Writes `image` as the connector beside `program` (quelmora-mcp, .exe on
// Windows) when nothing is there: an existing file of any content is never
// looked at or replaced. The bytes go to a temporary file in that folder
// (executable by its owner here), which is then moved in place by a move that
// never replaces; on failure the temporary is removed, so an AI client never
// starts half a connector. A program path without a folder writes nothing.
Status write_connector_beside(const std::filesystem::path& program, ByteView image);

// The program's entry; returns the process's exit code.
int shell_main(ByteView connector_image);

// ---- Window, tray, shortcut ------------------------------------------------

platform::Window* find_main_window(platform::App& app);
void show_main_window(platform::App& app);
Status shell_setup(platform::App& app);
void on_tray_menu(platform::App& app, std::string_view item_id);
void on_tray_icon(platform::App& app, const platform::TrayEvent& event);
void on_close_requested(platform::Window& window, const platform::WindowEvent& event);
void on_quick_pick_shortcut(platform::App& app, const platform::Shortcut& shortcut,
                            platform::ShortcutState state);

// ---- Capture protection ----------------------------------------------------

// Applies the setting to the window when there is one; failures go to
// standard error and change nothing else.
void apply_capture_protection(platform::App& app, bool enabled);
// One round of the guard after its sleep: reads the settings and, when
// capture_protection differs from `last_applied`, applies it, logs the change
// and remembers it. True when the value changed.
bool capture_guard_round(platform::App& app, const std::filesystem::path& vault_path,
                         bool& last_applied);
// Body of the capture-protection thread: a round every two seconds, forever.
[[noreturn]] void capture_guard(platform::App& app, std::filesystem::path vault_path,
                                bool last_applied);

}  // namespace qm::shell
