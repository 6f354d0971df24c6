/*
 * Checks the varint reader and writer, the field appenders and the field walker against bytes
 * written out in hex. Tables pair a value with its encoding, or a broken input with the error
 * identity it must give, so a failure names the case by its hex. The later tests build on the
 * earlier pieces: the walker is first run over flat messages through a collecting visitor, then
 * over messages nested with the appenders to show that an error from the innermost level comes out
 * with its identity intact.
 */
#include "takproto/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "takproto/hex.hpp"

namespace kelb::takproto {
namespace {

using testing::Hex;
using testing::Unhex;

// The values sit on both sides of each length step: 127 is the last to fit one byte and 128 needs
// two. For 300, AC gives 0x2C = 44 with the continuation bit set and 02 gives 2 * 128 = 256, which
// add up to 300.
TEST(Wire, VarintRoundTrip) {
  struct Case {
    uint64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},           {1, "01"},
      {127, "7F"},         {128, "80 01"},
      {300, "AC 02"},      {16383, "FF 7F"},
      {16384, "80 80 01"}, {std::numeric_limits<uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    std::string b;
    AppendVarint(b, c.v);
    EXPECT_EQ(Hex(b), c.hex) << c.v;
    auto r = ReadVarint(b + "\x7F");  // trailing bytes are not read
    ASSERT_TRUE(r) << c.hex;
    EXPECT_EQ(r->value, c.v);
    // The length must be that of the encoding alone, one less than the input given, because a
    // caller advances by it to find the next item.
    EXPECT_EQ(r->len, b.size());
  }
}

// Nine bytes carry 63 bits, so a tenth byte has room for one more. A tenth byte of 02 needs bit
// 64, and 81 asks for an eleventh byte, so both overflow; input that merely ends while the
// continuation bit is set is truncated instead.
TEST(Wire, VarintErrors) {
  struct Case {
    const char* hex;
    const ErrorId* err;
  } cases[] = {
      {"", &ErrTruncated},
      {"80", &ErrTruncated},
      {"FF FF FF", &ErrTruncated},
      {"FF FF FF FF FF FF FF FF FF 02", &ErrVarintOverflow},
      {"FF FF FF FF FF FF FF FF FF 81 00", &ErrVarintOverflow},
      {"80 80 80 80 80 80 80 80 80 80 00", &ErrVarintOverflow},
  };
  for (const auto& c : cases) {
    auto r = ReadVarint(Unhex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_TRUE(r.error().Is(*c.err)) << c.hex << ": " << r.error().message();
  }
  // Non-minimal forms are accepted.
  auto r = ReadVarint(Unhex("80 00"));
  ASSERT_TRUE(r);
  // 80 contributes seven zero bits and 00 ends the number, so the value is 0 although two bytes
  // were used.
  EXPECT_EQ(r->value, 0u);
  EXPECT_EQ(r->len, 2u);
  // A tenth byte of 0x00 or 0x01 is fine.
  r = ReadVarint(Unhex("80 80 80 80 80 80 80 80 80 00"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->len, 10u);
}

// Zero numbers and empty strings vanish, while appendBytes and appendFixed32Always write their
// field regardless. Keys are field number * 8 + wire type: field 15 as bytes is 15 * 8 + 2 = 0x7A,
// and field 16 as fixed32 is 133, which no longer fits one varint byte and becomes 85 01.
TEST(Wire, AppendersLeaveDefaultsOut) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {[] {
         std::string b;
         return appendString(b, 1, "");
       }(),
       ""},
      {[] {
         std::string b;
         return appendString(b, 1, "a");
       }(),
       "0A 01 61"},
      {[] {
         std::string b;
         return appendBytes(b, 15, "");
       }(),
       "7A 00"},
      {[] {
         std::string b;
         return appendUint(b, 1, 0);
       }(),
       ""},
      {[] {
         std::string b;
         return appendUint(b, 1, 85);
       }(),
       "08 55"},
      {[] {
         std::string b;
         return appendInt(b, 1, 0);
       }(),
       ""},
      {[] {
         std::string b;
         // A negative number is written as its 64-bit two's complement, so -1 takes the full ten
         // varint bytes.
         return appendInt(b, 1, -1);
       }(),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {[] {
         std::string b;
         return appendDouble(b, 1, 0.0);
       }(),
       ""},
      {[] {
         std::string b;
         // -0.0 compares equal to 0.0 but has its sign bit set, so the default test must look at
         // the bits; a plain comparison would lose the sign.
         return appendDouble(b, 1, -0.0);
       }(),
       "09 00 00 00 00 00 00 00 80"},
      {[] {
         std::string b;
         return appendDouble(b, 1, 1.5);
       }(),
       "09 00 00 00 00 00 00 F8 3F"},
      {[] {
         std::string b;
         return appendDouble(b, 1, std::numeric_limits<double>::infinity());
       }(),
       "09 00 00 00 00 00 00 F0 7F"},
      {[] {
         std::string b;
         return appendFixed32(b, 1, 0);
       }(),
       ""},
      {[] {
         std::string b;
         return appendFixed32Always(b, 1, 0);
       }(),
       "0D 00 00 00 00"},
      {[] {
         std::string b;
         return appendFixed32(b, 16, 0x01020304);
       }(),
       "85 01 04 03 02 01"},
      {[] {
         std::string b;
         return appendTag(b, 20, kWireFixed64);
       }(),
       "A1 01"},
      {[] {
         std::string b;
         return appendTag(b, 31, kWireBytes);
       }(),
       "FA 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.got), c.want);
  std::string b;
  appendDouble(b, 1, std::nan(""));
  // One key byte and eight value bytes. Only the size is checked, since a NaN has many bit
  // patterns.
  EXPECT_EQ(b.size(), 9u);
}

Status collect(std::string_view msg, std::vector<Field>& out) {
  return eachField(msg, [&](const Field& f) -> Status {
    out.push_back(f);
    return {};
  });
}

// The low three bits of a key are the wire type, so 0B, 0C, 0E and 0F are field 1 with types 3, 4,
// 6 and 7, all refused. Key 00 has an accepted type but field number 0, and gives the same error.
TEST(Wire, EachFieldErrors) {
  struct Case {
    const char* hex;
    const ErrorId* err;  // nullptr: no error
  } cases[] = {
      {"", nullptr},
      {"08", &ErrTruncated},
      {"00", &ErrWireType},
      {"0B", &ErrWireType},
      {"0C", &ErrWireType},
      {"0E", &ErrWireType},
      {"0F", &ErrWireType},
      {"0A 05 41", &ErrTruncated},
      {"09 00 00 00 00 00 00 00", &ErrTruncated},
      {"0D 00 00 00", &ErrTruncated},
      {"08 FF FF FF FF FF FF FF FF FF 02", &ErrVarintOverflow},
      {"0A FF FF FF FF FF FF FF FF FF 01", &ErrTruncated},  // length 2^64-1 compared unsigned
      {"80", &ErrTruncated},                                // key cut off
      {"08 01 10 02 1A 00", nullptr},
  };
  for (const auto& c : cases) {
    std::vector<Field> fs;
    auto st = collect(Unhex(c.hex), fs);
    if (c.err == nullptr) {
      EXPECT_TRUE(st) << c.hex << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.hex;
      EXPECT_TRUE(st.error().Is(*c.err)) << c.hex << ": " << st.error().message();
      // The text must be exactly that of the error identity, with no position or context added on
      // the way.
      EXPECT_EQ(st.error().message(), c.err->text);
    }
  }
}

TEST(Wire, EachFieldVisitsInOrderAndStopsOnVisitorError) {
  std::vector<Field> fs;
  // Fields 1 and 2 come back with different wire types, and five visits are expected: the walker
  // neither merges repeats nor sorts. msg is a named string so that its bytes are still there
  // while the collected fields are read.
  const std::string msg = Unhex("0D 01 00 00 00  12 02 68 69  08 05  11 00 00 00 00 00 00 F8 3F  12 00");
  ASSERT_TRUE(collect(msg, fs));
  ASSERT_EQ(fs.size(), 5u);
  EXPECT_EQ(fs[0].num, 1);
  EXPECT_EQ(fs[0].wire, kWireFixed32);
  EXPECT_EQ(fs[0].uint(), 1u);
  // The same four bytes serve both readings: 1 as an integer is, as float bits, the smallest
  // denormal. An accessor that does not suit the wire type gives 0 or an empty string, as the
  // checks below show.
  EXPECT_EQ(fs[0].dbl(), static_cast<double>(std::numeric_limits<float>::denorm_min()));
  EXPECT_EQ(fs[0].str(), "");
  EXPECT_EQ(fs[1].str(), "hi");
  EXPECT_EQ(fs[1].uint(), 0u);
  EXPECT_EQ(fs[1].dbl(), 0.0);
  EXPECT_EQ(fs[2].value, 5u);
  EXPECT_EQ(fs[2].str(), "");
  EXPECT_EQ(fs[2].dbl(), 0.0);
  EXPECT_EQ(fs[3].dbl(), 1.5);
  EXPECT_EQ(fs[4].wire, kWireBytes);
  EXPECT_TRUE(fs[4].payload.empty());

  static constexpr ErrorId stop{"test: stop"};
  int seen = 0;
  auto st = eachField(Unhex("08 01 08 02 08 03"), [&](const Field& f) -> Status {
    if (++seen == 2) return Fail(stop);
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(stop));
  // The message holds three fields; a count of 2 shows the third was not visited after the
  // failure.
  EXPECT_EQ(seen, 2);
}

// A nested walk passes errors of any depth up unchanged.
Status walkDeep(std::string_view msg) {
  return eachField(msg, [](const Field& f) -> Status {
    // Each length-delimited field is taken for a nested message, which holds only because the
    // messages walked here contain no plain strings.
    if (f.wire == kWireBytes) return walkDeep(f.payload);
    return {};
  });
}

TEST(Wire, ErrorsAtAnyDepth) {
  for (const auto& [inner, err] : std::vector<std::pair<std::string, const ErrorId*>>{
           {"08", &ErrTruncated},
           {"0B", &ErrWireType},
           {"08 FF FF FF FF FF FF FF FF FF 7F", &ErrVarintOverflow}}) {
    std::string msg = Unhex(inner);
    for (int depth = 0; depth < 20; ++depth) {
      std::string outer;
      // Field numbers run from 1 to 20, so from 16 on the key takes two bytes and the nesting
      // covers both key lengths.
      appendBytes(outer, 1 + depth, msg);
      msg = outer;
    }
    auto st = walkDeep(msg);
    ASSERT_FALSE(st) << inner;
    EXPECT_TRUE(st.error().Is(*err)) << inner;
  }
}

}  // namespace
}  // namespace kelb::takproto
