// Listeners of another account (runuser as "nobody"; needs root) on each
// kind of address: those that a connection to 127.0.0.1 may reach count as
// another's; one on ::1 alone is out of the way. The other end of a
// connection is looked at exactly: a connection that another account's
// listener took stays that account's after its listener has gone and ours
// holds the port.
#include <gtest/gtest.h>

#include "platform/port_owner.h"
#include "platform/socket.h"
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

TEST(ConnectionPeerOwner, AConnectionAnotherAccountTookStaysTheirsWhenOurListenerHoldsThePort) {
    if (auto why = test_support::other_account_unavailable()) GTEST_SKIP() << *why;
    for (std::string address : {"127.0.0.1", "::"}) {
        SCOPED_TRACE(address);
        test_support::OtherAccountListener other(address, 0);
        ASSERT_NE(other.port(), 0) << other.error();
        auto connection = connect_loopback(other.port());
        ASSERT_TRUE(connection.has_value()) << connection.error().message;
        auto owner = connection_peer_owner(*connection);
        ASSERT_TRUE(owner.has_value()) << owner.error().message;
        EXPECT_EQ(*owner, PeerOwner::Other);

        // The other account keeps the connection and lets the port go; our
        // listener takes it. A look at the port's listener now finds ours.
        ASSERT_TRUE(other.let_go());
        auto ours = Listener::bind_loopback(other.port(), 4);
        ASSERT_TRUE(ours.has_value()) << ours.error().message;
        auto holder = loopback_port_holder(other.port());
        ASSERT_TRUE(holder.has_value()) << holder.error().message;
        EXPECT_EQ(*holder, PortHolder::Us);
        owner = connection_peer_owner(*connection);
        ASSERT_TRUE(owner.has_value()) << owner.error().message;
        EXPECT_EQ(*owner, PeerOwner::Other);

        connection->close();
        EXPECT_EQ(other.finish().bytes, 0);
    }
}

}  // namespace
}  // namespace qm::platform
