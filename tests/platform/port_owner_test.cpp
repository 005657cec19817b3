// Who holds a loopback port, for listeners of our own (both sides; under
// Wine through the same system tables and process tokens as on Windows).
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

}  // namespace
}  // namespace qm::platform
