#include "platform/curl_post.h"

#include "common/json_record.h"
#include "common/unicode.h"
#include "platform/platform.h"

namespace qm::platform {

namespace {

// Separates the status that write-out appends from the reply: a line feed,
// then the three digits.
constexpr std::string_view kWriteOutStatus = "\\n%{http_code}";
// What that adds at most: the line feed and three digits.
constexpr std::size_t kWriteOutRoom = 4;

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> curl_argv(const CurlPost& post) {
    return {post.program.empty() ? system_program("curl") : post.program,
            "-q",
            "-sS",
            "--proto",
            post.protocols,
            "--max-time",
            std::to_string(post.max_time_seconds),
            "-X",
            "POST",
            "-K",
            "-"};
}

std::optional<std::string> curl_config_quote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (char c : value) {
        switch (c) {
            case '\0': return std::nullopt;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\v': out += "\\v"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

Result<std::string> curl_config(const CurlPost& post) {
    std::string config;
    config.reserve(post.body.size() + 256);
    auto line = [&](std::string_view option, std::string_view value) {
        auto quoted = curl_config_quote(value);
        if (!quoted) return false;
        config.append(option).append(" = ").append(*quoted).append("\n");
        return true;
    };
    bool ok = line("url", post.url);
    for (const auto& header : post.headers) ok = ok && line("header", header);
    if (!ok) return fail(invalid_argument_text());
    // Already in config form: curl turns \n into the line feed.
    if (post.want_status) config.append("write-out = \"").append(kWriteOutStatus).append("\"\n");
    if (post.max_reply_bytes) config.append("max-filesize = ").append(std::to_string(*post.max_reply_bytes)).append("\n");
    // curl reads the rest of standard input as the body the moment it meets
    // this line, so it must be the last one. A compact JSON body holds no raw
    // carriage return or Ctrl-Z, so a text-mode standard input (Windows)
    // passes it unchanged.
    config.append("data-binary = \"@-\"\n");
    config.append(post.body);
    return config;
}

Result<CurlReply> curl_post(const CurlPost& post) {
    auto input = curl_config(post);
    if (!input) return unexpected(std::move(input).error());
    // The status line that write-out adds comes after the body: room for it
    // beside the body's limit.
    const std::size_t max_out =
        post.max_reply_bytes ? *post.max_reply_bytes + (post.want_status ? kWriteOutRoom : 0) : kNoOutputLimit;
    auto run = run_process(curl_argv(post), *input, max_out);
    if (!run) return unexpected(std::move(run).error());

    CurlReply reply;
    reply.exit_code = run->exit_code;
    reply.output = std::move(run->out);
    if (run->out_over_limit) {
        reply.too_large = true;
        return reply;
    }
    if (post.want_status) {
        auto nl = reply.output.rfind('\n');
        if (nl != std::string::npos && all_digits(std::string_view(reply.output).substr(nl + 1)) &&
            reply.output.size() - nl - 1 <= 3) {
            reply.status = std::stoi(reply.output.substr(nl + 1));
            reply.output.resize(nl);
        }
    }
    if (post.max_reply_bytes && reply.output.size() > *post.max_reply_bytes) reply.too_large = true;
    return reply;
}

std::optional<nlohmann::json> reply_json(std::string_view output) {
    // A reply of several megabytes is read in place when it is valid UTF-8,
    // as it nearly always is, rather than copied first.
    std::string lossy;
    if (!is_valid_utf8(output)) {
        lossy = utf8_lossy(output);
        output = lossy;
    }
    auto value = json::read_value(trim_view(output));
    if (!value) return std::nullopt;
    return std::move(value).value();
}

}  // namespace qm::platform
