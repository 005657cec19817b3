// The listeners of a loopback port from the system's TCP tables (IPv4 and
// IPv6, listeners only, each with the id of its owning process), and the
// account of each owning process from its access token. The other end of a
// connection likewise, from the table of connections.
#include "platform/port_owner.h"

// winsock2.h before windows.h; iphlpapi.h after both.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "common/file.h"

namespace qm::platform {

namespace {

// A table of the given address family and kind, grown until it fits: the
// number of sockets may change between asking for the size and reading the
// table.
Result<std::vector<unsigned char>> tcp_table(ULONG family, TCP_TABLE_CLASS kind) {
    std::vector<unsigned char> table(16 * 1024);
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = static_cast<DWORD>(table.size());
        DWORD err = ::GetExtendedTcpTable(table.data(), &size, FALSE, family, kind, 0);
        if (err == NO_ERROR) return table;
        if (err != ERROR_INSUFFICIENT_BUFFER) return fail(os_error_text(static_cast<int>(err)));
        table.resize(static_cast<std::size_t>(size) + 4096);
    }
    return fail(os_error_text(ERROR_INSUFFICIENT_BUFFER));
}

// The user SID of a process's token, copied out; empty when it cannot be read.
std::vector<unsigned char> process_user(HANDLE process) {
    std::vector<unsigned char> sid;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return sid;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> info(size ? size : 1);
    if (size && ::GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
        PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
        if (::IsValidSid(user)) {
            const DWORD length = ::GetLengthSid(user);
            sid.resize(length);
            std::memcpy(sid.data(), user, length);
        }
    }
    ::CloseHandle(token);
    return sid;
}

// Whether the process runs under the account `ours` names. A process that
// cannot be opened or whose token cannot be read (another account's, or the
// system's) does not count as ours.
bool runs_as(DWORD pid, const std::vector<unsigned char>& ours) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return false;
    std::vector<unsigned char> theirs = process_user(process);
    ::CloseHandle(process);
    return !theirs.empty() && ::EqualSid(const_cast<unsigned char*>(theirs.data()),
                                         const_cast<unsigned char*>(ours.data()));
}

bool ipv4_reaches_loopback(DWORD address) {
    return address == htonl(INADDR_LOOPBACK) || address == htonl(INADDR_ANY);
}

// ::, ::ffff:127.0.0.1 and ::ffff:0.0.0.0: an IPv6 socket that takes IPv4
// connections too.
bool ipv6_reaches_loopback(const UCHAR (&a)[16]) {
    for (int i = 0; i < 10; ++i) {
        if (a[i] != 0) return false;
    }
    const bool tail_zero = a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0;
    if (a[10] == 0 && a[11] == 0) return tail_zero;
    if (a[10] != 0xff || a[11] != 0xff) return false;
    return tail_zero || (a[12] == 127 && a[13] == 0 && a[14] == 0 && a[15] == 1);
}

std::uint16_t table_port(DWORD port) { return ntohs(static_cast<u_short>(port & 0xffff)); }

}  // namespace

Result<PortHolder> loopback_port_holder(std::uint16_t port) {
    const std::vector<unsigned char> ours = process_user(::GetCurrentProcess());
    if (ours.empty()) return fail(os_error_text(static_cast<int>(::GetLastError())));

    std::vector<DWORD> owners;
    auto ipv4 = tcp_table(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
    if (!ipv4) return unexpected(std::move(ipv4).error());
    const auto* t4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(ipv4->data());
    for (DWORD i = 0; i < t4->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = t4->table[i];
        if (table_port(row.dwLocalPort) == port && ipv4_reaches_loopback(row.dwLocalAddr))
            owners.push_back(row.dwOwningPid);
    }
    // Without IPv6 on the computer its table cannot be read: nothing listens there.
    if (auto ipv6 = tcp_table(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER)) {
        const auto* t6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(ipv6->data());
        for (DWORD i = 0; i < t6->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& row = t6->table[i];
            if (table_port(row.dwLocalPort) == port && ipv6_reaches_loopback(row.ucLocalAddr))
                owners.push_back(row.dwOwningPid);
        }
    }

    if (owners.empty()) return PortHolder::Nobody;
    for (DWORD pid : owners) {
        if (!runs_as(pid, ours)) return PortHolder::Other;
    }
    return PortHolder::Us;
}

Result<PeerOwner> connection_peer_owner(const Socket& connection) {
    const SOCKET s = static_cast<SOCKET>(connection.native());
    sockaddr_in ours{}, theirs{};
    int ours_length = sizeof ours, theirs_length = sizeof theirs;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&ours), &ours_length) != 0 ||
        ::getpeername(s, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0)
        return fail(os_error_text(::WSAGetLastError()));
    // Our loopback sockets are IPv4 on both sides.
    if (ours.sin_family != AF_INET || theirs.sin_family != AF_INET) return fail(os_error_text(WSAEAFNOSUPPORT));
    const std::vector<unsigned char> us = process_user(::GetCurrentProcess());
    if (us.empty()) return fail(os_error_text(static_cast<int>(::GetLastError())));

    auto table = tcp_table(AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS);
    if (!table) return unexpected(std::move(table).error());
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = t->table[i];
        // The other end's row: its local end is our peer, its remote end us.
        if (row.dwLocalAddr != theirs.sin_addr.s_addr || table_port(row.dwLocalPort) != ntohs(theirs.sin_port) ||
            row.dwRemoteAddr != ours.sin_addr.s_addr || table_port(row.dwRemotePort) != ntohs(ours.sin_port))
            continue;
        // Windows names the process of every live connection (of one still
        // waiting in a listener's queue, the listener's); none only for one
        // that waits out its close, whose program has let it go.
        if (row.dwOwningPid == 0) return PeerOwner::Unknown;
        return runs_as(row.dwOwningPid, us) ? PeerOwner::Us : PeerOwner::Other;
    }
    return PeerOwner::Unknown;
}

bool peer_accounts_known() {
    // Wine answers for the Windows tables from the Linux kernel's: it names
    // only the processes of its own server, which all run under the one
    // Linux account that started it, and names no process for a connection
    // of any other program (a Linux one, or one of another account). There
    // the table cannot tell our account from another, and each reading of it
    // is a round trip through Wine's one network device process, shared by
    // every Wine program.
    static const bool known = [] {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr;
    }();
    return known;
}

}  // namespace qm::platform
