// What only Windows shows of these arms: its environment is UTF-16, so a
// version variable can hold a lone surrogate, which is no valid Unicode.
#include <gtest/gtest.h>
#include <windows.h>

#include "server_testing.h"
#include "support/env.h"

namespace qm::server {
namespace {

TEST(VersionApi, AVariableThatIsNoValidUnicodeGivesTheBuiltInVersion) {
    testing::ServerFixture f;
    test_support::ScopedEnv version("QUELMORA_APP_VERSION");
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUELMORA_APP_VERSION", L"1.\xD800"));
    EXPECT_EQ(testing::post(f.port(), "/api/version", nullptr), Json({{"version", "0.3.21"}}));
    EXPECT_EQ(testing::post(f.port(), "/api/diagnostics", nullptr)["version"], "0.3.21");
}

}  // namespace
}  // namespace qm::server
