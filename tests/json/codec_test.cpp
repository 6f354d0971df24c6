/*
 * Tests the JSON codec of kelb::json, which turns records into text and back by the table that
 * each record's fields() returns. Rec has fields of many kinds and serves most tests, while small
 * local records cover single rules. Stamp shows both ways to give a type its own form: a Codec
 * specialization for the type, and a codec named for one field. The tests go from encoding and
 * round trips through the reading rules and error texts to failed encoding, the indented form and
 * plain boost::json values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace json = kelb::json;

namespace {

// A stand-in for the program's time type, with its own JSON form.
struct Stamp {
  int64_t unix = 0;
  bool operator==(const Stamp&) const = default;
};

}  // namespace

// The specialization has to be declared before anything encodes or decodes a Stamp, since the
// language doesn't allow it after the general template has been instantiated for that type.
template <>
struct kelb::json::Codec<Stamp> {
  static kelb::Status Encode(std::string& out, const Stamp& s) {
    out.push_back('"');
    if (auto st = json::AppendRFC3339(out, {s.unix, 0, 0}); !st) return st;
    out.push_back('"');
    return kelb::Ok();
  }
  static kelb::Status Decode(json::Reader& r, Stamp& s) {
    // Null is consumed but leaves the stamp as it was, the same rule that ReadingRules checks for
    // scalars.
    if (r.Peek() == json::Kind::kNull) return r.ReadNull();
    std::string text;
    // The kind is checked before reading so that the error can name "time" as the wanted type.
    if (r.Peek() != json::Kind::kString) return kelb::Fail(r.TypeError(json::KindName(r.Peek()), "time"));
    if (auto st = r.ReadString(text); !st) return st;
    auto t = json::ParseRFC3339(text);
    if (!t) return std::unexpected(t.error());
    // Assigned only once the text has parsed, so a bad time leaves the old value in place.
    s.unix = t->unix_seconds;
    return kelb::Ok();
  }
};

namespace {

// A second JSON form for one field only: a number of seconds.
struct SecondsCodec {
  static kelb::Status Encode(std::string& out, const Stamp& s) {
    json::AppendInt(out, s.unix);
    return kelb::Ok();
  }
  static kelb::Status Decode(json::Reader& r, Stamp& s) { return json::DecodeValue(r, s.unix); }
  // This is what lets omitempty drop a zero stamp. The Codec of Stamp has no such function, and
  // EmptyRecordKeepsNestedAndTimeFields shows the result: "when" is written at zero and "secs" is
  // not.
  static bool Empty(const Stamp& s) { return s.unix == 0; }
};

// The name has no omitempty, so even an empty Inner is written as {"name":""}.
struct Inner {
  std::string name;
  int32_t n = 0;
  static constexpr auto fields() {
    return std::tuple{json::field("name", &Inner::name), json::field("n", &Inner::n, json::omitempty)};
  }
  bool operator==(const Inner&) const = default;
};

struct Rec {
  std::string s;
  bool b = false;
  int8_t i8 = 0;
  uint16_t u16 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  float f = 0;
  std::vector<std::string> list;
  // The optional around the list keeps null and [] apart, which the plain list above can't do: it
  // writes [] when empty.
  std::optional<std::vector<int>> nullable;
  std::map<std::string, Inner> table;
  std::optional<Inner> ptr;
  Inner nested;
  json::Raw raw;
  std::vector<uint8_t> bytes;
  Stamp when;
  Stamp secs;
  static constexpr auto fields() {
    // The order here is the order of members in the output, and the expected texts below depend on
    // it. Fields without omitempty are written even at zero. The last entry names its own codec,
    // so two fields of the same type take different forms.
    return std::tuple{json::field("s", &Rec::s),
                      json::field("b", &Rec::b, json::omitempty),
                      json::field("i8", &Rec::i8),
                      json::field("u16", &Rec::u16, json::omitempty),
                      json::field("i64", &Rec::i64),
                      json::field("u64", &Rec::u64, json::omitempty),
                      json::field("d", &Rec::d),
                      json::field("f", &Rec::f, json::omitempty),
                      json::field("list", &Rec::list),
                      json::field("nullable", &Rec::nullable),
                      json::field("table", &Rec::table, json::omitempty),
                      json::field("ptr", &Rec::ptr, json::omitempty),
                      json::field("nested", &Rec::nested, json::omitempty),
                      json::field("raw", &Rec::raw, json::omitempty),
                      json::field("bytes", &Rec::bytes, json::omitempty),
                      json::field("when", &Rec::when, json::omitempty),
                      json::field<SecondsCodec>("secs", &Rec::secs, json::omitempty)};
  }
};

TEST(JsonCodec, EmptyRecordKeepsNestedAndTimeFields) {
  Rec r;
  auto text = json::Encode(r);
  ASSERT_TRUE(text) << text.error().message();
  // Omitempty leaves out zero values but never a nested record or a time.
  EXPECT_EQ(*text, R"({"s":"","i8":0,"i64":0,"d":0,"list":[],"nullable":null,"nested":{"name":""},)"
                   R"("when":"1970-01-01T00:00:00Z"})");
}

TEST(JsonCodec, RoundTripsEveryFieldKind) {
  Rec r;
  r.s = "x<y>";
  r.b = true;
  // The integers sit at the ends of their ranges, where a conversion through a narrower type or
  // through double would show.
  r.i8 = -128;
  r.u16 = 65535;
  r.i64 = INT64_MIN;
  r.u64 = UINT64_MAX;
  r.d = 0.1;
  // The largest float. It has to come out with the few digits a float needs, not with the longer
  // expansion of the same value as a double.
  r.f = 3.4028235e38f;
  r.list = {"a", ""};
  r.nullable = std::vector<int>{};
  // The map sorts its keys by byte, so "A" (0x41) is written before "b" (0x62) although it is
  // listed second. Its n of 0 is left out.
  r.table = {{"b", {"two", 2}}, {"A", {"one", 0}}};
  r.ptr = Inner{"p", 1};
  r.nested = {"n", -5};
  r.raw = json::Raw(R"({ "k" : [1, 2] })");
  // The bytes 00 01 FF split into the six-bit groups 0, 0, 7 and 63, which are "AAH/" in base64.
  r.bytes = {0, 1, 255};
  r.when = {1700000000};
  r.secs = {42};
  auto text = json::Encode(r);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, R"({"s":"x\u003cy\u003e","b":true,"i8":-128,"u16":65535,"i64":-9223372036854775808,)"
                   R"("u64":18446744073709551615,"d":0.1,"f":3.4028235e+38,"list":["a",""],"nullable":[],)"
                   R"("table":{"A":{"name":"one"},"b":{"name":"two","n":2}},"ptr":{"name":"p","n":1},)"
                   R"("nested":{"name":"n","n":-5},"raw":{"k":[1,2]},"bytes":"AAH/",)"
                   R"("when":"2023-11-14T22:13:20Z","secs":42})");
  auto back = json::DecodeAs<Rec>(*text);
  ASSERT_TRUE(back) << back.error().message();
  // The raw field reads back as the compacted bytes it was written as.
  EXPECT_EQ(back->raw.bytes, R"({"k":[1,2]})");
  // The raw field was set with spaces and came back without them. Taking over the compact bytes
  // leaves the comparison to the other fields.
  r.raw.bytes = back->raw.bytes;
  EXPECT_TRUE(json::Equal(*back, r));
  EXPECT_EQ(json::Encode(*back).value(), *text);

  // Equal must see a change deep inside a map value and, further down, the difference between an
  // empty list and no list.
  Rec other = r;
  other.table["b"].n = 3;
  EXPECT_FALSE(json::Equal(other, r));
  other = r;
  other.nullable.reset();
  EXPECT_FALSE(json::Equal(other, r));
}

TEST(JsonCodec, ReadingRules) {
  // Case-insensitive names, exact names first, later duplicates win,
  // unknown members ignored, raw bytes kept exactly.
  struct Two {
    std::string id;
    std::string ID;
    json::Raw v;
    static constexpr auto fields() {
      return std::tuple{json::field("id", &Two::id), json::field("ID", &Two::ID), json::field("v", &Two::v)};
    }
  };
  auto t =
      json::DecodeAs<Two>(R"( {"Id":"fold","ID":"exact","x":{"deep":[1,{}]},"v": [ 1 ,  2 ],"iD":"again"} )");
  ASSERT_TRUE(t) << t.error().message();
  // "Id" and "iD" match no name exactly and fall to id, the first field that fits without regard
  // to case, so the later one wins. "ID" has an exact match and never touches id.
  EXPECT_EQ(t->id, "again");
  EXPECT_EQ(t->ID, "exact");
  // The spaces inside the value stay, while those between the colon and the value are not part of
  // it.
  EXPECT_EQ(t->v.bytes, "[ 1 ,  2 ]");

  auto k = json::DecodeAs<Inner>("{\"NAME\":\"a\",\"\xE2\x84\xAA\":1,\"name\":\"b\"}");
  ASSERT_TRUE(k);
  // "NAME" sets the field first and "name" then overwrites it. The member between them has the
  // Kelvin sign as its name, which matches no field and is skipped.
  EXPECT_EQ(k->name, "b");

  // Null leaves scalars and records alone and empties lists and optionals.
  Rec r;
  // Each field starts with something other than its default, so that a field left alone can be
  // told from one that was reset.
  r.s = "keep";
  r.i64 = 7;
  r.nested.name = "stay";
  r.list = {"x"};
  r.nullable = std::vector<int>{1};
  r.ptr = Inner{};
  ASSERT_TRUE(
      json::Decode(R"({"s":null,"i64":null,"nested":null,"list":null,"nullable":null,"ptr":null})", r));
  EXPECT_EQ(r.s, "keep");
  EXPECT_EQ(r.i64, 7);
  EXPECT_EQ(r.nested.name, "stay");
  EXPECT_TRUE(r.list.empty());
  EXPECT_FALSE(r.nullable.has_value());
  EXPECT_FALSE(r.ptr.has_value());

  // The literal null decodes to the empty record without error.
  auto n = json::DecodeAs<Inner>("null");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, Inner{});

  // Invalid UTF-8 in text fields: one U+FFFD per byte; escapes decoded;
  // lone surrogates become U+FFFD.
  auto u = json::DecodeAs<std::string>("\"a\xff\xfe\\u00e9\\ud83d\\ude00\\ud800x\\udc00\"");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, "a\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx\xEF\xBF\xBD");

  // Tiny numbers read as zero, huge ones fail.
  auto d = json::DecodeAs<double>("-1e-400");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 0.0);
  // Negative zero compares equal to 0.0, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(*d));
  EXPECT_FALSE(json::DecodeAs<double>("1e400"));
  // 1e39 fits a double but lies above the largest float, about 3.4e38, so the range check has to
  // follow the target type.
  auto fl = json::DecodeAs<float>("1e39");
  EXPECT_FALSE(fl);
}

TEST(JsonCodec, ErrorsCarryTheReadersText) {
  // Offsets count bytes from 0. In {"s" "a"} the key takes bytes 1 to 3 and the space byte 4, so
  // the unexpected quote is at offset 5.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "json: unexpected end of JSON input"},
      {R"({"s":"a")", "json: unexpected end of JSON input"},
      {R"({"s" "a"})", "json: invalid character '\"' after object key at offset 5"},
      {R"({"s":"a",})", "json: invalid character '}' looking for beginning of object key string at offset 9"},
      {R"({"s":"a"} x)", "json: invalid character 'x' after top-level value at offset 10"},
      {R"({"b":tru})", "json: invalid character '}' in literal true (expecting 'e') at offset 8"},
      {R"({"d":1.})", "json: invalid character '}' after decimal point in numeric literal at offset 7"},
      {R"({"d":-})", "json: invalid character '}' in numeric literal at offset 6"},
      {R"({"s":1})", "json: cannot unmarshal number into field \"s\" of type string"},
      {R"({"b":"x"})", "json: cannot unmarshal string into field \"b\" of type bool"},
      {R"({"i8":300})", "json: cannot unmarshal number 300 into field \"i8\" of type int8"},
      {R"({"u16":-1})", "json: cannot unmarshal number -1 into field \"u16\" of type uint16"},
      {R"({"i64":1.5})", "json: cannot unmarshal number 1.5 into field \"i64\" of type int64"},
      {R"({"nested":{"n":"x"}})", "json: cannot unmarshal string into field \"nested.n\" of type int32"},
      {R"({"list":{}})", "json: cannot unmarshal object into field \"list\" of type array"},
      {R"({"when":"yesterday"})", "json: cannot parse time \"yesterday\""},
      {"[1]", "json: cannot unmarshal array into value of type object"},
      {"{\"s\":\"\x01\"}", "json: invalid character '\\x01' in string literal at offset 6"},
      {R"({"s":"\x"})", "json: invalid character 'x' in string escape code at offset 7"},
  };
  for (const auto& c : cases) {
    auto r = json::DecodeAs<Rec>(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
  // The brackets balance, so depth is the only thing wrong with this text. One level less, exactly
  // kMaxDepth, must still be valid.
  std::string deep(json::kMaxDepth + 1, '[');
  auto v = json::Parse(deep + std::string(json::kMaxDepth + 1, ']'));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "json: exceeded max depth");
  EXPECT_TRUE(json::Valid(std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']')));
}

// A type error tells where it stood and what met what, and the member path
// of that place reads in the text's own names, with list positions.
TEST(JsonCodec, TypeErrorsTellWhereAndWhat) {
  // The path is not part of the mismatch itself: MemberPathAt works it out from the text and the
  // offset. That is why "NESTED.N" keeps the spelling of the input, and list positions count from
  // 0. For a number that doesn't fit, found also carries its digits.
  struct Case {
    const char* in;
    const char* path;
    const char* found;
    const char* target;
  } cases[] = {
      {R"({"s":1})", "s", "number", "string"},
      {R"({ "s" : "a", "b" : "yes" })", "b", "string", "bool"},
      {R"({"i8":300})", "i8", "number 300", "int8"},
      {R"({"i64": 1.5 , "s": "after"})", "i64", "number 1.5", "int64"},
      {R"({"NESTED":{"N":"x"}})", "NESTED.N", "string", "int32"},
      {R"({"list":["a",["b"]]})", "list[1]", "array", "string"},
      {R"({"table":{"k one":{"name":"a"},"k2":{"n":true}}})", "table.k2.n", "bool", "int32"},
      {R"({"s":"a","list":{}})", "list", "object", "array"},
      {"[1]", "", "array", "object"},
  };
  for (const auto& c : cases) {
    Rec r;
    // A fresh optional for each case, so a mismatch left from the case before can't satisfy the
    // check.
    std::optional<json::TypeMismatch> m;
    auto st = json::Decode(c.in, r, m);
    ASSERT_FALSE(st) << c.in;
    ASSERT_TRUE(m) << c.in;
    EXPECT_EQ(m->message, st.error().message()) << c.in;
    EXPECT_EQ(json::MemberPathAt(c.in, m->offset), c.path) << c.in;
    EXPECT_EQ(m->found, c.found) << c.in;
    EXPECT_EQ(m->target, c.target) << c.in;
  }
  // A syntax error is no type error.
  for (const char* in : {R"({"s":"a",})", R"({"s":"a")", R"({"nested":{"n":1}, x})"}) {
    // In the third text the nested value is fine and the fault is the bare x where a key should
    // start.
    Rec r;
    std::optional<json::TypeMismatch> m;
    EXPECT_FALSE(json::Decode(in, r, m)) << in;
    EXPECT_FALSE(m) << in;
  }
}

TEST(JsonCodec, EncodingFailures) {
  Rec r;
  // Constructing a Raw doesn't report bad text here; the error comes from Encode.
  r.raw = json::Raw("{bad");
  auto e = json::Encode(r);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("json: invalid raw value")) << e.error().message();
  // Cleared so that the NaN, which has no form as a JSON number, is the only cause of the next
  // failure.
  r.raw = {};
  r.d = std::nan("");
  EXPECT_FALSE(json::Encode(r));
  // The fields s, i8 and i64 come before d, so the failure strikes in the middle of the record.
  // The caller's string must still end up as it was, with no half-written object behind the
  // prefix.
  std::string out = "prefix";
  EXPECT_FALSE(json::EncodeTo(out, r));
  EXPECT_EQ(out, "prefix");
}

TEST(JsonCodec, PrettyForm) {
  // The defaults hold one optional list without a value and one that is empty, so the output shows
  // null and [] side by side.
  struct Cfg {
    std::string name = "srv";
    std::optional<std::vector<std::string>> a;
    std::optional<std::vector<std::string>> b = std::vector<std::string>{};
    std::map<std::string, int> m{{"x", 1}};
    static constexpr auto fields() {
      return std::tuple{json::field("name", &Cfg::name), json::field("a", &Cfg::a), json::field("b", &Cfg::b),
                        json::field("m", &Cfg::m)};
    }
  };
  auto text = json::EncodePretty(Cfg{});
  ASSERT_TRUE(text);
  // Two spaces per level, a space after each colon and a newline at the end; an empty list stays
  // on one line.
  EXPECT_EQ(*text,
            "{\n  \"name\": \"srv\",\n  \"a\": null,\n  \"b\": [],\n  \"m\": {\n    \"x\": 1\n  }\n}\n");
  // Null and [] are kept apart on reading, a byte-order mark is skipped.
  auto back = json::DecodeAs<Cfg>(json::StripBOM("\xEF\xBB\xBF" + *text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_FALSE(back->a.has_value());
  ASSERT_TRUE(back->b.has_value());
  // Writing the decoded record again must give the same text, which covers the fields not checked
  // one by one.
  EXPECT_EQ(json::EncodePretty(*back).value(), *text);
}

TEST(JsonValue, ParseAndSerialize) {
  auto v = json::Parse(R"( {"b":1,"a":[true,null,-5,18446744073709551615,1.5e300,"<"],"b":2} )");
  ASSERT_TRUE(v) << v.error().message();
  // A repeated key keeps its first position but takes its last value, so "b" stays in front with
  // 2. The integer 18446744073709551615 is above the int64 range and must keep every digit, which
  // a double could not hold.
  EXPECT_EQ(json::Serialize(*v).value(),
            R"({"b":2,"a":[true,null,-5,18446744073709551615,1.5e+300,"\u003c"]})");
  EXPECT_EQ(json::SerializePretty(boost::json::value(boost::json::array{})).value(), "[]\n");
  // A boost::json value can hold a NaN even though JSON has no way to write it, so the failure has
  // to come from Serialize.
  boost::json::value bad = std::nan("");
  EXPECT_FALSE(json::Serialize(bad));

  Inner in{"x", 3};
  // The record becomes a tree that can be edited by key and then read back into another record,
  // without going through text in the test.
  auto iv = json::ToValue(in);
  ASSERT_TRUE(iv);
  EXPECT_EQ(iv->at("n").as_int64(), 3);
  (*iv).as_object()["name"] = "y";
  Inner back;
  ASSERT_TRUE(json::FromValue(*iv, back));
  EXPECT_EQ(back.name, "y");

  struct WithAny {
    boost::json::value any;
    static constexpr auto fields() { return std::tuple{json::field("any", &WithAny::any, json::omitempty)}; }
  };
  // A default boost::json value is null, and omitempty counts that as empty.
  EXPECT_EQ(json::Encode(WithAny{}).value(), "{}");
  // A field of this type takes JSON of any shape, and the nested array with mixed kinds must come
  // out unchanged.
  auto w = json::DecodeAs<WithAny>(R"({"any":{"z":[1,"2"]}})");
  ASSERT_TRUE(w);
  EXPECT_EQ(json::Encode(*w).value(), R"({"any":{"z":[1,"2"]}})");
}

}  // namespace
