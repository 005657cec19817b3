#include "shell/update.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/build_config.h"
#include "common/bytes.h"
#include "common/file.h"
#include "common/unicode.h"
#include "platform/platform.h"
#include "platform/self_update.h"
#include "platform/thread.h"
#include "vault/log.h"

namespace qm::shell {

namespace fs = std::filesystem;
using server::error_reply;
using server::text_or_empty;

namespace {

constexpr std::string_view kExe = ".exe";
constexpr std::string_view kSetup = "setup";

std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool valid_sha256(std::string_view sha) {
    if (sha.size() != 64) return false;
    for (char c : sha) {
        if (!is_hex_digit(c)) return false;
    }
    return true;
}

bool ends_with_exe(std::string_view name) { return to_lower(name).ends_with(kExe); }

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// A name of our own in the update folder that apply never takes (it does not
// begin with "quelmora-update-"), so that a download that is not yet checked
// can never be applied; its random part keeps two downloads apart.
fs::path download_temp_path(const fs::path& dir) {
    return dir / path_from_utf8(std::string(kDownloadTempPrefix) + to_hex(random_bytes(8)) + ".part");
}

Json ok_with(std::string_view key, Json value) {
    Json reply = server::ok_reply();
    reply[std::string(key)] = std::move(value);
    return reply;
}

}  // namespace

// ---- Parts ------------------------------------------------------------------------

Result<std::string> file_sha256(const fs::path& path) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    auto read = read_file_blocks(path, [&](std::string_view block) {
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(block.data()), block.size());
    });
    if (!read) return unexpected(std::move(read).error());
    Bytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256_final(&state, digest.data());
    return ascii_upper(to_hex(digest));
}

fs::path last_setup_path(std::string_view appdata) {
    return path_from_utf8(appdata) / "QuelMora" / path_from_utf8(kLastSetupName);
}

fs::path current_setup_path(std::string_view appdata) {
    return path_from_utf8(appdata) / "QuelMora" / path_from_utf8(kCurrentSetupName);
}

void keep_installers_for_rollback(std::string_view appdata, const fs::path& installer) {
    const fs::path current = current_setup_path(appdata);
    std::error_code ignored;
    fs::create_directories(current.parent_path(), ignored);
    if (fs::exists(current, ignored)) {
        // The same installer applied again (a second apply of one download,
        // or the same version downloaded anew) replaces no version: the
        // copies stay as they are, or a rollback would run this installer.
        auto kept = file_sha256(current);
        auto applied = file_sha256(installer);
        if (kept && applied && *kept == *applied) return;
        // The installer that the last installer update applied is the one
        // of the version that this update replaces: that is what a rollback
        // returns to.
        fs::rename(current, last_setup_path(appdata), ignored);
    }
    // write_file_atomic goes through a temporary name and a rename: a copy
    // cut short never stands under the name that a rollback runs later.
    if (auto bytes = read_file(installer)) (void)write_file_atomic(current, *bytes);
}

void exit_after_delay(std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit, not exit: static destructors must not run while the server's
    // threads still use what they would tear down.
    std::_Exit(0);
}

bool acceptable_update_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> curl_download_argv(const std::string& curl, const std::string& output,
                                            const std::string& url) {
    // Redirects are followed, but only to https; --globoff keeps "[]" and
    // "{}" in an address from being read as a pattern of many addresses.
    return {curl,      "-sS",     "-L",          "--proto",  "=https", "--proto-redir",
            "=https",  "--globoff", "--max-time", std::to_string(kCurlMaxSeconds), "-o", output,
            url};
}

std::vector<std::string> rollback_argv(const std::string& setup) {
    std::vector<std::string> argv{setup};
    for (std::string_view s : kRollbackSwitches) argv.emplace_back(s);
    return argv;
}

std::optional<fs::path> accepted_update_file(std::string_view path, const fs::path& update_dir) {
    // Only canonical forms are compared: ".." and links are resolved by the
    // system, so a path can neither climb out of the folder nor point out of
    // it, and a sibling folder whose name merely begins like ours is not ours.
    std::error_code ec;
    const fs::path dir = fs::canonical(update_dir, ec);
    if (ec || path.empty()) return std::nullopt;
    const fs::path file = fs::canonical(path_from_utf8(path), ec);
    if (ec || file.parent_path() != dir) return std::nullopt;
    const std::string name = path_text(file.filename());
    if (!name.starts_with(kUpdateFilePrefix)) return std::nullopt;
    const std::string_view rest = std::string_view(name).substr(kUpdateFilePrefix.size());
    if (!acceptable_update_name(rest) || !ends_with_exe(rest)) return std::nullopt;
    if (!server::metadata_readable(file)) return std::nullopt;
    return file;
}

ApplyMode apply_mode(const fs::path& file) {
    return to_lower(path_text(file.filename())).find(kSetup) != std::string::npos ? ApplyMode::Installer
                                                                                    : ApplyMode::Portable;
}

// ---- The arms -----------------------------------------------------------------------

Json download_update(const Json& body, const UpdateConfig& config) {
    const std::string url = trim(text_or_empty(body, "url"));
    const std::string sha = ascii_upper(trim(text_or_empty(body, "sha256")));

    // The prefix is compared byte for byte, letter case included.
    if (!url.starts_with(config.trusted_prefix)) return error_reply(kBadUpdateAddress);
    if (!valid_sha256(sha)) return error_reply(kBadManifestSha);
    const std::size_t slash = url.rfind('/');
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    if (!ends_with_exe(name)) return error_reply(kExpectedExe);
    // The name becomes part of a path and of a command script: a "\" or ".."
    // would leave the folder on Windows, and cmd expands "%" even in quotes.
    if (!acceptable_update_name(name)) return error_reply(kBadUpdateAddress);

    auto dir = platform::prepare_update_dir(config.update_dir);
    if (!dir) return error_reply(dir.error().message);
    const fs::path target = *dir / path_from_utf8(std::string(kUpdateFilePrefix) + name);
    remove_quietly(target);

    // curl writes to a name of this download's own. Only a file whose hash
    // matched is renamed to the target, so every quelmora-update-* file has
    // passed the check, and a failed or cut-short transfer leaves nothing
    // where apply takes its files.
    const fs::path temp = download_temp_path(*dir);
    auto ran = platform::run_process(curl_download_argv(config.curl, path_text(temp), url));
    if (!ran) {
        remove_quietly(temp);
        return error_reply(std::string(kCurlUnavailable) + ran.error().message);
    }
    if (ran->exit_code != 0) {
        remove_quietly(temp);
        return error_reply(std::string(kCurlFailed) + trim(utf8_lossy(ran->err)));
    }

    auto hash = file_sha256(temp);
    if (!hash) {
        remove_quietly(temp);
        return error_reply(hash.error().message);
    }
    if (*hash != sha) {
        remove_quietly(temp);
        return error_reply(kShaMismatch);
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
        remove_quietly(temp);
        return error_reply(os_error_text(ec));
    }
    std::uintmax_t size = fs::file_size(target, ec);
    if (ec) size = 0;

    Json reply = server::ok_reply();
    reply["path"] = path_text(target);
    reply["size"] = size;
    reply["sha256"] = *hash;
    return reply;
}

Json apply_update(const Json& body, const UpdateConfig& config) {
    const std::string path = text_or_empty(body, "path");
    // From here on only the canonical path is used, never the body's text.
    const auto file = accepted_update_file(path, config.update_dir);
    if (!file) return error_reply(kUpdateFileNotFound);
    const fs::path dir = file->parent_path();
    using Step = platform::HandoverError::Step;

    if (apply_mode(*file) == ApplyMode::Installer) {
        // Refused before anything is saved or written where installers do
        // not run.
        if (!platform::runs_installers())
            return error_reply(std::string(kInstallerStartFailed) + std::string(kInstallersOnlyOnWindows));
        auto handed = platform::hand_over_to_installer(*file, dir);
        if (!handed) {
            if (handed.error().step == Step::Start)
                return error_reply(std::string(kInstallerStartFailed) + handed.error().text);
            if (handed.error().step == Step::NotSupported)
                return error_reply(std::string(kInstallerStartFailed) + std::string(kInstallersOnlyOnWindows));
            return error_reply(kInstallPrepareFailed);
        }
        // Only an installer that is really on its way is kept: after a
        // failed hand-over the page offers the button again, and a retry
        // must not push the previous version's installer out of the
        // rollback copy. The script waits 2 s before the installer starts
        // and the process ends 300 ms after the reply, so the copy is made
        // in time and nothing runs from it meanwhile.
        if (auto appdata = config.appdata()) keep_installers_for_rollback(*appdata, *file);
        config.exit_after(kInstallerExitDelay);
        return ok_with("mode", "installer");
    }

    auto exe = config.program_path();
    if (!exe) return error_reply(std::string(kProgramPathUnknown) + exe.error().message);
    auto handed = platform::hand_over_to_program(*exe, *file, config.program_args, dir);
    if (!handed) {
        const std::string& text = handed.error().text;
        if (handed.error().step == Step::Start) return error_reply(std::string(kUpdateStartFailed) + text);
        // Windows writes a script; here the program's file is replaced.
        return error_reply(std::string(platform::runs_installers() ? kUpdateScriptFailed : kProgramReplaceFailed) +
                           text);
    }
    // The line goes to the program's log beside the vault, the one that the
    // diagnostics show.
    append_log(config.vault_path, std::string(kPortableLogLine) + path_text(*handed));
    config.exit_after(kPortableExitDelay);
    return ok_with("mode", "portable_exe");
}

Json rollback_update(const UpdateConfig& config) {
    auto appdata = config.appdata();
    if (!appdata) return error_reply(kNoAppdata);
    const fs::path setup = last_setup_path(*appdata);
    if (!server::metadata_readable(setup)) {
        Json reply = error_reply(kNoSavedInstaller);
        reply["path"] = path_text(setup);
        return reply;
    }
    if (auto started = platform::spawn_detached(rollback_argv(path_text(setup))); !started)
        return error_reply(std::string(kRollbackStartFailed) + started.error().message);
    config.exit_after(kRollbackExitDelay);
    return ok_with("mode", "rollback");
}

Json rollback_status(const UpdateConfig& config) {
    auto appdata = config.appdata();
    Json reply = Json::object();
    reply["available"] = appdata.has_value() && server::metadata_readable(last_setup_path(*appdata));
    return reply;
}

// ---- Binding --------------------------------------------------------------------------

UpdateConfig default_update_config(fs::path vault_path) {
    UpdateConfig config;
    config.trusted_prefix = std::string(kTrustedUpdatePrefix);
    config.update_dir = platform::update_dir();
    config.curl = platform::system_program("curl");
    config.program_path = [] { return platform::current_exe_or_error(); };
    config.program_args = platform::program_arguments();
    config.appdata = [] { return platform::env_text("APPDATA"); };
    config.vault_path = std::move(vault_path);
    config.exit_after = [](std::chrono::milliseconds delay) {
        platform::spawn_thread([delay] { exit_after_delay(delay); });
    };
    return config;
}

void register_update_arms(server::Router& router, UpdateConfig config) {
    // None of them needs a session or touches the server's state.
    auto shared = std::make_shared<const UpdateConfig>(std::move(config));
    router.set_arm("/api/update-download",
                   [shared](const Json& body, server::ServerState&) { return download_update(body, *shared); });
    router.set_arm("/api/update-apply",
                   [shared](const Json& body, server::ServerState&) { return apply_update(body, *shared); });
    router.set_arm("/api/update-rollback",
                   [shared](const Json&, server::ServerState&) { return rollback_update(*shared); });
    router.set_arm("/api/update-rollback-status",
                   [shared](const Json&, server::ServerState&) { return rollback_status(*shared); });
}

}  // namespace qm::shell
