// The API answers only programs of the server's own account. Requests that
// another account sends (curl started through runuser as "nobody"; needs
// root, as CI has) get 403 and change nothing: not the first-run vault, not
// the settings, the autostart entry, the AI client's configuration, the sync
// registration or the log. The page's files stay open to every account, and
// the user's own requests go on as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/file.h"
#include "platform/platform.h"
#include "server_testing.h"
#include "support/other_account.h"
#include "support/temp_dir.h"
#include "user_env.h"

namespace qm::server {
namespace {

using nlohmann::json;
using testing::UserServer;

const std::string kRefused = R"({"error":"доступ только для учётной записи, запустившей QuelMora"})";

struct CurlReply {
    std::string body;
    std::string status;  // the HTTP status curl saw, "000" when none
};

// One request through the system's curl, started as the account "nobody"
// (or as ourselves). The body goes on curl's standard input.
CurlReply curl_as(bool other_account, std::uint16_t port, const std::string& method, const std::string& path,
                  const std::string& body = {}) {
    std::vector<std::string> argv;
    if (other_account) argv = {"runuser", "-u", "nobody", "--"};
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    for (std::string a : {"curl", "-sS", "-w", "\n%{http_code}", "-X", method.c_str()}) argv.push_back(a);
    if (method == "POST") {
        argv.push_back("--data-binary");
        argv.push_back("@-");
    }
    argv.push_back(url);
    auto run = platform::run_process(argv, body);
    if (!run) return {"", "no curl: " + run.error().message};
    const auto nl = run->out.rfind('\n');
    if (nl == std::string::npos) return {run->out, "000"};
    return {run->out.substr(0, nl), run->out.substr(nl + 1)};
}

// Every file below `root` with its bytes.
std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) out[it->path().string()] = test_support::read_text(it->path());
    }
    return out;
}

class OtherAccountApi : public UserServer {};

TEST_F(OtherAccountApi, EveryArmRefusesAnotherAccountAndChangesNothing) {
    if (auto why = test_support::other_account_unavailable()) GTEST_SKIP() << *why;
    const std::uint16_t port = server->port();
    const std::string bridge_token = test_support::read_text(env.vault_dir / "vault.agent-bridge.token");
    // The arms the page calls before unlock (which the user's own programs
    // still reach without a session), a few session arms and the bridge.
    const struct Arm {
        const char* path;
        json body;
    } arms[] = {
        {"/api/status", json::object()},
        {"/api/create", {{"password", "password1"}}},
        {"/api/import-code", {{"code", "QM1-abc"}, {"password", "password1"}}},
        {"/api/unlock", {{"password", "password1"}}},
        {"/api/settings-save",
         {{"settings",
           {{"capture_protection", false}, {"notify_remote", false}, {"sound_notifications", false},
            {"check_updates", false}, {"lock_minutes", 120}, {"clipboard_seconds", 300}, {"autostart", true}}}}},
        {"/api/settings", json::object()},
        {"/api/vk-pair-code", json::object()},
        {"/api/telegram/pair", json::object()},
        {"/api/onboarding/register-server", json::object()},
        {"/api/onboarding/save-claude", json::object()},
        {"/api/onboarding/finish", json::object()},
        {"/api/onboarding/agent-config", {{"allow_api_keys", true}}},
        {"/api/open-data-folder", json::object()},
        {"/api/diagnostics", json::object()},
        {"/api/self-test", json::object()},
        {"/api/update-download", {{"url", "https://quelmo.test/q.exe"}, {"sha256", "00"}}},
        {"/api/update-apply", json::object()},
        {"/api/update-rollback", json::object()},
        {"/api/agent-bridge-list", {{"token", bridge_token}}},
        {"/api/agent-pending", {{"token", bridge_token}}},
        {"/api/no-such-arm", json::object()},
    };
    const auto before = files_below(env.dir.path());
    ASSERT_TRUE(before.contains((env.vault_dir / "quelmora.log").string()));
    for (const Arm& arm : arms) {
        SCOPED_TRACE(arm.path);
        CurlReply r = curl_as(true, port, "POST", arm.path, arm.body.dump());
        EXPECT_EQ(r.status, "403");
        EXPECT_EQ(r.body, kRefused);
    }
    EXPECT_EQ(files_below(env.dir.path()), before);
    EXPECT_FALSE(std::filesystem::exists(env.vault));
    EXPECT_FALSE(std::filesystem::exists(env.claude_file));
    EXPECT_FALSE(std::filesystem::exists(env.record));  // no file manager started

    // The page itself holds nothing and stays open.
    CurlReply page = curl_as(true, port, "GET", "/");
    EXPECT_EQ(page.status, "200");
    EXPECT_NE(page.body.find("<html"), std::string::npos);

    // The user's own first run goes on as before, through the same curl.
    CurlReply created = curl_as(false, port, "POST", "/api/create", R"({"password":"password1"})");
    EXPECT_EQ(created.status, "200");
    EXPECT_NE(created.body.find(R"("token":")"), std::string::npos) << created.body;
    EXPECT_TRUE(std::filesystem::exists(env.vault));
    EXPECT_EQ(curl_as(false, port, "POST", "/api/status").body, R"({"exists":true})");
    // And another account still gets nothing of it.
    EXPECT_EQ(curl_as(true, port, "POST", "/api/status").body, kRefused);
}

}  // namespace
}  // namespace qm::server
