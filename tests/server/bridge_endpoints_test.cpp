// The agent bridge over HTTP on a real server: the token check, the vault's
// state, the categories, the order of the names, and the rotation.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agents/agent_files.h"
#include "server/router.h"
#include "server_testing.h"
#include "support/read_only_folder.h"
#include "support/temp_dir.h"
#include "vault/log.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qm::server {
namespace {

namespace fs = std::filesystem;
using testing::ServerFixture;
using test_support::read_text;
using test_support::ReadOnlyFolder;
using test_support::write_text;

class Bridge : public ::testing::Test {
protected:
    ServerFixture f;
    fs::path token_file = agents::agent_file_path(f.vault, agents::kBridgeTokenFile);

    Json call(std::string_view path, const Json& body) { return testing::post(f.port(), path, body); }
    std::string stored_token() { return read_text(token_file); }
};

bool lower_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST_F(Bridge, RotationWritesANewTokenAndRepliesOkAlone) {
    const std::string old = stored_token();
    ASSERT_EQ(old.size(), 48u);
#ifndef _WIN32
    // A token file someone left readable by others is the user's alone again.
    fs::permissions(token_file, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
#endif
    testing::HttpReply reply = testing::post_raw(f.port(), "/api/agent-bridge-rotate", "{\"token\":\"x\"}");
    EXPECT_EQ(reply.body, "{\"ok\":true}");
    const std::string fresh = stored_token();
    EXPECT_EQ(fresh.size(), 48u);
    EXPECT_TRUE(lower_hex(fresh)) << fresh;
    EXPECT_NE(fresh, old);
    const std::string log = read_text(log_path(f.vault));
    EXPECT_NE(log.find("] bridge-токен пересоздан\n"), std::string::npos);
    EXPECT_EQ(log.find(fresh), std::string::npos);
    EXPECT_EQ(log.find(old), std::string::npos);
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

    // Without a token file the rotation makes one, the user's alone.
    fs::remove(token_file);
    EXPECT_EQ(call("/api/agent-bridge-rotate", nullptr), Json({{"ok", true}}));
    EXPECT_EQ(stored_token().size(), 48u);
}

TEST_F(Bridge, ARotationThatCannotWriteKeepsTheOldToken) {
    const std::string old = stored_token();
    ReadOnlyFolder read_only(f.dir.path());
    if (!read_only.active()) GTEST_SKIP() << "no way to make a folder read-only here";
    Json r = call("/api/agent-bridge-rotate", Json::object());
    ASSERT_TRUE(r.contains("error")) << r;
    EXPECT_EQ(r.size(), 1u);
    const std::string text = r["error"];
    EXPECT_TRUE(text.starts_with("не удалось обновить токен: ")) << text;
    EXPECT_NE(text.find("(os error"), std::string::npos) << text;
    EXPECT_EQ(stored_token(), old);
}

TEST(BridgePoisoned, EveryBridgeArmRefuses) {
    auto router = std::make_shared<Router>();
    register_standard_arms(*router);
    router->set_arm("/api/self-test", [](const Json&, ServerState& state) -> Json {
        auto lock = state.lock();
        throw std::runtime_error("dies holding the lock");
    });
    ServerOptions options;
    options.router = router;
    ServerFixture f(std::move(options));
    EXPECT_EQ(testing::post_raw(f.port(), "/api/self-test", "{}").status, 0);
    EXPECT_EQ(testing::post(f.port(), "/api/agent-bridge-rotate", Json::object()),
              Json({{"error", "state poisoned"}}));
}

}  // namespace
}  // namespace qm::server
