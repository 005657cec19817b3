// Files that the connector creates beside the vault are its user's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "connector/requests.h"
#include "connector_testing.h"

namespace qm::connector {
namespace {

using namespace testing;

TEST(ConnectorFiles, FilesTheConnectorCreatesAreTheUsersAlone) {
    TempDir dir("qm-perm-");
    const auto vault = dir.path() / "vault.json";
    (void)create_pending_request(vault, "bot", "KEY");
    ASSERT_TRUE(set_daily_limit(vault, 5));
    for (auto name : {"agent-pending.json", "agent-config.json"}) {
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(::stat(agent_file(vault, name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

}  // namespace
}  // namespace qm::connector
