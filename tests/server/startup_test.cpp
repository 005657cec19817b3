// Server start-up: the lines it writes, the bridge token, the agent files'
// permissions, a taken port, and a connection that gets no thread.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <future>
#include <stdexcept>

#include "agents/agent_files.h"
#include "server_testing.h"
#include "support/temp_dir.h"
#include "vault/log.h"

namespace qm::server {
namespace {

using testing::ServerFixture;
using testing::TempDir;
using testing::TestServer;
using test_support::read_text;
using test_support::write_text;

#ifndef _WIN32
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}
#endif

bool is_token(const std::string& t) {
    return t.size() == 48 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Startup, LinesOnStandardOutputAndTheLog) {
    TempDir dir;
    auto vault = dir.path() / "vault.json";
    ::testing::internal::CaptureStdout();
    std::string out;
    std::uint16_t port = 0;
    {
        TestServer server(vault);
        ASSERT_TRUE(server.running());
        port = server.port();
        // The output is read while the server is still in scope, so anything written when it shuts
        // down stays out of the comparison. The three lines are expected in this order, with the
        // real bound port on the GUI line.
        out = ::testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(out, "хранилище ещё не создано: " + vault.string() + " (создайте его в интерфейсе)\n" +
                       "QuelMora GUI: http://127.0.0.1:" + std::to_string(port) + "\n" +
                       "хранилище: " + vault.string() + "\n");
    std::string log = read_text(log_path(vault));
    // The log line is expected to name port 0, the requested port, even though standard output
    // names the port actually bound.
    EXPECT_NE(log.find("] GUI старт: порт 0, vault " + vault.string() + "\n"), std::string::npos) << log;

    // With a vault file there is no first line.
    write_text(vault, "{}");
    ::testing::internal::CaptureStdout();
    {
        TestServer server(vault);
        out = ::testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(out.find("хранилище ещё не создано"), std::string::npos);
    // rfind with position 0 is the starts-with check: without a vault file the GUI line must now
    // be the very first output.
    EXPECT_EQ(out.rfind("QuelMora GUI: http://127.0.0.1:", 0), 0u);
}

// A replaced file must end up holding a fresh token. A kept file must stay byte for byte, so its
// trailing line break also survives. Empty, whitespace-only and non-UTF-8 contents count as no
// token; other text is kept even when it is not hex.
TEST(Startup, BridgeTokenIsCreatedOnlyWhenThereIsNone) {
    struct Case {
        std::string name;
        std::optional<std::string> before;
        bool replaced;
    } cases[] = {
        {"missing", std::nullopt, true},
        {"empty", "", true},
        {"only white space", " \r\n\t \n", true},
        {"not UTF-8", "\xff\xfe", true},
        {"token with a line break", std::string(48, 'a') + "\n", false},
        {"any other text", "hand-made", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto vault = dir.path() / "vault.json";
        auto file = dir.path() / "vault.agent-bridge.token";
        // In the missing case no file is written at all, so the token file must be created from
        // nothing.
        if (c.before) write_text(file, *c.before);
        ensure_bridge_token(vault);
        std::string after = read_text(file);
        if (c.replaced) {
            EXPECT_TRUE(is_token(after)) << after;
        } else {
            EXPECT_EQ(after, *c.before);
        }
    }
    // Two fresh tokens differ.
    TempDir a, b;
    ensure_bridge_token(a.path() / "vault.json");
    ensure_bridge_token(b.path() / "vault.json");
    EXPECT_NE(read_text(a.path() / "vault.agent-bridge.token"), read_text(b.path() / "vault.agent-bridge.token"));
}

TEST(Startup, ExistingAgentFilesAreLeftToTheUser) {
#ifdef _WIN32
    GTEST_SKIP() << "on Windows the files are left to the user by icacls, which under Wine changes nothing "
                    "that could be read back";
#else
    // The probe starts in an empty folder. Of the restricted agent files it may create only the
    // bridge token, and that file must get mode 0600.
    ServerFixture probe;  // a server start in a folder with no agent files
    for (auto name : agents::kRestrictedAgentFiles) {
        if (name == agents::kBridgeTokenFile) continue;
        EXPECT_FALSE(std::filesystem::exists(agents::agent_file_path(probe.vault, name))) << name;
    }
    EXPECT_EQ(mode_of(probe.dir.path() / "vault.agent-bridge.token"), 0600u);

    TempDir dir;
    auto vault = dir.path() / "vault.json";
    // Three agent files are made world-readable (0644) before the start; the server must narrow
    // each one to 0600, while it leaves the grants file uncreated.
    for (auto name : {agents::kAgentConfigFile, agents::kPendingFile, agents::kAuditLogFile}) {
        auto p = agents::agent_file_path(vault, name);
        write_text(p, "[]");
        ::chmod(p.c_str(), 0644);
    }
    // This file is not an agent file but sits in the same folder; it is expected to be narrowed to
    // 0600 as well.
    auto unrelated = dir.path() / "vault.other.json";
    write_text(unrelated, "x");
    ::chmod(unrelated.c_str(), 0644);

    TestServer server(vault);
    for (auto name : {agents::kAgentConfigFile, agents::kPendingFile, agents::kAuditLogFile,
                      agents::kBridgeTokenFile}) {
        EXPECT_EQ(mode_of(agents::agent_file_path(vault, name)), 0600u) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(agents::agent_file_path(vault, agents::kGrantsFile)));
    // Every file of the data folder is private since it may hold secrets.
    EXPECT_EQ(mode_of(unrelated), 0600u);
#endif
}

TEST(Startup, TakenPortEndsTheServerWithItsLine) {
    // Binding port 0 gets a free port from the system. The listener is kept open, so the server's
    // bind to that same port has to fail.
    auto taken = platform::Listener::bind_loopback(0, 4);
    ASSERT_TRUE(taken.has_value());
    TempDir dir;
    ServerOptions o;
    o.port = taken->port();
    ::testing::internal::CaptureStderr();
    auto server = GuiServer::start(dir.path() / "vault.json", std::move(o));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(server, nullptr);
    std::string want = "не удалось занять порт " + std::to_string(taken->port()) + ": ";
    // The message must begin with the port line, then carry the OS error text and end with a
    // newline.
    EXPECT_EQ(err.rfind(want, 0), 0u) << err;
#ifdef _WIN32
    EXPECT_NE(err.find("(os error 10048)"), std::string::npos) << err;  // WSAEADDRINUSE
#else
    EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
#endif
    EXPECT_EQ(err.back(), '\n');
    // The file steps ran before the bind.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "vault.agent-bridge.token"));

    // run_gui_server returns in that case.
    ::testing::internal::CaptureStderr();
    // This call must return instead of serving; if it blocked, the test would hang here. Its
    // output is read and thrown away.
    run_gui_server(dir.path() / "vault.json", taken->port());
    ::testing::internal::GetCapturedStderr();
}

TEST(Startup, ConnectionWithoutAThreadIsClosedAndNothingIsMarked) {
    auto r = std::make_shared<Router>();
    r->set_arm("/api/status", [](const Json&, ServerState& state) {
        auto lock = state.lock();
        if (lock.poisoned()) return error_reply(kStatePoisoned);
        return Json{{"exists", false}};
    });
    // fetch_sub returns the old value, so only the first spawn sees 1 and throws. Every later
    // spawn sees 0 or less and gets a detached thread.
    std::atomic<int> refusals{1};
    ServerOptions o;
    o.router = r;
    o.spawn = [&](std::function<void()> body) {
        if (refusals.fetch_sub(1) > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(std::move(body)).detach();
    };
    ServerFixture f(std::move(o));
    auto refused = testing::exchange(f.port(), "POST /api/status HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    // The refused connection is closed without a single byte sent. The next request still gets the
    // normal reply, and the arm would return kStatePoisoned instead if the state lock had been
    // marked.
    EXPECT_EQ(refused.bytes, "");
    EXPECT_EQ(testing::post(f.port(), "/api/status", Json::object()), Json({{"exists", false}}));
}

TEST(Startup, ManyConnectionsAtOnce) {
    ServerFixture f;
    std::vector<std::future<Json>> replies;
    // std::launch::async forces each of the 64 requests onto its own thread, so they reach the
    // server at the same time. Each one must get the unknown-api reply.
    for (int i = 0; i < 64; ++i) {
        replies.push_back(std::async(std::launch::async, [&] {
            return testing::post(f.port(), "/api/no-such", Json::object());
        }));
    }
    for (auto& r : replies) EXPECT_EQ(r.get(), Json({{"error", "unknown api"}}));
}

// Only a final ".json" is replaced by the suffix: "my.vault.json" keeps its inner dot, "vault"
// simply gets the suffix added, and a relative path stays relative.
TEST(AgentFiles, NamesBesideTheVault) {
    struct Case {
        std::filesystem::path vault, want;
    } cases[] = {
        {"/d/vault.json", "/d/vault.agent-pending.json"},
        {"/d/my.vault.json", "/d/my.vault.agent-pending.json"},
        {"/d/vault", "/d/vault.agent-pending.json"},
        {"vault.json", "vault.agent-pending.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vault.string());
        EXPECT_EQ(agents::agent_file_path(c.vault, agents::kPendingFile), c.want);
    }
}

TEST(AgentFiles, ReadBridgeToken) {
    TempDir dir;
    auto vault = dir.path() / "vault.json";
    auto file = dir.path() / "vault.agent-bridge.token";
    // A missing file reads as nullopt, before anything has been written.
    EXPECT_EQ(agents::read_bridge_token(vault), std::nullopt);
    std::string token(48, 'c');
    struct Case {
        std::string content;
        std::optional<std::string> want;
    } cases[] = {
        {token, token},
        {token + "\n", token},
        {"\u3000 " + token + "\r\n", token},
        {"  \n\n ", std::nullopt},
        {"", std::nullopt},
        {"\xc3\x28", std::nullopt},
        {"a b", "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_text(file, c.content);
        EXPECT_EQ(agents::read_bridge_token(vault), c.want);
    }
}

}  // namespace
}  // namespace qm::server
