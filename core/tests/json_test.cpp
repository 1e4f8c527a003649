/*
 * Tests the low-level JSON writer and reader. On the writer side it checks how reals are laid out
 * so they read back exactly, which string bytes get escaped, and that keys written by hand keep
 * their order while generic Json values print with sorted keys. On the reader side it checks
 * strict parsing with line and column in errors, a nesting depth limit, skipping trailing text,
 * streaming one list out element by element, and a cap on the parsed value's size. It also checks
 * the json_read helpers, which turn values into scalars and records with messages naming what was
 * found.
 */
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json_reader.hpp"
#include "lib/json_writer.hpp"

using namespace quorvex;

// Reals are written as the shortest text that reads back to the same double, and integral values
// keep a ".0". From 1e16 upward and below 1e-5 the exponent form is used: 1e16 and 1e-6 take it,
// while 9999999999999998.0 and 0.00001 stay plain. Non-finite values become null.
TEST(JsonWriterTest, RealLayout) {
    struct Case { double v; const char* text; };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {1e16, "1e16"},
        {9999999999999998.0, "9999999999999998.0"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {2.0, "2.0"},
        {-2.5, "-2.5"},
        {123456.789, "123456.789"},
        {1.5e-7, "1.5e-7"},
        {1.2345e20, "1.2345e20"},
        {-1e300, "-1e300"},
        {5e-324, "5e-324"},
        {std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_real(out, c.v);
        EXPECT_EQ(out, c.text) << c.v;
        // Only finite values are read back, because NaN never equals itself and the text null does
        // not parse as a number.
        if (std::isfinite(c.v)) {
            EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.v) << out;  // reads back exactly
        }
    }
}

TEST(JsonWriterTest, MinimalEscapes) {
    struct Case { std::string in; const char* out; };
    const Case cases[] = {
        {"say \"hi\"\n", R"("say \"hi\"\n")"},
        {"a\\b/c", R"("a\\b/c")"},
        {std::string("\b\f\r\t\x01\x1f\x7f", 7), "\"\\b\\f\\r\\t\\u0001\\u001f\x7f\""},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\u00e9\u2028\U0001F600", "\"\u00e9\u2028\U0001F600\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

// Keys added through key() stay in written order. A Json handed to value() prints its object keys
// sorted by bytes at every depth, so "B" sorts before "a" and the non-ASCII key comes last. The
// second check shows the largest unsigned and smallest signed 64-bit integers printed without
// loss.
TEST(JsonWriterTest, KeysInWrittenOrderAndGenericValuesSorted) {
    JsonWriter w;
    w.begin_object().key("z").integer(-3).key("a").begin_array().boolean(true).null().real(1.0).end_array();
    w.key("obj").value(Json::parse(R"({"b":1,"B":2,"a":[{"y":1,"x":2}],"\u00e9":0})"));
    w.end_object();
    EXPECT_EQ(w.text(), R"({"z":-3,"a":[true,null,1.0],"obj":{"B":2,"a":[{"x":2,"y":1}],"b":1,"é":0}})");
    EXPECT_EQ(to_json_text(Json::parse("[18446744073709551615,-9223372036854775808,0.5]")),
              "[18446744073709551615,-9223372036854775808,0.5]");
}

// Whitespace around the value is accepted, and integers and reals stay distinct kinds after
// parsing.
TEST(JsonReaderTest, ParsesStrictly) {
    auto v = parse_json(" \r\n\t{\"a\":[1,-2,3.5,\"x\",null,true]} \n");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"][2].get<double>(), 3.5);
    EXPECT_TRUE((*v)["a"][0].is_number_integer());
    EXPECT_TRUE((*v)["a"][2].is_number_float());

    // Each text must fail with the given kind and a message containing the given place. Repeated
    // keys are refused even when nested. Trailing text under the default mode, leading zeros, a
    // raw 0xFF byte in a string, and extra bytes before the opening bracket are all syntax errors.
    struct Bad { const char* text; JsonParseError::Kind kind; const char* where; };
    const Bad bad[] = {
        {R"({"a":1,"a":2})", JsonParseError::Kind::duplicate_key, "duplicate field `a` at line 1 column"},
        {"[{\"x\":{\"k\":1,\n\"k\":2}}]", JsonParseError::Kind::duplicate_key, "at line 2 column"},
        {"[1] x", JsonParseError::Kind::syntax, "at line 1 column"},
        {"{\"a\":", JsonParseError::Kind::syntax, "at line 1 column 5"},
        {"", JsonParseError::Kind::syntax, "at line 1 column"},
        {"[01]", JsonParseError::Kind::syntax, "at line 1"},
        {"\"\xff\"", JsonParseError::Kind::syntax, "at line 1"},
        {"{\n\n  nope}", JsonParseError::Kind::syntax, "at line 3 column"},
        {"\xEF\xBB\xBF[]", JsonParseError::Kind::syntax, "at line 1 column 1"},
    };
    for (const auto& b : bad) {
        auto r = parse_json(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().kind, b.kind) << b.text;
        EXPECT_NE(r.error().message.find(b.where), std::string::npos) << r.error().message;
    }
}

// Exactly max_json_depth nested lists are accepted and one more is refused. The column reported is
// the bracket that went over: with a limit of N the message names column N+1.
TEST(JsonReaderTest, RefusesDeepNestingWithoutExhaustingTheStack) {
    auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_TRUE(parse_json(nested(max_json_depth, '[', ']')));
    auto r = parse_json(nested(max_json_depth + 1, '[', ']'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JsonParseError::Kind::syntax);
    EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column " + std::to_string(max_json_depth + 1));

    // Objects count too, mixed with arrays.
    std::string mixed;
    // Objects and lists alternate up to one level past the limit. The text is never closed, yet
    // the depth error is reported because it is reached before the end of input.
    for (std::size_t i = 0; i <= max_json_depth; ++i) mixed += i % 2 ? "[" : "{\"k\":";
    EXPECT_NE(parse_json(mixed, Trailing::ignore).error().message.find("recursion limit exceeded"), std::string::npos);

    // A megabyte of brackets (far beyond what a copy of the value could recurse through).
    EXPECT_FALSE(parse_json(nested(1'000'000, '[', ']'), Trailing::ignore));
}

// With Trailing::ignore, parsing ends after the first complete value and the rest of the text is
// skipped.
TEST(JsonReaderTest, TrailingTextCanBeIgnored) {
    auto v = parse_json(R"({"username":"ada"} trailing junk)", Trailing::ignore);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["username"], "ada");
}

// A list streamed out of the text is handed over element by element and not kept; where
// the stream's place holds something else, the value is parsed as ever.
TEST(JsonReaderTest, StreamsOneTopLevelList) {
    // Only the list under the top-level key, or for a top-level array the element at place 0, is
    // streamed, and it is left empty in the kept value. In the second case [[true,null],[4]] hands
    // over true and null and keeps [[],[4]]. The same key deeper down, or a non-list value at that
    // place, is parsed normally.
    const struct {
        std::string_view text;
        std::vector<std::string> handed;  // elements, dumped
        std::string kept;                 // the value afterwards, dumped
    } cases[] = {
        {R"({"a":1,"list":[1,{"k":[2]},"s",[]],"z":[3]})", {"1", R"({"k":[2]})", R"("s")", "[]"},
         R"({"a":1,"list":[],"z":[3]})"},
        {R"([[true,null],[4]])", {"true", "null"}, "[[],[4]]"},
        {R"({"list":"text","deep":{"list":[5]}})", {}, R"({"deep":{"list":[5]},"list":"text"})"},
        {R"([{"list":[6]}])", {}, R"([{"list":[6]}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> handed;
        ParseOptions options;
        // Returning true lets the parse go on. Each element arrives as an rvalue and is dumped
        // here so it can be compared.
        options.stream = ParseOptions::Stream{"list", 0, [&](Json&& element) {
                                                  handed.push_back(element.dump());
                                                  return true;
                                              }};
        const auto value = parse_json(c.text, options);
        ASSERT_TRUE(value) << value.error().message;
        EXPECT_EQ(handed, c.handed);
        EXPECT_EQ(value->dump(), c.kept);
    }

    // The receiver can stop the parse; a repeated key inside an element is still refused.
    ParseOptions stopping;
    stopping.stream = ParseOptions::Stream{"list", 0, [](Json&&) { return false; }};
    // An early stop is reported as an error of kind stopped, so a caller can tell it apart from a
    // complete parse.
    EXPECT_EQ(parse_json(R"({"list":[1,2]})", stopping).error().kind, JsonParseError::Kind::stopped);
    ParseOptions taking;
    taking.stream = ParseOptions::Stream{"list", 0, [](Json&&) { return true; }};
    EXPECT_EQ(parse_json(R"({"list":[{"k":1,"k":2}]})", taking).error().kind, JsonParseError::Kind::duplicate_key);
}

// The shape's bytes are capped, its strings aside: a long string passes where many small
// values do not, and a streamed element's shape is given back once handed over.
TEST(JsonReaderTest, CapsTheShapeOfTheValue) {
    // max_shape_bytes limits the size of the parsed structure rather than string contents. One
    // 100,000-byte string fits in 4096, but a thousand empty lists do not and are refused as
    // too_large.
    ParseOptions options;
    options.max_shape_bytes = 4096;
    const std::string long_string = "[\"" + std::string(100'000, 'x') + "\"]";
    EXPECT_TRUE(parse_json(long_string, options));

    std::string many = "[";
    for (int i = 0; i < 1000; ++i) many += i ? ",[]" : "[]";
    many += "]";
    const auto refused = parse_json(many, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, JsonParseError::Kind::too_large);
    EXPECT_NE(refused.error().message.find("too many values"), std::string::npos) << refused.error().message;

    // With the thousand lists wrapped once more and streamed from place 0, the kept value is a
    // single empty list, so the same 4096 cap now passes.
    options.stream = ParseOptions::Stream{"", 0, [](Json&&) { return true; }};
    EXPECT_TRUE(parse_json("[" + many + "]", options));
}

TEST(JsonReaderTest, ScalarReadersDescribeWhatTheyFound) {
    using namespace json_read;
    struct Case { const char* json; std::string error; };
    // Returns "ok" on success, otherwise the reader's message, so that both outcomes can be
    // compared as text.
    auto err_i64 = [](const char* t) { auto r = i64(Json::parse(t)); return r ? std::string("ok") : r.error().message(); };
    // i64 accepts only JSON integers within the signed 64-bit range. Reals, even 45.0 or 1e2, are
    // refused as floating point. 9223372036854775808, one past the maximum, is an invalid value
    // rather than a wrong type. Each message names the kind found and quotes its value.
    const Case ints[] = {
        {"45", "ok"},
        {"-1", "ok"},
        {"9223372036854775807", "ok"},
        {"45.0", "invalid type: floating point `45.0`, expected a signed 64-bit integer"},
        {"1e2", "invalid type: floating point `100.0`, expected a signed 64-bit integer"},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
        {"\"7\"", "invalid type: string \"7\", expected a signed 64-bit integer"},
        {"null", "invalid type: null, expected a signed 64-bit integer"},
        {"[]", "invalid type: sequence, expected a signed 64-bit integer"},
        {"{}", "invalid type: map, expected a signed 64-bit integer"},
        {"true", "invalid type: boolean `true`, expected a signed 64-bit integer"},
    };
    for (const auto& c : ints) EXPECT_EQ(err_i64(c.json), c.error) << c.json;

    EXPECT_EQ(*f64(Json::parse("50")), 50.0);
    // optional_f64 turns null into an empty optional instead of an error.
    EXPECT_FALSE(optional_f64(Json::parse("null"))->has_value());
    EXPECT_EQ(boolean(Json(nullptr)).error().message(), "invalid type: null, expected a boolean");
    // string_list fails on the first element of the wrong kind and quotes that element.
    EXPECT_EQ(string_list(Json::parse(R"(["a",1])")).error().message(),
              "invalid type: integer `1`, expected a string");
}

namespace {

// Record with one required field and one optional field; n keeps 7 when it is absent.
struct Pair {
    std::string id;
    std::int64_t n = 7;
};

// Each field reader writes into p by reference, so p is returned only after json_read::record has
// run the readers and reported no error.
Result<Pair> read_pair(const Json& v) {
    Pair p;
    // The true flag marks id as required, and the order id then n gives the positions used when
    // the input is an array.
    const json_read::Field fields[] = {
        {"id", true, [&](const Json& x) -> Result<void> {
             auto s = json_read::string(x);
             if (!s) return fail(s.error());
             p.id = *s;
             return ok();
         }},
        {"n", false, [&](const Json& x) -> Result<void> {
             auto i = json_read::i64(x);
             if (!i) return fail(i.error());
             p.n = *i;
             return ok();
         }},
    };
    if (auto r = json_read::record(v, "pair", fields); !r) return fail(r.error());
    return p;
}

}  // namespace

// Objects may carry extra keys in any order, while arrays give fields by position and may end
// after the required one. Values are checked in sorted key order, and type errors in present
// values are reported before a missing field. An empty error string marks a case that must
// succeed.
TEST(JsonReaderTest, RecordsFromObjectsOrArrays) {
    struct Case { const char* json; std::string id; std::int64_t n; std::string error; };
    const Case cases[] = {
        {R"({"id":"a"})", "a", 7, ""},
        {R"({"n":2,"id":"a","extra":{"deep":[1]}})", "a", 2, ""},
        {R"(["a"])", "a", 7, ""},
        {R"(["a",3])", "a", 3, ""},
        {R"({"n":2})", "", 0, "missing field `id`"},
        {R"({"n":"x"})", "", 0, "invalid type: string \"x\", expected a signed 64-bit integer"},  // wrong value before missing key
        {R"({"n":1.5,"id":5})", "", 0, "invalid type: integer `5`, expected a string"},  // "id" sorts first
        {"[]", "", 0, "invalid length 0, expected pair array of 2 elements"},
        {R"(["a",1,2])", "", 0, "invalid length 3, expected fewer elements in array"},
        {"\"a\"", "", 0, "invalid type: string \"a\", expected pair"},
    };
    for (const auto& c : cases) {
        auto r = read_pair(Json::parse(c.json));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.json << ": " << r.error().message();
            EXPECT_EQ(r->id, c.id);
            EXPECT_EQ(r->n, c.n);
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error().message(), c.error) << c.json;
        }
    }
}
