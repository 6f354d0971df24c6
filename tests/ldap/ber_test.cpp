// The BER codec: integer and length encodings, the decoder's refusals, the
// depth and size bounds, and reading one message off a stream.
#include <gtest/gtest.h>

#include "ldap/ber.hpp"
#include "ldap/hex.hpp"

namespace kelb::ldap {
namespace {

using test::hex;
using test::unhex;

TEST(Ber, EncodesIntegersLengthsAndBooleans) {
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {encInt(TagInteger, 0), "02 01 00"},
      {encInt(TagInteger, 127), "02 01 7f"},
      {encInt(TagInteger, 128), "02 02 00 80"},
      {encInt(TagInteger, 255), "02 02 00 ff"},
      {encInt(TagInteger, 256), "02 02 01 00"},
      {encInt(TagInteger, -1), "02 01 ff"},
      {encInt(TagInteger, -129), "02 02 ff 7f"},
      {encInt(TagInteger, INT64_MIN), "02 08 80 00 00 00 00 00 00 00"},
      {encInt(TagInteger, INT64_MAX), "02 08 7f ff ff ff ff ff ff ff"},
      {encInt(TagEnumerated, 2), "0a 01 02"},
      {encBool(true), "01 01 ff"},
      {encBool(false), "01 01 00"},
      {seq(TagSequence, {}), "30 00"},
      {seq(TagSequence, {encStr("a"), encStr("")}), "30 05 04 01 61 04 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), c.want);

  auto header = [](size_t n) {
    std::string b;
    appendLength(b, n);
    return hex(b);
  };
  EXPECT_EQ(header(127), "7f");
  EXPECT_EQ(header(128), "81 80");
  EXPECT_EQ(header(256), "82 01 00");
  EXPECT_EQ(header(65536), "83 01 00 00");

  // Every integer reads back as itself.
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{127}, int64_t{128}, int64_t{-128},
                    int64_t{-129}, int64_t{1} << 40, INT64_MIN, INT64_MAX}) {
    const std::string bytes = encInt(TagInteger, v);  // the element views it
    auto e = parseOne(bytes);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->first.Int(), v);
  }
}

TEST(Ber, DecodesWellFormedAndRefusesMalformedElements) {
  // A parsed element views the bytes it came from: they are kept here.
  const std::string emptyBytes = unhex("30 00"), longBytes = unhex("04 81 01 41 ff"),
                    nestedBytes = unhex("30 08 02 01 05 30 03 04 01 78");
  auto empty = parseOne(emptyBytes);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.children().empty());

  auto longForm = parseOne(longBytes);
  ASSERT_TRUE(longForm);
  EXPECT_EQ(longForm->first.Str(), "A");
  EXPECT_EQ(hex(longForm->second), "ff") << "the bytes after the element are handed back";

  auto nested = parseOne(nestedBytes);
  ASSERT_TRUE(nested);
  auto kids = nested->first.children();
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].Int(), 5);
  EXPECT_EQ(kids[1].children().at(0).Str(), "x");

  EXPECT_EQ(parseOne(unhex("02 00"))->first.Int(), 0) << "empty integer content is 0";

  const std::vector<std::string> malformed = {
      "",                                  // nothing
      "30",                                // one octet
      "1f 01 00",                          // multi-octet tag number
      "30 80 00 00",                       // indefinite length
      "04 85 00 00 00 00 01 41",           // five length octets
      "04 82 00",                          // length octets missing
      "04 05 41 42",                       // content shorter than its length
      "30 04 04 01 41 00",                 // a stray octet at the end of a SEQUENCE
      "30 05 04 04 41 42 43 44",           // a child reaching past its parent
      "02 09 01 02 03 04 05 06 07 08 09",  // an integer of 9 octets
      "30 0b 0a 09 01 02 03 04 05 06 07 08 09",
  };
  for (size_t i = 0; i < malformed.size(); ++i) {
    auto r = parseOne(unhex(malformed[i]));
    ASSERT_FALSE(r) << malformed[i];
    EXPECT_TRUE(r.error().Is(ErrMalformed)) << malformed[i];
  }
}

// Nests n SEQUENCEs around an empty OCTET STRING.
std::string nest(int n) {
  std::string e = encStr("");
  for (int i = 0; i < n; ++i) e = tlv(TagSequence, e);
  return e;
}

TEST(Ber, NestingIsBoundedWithoutExhaustingTheStack) {
  EXPECT_TRUE(parseOne(nest(kMaxDepth - 1)));
  auto deep = parseOne(nest(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().Is(ErrMalformed));

  // 100,000 levels, each a header of 6 octets around the rest.
  std::string bytes;
  const int levels = 100000;
  for (int i = 0; i < levels; ++i) {
    bytes.push_back(static_cast<char>(TagSequence));
    size_t rest = static_cast<size_t>(levels - 1 - i) * 6;
    bytes.push_back(static_cast<char>(0x84));
    for (int k = 3; k >= 0; --k) bytes.push_back(static_cast<char>((rest >> (8 * k)) & 0xFF));
  }
  auto r = parseOne(bytes);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMalformed));
}

// A source that hands out a header and then zeros, and counts what it gave.
struct ZeroSource : ByteSource {
  std::string head;
  size_t given = 0;
  size_t limit = SIZE_MAX;
  Status readFull(char* out, size_t n) override {
    if (given + n > limit) return Fail("test: read past the limit");
    for (size_t i = 0; i < n; ++i, ++given) out[i] = given < head.size() ? head[given] : 0;
    return Ok();
  }
};

TEST(Ber, ReadMessageBoundsTheContentBeforeReadingIt) {
  std::string buf;
  ZeroSource exact;
  exact.head = unhex("04 84 01 00 00 00");
  auto ok = readMessage(exact, kMaxMessage, buf);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->content.size(), kMaxMessage);

  ZeroSource over;
  over.head = unhex("04 84 01 00 00 01");
  over.limit = over.head.size();  // any read of the content fails the test source
  auto big = readMessage(over, kMaxMessage, buf);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrTooLarge)) << big.error().message();

  for (const char* h : {"30 80", "30 85 00 00 00 00 01", "1f 01 00"}) {
    ZeroSource bad;
    bad.head = unhex(h);
    auto r = readMessage(bad, kMaxMessage, buf);
    ASSERT_FALSE(r) << h;
    EXPECT_TRUE(r.error().Is(ErrMalformed)) << h << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace kelb::ldap
