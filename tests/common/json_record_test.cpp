/*
 * Checks reading typed records from JSON text through the field lists declared for Pair and Doc:
 * objects with keys in any order, the positional array form, and exact error messages with line
 * and column. It also checks the nesting limit, hostile input, conversion from an already parsed
 * value under the same rules, and the pretty and compact writers.
 */
#include "common/json_record.h"

#include <gtest/gtest.h>

namespace {

struct Pair {
    std::string a;
    std::uint32_t n = 0;
};
struct Doc {
    std::string name;
    Pair pair;
    std::vector<Pair> list;
    bool flag = true;
    std::optional<std::string> note;
    std::map<std::string, std::uint64_t> revs;
};

}  // namespace

// Pair has two required fields, so its array form is exactly [a, n].
template <>
struct qm::json::Record<Pair> {
    static constexpr std::string_view name = "Pair";
    static constexpr auto fields =
        std::make_tuple(qm::json::field("a", &Pair::a), qm::json::field("n", &Pair::n));
};
// The three plain fields are required. The three optional_field entries may be absent and then
// keep their member defaults, so flag stays true and note stays empty.
template <>
struct qm::json::Record<Doc> {
    static constexpr std::string_view name = "Doc";
    static constexpr auto fields = std::make_tuple(
        qm::json::field("name", &Doc::name), qm::json::field("pair", &Doc::pair),
        qm::json::field("list", &Doc::list), qm::json::optional_field("flag", &Doc::flag),
        qm::json::optional_field("note", &Doc::note), qm::json::optional_field("revs", &Doc::revs));
};

namespace qm::json {
namespace {

TEST(JsonRecord, ReadsObjectsInAnyOrderAndSkipsUnknownKeys) {
    // The second list item uses the array form inside an object. The unknown key "extra" is
    // skipped along with its nested content, and a null note reads as empty.
    auto r = read<Doc>(R"({"list":[{"n":2,"a":"x"},["y",3]],"extra":{"deep":[1,{"a":null}]},
        "pair":{"a":"p","n":4294967295},"name":"héllo\n","note":null,"revs":{"b":2,"a":1}})");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->name, "héllo\n");
    EXPECT_EQ(r->pair.n, 4294967295u);
    ASSERT_EQ(r->list.size(), 2u);
    EXPECT_EQ(r->list[1].a, "y");
    EXPECT_EQ(r->list[1].n, 3u);
    EXPECT_TRUE(r->flag);  // absent: the default stays
    EXPECT_FALSE(r->note.has_value());
    EXPECT_EQ(r->revs.at("b"), 2u);
}

TEST(JsonRecord, ArrayFormAllowsOptionalTail) {
    // The array form gives fields in declaration order: three elements fill the required fields,
    // and six also set flag, note and revs.
    auto r = read<Doc>(R"(["n",["a",1],[]])");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->pair.a, "a");
    EXPECT_TRUE(r->flag);
    auto full = read<Doc>(R"(["n",["a",1],[],false,"x",{}])");
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_FALSE(full->flag);
    EXPECT_EQ(full->note, "x");
}

TEST(JsonRecord, Messages) {
    struct Case {
        const char* in;
        const char* message;
    };
    // Columns point at the last character read. For a missing field that is the closing brace at
    // column 9, and empty text reports column 0. A leading byte order mark is refused, and
    // 4294967296, one past the u32 maximum, is an invalid value rather than a wrong type.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"a":"x"})", "missing field `n` at line 1 column 9"},
        {"{\n  \"a\": \"x\",\n  \"a\": \"y\"\n}", "duplicate field `a` at line 3 column 5"},
        {R"({"a":"x","n":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 15"},
        {R"({"a":"x","n":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 16"},
        {R"({"a":"x","n":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 16"},
        {R"({"a":"x","n":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
        {R"({"a":null,"n":1})", "invalid type: null, expected a string at line 1 column 9"},
        {R"({"a":{},"n":1})", "invalid type: map, expected a string at line 1 column 5"},
        {R"({"a":"x","n":1} x)", "trailing characters at line 1 column 17"},
        {R"({"a":"x","n":1}{})", "trailing characters at line 1 column 16"},
        {R"(["x",1,2])", "trailing characters at line 1 column 8"},
        {R"(["x"])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
        {R"("x")", "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
        {R"({"a":"x")", "EOF while parsing an object at line 1 column 8"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {R"({"a":"x)", "EOF while parsing a string at line 1 column 7"},
        {R"({"a":"x",})", "trailing comma at line 1 column 10"},
        {R"({"a" "x"})", "expected `:` at line 1 column 6"},
        {R"({"a":"x" "n":1})", "expected `,` or `}` at line 1 column 10"},
        {R"([,1])", "expected value at line 1 column 2"},
        {R"(["x" 1])", "expected `,` or `]` at line 1 column 6"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = read<Pair>(c.in);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(JsonRecord, NestingLimit) {
    // 128 nested arrays are allowed; the 129th opening bracket, at column 129, exceeds the limit.
    std::string ok(128, '['), bad(129, '[');
    ok += std::string(128, ']');
    bad += std::string(129, ']');
    EXPECT_TRUE(read_value(ok).has_value());
    auto r = read_value(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 129");
    // Deep nesting inside an unknown key is refused the same way, never a crash.
    std::string deep = R"({"a":"x","n":1,"z":)" + std::string(100000, '[');
    EXPECT_FALSE(read<Pair>(deep).has_value());
}

TEST(JsonRecord, HostileInputGivesErrors) {
    // Each case must fail with a position: invalid UTF-8, a number too large for a double, an
    // integer far beyond 64 bits, a lone surrogate escape, a megabyte of spaces before an
    // unfinished object, a cut-off literal and a trailing comma.
    const std::string cases[] = {
        std::string("{\"a\":\"\xff\",\"n\":1}"),
        "{\"a\":\"x\",\"n\":1e400}",
        "{\"a\":\"x\",\"n\":99999999999999999999999}",
        "{\"a\":\"\\ud800\",\"n\":1}",
        std::string(1 << 20, ' ') + "{",
        "nul",
        "[1,]",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.substr(0, 40));
        auto r = read<Pair>(c);
        EXPECT_FALSE(r.has_value());
        if (!r) {
            EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
        }
    }
}

TEST(JsonRecord, FromValueAppliesTheSameRules) {
    // An unknown key is skipped here too, and messages carry no line or column because no text was
    // read.
    auto ok = from_value<Pair>(nlohmann::json{{"a", "x"}, {"n", 3}, {"other", 1}});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->n, 3u);
    auto bad = from_value<Pair>(nlohmann::json{{"a", 5}, {"n", 3}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "invalid type: integer `5`, expected a string");
    EXPECT_FALSE(from_value<Pair>(nlohmann::json()).has_value());

    // A value nested far deeper than any text may be is refused, not walked
    // until the stack runs out.
    nlohmann::json deep = nlohmann::json::array();
    // Each pass wraps the previous array in a new one, giving 200000 levels of nesting under an
    // unknown key.
    for (int i = 0; i < 200000; ++i) deep = nlohmann::json::array({std::move(deep)});
    auto refused = from_value<Pair>(nlohmann::json{{"a", "x"}, {"n", 1}, {"z", std::move(deep)}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "recursion limit exceeded");
}

TEST(JsonRecord, Writers) {
    nlohmann::ordered_json o;
    o["z"] = "é\"\x01";
    o["a"] = nlohmann::ordered_json::array();
    // ordered_json keeps insertion order, so z comes before a. The quote and the control byte are
    // escaped, and indentation is two spaces.
    EXPECT_EQ(pretty(o), "{\n  \"z\": \"é\\\"\\u0001\",\n  \"a\": []\n}");
    // Plain nlohmann::json keeps its keys sorted, so compact output lists a before b at every
    // level.
    EXPECT_EQ(compact(nlohmann::json{{"b", 1}, {"a", {{"d", true}, {"c", nullptr}}}}),
              R"({"a":{"c":null,"d":true},"b":1})");
}

}  // namespace
}  // namespace qm::json
