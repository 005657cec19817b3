// Whose program is on the loopback port. Every account on the computer can
// listen on 127.0.0.1 and connect to it, so the server answers its API only
// to programs of its own account, the connector hands the bridge token only
// to a server of its own account, and the window loads its page only from
// a listener of its own account.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "platform/socket.h"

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

enum class PeerOwner {
    Us,       // the other end of the connection is a socket of our account
    Other,    // it is another account's
    Unknown,  // it cannot be told (the socket is gone, or has no owner any more)
};

// Who holds the other end of a connection on the loopback address: the
// socket whose own address pair is this one's turned round. The server asks
// it of a client's connection, the connector of its own connection to the
// server, so each looks at exactly the socket it speaks with; a listener
// seen earlier may have gone, and its port been taken over, by then.
// Here: the kernel's socket diagnostics (netlink) asked for that one socket,
// whose owner uid is compared with geteuid(); a connection still waiting in
// a listener's queue is that listener's. Windows: the connection's row in
// the system's TCP table, its owning process and that process's token user
// against ours; a row that names no process, or no row, is Unknown. The
// error is the system's text when it cannot be asked.
Result<PeerOwner> connection_peer_owner(const Socket& connection);

// Whether connection_peer_owner can tell our account from another here: on
// Linux and on Windows it can; under Wine it cannot (Wine names the owners
// of its own programs only, which all run under one account, and of no
// other program), so there the check is not made.
bool peer_accounts_known();

}  // namespace qm::platform
