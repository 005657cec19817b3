// Listeners of another account (runuser as "nobody"; needs root) on each
// kind of address: those that a connection to 127.0.0.1 may reach count as
// another's; one on ::1 alone is out of the way.
#include <gtest/gtest.h>

#include "platform/port_owner.h"
#include "support/other_account.h"

namespace qm::platform {
namespace {

TEST(LoopbackPortHolder, AListenerOfAnotherAccount) {
    if (auto why = test_support::other_account_unavailable()) GTEST_SKIP() << *why;
    const struct Case {
        const char* address;
        PortHolder expected;
    } cases[] = {
        {"127.0.0.1", PortHolder::Other},
        {"0.0.0.0", PortHolder::Other},
        {"::", PortHolder::Other},
        {"::ffff:127.0.0.1", PortHolder::Other},
        {"::1", PortHolder::Nobody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        test_support::OtherAccountListener other(c.address, 0);
        ASSERT_NE(other.port(), 0) << other.error();
        auto holder = loopback_port_holder(other.port());
        ASSERT_TRUE(holder.has_value()) << holder.error().message;
        EXPECT_EQ(*holder, c.expected);
    }
}

}  // namespace
}  // namespace qm::platform
