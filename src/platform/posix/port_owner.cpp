// The listeners of a loopback port from the kernel's socket tables: one line
// per socket in /proc/net/tcp (IPv4) and /proc/net/tcp6 (IPv6), with the
// local address and port in hexadecimal, the state (0A: listening) and the
// uid of the account that opened the socket.
//
// The owner of one connection's other end from the kernel's socket
// diagnostics: a netlink request that names the exact socket by its address
// pair, answered with that socket alone (a table scan would list every
// closed connection still waiting out its time and grow with the load).
#include "platform/port_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "common/file.h"

namespace qm::platform {

namespace {

constexpr std::string_view kListenState = "0A";

std::optional<std::uint32_t> hex_number(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// The kernel writes an address as its 32-bit words, each as the number the
// word's bytes make in this machine's order: the bytes come back by copying
// the numbers into memory.
std::optional<std::vector<std::uint8_t>> address_bytes(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::vector<std::uint8_t> bytes(hex.size() / 2);
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        auto value = hex_number(hex.substr(word * 8, 8));
        if (!value) return std::nullopt;
        std::memcpy(bytes.data() + word * 4, &*value, 4);
    }
    return bytes;
}

// Addresses whose listener a connection to 127.0.0.1 may reach: 127.0.0.1
// and 0.0.0.0; ::, ::ffff:127.0.0.1 and ::ffff:0.0.0.0 (an IPv6 socket that
// takes IPv4 connections too).
bool reaches_loopback(const std::vector<std::uint8_t>& bytes) {
    static constexpr std::array<std::uint8_t, 4> kLoopback = {127, 0, 0, 1};
    auto ipv4 = [](const std::uint8_t* p) {
        return std::memcmp(p, kLoopback.data(), 4) == 0 || (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0);
    };
    if (bytes.size() == 4) return ipv4(bytes.data());
    bool zero_head = true;
    for (std::size_t i = 0; i < 10; ++i) zero_head = zero_head && bytes[i] == 0;
    if (!zero_head) return false;
    const bool all_zero = bytes[10] == 0 && bytes[11] == 0 && bytes[12] == 0 && bytes[13] == 0 &&
                          bytes[14] == 0 && bytes[15] == 0;
    const bool mapped = bytes[10] == 0xff && bytes[11] == 0xff && ipv4(bytes.data() + 12);
    return all_zero || mapped;
}

struct Seen {
    bool ours = false;
    bool other = false;
};

// Reads one table; a line that does not parse is passed over.
void scan_table(const std::string& text, std::uint16_t port, uid_t us, Seen& seen) {
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // the column heads
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field && f.size() < 8;) f.push_back(std::move(field));
        if (f.size() < 8 || f[3] != kListenState) continue;
        const auto colon = f[1].find(':');
        if (colon == std::string::npos) continue;
        auto local_port = hex_number(std::string_view(f[1]).substr(colon + 1));
        auto address = address_bytes(std::string_view(f[1]).substr(0, colon));
        if (!local_port || *local_port != port || !address || !reaches_loopback(*address)) continue;
        char* end = nullptr;
        errno = 0;
        const unsigned long uid = std::strtoul(f[7].c_str(), &end, 10);
        if (errno != 0 || end == f[7].c_str() || *end != '\0' || uid != static_cast<unsigned long>(us)) {
            seen.other = true;
        } else {
            seen.ours = true;
        }
    }
}

// TCP states as the kernel numbers them.
constexpr std::uint8_t kEstablished = 1;
constexpr std::uint8_t kCloseWait = 8;
constexpr std::uint8_t kListen = 10;

// One netlink socket for the whole process, one request at a time: making
// and closing a socket for each look-up would double its cost, and the
// server makes one look-up per API request.
class DiagChannel {
public:
    // Sends `request` and waits for its reply (the kernel answers while the
    // request is sent, so the wait is short); the reply's bytes are left in
    // `reply`. A socket that failed is closed, and the next call makes a new
    // one.
    Result<std::size_t> ask(nlmsghdr& request, std::span<char> reply) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (fd_ < 0) {
            fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            if (fd_ < 0) return fail(os_error_text(errno));
            // A reply that never came must not hold the connection's thread.
            timeval limit{1, 0};
            (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
        request.nlmsg_seq = ++sequence_;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ssize_t sent;
        do {
            sent = ::sendto(fd_, &request, request.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) return broken();
        for (;;) {
            ssize_t got;
            do {
                got = ::recv(fd_, reply.data(), reply.size(), 0);
            } while (got < 0 && errno == EINTR);
            if (got < 0) return broken();
            // A reply to an earlier request that gave up waiting is passed over.
            const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
            if (got >= static_cast<ssize_t>(sizeof(nlmsghdr)) && header->nlmsg_seq != sequence_) continue;
            return static_cast<std::size_t>(got);
        }
    }

private:
    Unexpected<Error> broken() {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        return fail(os_error_text(err));
    }

    std::mutex mutex_;
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

DiagChannel& diag_channel() {
    static DiagChannel* channel = new DiagChannel();  // never destroyed: connection threads outlive main
    return *channel;
}

// One end of a connection as the socket calls return it.
struct End {
    sockaddr_storage address{};
    socklen_t length = sizeof(sockaddr_storage);
};

// Copies the address and port of `end` into a diagnostics id's fields.
bool fill_end(const End& end, int family, __be16& port, __be32 (&address)[4]) {
    if (end.address.ss_family != family) return false;
    if (family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(end.address);
        port = a.sin_port;
        std::memcpy(address, &a.sin_addr, 4);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(end.address);
        port = a.sin6_port;
        std::memcpy(address, &a.sin6_addr, 16);
    }
    return true;
}

// What the kernel says of one socket.
struct Found {
    std::uint8_t state = 0;
    std::uint32_t uid = 0;
    std::uint32_t inode = 0;  // 0: no process holds the socket
    __be16 remote_port = 0;
};

// Asks the kernel for the socket whose own end is `local` and whose remote
// end is `remote` (none: the listener that takes connections to `local`).
// None when there is no such socket.
Result<std::optional<Found>> look_up(int family, const End& local, const End* remote) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the kernel looks up the one socket the id names.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    if (!fill_end(local, family, id.idiag_sport, id.idiag_src) ||
        (remote && !fill_end(*remote, family, id.idiag_dport, id.idiag_dst)))
        return fail(os_error_text(EAFNOSUPPORT));
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    alignas(nlmsghdr) std::array<char, 8192> reply;
    auto got = diag_channel().ask(message.header, reply);
    if (!got) return unexpected(std::move(got).error());

    auto* header = reinterpret_cast<nlmsghdr*>(reply.data());
    int left = static_cast<int>(*got);
    for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            if (error->error == -ENOENT) return std::optional<Found>();
            return fail(os_error_text(-error->error));
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        return std::optional<Found>(Found{msg->idiag_state, msg->idiag_uid, msg->idiag_inode, msg->id.idiag_dport});
    }
    return std::optional<Found>();
}

// How the connection's other end stands, from one look at it.
enum class EndKind {
    Held,    // a program holds it: its uid is the owner
    Queued,  // it waits in a listener's queue, not yet taken by the program
    None,    // gone, closing without a program, or not this connection at all
};

EndKind end_kind(const std::optional<Found>& found, __be16 our_port) {
    // A lookup that finds no connection may fall back to a listener on the
    // port, whose remote port is 0.
    if (!found || found->state == kListen || found->remote_port != our_port) return EndKind::None;
    // A socket no process holds (inode 0) reads as root's on some kernels:
    // its uid means nothing. Connected and without a process it can only be
    // waiting in a listener's queue; a program that let its socket go left it
    // closing (or waiting out its close), never connected.
    if (found->inode != 0) return EndKind::Held;
    if (found->state == kEstablished || found->state == kCloseWait) return EndKind::Queued;
    return EndKind::None;
}

}  // namespace

Result<PeerOwner> connection_peer_owner(const Socket& connection) {
    const int fd = static_cast<int>(connection.native());
    End ours, theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours.address), &ours.length) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs.address), &theirs.length) != 0)
        return fail(os_error_text(errno));
    const int family = ours.address.ss_family;
    if (family != AF_INET && family != AF_INET6) return fail(os_error_text(EAFNOSUPPORT));
    const __be16 our_port = family == AF_INET ? reinterpret_cast<const sockaddr_in&>(ours.address).sin_port
                                              : reinterpret_cast<const sockaddr_in6&>(ours.address).sin6_port;
    const auto us = static_cast<std::uint32_t>(::geteuid());
    auto owner_of = [us](const Found& f) { return f.uid == us ? PeerOwner::Us : PeerOwner::Other; };
    // The answer one look at the other end gives; none while it waits in a
    // listener's queue.
    auto answer = [&](const std::optional<Found>& found) -> std::optional<PeerOwner> {
        switch (end_kind(found, our_port)) {
            case EndKind::Held: return owner_of(*found);
            case EndKind::Queued: return std::nullopt;
            case EndKind::None: break;
        }
        return PeerOwner::Unknown;
    };

    // The socket at the other end: its own end is our peer's address, its
    // remote end ours.
    auto first = look_up(family, theirs, &ours);
    if (!first) return unexpected(std::move(first).error());
    if (auto owner = answer(*first)) return *owner;
    // Not taken yet (the connector asks right after connecting): it belongs
    // to the listener in whose queue it waits, the one on its own address,
    // which takes it. Looked at once more after the listener: still waiting,
    // it has been in that listener's queue all along (a queue dies with its
    // listener); taken meanwhile, its program's uid answers.
    auto listener = look_up(family, theirs, nullptr);
    if (!listener) return unexpected(std::move(listener).error());
    auto again = look_up(family, theirs, &ours);
    if (!again) return unexpected(std::move(again).error());
    if (auto owner = answer(*again)) return *owner;
    if (!*listener || (*listener)->state != kListen || (*listener)->inode == 0) return PeerOwner::Unknown;
    return owner_of(**listener);
}

Result<PortHolder> loopback_port_holder(std::uint16_t port) {
    const uid_t us = ::getuid();
    Seen seen;
    auto ipv4 = read_file("/proc/net/tcp");
    if (!ipv4) return fail("/proc/net/tcp: " + ipv4.error().message);
    scan_table(*ipv4, port, us, seen);
    // Without IPv6 in the kernel the second table is missing: nothing listens there.
    if (auto ipv6 = read_file("/proc/net/tcp6")) scan_table(*ipv6, port, us, seen);
    if (seen.other) return PortHolder::Other;
    return seen.ours ? PortHolder::Us : PortHolder::Nobody;
}

bool peer_accounts_known() { return true; }

}  // namespace qm::platform
