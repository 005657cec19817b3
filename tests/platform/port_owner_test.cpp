// Who holds a loopback port, and the other end of a connection, for sockets
// of our own (both sides; under Wine through the same system tables and
// process tokens as on Windows).
#include "platform/port_owner.h"

#include <gtest/gtest.h>

#include "platform/socket.h"

namespace qm::platform {
namespace {

TEST(LoopbackPortHolder, OurOwnListenerIsOursAndAClosedPortHasNobody) {
    std::uint16_t port = 0;
    {
        auto listener = Listener::bind_loopback(0, 4);
        ASSERT_TRUE(listener.has_value()) << listener.error().message;
        port = listener->port();
        auto holder = loopback_port_holder(port);
        ASSERT_TRUE(holder.has_value()) << holder.error().message;
        EXPECT_EQ(*holder, PortHolder::Us);
    }
    auto holder = loopback_port_holder(port);
    ASSERT_TRUE(holder.has_value()) << holder.error().message;
    // Another program may have taken the freed port meanwhile.
    if (connect_loopback(port)) GTEST_SKIP() << "port " << port << " was taken again";
    EXPECT_EQ(*holder, PortHolder::Nobody);
}

TEST(ConnectionPeerOwner, BothEndsOfOurOwnConnectionAreOurs) {
    auto listener = Listener::bind_loopback(0, 4);
    ASSERT_TRUE(listener.has_value()) << listener.error().message;
    auto client = connect_loopback(listener->port());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    // The connector's view, right after connecting: the server's end, not
    // yet taken by the server (and later taken). Only where owners can be
    // told at all: Wine names no process for a socket that its program has
    // not sent on.
    auto server_end = [&] {
        auto owner = connection_peer_owner(*client);
        ASSERT_TRUE(owner.has_value()) << owner.error().message;
        EXPECT_EQ(*owner, PeerOwner::Us);
    };
    if (peer_accounts_known()) server_end();

    auto accepted = listener->accept();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
    // The server's view once it has read a request: the client's end.
    ASSERT_TRUE(client->send_all(as_bytes("POST /api/status HTTP/1.1\r\n\r\n")));
    std::uint8_t buf[64];
    auto got = accepted->receive(buf);
    ASSERT_TRUE(got.has_value() && *got > 0);
    auto client_end = connection_peer_owner(*accepted);
    ASSERT_TRUE(client_end.has_value()) << client_end.error().message;
    EXPECT_EQ(*client_end, PeerOwner::Us);
    if (peer_accounts_known()) server_end();
}

TEST(ConnectionPeerOwner, AClientThatLetItsConnectionGoHasNoOwner) {
    auto listener = Listener::bind_loopback(0, 4);
    ASSERT_TRUE(listener.has_value()) << listener.error().message;
    auto client = connect_loopback(listener->port());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
    ASSERT_TRUE(client->send_all(as_bytes("POST /api/status HTTP/1.1\r\n\r\n")));
    // Closed by its program: the system still finishes the connection, but
    // no process answers for it any more (here its uid reads as root's on
    // some kernels, which must not pass for the owner's; under Wine it has
    // no process either, and is no longer established).
    client->close();
    auto owner = connection_peer_owner(*accepted);
    ASSERT_TRUE(owner.has_value()) << owner.error().message;
    EXPECT_EQ(*owner, PeerOwner::Unknown);
}

}  // namespace
}  // namespace qm::platform
