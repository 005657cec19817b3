// The user's side of the settings and onboarding arms, all in one temporary
// folder: the configuration folder (XDG_CONFIG_HOME and HOME here, APPDATA on
// Windows), so that autostart entries and the AI client's configuration land
// there; a program folder for the running program's path; and here a
// stand-in xdg-open first on PATH that records the arguments it got.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/file.h"
#include "server/gui_server.h"
#include "server_testing.h"
#include "support/autostart.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace qm::server::testing {

class UserEnv {
public:
    UserEnv() {
        for (const auto& d : {home, config, bin, app}) std::filesystem::create_directories(d);
#ifdef _WIN32
        appdata_env_.set(path_text(config));
#else
        home_env_.set(home.string());
        config_env_.set(config.string());
        const char* old_path = std::getenv("PATH");
        path_env_.set(bin.string() + (old_path && *old_path ? ":" + std::string(old_path) : ""));
        {
            std::ofstream script(bin / "xdg-open");
            // Written beside and moved into place, so the record appears whole.
            script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".tmp'\n"
                   << "mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
        }
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
#endif
    }

#ifndef _WIN32
    // What the stand-in file manager was started with, one argument a line;
    // none when it was not started. Consumes the record.
    std::optional<std::string> file_manager_call() {
        // The file manager runs detached, after the reply; this waits for it
        // to show up, and gives up only for a broken run.
        for (int i = 0; i < 3000; ++i) {
            if (std::filesystem::exists(record)) {
                auto text = read_file(record);
                std::filesystem::remove(record);
                if (text) return *text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    // PATH without the stand-in: no file manager at all.
    void remove_file_manager() {
        std::filesystem::remove(bin / "xdg-open");
        path_env_.set(bin.string());
    }
#endif

    // No variable left that names a configuration folder.
    void unset_config_base() {
        home_env_.unset();
        config_env_.unset();
        appdata_env_.unset();
    }

    test_support::TempDir dir{"qm-user-"};
    const std::filesystem::path home = dir.path() / "home";
    const std::filesystem::path config = dir.path() / "config";
    const std::filesystem::path bin = dir.path() / "bin";
    const std::filesystem::path app = dir.path() / "app";
    const std::filesystem::path program = app / "quelmora";
    const std::filesystem::path connector = app / path_from_utf8(kConnectorName);
    const std::filesystem::path record = dir.path() / "xdg-open.record";
    const std::filesystem::path vault_dir = dir.path() / "data";
    const std::filesystem::path vault = vault_dir / "vault.json";
    // The AI client's configuration folder and file under `config`.
    const std::filesystem::path claude = config / "Claude";
    const std::filesystem::path claude_file = claude / "claude_desktop_config.json";

#ifdef _WIN32
    static constexpr std::string_view kConnectorName = "quelmora-mcp.exe";
#else
    static constexpr std::string_view kConnectorName = "quelmora-mcp";
#endif

private:
    test_support::ScopedEnv home_env_{"HOME"};
    test_support::ScopedEnv config_env_{"XDG_CONFIG_HOME"};
    test_support::ScopedEnv appdata_env_{"APPDATA"};
    test_support::ScopedEnv path_env_{"PATH"};
};

// A server over `vault` whose running program lies at `program` (none: the
// system cannot tell).
inline std::unique_ptr<TestServer> start_server(const std::filesystem::path& vault,
                                                std::optional<std::filesystem::path> program,
                                                ServerOptions options = {}) {
    std::filesystem::create_directories(vault.parent_path());
    options.current_exe = [program] { return program; };
    return std::make_unique<TestServer>(vault, std::move(options));
}

// One server over env.vault with the program in env.app. Its saves apply
// autostart, so it holds the autostart registration for its lifetime.
class UserServer : public ::testing::Test {
protected:
    test_support::AutostartLock autostart_lock;
    UserEnv env;
    std::unique_ptr<TestServer> server = start_server(env.vault, env.program);
    nlohmann::json call(std::string_view path, const nlohmann::json& body = nlohmann::json::object()) {
        return post(server->port(), path, body);
    }
    std::filesystem::path settings_file() const { return env.vault_dir / "settings.json"; }
    std::filesystem::path log() const { return env.vault_dir / "quelmora.log"; }
};

}  // namespace qm::server::testing
