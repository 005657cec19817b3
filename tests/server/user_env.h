// The user's side of the settings and onboarding arms, all in one temporary
// folder: HOME and XDG_CONFIG_HOME (so autostart entries and the AI client's
// configuration land there), a program folder for the running program's path,
// and a stand-in xdg-open first on PATH that records the arguments it got.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "server/gui_server.h"
#include "server_testing.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qm::server::testing {

class UserEnv {
public:
    UserEnv() {
        for (const auto& d : {home, config, bin, app}) std::filesystem::create_directories(d);
        home_env_.set(home.string());
        config_env_.set(config.string());
        const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        path_env_.set(bin.string() + (old_path.empty() ? "" : ":" + old_path));
        {
            std::ofstream script(bin / "xdg-open");
            // Written beside and moved into place, so the record appears whole.
            script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".tmp'\n"
                   << "mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
        }
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    }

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

    test_support::TempDir dir{"qm-user-"};
    const std::filesystem::path home = dir.path() / "home";
    const std::filesystem::path config = dir.path() / "config";
    const std::filesystem::path bin = dir.path() / "bin";
    const std::filesystem::path app = dir.path() / "app";
    const std::filesystem::path program = app / "quelmora";
    const std::filesystem::path record = dir.path() / "xdg-open.record";
    const std::filesystem::path vault_dir = dir.path() / "data";
    const std::filesystem::path vault = vault_dir / "vault.json";

private:
    test_support::ScopedEnv home_env_{"HOME"};
    test_support::ScopedEnv config_env_{"XDG_CONFIG_HOME"};
    test_support::ScopedEnv path_env_{"PATH"};
};

// A server over env.vault whose running program lies at `program` (none:
// the system cannot tell).
inline std::unique_ptr<TestServer> start_server(const std::filesystem::path& vault,
                                                std::optional<std::filesystem::path> program,
                                                ServerOptions options = {}) {
    std::filesystem::create_directories(vault.parent_path());
    options.current_exe = [program] { return program; };
    return std::make_unique<TestServer>(vault, std::move(options));
}

}  // namespace qm::server::testing
