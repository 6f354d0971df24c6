/*
 * Pins the exact text the JSON writer produces for strings, numbers, raw values and indented
 * output, and checks the base64 and RFC 3339 helpers in both directions. Most tests run a table of
 * inputs against expected text, each row starting from an empty buffer because the Append
 * functions add to what is there. The failure cases for numbers and raw values start from a filled
 * buffer instead, to show that a refused value leaves it untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/json.hpp"

namespace json = kelb::json;

namespace {

std::string str(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// For finite values only: a refusal is recorded as a test failure, but the string is still
// returned.
std::string num(double d) {
  std::string out;
  EXPECT_TRUE(json::AppendDouble(out, d));
  return out;
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\x7f/", "\"\x7f/\""},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xF0\x9F\x98\x80\""},
      // Each invalid byte becomes its own U+FFFD.
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
}

// Plain digits are used from 1e-6 up to below 1e21, and an exponent outside that range: 1e20 is
// written out in full, 1e21 becomes 1e+21.
TEST(JsonWriter, NumbersInShortestForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123456789012345678.0, "123456789012345680"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.in), c.want) << c.want;

  std::string out;
  // Widened to double, 0.1f would need 0.10000000149011612; the shortest form must be chosen for
  // float precision.
  EXPECT_TRUE(json::AppendFloat(out, 0.1f));
  EXPECT_EQ(out, "0.1");

  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    std::string o = "x";
    auto st = json::AppendDouble(o, bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(o, "x");
    EXPECT_TRUE(st.error().message().starts_with("json: unsupported value")) << st.error().message();
  }
}

// Numbers keep their spelling, so 2.50 and 1E3 are not normalized. In the last row the two
// backslashes form one escape, so the < after them is still a bare character that needs escaping.
TEST(JsonWriter, RawValuesAreCompactedAndEscaped) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {" { \"a\" : [ 1 , 2.50 , 1E3 ] ,\n\t\"b\":\"x y\" } ", R"({"a":[1,2.50,1E3],"b":"x y"})"},
      {R"("<&>")", R"("\u003c\u0026\u003e")"},
      {R"("\u003c \n \"")", R"("\u003c \n \"")"},  // escapes stay as written
      {"\"\xE2\x80\xA8\"", R"("\u2028")"},
      {"\"\xff\"", "\"\xff\""},                  // invalid bytes stand unchanged
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},  // repeated names are accepted
      {"null", "null"},
      {R"("\\<")", R"("\\\u003c")"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(json::AppendRaw(out, c.in)) << c.in;
    EXPECT_EQ(out, c.want);
  }
  for (std::string bad : {"", " ", "{", "[1,]", "1 2", "\"\x01\"", "nul", "01", "{\"a\"}"}) {
    std::string out = "keep";
    auto st = json::AppendRaw(out, bad);
    EXPECT_FALSE(st) << bad;
    EXPECT_EQ(out, "keep");
  }
}

TEST(JsonWriter, IndentTwoSpaces) {
  EXPECT_EQ(json::Indent(R"({"a":1,"b":[],"c":{},"d":[1,{"e":"x,y:z"}]})"),
            "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {},\n  \"d\": [\n    1,\n    {\n      \"e\": \"x,y:z\"\n "
            "   }\n  "
            "]\n}");
  EXPECT_EQ(json::Indent("[]"), "[]");
  // The escaped quote does not end the string, so the brace after it must not start a new level.
  EXPECT_EQ(json::Indent(R"("a\"{")"), R"("a\"{")");
}

TEST(JsonWriter, Base64) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    std::string out;
    json::AppendBase64(out, c.in);
    EXPECT_EQ(out, c.want);
    std::string back;
    ASSERT_TRUE(json::DecodeBase64(out, back));
    EXPECT_EQ(back, c.in);
  }
  std::string back;
  EXPECT_FALSE(json::DecodeBase64("Zg", back));
  // One byte fills two characters and leaves four spare bits, which must be zero: g is 32 (100000)
  // and passes, h is 33 (100001) and does not.
  EXPECT_FALSE(json::DecodeBase64("Zh==", back));  // stray low bits
  EXPECT_FALSE(json::DecodeBase64("Z!==", back));
  EXPECT_FALSE(json::DecodeBase64("Zg==Zg==", back));
}

// The offset moves the clock reading but not the instant: 22:13:20 UTC at +01:30 reads 23:43:20.
// Nanos count forward from the second even before 1970, so -1 with half a second gives 23:59:59.5.
// Trailing zeros of the fraction are dropped.
TEST(JsonTime, FormatAndParse) {
  struct Case {
    json::TimeParts t;
    const char* text;
  } cases[] = {
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{json::kZeroTimeUnix, 0, 0}, "0001-01-01T00:00:00Z"},
      {{1700000000, 120000000, 0}, "2023-11-14T22:13:20.12Z"},
      {{1700000000, 1, 0}, "2023-11-14T22:13:20.000000001Z"},
      {{1700000000, 0, 3600 + 1800}, "2023-11-14T23:43:20+01:30"},
      {{1700000000, 0, -7 * 3600}, "2023-11-14T15:13:20-07:00"},
      {{951782400, 0, 0}, "2000-02-29T00:00:00Z"},
      {{-1, 500000000, 0}, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(json::AppendRFC3339(out, c.t));
    EXPECT_EQ(out, c.text);
    auto back = json::ParseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->unix_seconds, c.t.unix_seconds) << c.text;
    EXPECT_EQ(back->nanos, c.t.nanos);
    EXPECT_EQ(back->offset_seconds, c.t.offset_seconds);
  }
  for (const char* bad :
       {"", "2023-11-14", "2023-11-14T22:13:20", "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z",
        "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zx", "2023-11-14T22:13:20+0100"}) {
    EXPECT_FALSE(json::ParseRFC3339(bad)) << bad;
  }
  std::string out;
  // Going back 400 days from the start of year 1 passes the 366 days of year 0, so the year is
  // negative and has no four-digit form.
  EXPECT_FALSE(json::AppendRFC3339(out, {json::kZeroTimeUnix - 86400 * 400, 0, 0}));
}

}  // namespace
