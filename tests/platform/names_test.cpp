// The user's and the computer's names as the system gives them: what the
// audit log's pass phrase falls back to when the environment does not say.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace qm::platform {
namespace {

#ifndef _WIN32
// The first line a system tool prints.
std::string tool_says(const std::vector<std::string>& argv) {
    auto r = run_process(argv);
    if (!r || r->exit_code != 0) return "<" + argv[0] + " failed>";
    std::string out = r->out;
    return out.substr(0, out.find('\n'));
}
#endif

TEST(SystemNames, AreTheNamesTheSystemsOwnToolsShow) {
    auto user = user_name();
    auto computer = computer_name();
    ASSERT_TRUE(user.has_value());
    ASSERT_TRUE(computer.has_value());
    EXPECT_FALSE(user->empty());
    EXPECT_FALSE(computer->empty());
#ifndef _WIN32
    EXPECT_EQ(*user, tool_says({"id", "-un"}));
    EXPECT_EQ(*computer, tool_says({"uname", "-n"}));
#else
    // What Windows itself puts in the two variables.
    if (auto v = env_text("USERNAME")) {
        EXPECT_EQ(*user, *v);
    }
    if (auto v = env_text("COMPUTERNAME")) {
        EXPECT_EQ(*computer, *v);
    }
#endif
}

}  // namespace
}  // namespace qm::platform
