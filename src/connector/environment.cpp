/*
 * Reads the connector's settings from the environment each time they are asked for, and parses
 * decimal numbers strictly. It also turns Unix seconds into UTC calendar text without using the C
 * library's time functions.
 */
#include "connector/environment.h"

#include <cstdio>
#include <limits>

#include "common/unicode.h"
#include "platform/platform.h"

namespace qm::connector {

std::string agent_name() {
    if (auto v = platform::env_text(kAgentNameEnv)) return *v;
    // Only an unset variable gives "unknown-agent"; an empty value is returned as an empty name.
    return std::string(kUnknownAgent);
}

std::vector<std::string> env_allow_list() {
    std::vector<std::string> out;
    auto v = platform::env_text(kAgentAllowEnv);
    if (!v) return out;
    std::string_view rest = *v;
    // Example: " a, ,b," gives ["a", "b"]. The part after the last comma is handled when find
    // returns npos, and then the loop ends.
    for (;;) {
        auto comma = rest.find(',');
        std::string part = trim(rest.substr(0, comma));
        if (!part.empty()) out.push_back(std::move(part));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects a digit before value*10+digit could pass the maximum. At the last digit of
        // 18446744073709551616, value 1844674407370955161 is above (max-6)/10 =
        // 1844674407370955160, so none is returned; with a final 5 it is not above, and the
        // maximum itself is returned.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    auto v = parse_u64(text);
    if (!v || *v > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::uint16_t bridge_port() {
    if (auto v = platform::env_text(kBridgePortEnv)) {
        // A value that does not parse, such as "70000" or "abc", falls back to 8097 just as an
        // unset variable does.
        if (auto port = parse_port(*v)) return *port;
    }
    return kDefaultBridgePort;
}

std::optional<std::string> master_password() { return platform::env_text(kPasswordEnv); }
std::optional<std::string> agent_key_text() { return platform::env_text(kAgentKeyEnv); }

namespace {

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

// The proleptic Gregorian date of a day count since 1970-01-01.
Civil civil_from_secs(std::uint64_t secs) {
    // Example: secs 0 gives days 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, so d is 1,
    // m is 1 and y is 369+1600+1, which is 1970-01-01. Counting years from March puts the leap day
    // at the end of each year.
    std::int64_t days = static_cast<std::int64_t>(secs / 86400);
    std::uint64_t rem = secs % 86400;
    days += 719468;
    const std::int64_t era = days / 146097;
    const auto doe = static_cast<std::uint64_t>(days - era * 146097);
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March, so 10 and 11 become January and February, and those months
    // belong to the next year.
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
            static_cast<unsigned>(rem % 60)};
}

}  // namespace

std::string utc_date(std::uint64_t secs) {
    Civil c = civil_from_secs(secs);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
    return buf;
}

std::string utc_timestamp(std::uint64_t secs) {
    Civil c = civil_from_secs(secs);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(c.year), c.month,
                  c.day, c.hour, c.minute, c.second);
    return buf;
}

}  // namespace qm::connector
