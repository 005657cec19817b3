// HTTP connection handling over real loopback sockets.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "server/http.h"
#include "server_testing.h"
#include "web/assets.h"

namespace qm::server {
namespace {

using testing::exchange;
using testing::HttpReply;
using testing::request;
using testing::ServerFixture;

// A router whose /api/version arm echoes the body it was given, so that tests
// see exactly what the connection handler parsed.
std::shared_ptr<const Router> echo_router() {
    // Other /api paths reach the router's unknown-api reply, which
    // UnknownApiPathIs200WithTheRouterObject expects.
    auto r = std::make_shared<Router>();
    // The arm receives the body already parsed. A body that is not exactly one JSON document
    // arrives here as null, which is why ContentLengthRules expects nullptr for cut, doubled or
    // non-JSON bodies.
    r->set_arm("/api/version", [](const Json& body, ServerState&) { return Json{{"body", body}}; });
    return r;
}

ServerOptions echo_options() {
    ServerOptions o;
    o.router = echo_router();
    return o;
}

// The body that a page request must return: the embedded file's bytes, or the 404 body "not found"
// when the build carries no such file.
std::string page_or_not_found(std::string_view file) {
    auto bytes = web::find_asset(file);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : "not found";
}

// Only digits are accepted, with one optional leading plus, and leading zeros are allowed. One
// past 18446744073709551615, the largest uint64, fails, as do minus signs, a doubled plus, inner
// spaces, hex prefixes and trailing letters.
TEST(ParseDecimal, FollowsTheUnsignedRule) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"12", 12},
        {"+12", 12},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"12abc", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(parse_decimal_u64(c.text), c.want);
    }
}

// The method is the first white-space-separated word and the path is the second, "/" when absent.
// The path is kept raw, with its percent escapes and its query. The second argument, 8097, is the
// port that a Host or Origin header must name.
TEST(ParseHead, RequestLineAndLength) {
    struct Case {
        std::string head;
        std::string method, path;
        std::uint64_t length;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", "GET", "/", 0},
        {"GET\r\n\r\n", "GET", "/", 0},
        {"\r\n\r\n", "", "/", 0},
        {"  POST \t /api/x   HTTP/1.1\r\n\r\n", "POST", "/api/x", 0},
        // Unicode white space splits too (U+3000 ideographic space).
        {"GET\xE3\x80\x80/ui.js HTTP/1.1\r\n\r\n", "GET", "/ui.js", 0},
        {"GET /a%20b?x=1 HTTP/1.1\r\n\r\n", "GET", "/a%20b?x=1", 0},
        {"POST /api/x HTTP/1.1\r\nContent-Length: +12\r\n\r\n", "POST", "/api/x", 12},
        {"POST /api/x HTTP/1.1\r\ncOnTeNt-LeNgTh:   7  \r\n\r\n", "POST", "/api/x", 7},
        {"POST /api/x HTTP/1.1\r\nContent-Length: 5abc\r\nContent-Length: 9\r\n\r\n", "POST", "/api/x", 9},
        {"POST /api/x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 9\r\n\r\n", "POST", "/api/x", 3},
        {"POST /api/x HTTP/1.1\r\nContent-Length : 3\r\n\r\n", "POST", "/api/x", 0},
        {"POST /api/x HTTP/1.1\r\nX-Content-Length: 3\r\n\r\n", "POST", "/api/x", 0},
        // Bare LF line ends work as well.
        {"POST /api/x HTTP/1.1\nContent-Length: 4\n\r\n\r\n", "POST", "/api/x", 4},
    };
    // The Content-Length name matches in any letter case, but only with the colon right after it,
    // and the value is trimmed. The first line whose value parses wins: "5abc" is passed over for
    // 9, while 3 beats a later 9. A name with a prefix such as X- is ignored, which leaves the
    // length at 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        RequestHead h = parse_head(c.head, 8097);
        EXPECT_EQ(h.method, c.method);
        EXPECT_EQ(h.path, c.path);
        EXPECT_EQ(h.content_length, c.length);
        // None of these heads has a Host or Origin line, and the absence of both is not foreign.
        EXPECT_FALSE(h.foreign);
    }
}

TEST(ParseHead, HostAndOriginMustNameThisServer) {
    struct Case {
        std::string headers;
        bool foreign;
    } cases[] = {
        {"", false},
        {"Host: 127.0.0.1\r\n", false},
        {"Host: 127.0.0.1:8097\r\n", false},
        {"host: localhost\r\n", false},
        {"Host: LocalHost:8097\r\n", false},
        {"Origin: http://127.0.0.1:8097\r\n", false},
        {"Origin: http://localhost:8097\r\nHost: localhost:8097\r\n", false},
        {"Host: evil.example\r\n", true},
        {"Host: evil.example:8097\r\n", true},
        {"Host: 127.0.0.1:8098\r\n", true},
        {"Host: 127.0.0.2\r\n", true},
        {"Host:\r\n", true},
        {"Host: 127.0.0.1\r\nHost: evil.example\r\n", true},
        {"Origin: http://evil.example\r\n", true},
        {"Origin: null\r\n", true},
        {"Origin: https://127.0.0.1:8097\r\n", true},
        {"Origin: http://127.0.0.1\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        // Each header set is placed between a fixed request line and the closing blank line.
        EXPECT_EQ(parse_head("GET / HTTP/1.1\r\n" + c.headers + "\r\n", 8097).foreign, c.foreign);
    }
}

// Each test gets its own server, created by the fixture member with the echo router.
class Http : public ::testing::Test {
protected:
    ServerFixture f{echo_options()};
    std::uint16_t port() const { return f.port(); }
    // A Host line that names the port the fixture actually got, which the host check accepts.
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
    // The echoed body of a POST to the echo arm, or the reply's status when
    // it is not 200.
    Json echoed(const std::string& raw, bool end_sending = false) {
        HttpReply r = request(port(), raw, end_sending);
        // The status is returned as a JSON number, so that one EXPECT_EQ can check either a parsed
        // body or a refusal.
        if (r.status != 200) return r.status;
        // at() throws when a 200 reply has no body key, so that reply fails the test instead of
        // being compared as null.
        return r.json().at("body");
    }
};

// Both "/" and "/index.html" serve index.html, and each file has a fixed content type. A file that
// the build does not embed must give 404 instead.
TEST_F(Http, PageFilesAndTheirHeads) {
    struct Case {
        std::string path, file, type;
    } cases[] = {
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/index.html", "index.html", "text/html; charset=utf-8"},
        {"/ui.js", "ui.js", "application/javascript; charset=utf-8"},
        {"/core.js", "core.js", "application/javascript; charset=utf-8"},
        {"/entries.js", "entries.js", "application/javascript; charset=utf-8"},
        {"/agents.js", "agents.js", "application/javascript; charset=utf-8"},
        {"/settings.js", "settings.js", "application/javascript; charset=utf-8"},
        {"/devices.js", "devices.js", "application/javascript; charset=utf-8"},
        {"/build.js", "build.js", "application/javascript; charset=utf-8"},
        {"/ui.css", "ui.css", "text/css; charset=utf-8"},
        {"/notification.wav", "notification.wav", "audio/wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpReply r = testing::get(port(), c.path);
        auto bytes = web::find_asset(c.file);
        if (!bytes) {
            EXPECT_EQ(r.status, 404);
            continue;
        }
        // The head is compared byte for byte, so the header order and spelling and the no-store
        // and close lines are all part of what must hold.
        EXPECT_EQ(r.head, "HTTP/1.1 200 OK\r\nContent-Type: " + c.type + "\r\nContent-Length: " +
                              std::to_string(bytes->size()) +
                              "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.body, page_or_not_found(c.file));
    }
}

// The browser loads the page's script modules only when they come with a
// JavaScript type, so a module that the build carries but the page-file table
// forgets would break the page: every embedded script must be served.
TEST_F(Http, EveryEmbeddedScriptIsServedAsJavaScript) {
    // Counting the scripts guards against an empty asset list letting the loop pass with nothing
    // checked.
    std::size_t scripts = 0;
    for (const web::Asset& a : web::all_assets()) {
        if (!a.name.ends_with(".js")) continue;
        ++scripts;
        SCOPED_TRACE(std::string(a.name));
        HttpReply r = testing::get(port(), "/" + std::string(a.name));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["Content-Type"], "application/javascript; charset=utf-8");
        EXPECT_EQ(r.body, std::string(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()));
    }
    // The entry ui.js and the modules it imports.
    EXPECT_GE(scripts, 5u);
}

// The query is not stripped, neither the path nor the method is case-folded, and paths are not
// normalized. Only POST reaches /api and only GET serves page files, so HEAD, PUT and lowercase
// methods all fall to 404.
TEST_F(Http, RequestsThatAreNotServed) {
    const std::string h = host();
    struct Case {
        std::string raw;
        int status;
        std::string body;
    } cases[] = {
        {"GET /ui.js?v=1 HTTP/1.1\r\n" + h + "\r\n", 404, "not found"},
        {"GET /UI.JS HTTP/1.1\r\n" + h + "\r\n", 404, "not found"},
        // The modules have fixed paths: no folder, no other spelling.
        {"GET /web/core.js HTTP/1.1\r\n" + h + "\r\n", 404, "not found"},
        {"GET /./core.js HTTP/1.1\r\n" + h + "\r\n", 404, "not found"},
        {"GET /core.js/ HTTP/1.1\r\n" + h + "\r\n", 404, "not found"},
        {"GET /embed.cmake HTTP/1.1\r\n" + h + "\r\n", 404, "not found"},
        {"get / HTTP/1.1\r\n" + h + "\r\n", 404, "not found"},
        {"post /api/version HTTP/1.1\r\n" + h + "\r\n", 404, "not found"},
        {"GET /api/version HTTP/1.1\r\n" + h + "\r\n", 404, "not found"},
        {"POST /version HTTP/1.1\r\n" + h + "\r\n", 404, "not found"},
        {"PUT /api/version HTTP/1.1\r\n" + h + "\r\n", 404, "not found"},
        {"HEAD / HTTP/1.1\r\n" + h + "\r\n", 404, "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        HttpReply r = request(port(), c.raw);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // Every refusal shares this one head, and 9 is the length of "not found".
        EXPECT_EQ(r.head, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
                          "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    }
}

// With no path, the request serves "/", and with no Host line it is not treated as foreign.
TEST_F(Http, RequestLineWithoutPathServesThePage) {
    HttpReply r = request(port(), "GET\r\n\r\n");
    EXPECT_EQ(r.body, page_or_not_found("index.html"));
}

// Input that ends before the blank line, and a head larger than the head limit, all get the same
// 400 reply. Here 11 is the length of "bad request".
TEST_F(Http, BadHeadsGetTheFixed400) {
    const std::string big(300000, 'a');
    struct Case {
        std::string name, raw;
    } cases[] = {
        {"empty", ""},
        {"three bytes", "GET"},
        {"no blank line", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"300000-byte head", "GET /" + big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ending the sending side lets the server see the end of input at once, instead of waiting
        // for the receive time-out.
        HttpReply r = request(port(), c.raw, /*end_sending=*/true);
        EXPECT_EQ(r.head, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
                          "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.body, "bad request");
    }
}

// About 262 KB of head still parses, so the head limit lies between this size and the 300000-byte
// case above. The length of 2 covers the body "[]".
TEST_F(Http, HeadJustUnderTheLimitIsRead) {
    // 262,000 bytes of header and then the blank line, sent in one go.
    std::string raw = "POST /api/version HTTP/1.1\r\nX-Pad: " + std::string(262000, 'p') +
                      "\r\nContent-Length: 2\r\n\r\n[]";
    EXPECT_EQ(echoed(raw), Json::array());
}

// The body is exactly Content-Length bytes: extra bytes are dropped, a cut that splits a document
// gives null, and no length means an empty body, which is also null. "[1,2,3]" cut at 3 is "[1,",
// so its null shows that the first length, 3, was used. The plus-sign body {"k":"abcd"} is 12
// bytes long.
TEST_F(Http, ContentLengthRules) {
    struct Case {
        std::string name, headers, body;
        Json want;
    } cases[] = {
        {"length 5 of 8 bytes", "Content-Length: 5\r\n", "[1,2]xyz", Json::array({1, 2})},
        {"cut leaves half a document", "Content-Length: 5\r\n", "{\"a\":1}", nullptr},
        {"plus sign", "Content-Length: +12\r\n", "{\"k\":\"abcd\"}", Json{{"k", "abcd"}}},
        {"trailing letters skipped, later line used", "Content-Length: 7x\r\nContent-Length: 7\r\n",
         "[1,2,3]", Json::array({1, 2, 3})},
        {"first valid line wins", "Content-Length: 3\r\nContent-Length: 7\r\n", "[1,2,3]", nullptr},
        {"any letter case", "CONTENT-LENGTH: 2\r\n", "{}", Json::object()},
        {"no length: empty body", "", "[1]", nullptr},
        {"white space around the document", "Content-Length: 8\r\n", " \r\n[1] \t ", Json::array({1})},
        {"two documents", "Content-Length: 6\r\n", "[1][2]", nullptr},
        {"not JSON", "Content-Length: 5\r\n", "hello", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These heads carry no Host line, and heads without one are served.
        EXPECT_EQ(echoed("POST /api/version HTTP/1.1\r\n" + c.headers + "\r\n" + c.body), c.want);
    }
}

// 128 nested arrays still parse and 129 make the body null. The length header is computed from the
// body, so only the depth differs between the two posts.
TEST_F(Http, NestingLimitIs128) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto post = [&](const std::string& body) {
        return echoed("POST /api/version HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body);
    };
    EXPECT_TRUE(post(nested(128)).is_array());
    EXPECT_EQ(post(nested(129)), nullptr);
}

// When the client ends sending, whatever part of the body has arrived is parsed: here 3 bytes
// against a declared length of 100.
TEST_F(Http, ShortBodyWhenThePeerEnds) {
    EXPECT_EQ(echoed("POST /api/version HTTP/1.1\r\nContent-Length: 100\r\n\r\n[7]", true), Json::array({7}));
    // A length at the limit is accepted; the body is whatever arrives.
    EXPECT_EQ(echoed("POST /api/version HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n[8]", true),
              Json::array({8}));
}

// Any length above 67108864, up to the largest uint64, is refused with 400 from the head alone.
// The client does not end sending, so the reply comes without waiting for the rest of the body.
TEST_F(Http, OversizedLengthIsRefusedBeforeTheBody) {
    for (std::string length : {"67108865", "1000000000000000000", "18446744073709551615"}) {
        SCOPED_TRACE(length);
        HttpReply r = request(port(), "POST /api/version HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n[1]");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "bad request");
    }
}

// Foreign heads get 404 on both the API and the page, while headers that name the fixture's real
// port p are served. The line naming 8097 is served only when the fixture happens to get that
// port.
TEST_F(Http, ForeignHostOrOriginGetsThe404) {
    const std::string p = std::to_string(port());
    struct Case {
        std::string headers;
        bool served;
    } cases[] = {
        {"", true},
        {"Host: 127.0.0.1\r\n", true},
        {"Host: localhost:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n", true},
        {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n", true},
        {"Host: attacker.example:" + p + "\r\n", false},
        {"Host: 127.0.0.1:8097\r\n", p == "8097"},
        {"Host: 127.0.0.1\r\nOrigin: http://attacker.example\r\n", false},
        {"Origin: null\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        HttpReply api = request(port(), "POST /api/version HTTP/1.1\r\n" + c.headers +
                                            "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}");
        EXPECT_EQ(api.status, c.served ? 200 : 404);
        HttpReply page = request(port(), "GET / HTTP/1.1\r\n" + c.headers + "\r\n");
        // The page status is checked only for refusals, because a served page is itself 404 when
        // the build embeds no index.html.
        if (!c.served) {
            EXPECT_EQ(api.body, "not found");
            EXPECT_EQ(page.status, 404);
        }
    }
}

// A second server with a 200 ms receive time-out keeps this test short compared with the
// ten-second default.
TEST_F(Http, SilentClientIsClosedWithoutReply) {
    ServerOptions o = echo_options();
    o.receive_timeout = std::chrono::milliseconds(200);
    ServerFixture quick(std::move(o));
    // Nothing sent at all, and a head that never ends: both are closed
    // after the time-out with no byte of reply.
    for (std::string raw : {"", "POST /api/version HTTP/1.1\r\nContent-Length: 10\r\n"}) {
        SCOPED_TRACE(raw);
        // exchange returns every byte the server sent before it closed, so an empty result means
        // it closed without any reply.
        auto r = exchange(quick.port(), raw);
        EXPECT_EQ(r.bytes, "");
    }
    // A body that stops arriving: no reply either.
    auto r = exchange(quick.port(), "POST /api/version HTTP/1.1\r\nContent-Length: 10\r\n\r\n[1");
    EXPECT_EQ(r.bytes, "");
}

TEST(HttpDefaults, ReceiveTimeoutIsTenSeconds) {
    // Both option structs default to 10000 ms, the time-out that SilentClientIsClosedWithoutReply
    // shortens.
    EXPECT_EQ(ConnectionOptions{}.receive_timeout, std::chrono::milliseconds(10000));
    EXPECT_EQ(ServerOptions{}.receive_timeout, std::chrono::milliseconds(10000));
}

TEST_F(Http, RepliesAreCompactWithSortedKeys) {
    auto r = std::make_shared<Router>();
    r->set_arm("/api/version", [](const Json&, ServerState&) {
        Json j;
        j["zeta"] = 1;
        j["alpha"] = Json{{"y", true}, {"b", "текст"}};
        j["mid"] = Json::array({Json{{"d", 1}, {"c", 2}}});
        return j;
    });
    ServerOptions o;
    o.router = r;
    ServerFixture s(std::move(o));
    HttpReply reply = testing::post_raw(s.port(), "/api/version", "{}");
    EXPECT_EQ(reply.headers["Content-Type"], "application/json");
    EXPECT_EQ(reply.body, "{\"alpha\":{\"b\":\"текст\",\"y\":true},\"mid\":[{\"c\":2,\"d\":1}],\"zeta\":1}");
}

TEST_F(Http, UnknownApiPathIs200WithTheRouterObject) {
    // An unknown /api path still gets status 200, with the error carried in the router's JSON
    // object.
    HttpReply r = testing::post_raw(port(), "/api/no-such-thing", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"error\":\"unknown api\"}");
}

// The system curl serves as an independent client. The -i option puts the reply head into the
// output, so the status line can be searched for.
TEST_F(Http, CurlTalksToTheServer) {
    const std::string curl = platform::system_program("curl");
    auto out = platform::run_process({curl, "-sS", "-i", "-X", "POST", "--data", "{}",
                                      "http://127.0.0.1:" + std::to_string(port()) + "/api/no-such-thing"});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->exit_code, 0) << out->err;
    EXPECT_NE(out->out.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(out->out.find("{\"error\":\"unknown api\"}"), std::string::npos);

    // The page, with its status on a line of its own after it.
    auto page = platform::run_process({curl, "-sS", "-w", "\n%{http_code}",
                                       "http://localhost:" + std::to_string(port()) + "/"});
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->exit_code, 0) << page->err;
    // The page call's -w option adds a newline and the status code after the body, and that call
    // names localhost, which the host check accepts. A status of 200 is expected only when the
    // build embeds index.html.
    EXPECT_TRUE(page->out.ends_with(web::find_asset("index.html") ? "\n200" : "\n404")) << page->out.size();
}

}  // namespace
}  // namespace qm::server
