// Updates for real: downloads through curl from a fake HTTPS update server on
// loopback, and a portable update and a rollback of a child server process,
// which a successful apply ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/file.h"
#include "fake_update_server.h"
#include "server/server_testing.h"
#include "shell/update.h"
#include "shell_fixture.h"
#include "support/temp_dir.h"

// The process environment, copied into the child server's environment below.
extern char** environ;

namespace qm::shell {
namespace {

namespace fs = std::filesystem;
using testing::FakeUpdateServer;
using Reply = FakeUpdateServer::Reply;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// Returns the sorted names so a test can compare the whole folder, which catches leftover
// temporary files as well as missing ones.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Hex SHA-256 from libsodium, upper-cased; the first test also sends the lower-case form to show
// that either case is accepted.
std::string sha_of(const std::string& bytes) {
    Bytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string hex = to_hex(digest);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

std::string random_text(std::size_t n) { return to_string(random_bytes(n)); }

// The certificate, the fake server and CURL_CA_BUNDLE pointing at it.
class UpdateWithServer : public ::testing::Test {
protected:
    // Order matters here. The certificate must exist before CURL_CA_BUNDLE names it and before the
    // server loads it, and both happen before any download runs curl. program_path and exit_after
    // fail on purpose, since a download must need neither.
    void SetUp() override {
        testing::make_test_certificate(cert_, key_);
        ca_bundle_.set(cert_.string());
        server_ = std::make_unique<FakeUpdateServer>(cert_, key_);
        config_.trusted_prefix = server_->prefix();
        config_.update_dir = update_dir_;
        config_.curl = "curl";
        config_.program_path = [] { return Result<fs::path>(fail("not in these tests")); };
        config_.appdata = [] { return std::optional<std::string>(); };
        config_.vault_path = tmp_.path() / "data" / "vault.json";
        config_.exit_after = [](std::chrono::milliseconds) { FAIL() << "a download never ends the process"; };
    }

    Json download(const std::string& path, const std::string& sha) {
        return download_update(Json{{"url", server_->url(path)}, {"sha256", sha}}, config_);
    }

    // Members are destroyed in reverse order, so server_ stops and joins its threads, and
    // ca_bundle_ is restored, before tmp_ removes the folder holding the certificate.
    TempDir tmp_{"qm-update-"};
    const fs::path cert_ = tmp_.path() / "cert.pem";
    const fs::path key_ = tmp_.path() / "key.pem";
    const fs::path update_dir_ = tmp_.path() / "update";
    ScopedEnv ca_bundle_{"CURL_CA_BUNDLE"};
    std::unique_ptr<FakeUpdateServer> server_;
    UpdateConfig config_;
};

using UpdateDownload = UpdateWithServer;

TEST_F(UpdateDownload, AMatchingFileIsKeptUnderItsName) {
    const std::string body = random_text(300000);  // several of curl's and our blocks
    server_->set("desktop/QuelMora.exe", Reply::file(body));
    // Runs once with the upper-case checksum and once with the lower-case one. The second run
    // overwrites the first file, so exactly one file remains, and the reply reports the checksum
    // upper-cased both times.
    for (const std::string& given : {sha_of(body), [&] {
             std::string s = sha_of(body);
             for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return s;
         }()}) {
        SCOPED_TRACE(given);
        Json reply = download("desktop/QuelMora.exe", given);
        // fs::canonical needs the folder to exist, which the download has created; the reply's
        // path is compared in its canonical form.
        const fs::path target = fs::canonical(update_dir_) / "quelmora-update-QuelMora.exe";
        EXPECT_EQ(reply, (Json{{"ok", true}, {"path", target.string()}, {"size", body.size()},
                               {"sha256", sha_of(body)}}));
        EXPECT_EQ(read_text(target), body);
        EXPECT_EQ(names_in(update_dir_), std::vector<std::string>{"quelmora-update-QuelMora.exe"});
    }
}

TEST_F(UpdateDownload, ARedirectIsFollowedOnlyToHttps) {
    const std::string body = "the real file";
    server_->set("files/real.exe", Reply::file(body));
    // Redirects to the same server over https. The file is saved under the requested name,
    // moved.exe, not under the name it ended at.
    server_->set("moved.exe", Reply::redirect(server_->url("files/real.exe")));
    Json reply = download("moved.exe", sha_of(body));
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    EXPECT_EQ(read_text(update_dir_ / "quelmora-update-moved.exe"), body);
}

TEST_F(UpdateDownload, FailuresLeaveNothingBehind) {
    const std::string body = random_text(5000);
    server_->set("plain.exe", Reply::redirect("http://127.0.0.1:" + std::to_string(server_->port()) + "/files/x.exe"));
    server_->set("short.exe", Reply::cut_short(body.substr(0, 1000), 100000));
    server_->set("other.exe", Reply::file(body));
    // A port where nothing listens.
    std::uint16_t closed_port = [] {
        auto l = platform::Listener::bind_loopback(0, 1);
        return l->port();
    }();
    const std::string refused = "https://127.0.0.1:" + std::to_string(closed_port) + "/";

    struct Case {
        std::string name;
        std::string prefix;  // the server's when empty
        std::string path;
        std::string sha;
        std::string error;  // exact, or the beginning of curl's message
        bool curl_error;
    };
    const Case cases[] = {
        // An error page is saved by curl, then fails the checksum.
        {"404", "", "missing.exe", sha_of(body), std::string(kShaMismatch), false},
        {"wrong sha", "", "other.exe", sha_of("something else"), std::string(kShaMismatch), false},
        {"redirect to http", "", "plain.exe", sha_of(body), "curl: ", true},
        {"body cut short", "", "short.exe", sha_of(body), "curl: ", true},
        {"connection refused", refused, "x.exe", sha_of(body), "curl: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The trusted prefix is set to each case's own base, so the refused URL passes the prefix
        // check and the failure comes from curl.
        config_.trusted_prefix = c.prefix.empty() ? server_->prefix() : c.prefix;
        Json reply = download_update(Json{{"url", config_.trusted_prefix + c.path}, {"sha256", c.sha}}, config_);
        // A size of one means the reply carries only its "error" key, with no path or partial
        // result.
        ASSERT_EQ(reply.size(), 1u) << reply.dump();
        const std::string error = reply.value("error", "");
        if (c.curl_error) {
            // curl names itself too: "curl: curl: (18) transfer closed with ...".
            EXPECT_TRUE(error.starts_with("curl: curl: (")) << error;
            EXPECT_GT(error.size(), 12u);
        } else {
            EXPECT_EQ(error, c.error);
        }
        // After every case, success or failure, the update folder is left empty.
        EXPECT_EQ(names_in(update_dir_), std::vector<std::string>{});
    }
}

TEST_F(UpdateDownload, CurlMissingFromPath) {
    TempDir empty;
    // PATH is pointed at an empty folder so "curl" cannot be found. The expected error ends with
    // the operating system's message for a missing file, os error 2.
    ScopedEnv path("PATH");
    path.set(empty.path().string());
    server_->set("q.exe", Reply::file("x"));
    EXPECT_EQ(download("q.exe", sha_of("x")),
              (Json{{"error", "curl недоступен: No such file or directory (os error 2)"}}));
    EXPECT_EQ(names_in(update_dir_), std::vector<std::string>{});
}

TEST_F(UpdateDownload, TwoDownloadsOfOneNameAtOnce) {
    // The server answers neither until both requests have come, so the two
    // transfers overlap.
    const std::string body = random_text(2 * 1024 * 1024);
    // With hold_until 2, neither 2 MiB reply starts until both requests have arrived. The two
    // writes into the same target therefore really overlap, yet exactly one complete file must
    // remain.
    server_->set("same.exe", Reply::file(body, 2));
    Json first, second;
    std::thread a([&] { first = download("same.exe", sha_of(body)); });
    std::thread b([&] { second = download("same.exe", sha_of(body)); });
    a.join();
    b.join();
    EXPECT_EQ(first.value("ok", false), true) << first.dump();
    EXPECT_EQ(second.value("ok", false), true) << second.dump();
    EXPECT_EQ(first["path"], second["path"]);
    EXPECT_EQ(read_text(update_dir_ / "quelmora-update-same.exe"), body);
    EXPECT_EQ(names_in(update_dir_), std::vector<std::string>{"quelmora-update-same.exe"});
}

// ---- A child server that an update ends ------------------------------------------

class ChildServer {
public:
    // argv and envp are built entirely before fork, so the child only calls dup2, close, execve
    // and _exit. The extra variables are placed ahead of the inherited ones. The child's stdout
    // goes into the pipe, and exit code 127 means execve failed.
    ChildServer(const fs::path& program, const std::vector<std::string>& args,
                const std::vector<std::string>& extra_env) {
        std::vector<std::string> argv_text{program.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<std::string> env_text(extra_env);
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        std::vector<char*> argv, envp;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent keeps only the read end. Its own copy of the write end is closed, so EOF
        // arrives once the child exits.
        out_ = fds[0];
    }
    ~ChildServer() {
        // Runs only when wait_exit has not already reaped the child, because wait_exit sets pid_
        // to -1.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // The port from its start line "QuelMora GUI: http://127.0.0.1:PORT";
    // 0 when it ended without one.
    std::uint16_t port() {
        const std::string marker = "QuelMora GUI: http://127.0.0.1:";
        std::string seen;
        char c;
        while (::read(out_, &c, 1) == 1) {
            seen.push_back(c);
            auto at = seen.find(marker);
            if (c == '\n' && at != std::string::npos)
                return static_cast<std::uint16_t>(std::stoi(seen.substr(at + marker.size())));
        }
        ADD_FAILURE() << "the server did not start: " << seen;
        return 0;
    }

    // Waits for the process to end; its exit code, -1 when a signal ended it.
    int wait_exit() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;  // kept open: a closed pipe would end the server at its next line
};

// A stand-in program: writes its arguments, one a line, to `record`.
std::string stand_in(const fs::path& record) {
    // printf '%s\n' writes each argument as-is, with spaces, quotes, $(...) and % left untouched.
    // Writing to a .tmp file and then mv means the record appears only when complete, so
    // wait_for_record never reads half a file.
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" +
           record.string() + "'\n";
}

// The stand-in's record once it has run. The bound only keeps a broken run
// from hanging the suite; nothing is timed.
std::string wait_for_record(const fs::path& record) {
    // 6000 steps of 10 ms bound the wait at about a minute.
    for (int i = 0; i < 6000; ++i) {
        if (fs::exists(record)) return read_text(record);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "<never ran>";
}

using server::testing::post;

using UpdateEndToEnd = UpdateWithServer;

TEST_F(UpdateEndToEnd, PortableUpdateReplacesTheProgramAndRestartsIt) {
    // A copy of the test server, run from a folder of its own.
    const fs::path app = tmp_.path() / "app";
    fs::create_directories(app);
    const fs::path program = app / "qm-test-server";
    // QM_BIN_DIR names the folder of the built test server.
    fs::copy_file(fs::path(QM_BIN_DIR) / "qm-test-server", program);
    const std::string original = read_text(program);
    const fs::path record = tmp_.path() / "ran";
    const std::string new_program = stand_in(record);
    server_->set("desktop/quelmora.exe", Reply::file(new_program));

    const fs::path data = tmp_.path() / "data";
    fs::create_directories(data);  // the program's start-up makes it
    const fs::path appdata = tmp_.path() / "appdata";
    // The label contains spaces, quotes, $(id) and %, so the restarted program must receive its
    // arguments unchanged and not re-parsed by a shell; the expected record is built from this
    // same list.
    const std::vector<std::string> args = {"--vault", (data / "vault.json").string(), "--port", "0",
                                           "--update-dir", update_dir_.string(), "--update-prefix",
                                           server_->prefix(), "--label", "two words \"quoted\" $(id) 5%"};
    ChildServer child(program, args, {"APPDATA=" + appdata.string()});
    const std::uint16_t port = child.port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(post(port, "/api/update-rollback-status", Json::object()), (Json{{"available", false}}));

    // A downloaded file that cannot be read leaves the program as it was.
    fs::create_directories(update_dir_ / "quelmora-update-broken.exe");
    // A folder at the downloaded path cannot be read as a file, so the apply fails and the program
    // file stays byte-for-byte the same.
    EXPECT_EQ(post(port, "/api/update-apply", {{"path", (update_dir_ / "quelmora-update-broken.exe").string()}}),
              (Json{{"error", "не удалось заменить файл программы: Is a directory (os error 21)"}}));
    // An installer gives its error before anything is saved or written.
    write_text(update_dir_ / "quelmora-update-QuelMoraSetup.exe", "an installer");
    EXPECT_EQ(post(port, "/api/update-apply", {{"path", (update_dir_ / "quelmora-update-QuelMoraSetup.exe").string()}}),
              (Json{{"error", "не удалось запустить установщик: установщики обновлений запускаются только в Windows"}}));
    // No APPDATA folder shows that the refused installer saved nothing.
    EXPECT_FALSE(fs::exists(appdata));
    EXPECT_EQ(read_text(program), original);

    // The real road: download, check, apply.
    Json downloaded = post(port, "/api/update-download",
                           {{"url", server_->url("desktop/quelmora.exe")}, {"sha256", sha_of(new_program)}});
    ASSERT_EQ(downloaded.value("ok", false), true) << downloaded.dump();
    // The apply answers first, and then the process ends with exit code 0.
    EXPECT_EQ(post(port, "/api/update-apply", {{"path", downloaded["path"]}}),
              (Json{{"mode", "portable_exe"}, {"ok", true}}));
    EXPECT_EQ(child.wait_exit(), 0);

    // The stand-in now stands at the program's path and ran with the same
    // arguments.
    std::string expected;
    for (const auto& a : args) expected += a + "\n";
    EXPECT_EQ(wait_for_record(record), expected);
    EXPECT_EQ(read_text(program), new_program);
    // The replacement is executable, and the app folder holds only the program, with no backup or
    // temporary copy left beside it.
    EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(names_in(app), std::vector<std::string>{"qm-test-server"});
    // The log lives in the data folder next to the vault.
    const std::string log = read_text(data / "quelmora.log");
    EXPECT_NE(log.find("] portable update scheduled: " + program.string() + "\n"),
              std::string::npos)
        << log;
}

TEST_F(UpdateEndToEnd, RollbackRunsTheSavedInstallerSilently) {
    const fs::path appdata = tmp_.path() / "appdata";
    // The installer saved for rollback, under APPDATA/QuelMora. owner_all makes it executable, and
    // its presence is what makes rollback-status report available.
    const fs::path setup = appdata / "QuelMora" / "last-setup.exe";
    const fs::path record = tmp_.path() / "ran";
    fs::create_directories(setup.parent_path());
    write_text(setup, stand_in(record));
    fs::permissions(setup, fs::perms::owner_all);

    ChildServer child(fs::path(QM_BIN_DIR) / "qm-test-server",
                      {"--vault", (tmp_.path() / "data" / "vault.json").string(), "--port", "0"},
                      {"APPDATA=" + appdata.string()});
    const std::uint16_t port = child.port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(post(port, "/api/update-rollback-status", Json::object()), (Json{{"available", true}}));
    EXPECT_EQ(post(port, "/api/update-rollback", nullptr), (Json{{"mode", "rollback"}, {"ok", true}}));
    EXPECT_EQ(child.wait_exit(), 0);
    // The record shows the installer was started with exactly these four silent-mode flags, in
    // this order.
    EXPECT_EQ(wait_for_record(record), "/S\n/SUPPRESSMSGBOXES\n/NORESTART\n/CLOSEAPPLICATIONS\n");
}

}  // namespace
}  // namespace qm::shell
