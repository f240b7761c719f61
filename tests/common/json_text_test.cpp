/*
 * Checks the JSON text layer by comparing exact strings: the one-line form with ', ' and ': '
 * separators, the indented form, string escaping, float spelling, and what the parser accepts or
 * refuses. Writing and parsing are tested together, so a value written and read back, or read and
 * written back, must match the original. Errors are checked by the exception type the call throws.
 */
#include "libcommon/json_text.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <limits>
#include <random>

#include "libcommon/errors.hpp"

namespace korvel {
namespace {

namespace json = boost::json;

TEST(JsonText, OneLineFormMatchesTheReference) {
    json::object o;
    o["a"] = "\xc3\xa9\xf0\x9f\x98\x80/\n";
    o["b"] = json::array{1, 2.5, 1e20, 0.1, 3.0};
    o["c"] = json::object{};
    EXPECT_EQ(to_json(o), R"({"a": "\u00e9\ud83d\ude00/\n", "b": [1, 2.5, 1e+20, 0.1, 3.0], "c": {}})");
}

TEST(JsonText, IndentedFormKeepsEmptyContainersOnOneLine) {
    json::object o;
    o["x"] = json::array{1, json::object{{"y", nullptr}}};
    o["e"] = json::array{};
    o["t"] = true;
    // Empty containers stay inline as '[]', and each nesting level adds four spaces.
    EXPECT_EQ(to_json(o, 4),
              "{\n    \"x\": [\n        1,\n        {\n            \"y\": null\n        }\n    ],\n"
              "    \"e\": [],\n    \"t\": true\n}");
}

TEST(JsonText, MembersKeepInsertionOrder) {
    json::object o;
    o["z"] = 1;
    o["a"] = 2;
    o["m"] = 3;
    // Output follows insertion order, not key order, so records keep the member order they were
    // built in.
    EXPECT_EQ(to_json(o), R"({"z": 1, "a": 2, "m": 3})");
}

TEST(JsonText, EscapesControlAndSpecialCharacters) {
    // DEL is escaped as well as bytes below 0x20, while tab, carriage return, backspace and form
    // feed use their short escapes.
    EXPECT_EQ(json_quote(std::string("q\"b\\\t\r\b\f\x01\x7f", 10)), R"("q\"b\\\t\r\b\f\u0001\u007f")");
    // A byte that starts no valid UTF-8 sequence is kept as the code point of the same value.
    EXPECT_EQ(json_quote("\xff"), R"("\u00ff")");
}

TEST(JsonText, FloatsInShortestRoundTripForm) {
    struct Case {
        double d;
        const char* text;
    } cases[] = {
        {3.0, "3.0"},
        {0.1, "0.1"},
        {1e20, "1e+20"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {0.0, "0.0"},
        {1.5e-7, "1.5e-07"},
        {12345678.9, "12345678.9"},
        {2.0 / 3, "0.6666666666666666"},
    };
    // The cases fix where exponent form starts: 1e15 prints in full with '.0' and 1e16 becomes
    // 1e+16. On the small side 0.0001 stays decimal while 0.00001 becomes 1e-05, with at least two
    // exponent digits.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(float_repr(c.d), c.text);
    }
}

TEST(JsonText, RoundTripsThroughTheParser) {
    // 18446744073709551615 is the largest unsigned 64-bit value; it must come back digit for digit
    // rather than as a double.
    const char* text = R"({"k": [1, -2, 3.25, "s\u00e9", null, false, {"n": 18446744073709551615}]})";
    EXPECT_EQ(to_json(parse_json(text)), text);
}

TEST(JsonText, ParseErrorsAreReported) { EXPECT_THROW(parse_json("{\"a\": }"), KorvelError); }

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST(JsonText, RealNumbersReadBackExactly) {
    // Times of the kind stored in batch records: every one must come back as it was written.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> times(0, 2e9);
    // The fixed seed gives the same values on every run; each is checked as a bare value and
    // inside an array.
    for (int i = 0; i < 20000; ++i) {
        double d = times(rng);
        std::string text = float_repr(d);
        ASSERT_EQ(parse_json(text).as_double(), d) << text;
        ASSERT_EQ(to_json(parse_json("[" + text + "]")), "[" + text + "]");
    }
    // Whitespace around a single value is accepted; trailing text and empty input are errors.
    EXPECT_EQ(parse_json(R"( {"a": 1} )").as_object().at("a"), 1);
    EXPECT_THROW(parse_json("{} x"), KorvelError);
    // Records nest deeper than the library's default limit of 32.
    std::string deep = std::string(100, '[') + std::string(100, ']');
    EXPECT_EQ(to_json(parse_json(deep)), deep);
    EXPECT_THROW(parse_json(""), KorvelError);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST(JsonText, NumbersBeyondTheRangeOfADoubleAreRefused) {
    const std::string huge_integer = "1" + std::string(400, '0');
    struct Case {
        std::string text;
        std::string number;  // as the message names it
    } cases[] = {
        {"1e400", "1e400"},
        {"-1e400", "-1e400"},
        {R"({"exp": 1e400})", "1e400"},
        {R"({"a": [1, {"b": 2.5E+309}]})", "2.5E+309"},
        {"[" + huge_integer + "]", huge_integer.substr(0, 40) + "..."},
    };
    // Overflowing numbers are refused with a JsonParseError that names them, a long integer by its
    // first 40 characters and '...'.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        try {
            parse_json(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const JsonParseError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find("Number out of range"), std::string::npos) << what;
            EXPECT_NE(what.find(c.number), std::string::npos) << what;
        }
    }
    // The largest finite values and values that merely lose precision toward zero still read.
    EXPECT_EQ(parse_json("1.7976931348623157e308").as_double(), 1.7976931348623157e308);
    // Underflow toward zero reads as 0.0, and the smallest subnormal reads back exactly.
    EXPECT_EQ(parse_json("-1e-400").as_double(), 0.0);
    EXPECT_EQ(parse_json("4.9e-324").as_double(), 4.9e-324);
}

TEST(JsonText, TheWriterNeverWritesInfinityOrNaN) {
    const double values[] = {std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (double d : values) {
        SCOPED_TRACE(float_repr(d));
        // to_json in both forms and write_json all throw ValueError for infinities and NaN, even
        // when the value is nested inside an object.
        json::object record{{"ses", json::object{{"exp", d}}}};
        EXPECT_THROW(to_json(record), ValueError);
        EXPECT_THROW(to_json(record, 4), ValueError);
        std::string out;
        EXPECT_THROW(write_json(out, json::array{1, d}), ValueError);
    }
}

}  // namespace
}  // namespace korvel
