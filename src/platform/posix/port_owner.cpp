// The listeners of a loopback port from the kernel's socket tables: one line
// per socket in /proc/net/tcp (IPv4) and /proc/net/tcp6 (IPv6), with the
// local address and port in hexadecimal, the state (0A: listening) and the
// uid of the account that opened the socket.
#include "platform/port_owner.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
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

}  // namespace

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

}  // namespace qm::platform
