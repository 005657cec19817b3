// Who holds a loopback port. Every account on the computer can listen on
// 127.0.0.1, so before the connector hands over the bridge token, and before
// the window loads its page, the program makes sure that the listener there
// runs under the same account as itself.
#pragma once

#include <cstdint>

#include "common/result.h"

namespace qm::platform {

enum class PortHolder {
    Us,       // every listener a connection to 127.0.0.1:port may reach runs under our account
    Other,    // at least one of them runs under another account (or one whose account cannot be read)
    Nobody,   // nothing listens there
};

// Looks at the listening TCP sockets that a connection to 127.0.0.1:`port`
// may reach: those bound to 127.0.0.1 or to any address, IPv4 or IPv6 (::,
// ::ffff:127.0.0.1). One of another account among them is enough for Other.
// Here: the owner uid of each such socket in /proc/net/tcp and
// /proc/net/tcp6, against getuid(). Windows: the owning process of each in
// the system's listener tables, and its token's user against ours. The
// error is the system's text when the tables cannot be read.
Result<PortHolder> loopback_port_holder(std::uint16_t port);

}  // namespace qm::platform
