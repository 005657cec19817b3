// The relay client's own rules: the pairing code, which counterpart an
// address selects, what a relay text may put into the log, the decisions a
// reply yields, and the announcement's texts in both languages.
#include "agents/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/build_config.h"

namespace qm::agents {
namespace {

// Copied into a std::string so that the cases below can concatenate, slice and upper-case the
// build's relay domain.
const std::string kDomain(kRelayDomain);

// The injected source fills the whole buffer with one byte, and each digit is that byte modulo
// ten, so 10 wraps to 0 and 255 gives 5.
TEST(RelayCode, EachDigitIsARandomByteModuloTen) {
    struct Case {
        std::uint8_t byte;
        const char* code;
    };
    for (const Case& c : {Case{0, "000000"}, Case{9, "999999"}, Case{10, "000000"}, Case{255, "555555"}}) {
        SCOPED_TRACE(int(c.byte));
        EXPECT_EQ(make_pairing_code([&](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), c.byte); }),
                  c.code);
    }
    // Traced digit by digit: 0→0, 9→9, 10→0, 255→5, 19→9, 200→0, which gives "090590".
    const std::uint8_t mixed[] = {0, 9, 10, 255, 19, 200};
    EXPECT_EQ(make_pairing_code([&](std::span<std::uint8_t> out) {
                  // The code asks for exactly six random bytes, one per digit.
                  ASSERT_EQ(out.size(), std::size(mixed));
                  std::copy(std::begin(mixed), std::end(mixed), out.begin());
              }),
              "090590");

    // From the system's source: always six digits, leading zeros kept.
    std::set<std::string> seen;
    // With the system's source, each code must still be six ASCII digits, leading zeros included.
    for (int i = 0; i < 300; ++i) {
        std::string code = make_pairing_code();
        ASSERT_EQ(code.size(), 6u) << code;
        ASSERT_TRUE(std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) << code;
        seen.insert(code);
    }
    // Six digits allow a million codes, so 300 draws would repeat only about 0.05 times on
    // average. Allowing up to ten repeats catches a stuck source without making the test flaky.
    EXPECT_GT(seen.size(), 290u);
}

TEST(RelayMode, TheMakersDomainAnywhereSelectsTheRelay) {
    std::string upper = kDomain;
    // The upper-cased copy should not match, which shows the domain check is case-sensitive.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return char(std::toupper(ch)); });
    struct Case {
        std::string server;
        bool relay;
    };
    // The domain selects the relay wherever it appears in the text: inside a longer host, in the
    // path, or with spaces around it. Dropping its last character or changing its case does not
    // select the relay.
    const Case cases[] = {
        {"https://" + kDomain, true},
        {"https://sync." + kDomain + ".example:8443", true},  // inside a longer host
        {"http://192.168.1.5:8080/" + kDomain + "/sync", true},  // in the path
        {"  https://" + kDomain + "/  ", true},
        {"https://" + upper, false},  // case-sensitive
        {"https://" + kDomain.substr(0, kDomain.size() - 1), false},
        {"http://192.168.1.5:8080", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(is_maker_relay(c.server), c.relay);
    }
}

// Only trailing '/' characters are removed, with no trimming of spaces. A slash followed by a
// space therefore stays, and "///" becomes empty.
TEST(RelayMode, OwnServerBaseLosesOnlyTrailingSlashes) {
    struct Case {
        const char* server;
        const char* base;
    };
    const Case cases[] = {
        {"http://nas.local:8080///", "http://nas.local:8080"},
        {"http://nas.local:8080/sync/", "http://nas.local:8080/sync"},
        {"http://nas.local:8080", "http://nas.local:8080"},
        {" http://nas.local/ ", " http://nas.local/ "},  // spaces stay, so does the slash before them
        {"///", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(own_server_base(c.server), c.base);
    }
}

TEST(RelayLog, RelayTextsBecomeOneBoundedLine) {
    std::string ru;
    // Each "я" is two bytes in UTF-8, so the limit of 200 falls exactly on a character boundary at
    // 100 characters.
    for (int i = 0; i < 150; ++i) ru += "я";  // 300 bytes
    struct Case {
        std::string name;
        std::string text;
        std::string logged;
    };
    // Line breaks, other controls, backslashes and Unicode line separators are escaped, so a relay
    // text cannot begin a forged log line. Invalid bytes become U+FFFD. The result is cut to 200
    // bytes, never inside a character or an escape: 199 x's plus "\n" would need 201 bytes, so the
    // whole escape is dropped.
    const Case cases[] = {
        {"plain", "approve", "approve"},
        {"line breaks", "approve\n[1700000000] forged\r\nline", "approve\\n[1700000000] forged\\r\\nline"},
        {"other controls", "a\tb\x01" "c\x7f" "d\x1b[31m", "a\\tb\\x01c\\x7fd\\x1b[31m"},
        {"backslash", "a\\nb", "a\\\\nb"},
        {"unicode line breaks", "a\u0085b\u2028c\u2029d", "a\\u0085b\\u2028c\\u2029d"},
        {"invalid bytes", "a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"long", std::string(5000, 'x'), std::string(200, 'x')},
        {"long, never a split character", ru, ru.substr(0, 200)},
        {"long, never a split escape", std::string(199, 'x') + "\nmore", std::string(199, 'x')},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log_safe(c.text), c.logged);
        // Every case, escaped or cut, stays within kLogTextLimit.
        EXPECT_LE(log_safe(c.text).size(), kLogTextLimit);
    }
}

TEST(RelayDecisions, WhatAReplyYields) {
    using Decisions = std::vector<Decision>;
    struct Case {
        std::string reply;
        std::optional<Decisions> decisions;  // none: the log line below
        std::string error;
    };
    // Array items that are not objects, or whose request_id is empty, missing or not text, are
    // dropped. A missing or non-text decision becomes empty, and the letter case of a decision is
    // kept. A reply that parses but has no decisions array gives the server-reply error, while
    // unparsable text, including a second trailing value, gives "bad json".
    const Case cases[] = {
        {R"( {"decisions": [{"request_id": "r1", "decision": "approve"}, {"request_id": "r2"}]} )",
         Decisions{{"r1", "approve"}, {"r2", ""}}, ""},
        {R"({"decisions": [{"request_id": "", "decision": "approve"}, {"request_id": 5}, {"decision": "approve"},
                            "r3", null, {"request_id": "r4", "decision": 1}, {"request_id": "r4", "decision": "Approve"}]})",
         Decisions{{"r4", ""}, {"r4", "Approve"}}, ""},
        {R"({"decisions": [], "extra": true})", Decisions{}, ""},
        {R"({"decisions": {"request_id": "r1", "decision": "approve"}})", std::nullopt, "decisions: неожиданный ответ сервера"},
        {R"({"decisions": null})", std::nullopt, "decisions: неожиданный ответ сервера"},
        {R"({})", std::nullopt, "decisions: неожиданный ответ сервера"},
        {R"([{"request_id": "r1", "decision": "approve"}])", std::nullopt, "decisions: неожиданный ответ сервера"},
        {"<html>502 Bad Gateway</html>", std::nullopt, "decisions: bad json"},
        {"", std::nullopt, "decisions: bad json"},
        {R"({"decisions": []} {"decisions": []})", std::nullopt, "decisions: bad json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        auto got = read_decisions(c.reply);
        if (c.decisions) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.decisions);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

// The announcement's body, byte for byte, for each kind and language.
TEST(RelayMessages, AnnouncementTitlesAndLanguage) {
    RelayOptions relay;
    SyncState sync;
    sync.server = "https://" + kDomain;
    sync.device_id = "dev-1";
    sync.token = "tok";
    struct Case {
        std::string kind;
        std::string language;
        std::string body;
    };
    // The relay body is JSON with its keys in byte order. Only the exact "en" passes through as
    // lang; "EN" and "en " fall back to "ru". The text is the same Russian either way, and an
    // unknown kind such as "revoked" gets the generic event title.
    const Case cases[] = {
        {"pending", "en",
         R"({"action":"notify","agent":"claude","device_id":"dev-1","kind":"pending","lang":"en","request":"req-1","secret":"GH","text":"🤖 QuelMora: запрос секрета\nсекрет: GH\nагент: claude","token":"tok"})"},
        {"granted", "ru",
         R"({"action":"notify","agent":"claude","device_id":"dev-1","kind":"granted","lang":"ru","request":"req-1","secret":"GH","text":"🤖 QuelMora: доступ выдан\nсекрет: GH\nагент: claude","token":"tok"})"},
        {"denied", "EN",
         R"({"action":"notify","agent":"claude","device_id":"dev-1","kind":"denied","lang":"ru","request":"req-1","secret":"GH","text":"🤖 QuelMora: запрос отклонён\nсекрет: GH\nагент: claude","token":"tok"})"},
        {"revoked", "en ",
         R"({"action":"notify","agent":"claude","device_id":"dev-1","kind":"revoked","lang":"ru","request":"req-1","secret":"GH","text":"🤖 QuelMora: событие\nсекрет: GH\nагент: claude","token":"tok"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + "/" + c.language);
        RelayMessage m = announcement_message(relay, sync, c.language, c.kind, "GH", "claude", "req-1");
        // Every relay announcement goes to kRelayTgUrl over https only, carries the sync token as
        // its bearer, and is limited to 15 seconds.
        EXPECT_EQ(m.url, std::string(kRelayTgUrl));
        EXPECT_EQ(m.protocols, "=https");
        EXPECT_EQ(m.bearer, "tok");
        EXPECT_EQ(m.max_time_seconds, 15);
        EXPECT_EQ(m.body, c.body);
    }

    // The own server gets the short body, whatever the language.
    sync.server = "http://nas.local:8080//";
    RelayMessage own = announcement_message(relay, sync, "en", "granted", "GH", "claude", "");
    EXPECT_EQ(own.url, "http://nas.local:8080/v1/notify");
    EXPECT_EQ(own.protocols, "=http,https");
    EXPECT_EQ(own.body, R"({"agent":"claude","device_id":"dev-1","kind":"granted","request":"","secret":"GH"})");
}

// The defaults put both endpoints on kMakerHost over https only, with a period of three seconds.
TEST(RelayMessages, TheProgramsRelayIsHttpsOnly) {
    RelayOptions relay;
    EXPECT_EQ(relay.agent_url, "https://" + std::string(kMakerHost) + "/quelmora/agent/api.php");
    EXPECT_EQ(relay.tg_url, "https://" + std::string(kMakerHost) + "/quelmora/tg/api.php");
    EXPECT_EQ(relay.relay_protocols, "=https");
    EXPECT_EQ(relay.period, std::chrono::seconds(3));
}

}  // namespace
}  // namespace qm::agents
