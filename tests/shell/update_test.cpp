// The update arms' rules that need no network: the address, checksum and name
// tests, curl's arguments, the location test of apply, the mode, the script
// texts and argument vectors, the rollback copies and the rollback arms.
#include "shell/update.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "platform/rules.h"
#include "platform/update_scripts.h"
#include "support/os_errors.h"
#include "support/temp_dir.h"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

const std::string kSha = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";  // of "abc"

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A configuration over a temporary folder whose curl cannot be started: a
// request that passes every check ends at "curl недоступен".
struct Config {
    TempDir tmp{"qm-update-"};
    UpdateConfig config;
    std::vector<std::chrono::milliseconds> exits;
    std::optional<std::string> appdata;
    Config() {
        config.trusted_prefix = "https://updates.example/";
        config.update_dir = tmp.path() / "update";
        config.curl = (tmp.path() / "no-such-curl").string();
        config.program_path = [this]() -> Result<fs::path> { return tmp.path() / "app" / "quelmora"; };
        config.appdata = [this] { return appdata; };
        config.vault_path = tmp.path() / "data" / "vault.json";
        config.exit_after = [this](std::chrono::milliseconds d) { exits.push_back(d); };
    }
};

TEST(UpdateDownloadChecks, AddressChecksumAndNameComeBeforeAnyTransfer) {
    Config c;
    const std::string lower_sha = lower(kSha);
    const std::string passes = std::string(kCurlUnavailable);
    struct Case {
        Json body;
        std::string expected;  // the error, or its beginning for a request that passes
    };
    const Case cases[] = {
        {{{"url", "https://updates.example/desktop/QuelMora.exe"}, {"sha256", kSha}}, passes},
        // white space around both is trimmed; the sha is compared in upper case
        {{{"url", " \thttps://updates.example/q.exe\n"}, {"sha256", " " + lower_sha + " "}}, passes},
        // the prefix: byte for byte, letter case included
        {{{"url", "HTTPS://updates.example/q.exe"}, {"sha256", kSha}}, std::string(kBadUpdateAddress)},
        {{{"url", "https://Updates.example/q.exe"}, {"sha256", kSha}}, std::string(kBadUpdateAddress)},
        {{{"url", "https://updates.exampl"}, {"sha256", kSha}}, std::string(kBadUpdateAddress)},
        {{{"url", "http://updates.example/q.exe"}, {"sha256", kSha}}, std::string(kBadUpdateAddress)},
        {{{"url", "https://updates.example.evil/q.exe"}, {"sha256", kSha}}, std::string(kBadUpdateAddress)},
        {nullptr, std::string(kBadUpdateAddress)},
        {{{"url", 42}, {"sha256", kSha}}, std::string(kBadUpdateAddress)},
        // the sha: 64 hexadecimal digits
        {{{"url", "https://updates.example/q.exe"}, {"sha256", kSha.substr(1)}}, std::string(kBadManifestSha)},
        {{{"url", "https://updates.example/q.exe"}, {"sha256", kSha + "0"}}, std::string(kBadManifestSha)},
        {{{"url", "https://updates.example/q.exe"}, {"sha256", "G" + kSha.substr(1)}}, std::string(kBadManifestSha)},
        {{{"url", "https://updates.example/q.exe"}}, std::string(kBadManifestSha)},
        // the name after the last "/"
        {{{"url", "https://updates.example/d/Setup.EXE"}, {"sha256", kSha}}, passes},
        {{{"url", "https://updates.example/d/"}, {"sha256", kSha}}, std::string(kExpectedExe)},
        {{{"url", "https://updates.example/d/QuelMora.msi"}, {"sha256", kSha}}, std::string(kExpectedExe)},
        {{{"url", "https://updates.example/q.exe?x=1"}, {"sha256", kSha}}, std::string(kExpectedExe)},
        {{{"url", "https://updates.example/..\\..\\q.exe"}, {"sha256", kSha}}, std::string(kBadUpdateAddress)},
        {{{"url", "https://updates.example/a\\q.exe"}, {"sha256", kSha}}, std::string(kBadUpdateAddress)},
        {{{"url", "https://updates.example/a%20b.exe"}, {"sha256", kSha}}, std::string(kBadUpdateAddress)},
        {{{"url", "https://updates.example/a b.exe"}, {"sha256", kSha}}, std::string(kBadUpdateAddress)},
        {{{"url", "https://updates.example/a?.exe"}, {"sha256", kSha}}, std::string(kBadUpdateAddress)},
        {{{"url", "https://updates.example/.q.exe"}, {"sha256", kSha}}, std::string(kBadUpdateAddress)},
        {{{"url", "https://updates.example/q\xd0\xb9.exe"}, {"sha256", kSha}}, std::string(kBadUpdateAddress)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.body.dump());
        Json reply = download_update(k.body, c.config);
        ASSERT_TRUE(reply.contains("error")) << reply.dump();
        EXPECT_EQ(reply.size(), 1u);
        const std::string error = reply["error"];
        if (k.expected == passes) {
            EXPECT_TRUE(error.starts_with(passes)) << error;
            EXPECT_EQ(error, passes + qm::test_support::no_such_file_text());
        } else {
            EXPECT_EQ(error, k.expected);
        }
    }
    // Nothing was left in the update folder by the requests that got as far
    // as curl.
    EXPECT_TRUE(fs::is_empty(c.config.update_dir));
}

TEST(UpdateDownloadChecks, CurlGetsHttpsOnlyAndNoAddressPatterns) {
    EXPECT_EQ(curl_download_argv("curl", "/u/quelmora-download-1.part", "https://h/a[1-9].exe"),
              (std::vector<std::string>{"curl", "-sS", "-L", "--proto", "=https", "--proto-redir", "=https",
                                        "--globoff", "--max-time", "900", "-o", "/u/quelmora-download-1.part",
                                        "https://h/a[1-9].exe"}));
}

TEST(UpdateFileSha256, HashesAcrossBlocksInUpperCase) {
    TempDir tmp;
    write_text(tmp.path() / "abc", "abc");
    EXPECT_EQ(file_sha256(tmp.path() / "abc").value(), kSha);

    // Three blocks and a piece: the blocks must add up to the one-shot hash.
    std::string big(3 * 65536 + 123, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 65536);
    write_text(tmp.path() / "big", big);
    Bytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(big.data()), big.size());
    std::string expected = to_hex(digest);
    for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(file_sha256(tmp.path() / "big").value(), expected);

    EXPECT_EQ(file_sha256(tmp.path() / "missing").error().message, qm::test_support::no_such_file_text());
    EXPECT_EQ(file_sha256(tmp.path()).error().message, qm::test_support::folder_in_the_way_text());
}

TEST(UpdateApplyLocation, OnlyCheckedNamesInsideTheUpdateFolder) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "update";
    fs::create_directories(dir);
    fs::create_directories(tmp.path() / "outside");
    fs::create_directories(tmp.path() / "update2");
    for (const fs::path& f : {dir / "quelmora-update-quelmora.exe", dir / "quelmora-update-Setup.EXE",
                              dir / "quelmora-update-notes.txt", dir / "other.exe", dir / "quelmora-update-a b.exe",
                              dir / "quelmora-download-0011.part", tmp.path() / "outside" / "quelmora-update-x.exe",
                              tmp.path() / "update2" / "quelmora-update-x.exe"}) {
        write_text(f, "MZ");
    }
    // Windows makes links only for an administrator or in developer mode (and
    // Wine not at all): there the link case meets a missing name instead.
    std::error_code no_link;
    fs::create_symlink(tmp.path() / "outside" / "quelmora-update-x.exe", dir / "quelmora-update-link.exe", no_link);
#ifndef _WIN32
    ASSERT_FALSE(no_link) << no_link.message();
#endif

    const fs::path canonical_dir = fs::canonical(dir);
    struct Case {
        std::string path;
        std::optional<std::string> accepted;  // the file name accepted
    };
    const std::string d = dir.string();
    const Case cases[] = {
        {d + "/quelmora-update-quelmora.exe", "quelmora-update-quelmora.exe"},
        {d + "/quelmora-update-Setup.EXE", "quelmora-update-Setup.EXE"},
        {d + "/../update/quelmora-update-quelmora.exe", "quelmora-update-quelmora.exe"},
        {d + "/../outside/quelmora-update-x.exe", std::nullopt},  // out through ".."
        {d + "2/quelmora-update-x.exe", std::nullopt},            // a sibling whose name begins like ours
        {d + "/quelmora-update-link.exe", std::nullopt},          // a link pointing outside
        {d + "/quelmora-update-notes.txt", std::nullopt},         // no .exe
        {d + "/quelmora-update-missing.exe", std::nullopt},       // no such file
        {d + "/other.exe", std::nullopt},                         // not a downloaded name
        {d + "/quelmora-download-0011.part", std::nullopt},       // a download not yet checked
        {d + "/quelmora-update-a b.exe", std::nullopt},           // a name that no download gives
        {d, std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = accepted_update_file(c.path, dir);
        if (c.accepted) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, canonical_dir / *c.accepted);
        } else {
            EXPECT_FALSE(got.has_value()) << *got;
        }
    }
    // A folder that does not exist accepts nothing.
    EXPECT_FALSE(accepted_update_file(d + "/quelmora-update-quelmora.exe", tmp.path() / "gone"));
}

TEST(UpdateApplyMode, SetupInTheNameMeansInstaller) {
    const std::pair<const char*, ApplyMode> cases[] = {
        {"/u/quelmora-update-QuelMoraSetup.exe", ApplyMode::Installer},
        {"/u/quelmora-update-SETUP-0.3.22.exe", ApplyMode::Installer},
        {"/u/quelmora-update-setup.EXE", ApplyMode::Installer},
        {"/u/quelmora-update-quelmora.exe", ApplyMode::Portable},
        {"/setup/quelmora-update-quelmora.exe", ApplyMode::Portable},  // the folder does not count
    };
    for (const auto& [path, mode] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(apply_mode(path), mode);
    }
}

TEST(UpdateScripts, InstallerScriptByteForByte) {
    // A folder with spaces, a "%" (doubled for cmd) and a double quote
    // (removed: the value stands between the line's own quotes).
    EXPECT_EQ(platform::installer_script_text(
                  R"(C:\Users\Ann "A" 50%\AppData\Local\Temp\quelmora-update-QuelMoraSetup.exe)"),
              "@echo off\r\n"
              "timeout /t 2 /nobreak >nul\r\n"
              "start \"\" /wait \"C:\\Users\\Ann A 50%%\\AppData\\Local\\Temp\\quelmora-update-QuelMoraSetup.exe\" "
              "/S\r\n");
}

TEST(UpdateScripts, PortableScriptByteForByte) {
    const std::string exe = R"(C:\Program Files\Quel "Mora" 100%\quelmora.exe)";
    const std::string old = R"(C:\Program Files\Quel "Mora" 100%\quelmora-old.exe)";
    const std::string fresh = R"(C:\Users\Ann\AppData\Local\Temp\quelmora-update-quelmora.exe)";
    const std::string head =
        "@echo off\r\n"
        "timeout /t 2 /nobreak >nul\r\n"
        "ren \"C:\\Program Files\\Quel Mora 100%%\\quelmora.exe\" \"quelmora-old.exe\" >nul 2>&1\r\n"
        "copy /y \"C:\\Users\\Ann\\AppData\\Local\\Temp\\quelmora-update-quelmora.exe\" "
        "\"C:\\Program Files\\Quel Mora 100%%\\quelmora.exe\" >nul 2>&1 || "
        "move /y \"C:\\Program Files\\Quel Mora 100%%\\quelmora-old.exe\" "
        "\"C:\\Program Files\\Quel Mora 100%%\\quelmora.exe\" >nul 2>&1\r\n";
    const std::string tail =
        "del \"C:\\Program Files\\Quel Mora 100%%\\quelmora-old.exe\" >nul 2>&1\r\n"
        "del \"%~f0\"\r\n";
    struct Case {
        std::vector<std::string> args;
        std::string start_line;
    };
    const Case cases[] = {
        // Two arguments, the second with an inner quote: each in one pair of
        // quotes, the inner quote gone, "%" doubled.
        {{"--minimized", "say \"hi\" 5%"},
         "start \"\" \"C:\\Program Files\\Quel Mora 100%%\\quelmora.exe\" \"--minimized\" \"say hi 5%%\"\r\n"},
        // None: the line still ends in the space before the arguments.
        {{}, "start \"\" \"C:\\Program Files\\Quel Mora 100%%\\quelmora.exe\" \r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        EXPECT_EQ(platform::portable_script_text(exe, fresh, c.args, old), head + c.start_line + tail);
    }
}

TEST(UpdateScripts, ArgumentVectors) {
    const std::string cmd = R"(C:\Windows\system32\cmd.exe)";
    const std::string script = R"(C:\Users\Ann Lee\AppData\Local\Temp\quelmora-update-apply.cmd)";
    EXPECT_EQ(platform::installer_script_argv(cmd, script), (std::vector<std::string>{cmd, "/C", script}));
    EXPECT_EQ(platform::portable_script_argv(cmd, script),
              (std::vector<std::string>{cmd, "/C", "start", "", script}));
    // What CreateProcess gets: start's window title stays an empty pair of
    // quotes, and the script path one quoted argument.
    EXPECT_EQ(platform::windows_command_line(platform::portable_script_argv(cmd, script)),
              R"(C:\Windows\system32\cmd.exe /C start "" "C:\Users\Ann Lee\AppData\Local\Temp\quelmora-update-apply.cmd")");
    EXPECT_EQ(rollback_argv(R"(C:\Users\Ann\AppData\Roaming\QuelMora\last-setup.exe)"),
              (std::vector<std::string>{R"(C:\Users\Ann\AppData\Roaming\QuelMora\last-setup.exe)", "/S",
                                        "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS"}));
    // Here: the program and its arguments are positional parameters of a
    // fixed shell text.
    EXPECT_EQ(platform::posix_restart_argv("/opt/q m/quelmora", {"--vault", "a \"b\" $(id) %x%"}),
              (std::vector<std::string>{"/bin/sh", "-c", "sleep 2 && exec \"$@\"", "quelmora-restart",
                                        "/opt/q m/quelmora", "--vault", "a \"b\" $(id) %x%"}));
}

TEST(UpdateRollbackCopies, PathsAreBuiltFromAppdata) {
    EXPECT_EQ(last_setup_path(R"(C:\Users\Ann\AppData\Roaming)"),
              fs::path(R"(C:\Users\Ann\AppData\Roaming)") / "QuelMora" / "last-setup.exe");
    EXPECT_EQ(current_setup_path("/home/ann/appdata"), fs::path("/home/ann/appdata/QuelMora/current-setup.exe"));
}

TEST(UpdateRollbackCopies, TheCopyHoldsTheInstallerOfTheReplacedVersion) {
    Config c;
    const fs::path appdata = c.tmp.path() / "appdata";
    c.appdata = appdata.string();
    const fs::path folder = appdata / "QuelMora";
    const fs::path a = c.tmp.path() / "setup-a.exe", b = c.tmp.path() / "setup-b.exe",
                   d = c.tmp.path() / "setup-c.exe";
    write_text(a, "installer A");
    write_text(b, "installer B");
    write_text(d, "installer C");

    // Before any installer update, and after the first: nothing to go back to.
    EXPECT_EQ(rollback_status(c.config), (Json{{"available", false}}));
    keep_installers_for_rollback(*c.appdata, a);
    EXPECT_EQ(read_text(folder / "current-setup.exe"), "installer A");
    EXPECT_FALSE(fs::exists(folder / "last-setup.exe"));
    EXPECT_EQ(rollback_status(c.config), (Json{{"available", false}}));

    // The second installs B over A: a rollback runs A again.
    keep_installers_for_rollback(*c.appdata, b);
    EXPECT_EQ(read_text(folder / "last-setup.exe"), "installer A");
    EXPECT_EQ(read_text(folder / "current-setup.exe"), "installer B");
    EXPECT_EQ(rollback_status(c.config), (Json{{"available", true}}));

    keep_installers_for_rollback(*c.appdata, d);
    EXPECT_EQ(read_text(folder / "last-setup.exe"), "installer B");
    EXPECT_EQ(read_text(folder / "current-setup.exe"), "installer C");

    // C applied again, from another file with the same bytes: no version is
    // replaced, so a rollback still returns to B.
    const fs::path d_again = c.tmp.path() / "QuelMoraSetup-c.exe";
    write_text(d_again, "installer C");
    keep_installers_for_rollback(*c.appdata, d_again);
    EXPECT_EQ(read_text(folder / "last-setup.exe"), "installer B");
    EXPECT_EQ(read_text(folder / "current-setup.exe"), "installer C");
    // No temporary copy is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

// The page offers the button again after a failed hand-over; neither that
// failure nor the retries may push the previous version's installer out.
TEST(UpdateRollbackCopies, AFailedHandOverAndARepeatedApplyKeepThePreviousCopy) {
    Config c;
    const fs::path appdata = c.tmp.path() / "appdata";
    c.appdata = appdata.string();
    const fs::path folder = appdata / "QuelMora";
    const fs::path a = c.tmp.path() / "setup-a.exe";
    write_text(a, "installer A");
    keep_installers_for_rollback(*c.appdata, a);  // A is the installed version

    const fs::path dir = c.config.update_dir;
    fs::create_directories(dir);
    const fs::path b = dir / "quelmora-update-QuelMoraSetup.exe";
    write_text(b, "installer B");
    // A folder where the installer script goes: the hand-over cannot
    // prepare its script (on Windows; here installers are refused first).
    fs::create_directory(dir / std::string(platform::kInstallerScriptName));
#ifdef _WIN32
    const std::string refused = std::string(kInstallPrepareFailed);
#else
    const std::string refused = std::string(kInstallerStartFailed) + std::string(kInstallersOnlyOnWindows);
#endif
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(apply_update(Json{{"path", b.string()}}, c.config), (Json{{"error", refused}}));
        EXPECT_EQ(read_text(folder / "current-setup.exe"), "installer A");
        EXPECT_FALSE(fs::exists(folder / "last-setup.exe"));
    }
    EXPECT_TRUE(c.exits.empty());

    // The retry that gets through keeps B, then the same file applied once
    // more: a rollback still returns to A.
    for (int apply = 0; apply < 2; ++apply) {
        SCOPED_TRACE(apply);
        keep_installers_for_rollback(*c.appdata, b);
        EXPECT_EQ(read_text(folder / "last-setup.exe"), "installer A");
        EXPECT_EQ(read_text(folder / "current-setup.exe"), "installer B");
    }
}

TEST(UpdateRollbackArms, WithoutAppdataOrASavedInstaller) {
    Config c;
    c.appdata.reset();
    EXPECT_EQ(rollback_status(c.config), (Json{{"available", false}}));
    EXPECT_EQ(rollback_update(c.config), (Json{{"error", "нет папки APPDATA"}}));

    c.appdata = (c.tmp.path() / "appdata").string();
    EXPECT_EQ(rollback_status(c.config), (Json{{"available", false}}));
    EXPECT_EQ(rollback_update(c.config),
              (Json{{"error", "нет сохранённого установщика"},
                    {"path", (c.tmp.path() / "appdata" / "QuelMora" / "last-setup.exe").string()}}));
    EXPECT_TRUE(c.exits.empty());
}

TEST(UpdateApplyHere, RefusalsChangeNothing) {
    Config c;
    c.appdata = (c.tmp.path() / "appdata").string();
    const fs::path dir = c.config.update_dir;
    fs::create_directories(dir);
    fs::create_directories(c.tmp.path() / "app");
    write_text(c.tmp.path() / "app" / "quelmora", "the running program");

    struct Case {
        Json body;
        std::string error;
    };
    std::vector<Case> cases = {
        {{{"path", (dir / "quelmora-update-missing.exe").string()}}, std::string(kUpdateFileNotFound)},
        {{{"path", (c.tmp.path() / "app" / "quelmora").string()}}, std::string(kUpdateFileNotFound)},
        {nullptr, std::string(kUpdateFileNotFound)},
    };
    std::ptrdiff_t left_in_dir = 0;
#ifndef _WIN32
    // Here no installer is ever started, and a new program that cannot be
    // read as a file is refused before anything is touched. (On Windows both
    // are handed to a command script, which must not run in a test.)
    write_text(dir / "quelmora-update-QuelMoraSetup.exe", "an installer");
    fs::create_directory(dir / "quelmora-update-quelmora.exe");  // cannot be read as a file
    left_in_dir = 2;
    cases.push_back({{{"path", (dir / "quelmora-update-QuelMoraSetup.exe").string()}},
                     "не удалось запустить установщик: установщики обновлений запускаются только в Windows"});
    cases.push_back({{{"path", (dir / "quelmora-update-quelmora.exe").string()}},
                     std::string("не удалось заменить файл программы: ") + qm::test_support::folder_in_the_way_text()});
#endif
    for (const Case& k : cases) {
        SCOPED_TRACE(k.body.dump());
        EXPECT_EQ(apply_update(k.body, c.config), (Json{{"error", k.error}}));
    }
    // Nothing was saved for a rollback, no script was written, the program
    // is as it was, nothing was logged and the process goes on.
    EXPECT_FALSE(fs::exists(c.tmp.path() / "appdata"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), left_in_dir);
    EXPECT_EQ(read_text(c.tmp.path() / "app" / "quelmora"), "the running program");
    EXPECT_EQ(std::distance(fs::directory_iterator(c.tmp.path() / "app"), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(c.tmp.path() / "data"));
    EXPECT_TRUE(c.exits.empty());
}

}  // namespace
}  // namespace qm::shell
