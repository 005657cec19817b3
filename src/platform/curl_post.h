// One outbound HTTP POST through the external curl program, the program's
// only HTTP client (sync server, the maker's services, the relay).
//
// The argument vector is fixed and holds nothing from outside:
//   curl -q -sS --proto P --max-time N -X POST -K -
// Everything else goes in a curl config on standard input: the address, the
// headers, write-out when the status is wanted, max-filesize when the reply
// has a limit, and last `data-binary = "@-"`, after which the rest of standard input is the body. So no token,
// key or body shows in the process list, an address that starts with "-"
// stays an address, and the body has no size limit (curl refuses config
// lines over 100 KiB, which a body given as a config value would hit).
// `-q` keeps a user's curlrc from turning on redirects or turning off the
// certificate checks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qm::platform {

// The protocols curl may use: the maker's addresses are https only; a sync
// server the user runs may be plain http on the local network.
inline constexpr std::string_view kHttpsOnly = "=https";
inline constexpr std::string_view kHttpOrHttps = "=http,https";

inline constexpr std::string_view kJsonContentType = "Content-Type: application/json";

struct CurlPost {
    std::string program;  // the curl to run; empty: the system's curl
    std::string protocols = std::string(kHttpsOnly);
    int max_time_seconds = 25;
    std::string url;
    std::vector<std::string> headers;  // "Name: value", in order
    std::string body;
    bool want_status = false;  // ask curl for the HTTP status (write-out)
    // The largest reply body taken: curl is told it (max-filesize, which
    // refuses a reply that announces more), and what curl writes beyond it
    // is not read (a reply that does not announce its size).
    std::optional<std::size_t> max_reply_bytes;
};

struct CurlReply {
    int exit_code = -1;  // -1: curl did not end normally
    // Standard output, without the status line that write-out adds.
    std::string output;
    // The HTTP status, when asked for and curl wrote one (0 when curl got
    // no response).
    std::optional<int> status;
    // The reply went beyond max_reply_bytes: `output` is cut there, and
    // curl was stopped from writing more.
    bool too_large = false;
};

// The argument vector: the program and the fixed options.
std::vector<std::string> curl_argv(const CurlPost& post);

// One value quoted for a curl config line: "\" and the double quote get a
// backslash, and tab, line feed, carriage return and vertical tab are
// written as \t, \n, \r and \v, which curl turns back into those bytes (a raw
// line break would end the line and let the rest be read as another
// option). Null when the value holds a NUL byte, which no config line can
// carry.
std::optional<std::string> curl_config_quote(std::string_view value);

// What curl reads on standard input: the config lines, then the body. The
// error (a value with a NUL byte) is the system's "invalid argument" text,
// as for an argument vector that cannot be passed.
Result<std::string> curl_config(const CurlPost& post);

// Runs curl and waits for it. The error is the system's text when curl
// cannot be started.
Result<CurlReply> curl_post(const CurlPost& post);

// A reply's text as a JSON value: the bytes as UTF-8 with every invalid
// sequence replaced, trimmed of white space, read with the depth limit of
// the strict reader. None when that does not parse (an empty text too).
std::optional<nlohmann::json> reply_json(std::string_view output);

}  // namespace qm::platform
