// The one outbound POST: real curl against the loopback fake. Nothing but the
// fixed options goes on curl's command line; the address, the headers and
// the body travel in the config on its standard input.
#include "platform/curl_post.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/fake_http_server.h"
#include "support/os_errors.h"
#include "support/temp_dir.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using test_support::FakeHttpServer;
using test_support::Fault;
using test_support::HttpAnswer;
using test_support::HttpRequest;
using test_support::TempDir;

// curl_config_quote wraps a value in double quotes and backslash-escapes quotes, backslashes and
// control characters. A line break therefore stays inside one config value instead of starting a
// new option line. A NUL byte cannot be written at all, so it returns nothing. An empty value
// becomes "".
TEST(CurlConfig, QuotesValuesSoTheyStayOneValue) {
    struct Case {
        std::string value;
        std::optional<std::string> quoted;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        // A raw line break would end the line; the rest would be an option.
        {"x\"\noutput = \"/tmp/owned", "\"x\\\"\\noutput = \\\"/tmp/owned\""},
        {"tab\tcr\rvt\v", "\"tab\\tcr\\rvt\\v\""},
        {"Привет", "\"Привет\""},
        {std::string("nul\0inside", 10), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(curl_config_quote(c.value), c.quoted);
    }
}

TEST(CurlConfig, FixedArgumentsAndTheBodyLast) {
    CurlPost post;
    post.program = "curl";
    post.protocols = std::string(kHttpOrHttps);
    post.max_time_seconds = 7;
    post.url = "http://127.0.0.1:1/v1/sync/pull";
    post.headers = {"Content-Type: application/json", "Authorization: Bearer secret-token"};
    post.body = "{\"token\":\"secret-token\"}";
    post.want_status = true;

    // The command line holds only fixed options. -q comes first so curl reads no curlrc, --proto
    // limits the schemes, and -K - reads the config from standard input.
    EXPECT_EQ(curl_argv(post), (std::vector<std::string>{"curl", "-q", "-sS", "--proto", "=http,https", "--max-time",
                                                         "7", "-X", "POST", "-K", "-"}));
    // After the URL and headers, write-out appends a line break and the HTTP status after the
    // reply, so the status can be split off the end. The body follows the config text directly,
    // after the data-binary line that takes it from standard input.
    EXPECT_EQ(*curl_config(post),
              "url = \"http://127.0.0.1:1/v1/sync/pull\"\n"
              "header = \"Content-Type: application/json\"\n"
              "header = \"Authorization: Bearer secret-token\"\n"
              "write-out = \"\\n%{http_code}\"\n"
              "data-binary = \"@-\"\n"
              "{\"token\":\"secret-token\"}");

    // A limit on the reply: curl refuses a reply that announces more.
    post.max_reply_bytes = std::size_t{256} * 1024 * 1024;
    // 256 * 1024 * 1024 = 268435456 is written as a bare number, placed between write-out and
    // data-binary.
    EXPECT_EQ(*curl_config(post),
              "url = \"http://127.0.0.1:1/v1/sync/pull\"\n"
              "header = \"Content-Type: application/json\"\n"
              "header = \"Authorization: Bearer secret-token\"\n"
              "write-out = \"\\n%{http_code}\"\n"
              "max-filesize = 268435456\n"
              "data-binary = \"@-\"\n"
              "{\"token\":\"secret-token\"}");

    // One header containing a NUL fails the whole config with the system's invalid-argument text.
    post.headers.push_back(std::string("X: a\0b", 6));
    ASSERT_FALSE(curl_config(post).has_value());
    EXPECT_EQ(curl_config(post).error().message, invalid_argument_text());
}

TEST(CurlReplyJson, LossyTrimmedAndBounded) {
    // Surrounding whitespace is trimmed. A lone invalid byte (0xE9) is replaced rather than
    // rejected. "null" gives a JSON null, not an empty result.
    EXPECT_EQ(reply_json(" \n{\"a\": [1, \"x\"]}\r\n "), nlohmann::json::parse(R"({"a":[1,"x"]})"));
    EXPECT_EQ(reply_json("\"caf\xE9\""), nlohmann::json("caf\xEF\xBF\xBD"));
    EXPECT_EQ(reply_json("null"), nlohmann::json());
    for (std::string text : {std::string(), std::string("  "), std::string("<html>500</html>"),
                             std::string("{\"a\":1} trailing"), std::string(200, '[') + std::string(200, ']')}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(reply_json(text), std::nullopt);
    }
}

class CurlPostFake : public ::testing::Test {
protected:
    CurlPost post_to(const std::string& path) {
        CurlPost p;
        p.protocols = std::string(kHttpOrHttps);
        p.max_time_seconds = 20;
        p.url = fake_.url() + path;
        p.headers = {"Content-Type: application/json"};
        p.want_status = true;
        return p;
    }

    // Every request is answered with 201 and {"got":N}, where N is the body size the fake
    // received, so a reply proves the whole body arrived.
    FakeHttpServer fake_{[](const HttpRequest& r) {
        return HttpAnswer{201, "{\"got\":" + std::to_string(r.body.size()) + "}"};
    }};
    TempDir dir_;
};

// A 10,000-entry push is about 3.5 MB: far over curl's limit for one config
// line, and over the size at which curl waits for 100 Continue.
TEST_F(CurlPostFake, CarriesALargeBodyWholeWithItsHeaders) {
    CurlPost p = post_to("/v1/sync/push");
    // The quotes and backslash must reach the server unchanged after config quoting.
    p.headers.push_back("Authorization: Bearer tok \"quoted\" \\ back");
    p.body = "{\"x\":\"" + std::string(3'500'000, 'a') + "\"}";
    auto reply = curl_post(p);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->exit_code, 0);
    EXPECT_EQ(reply->status, 201);
    // The output is the reply body alone; the status line added by write-out has been removed.
    EXPECT_EQ(reply->output, "{\"got\":" + std::to_string(p.body.size()) + "}");

    auto seen = fake_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/sync/push");
    EXPECT_EQ(seen[0].body, p.body);
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok \"quoted\" \\ back");
}

TEST_F(CurlPostFake, StatusAndFailures) {
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        int max_time;
        int exit_code;
        std::optional<int> status;
    };
    // A 302 is reported with its status, so redirects are not followed. 28 and 18 are curl's exit
    // codes for a timeout and a partial transfer. No status is checked for those two, and the
    // no-answer case uses a 1-second limit to keep the test short.
    const Case cases[] = {
        {"answer", std::nullopt, 20, 0, 201},
        {"server error", Fault::answer(500, "oops"), 20, 0, 500},
        {"redirect, not followed", Fault::answer(302, ""), 20, 0, 302},
        {"no answer within the limit", Fault::with(Fault::Kind::NoAnswer), 1, 28, std::nullopt},
        {"body cut short", Fault::with(Fault::Kind::CutShort), 20, 18, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults are cleared on every pass so each case sees only its own.
        fake_.clear_faults();
        if (c.fault) fake_.set_fault("/p", *c.fault);
        CurlPost p = post_to("/p");
        p.max_time_seconds = c.max_time;
        p.body = "{}";
        auto reply = curl_post(p);
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        EXPECT_EQ(reply->exit_code, c.exit_code);
        if (c.status) {
            EXPECT_EQ(reply->status, c.status);
        }
    }
}

TEST_F(CurlPostFake, NoCurlIsTheSystemsError) {
    CurlPost p = post_to("/p");
    p.program = (dir_.path() / "no-such-curl").string();
    // A missing program makes curl_post itself fail with the system's no-such-file message,
    // instead of returning an exit code.
    auto reply = curl_post(p);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, test_support::no_such_file_text());
}

// Outside text in the address can neither become an option nor reach another
// scheme, and a user's curlrc is never read.
TEST_F(CurlPostFake, AddressesStayAddresses) {
    const fs::path victim = dir_.path() / "owned";
    struct Case {
        const char* name;
        std::string url;
        std::string protocols;
    };
    // The cases are a URL that starts like an option, a line break that tries to add an output
    // line, a file: URL, and plain http where only https is allowed.
    const Case cases[] = {
        {"leading dash", "-o" + victim.string() + " " + fake_.url() + "/p", std::string(kHttpOrHttps)},
        {"line break into the config", fake_.url() + "/p\"\noutput = \"" + victim.string(), std::string(kHttpOrHttps)},
        {"file scheme", "file://" + victim.string(), std::string(kHttpOrHttps)},
        {"plain http where only https goes", fake_.url() + "/p", std::string(kHttpsOnly)},
    };
    test_support::write_text(victim, "untouched");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CurlPost p = post_to("/p");
        p.url = c.url;
        p.protocols = c.protocols;
        p.body = "{}";
        auto reply = curl_post(p);
        // curl runs and exits non-zero. The victim file keeps its text, and it stays the only file
        // in the folder.
        ASSERT_TRUE(reply.has_value());
        EXPECT_NE(reply->exit_code, 0);
        EXPECT_EQ(test_support::read_text(victim), "untouched");
        EXPECT_EQ(test_support::files_starting_with(dir_.path(), "").size(), 1u);
    }
    // None of the attempts reached the fake server.
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(CurlPostFake, IgnoresTheUsersCurlrc) {
    // A curlrc that would write the reply into a file (and could as well
    // turn on redirects or turn off certificate checks).
    const fs::path out = dir_.path() / "from-curlrc";
    test_support::write_text(dir_.path() / ".curlrc", "output = \"" + out.string() + "\"\n");
    // CURL_HOME points curl at a folder with a .curlrc that would write the reply to a file. The
    // old value is put back right after the call.
    auto old = env_text("CURL_HOME");
    set_env("CURL_HOME", dir_.path().string());
    CurlPost p = post_to("/p");
    p.body = "{}";
    auto reply = curl_post(p);
    set_env("CURL_HOME", old.value_or(""));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 201);
    // The normal 201 arrived and no file was written, so the .curlrc was not read.
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace qm::platform
