#include "mumble/proto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelb::mumble {
namespace {

std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(MumbleProto, FrameHeaderIsBigEndian) {
  std::string f = frame(msg::UserStats, "abc");
  EXPECT_EQ(hex(f), "00 16 00 00 00 03 61 62 63");
  Header h = parseHeader(bytes({0x12, 0x34, 0x00, 0x80, 0x00, 0x01}).data());
  EXPECT_EQ(h.type, 0x1234);
  EXPECT_EQ(h.length, 0x800001u);
}

TEST(MumbleProto, WriterFields) {
  EXPECT_EQ(hex(pbBuf().Int(1, -2147483637).Uint(2, 0).Bool(3, true).Bool(4, true).take()),
            "08 8B 80 80 80 F8 FF FF FF FF 01 10 00 18 01 20 01");
  EXPECT_EQ(hex(pbBuf().Uint(1, 0x00010400).Uint(5, 0x0001000400000000ull).Str(4, "").take()),
            "08 80 88 04 28 80 80 80 80 C0 80 40 22 00");
  EXPECT_EQ(hex(pbBuf().Bytes(2, "hi").take()), "12 02 68 69");
}

TEST(MumbleProto, ParseAndAccessors) {
  // field 1 = 3, field 1 = 4, field 2 packed {5, 7}, field 2 = 9,
  // field 3 bytes "x", field 6 fixed32, field 7 fixed64, field 0 varint.
  std::string m = bytes({0x08, 3, 0x08, 4,    0x12, 2,    5,    7,    0x10, 9,    0x1A, 1,    'x',  0x35, 1,
                         0,    0, 0x80, 0x39, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 42});
  auto r = pbParse(m);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->fields.size(), 8u);
  EXPECT_EQ(r->uint(1), 4u);
  EXPECT_EQ(r->uints(2), (std::vector<uint64_t>{5, 7, 9}));
  EXPECT_EQ(r->str(3), "x");
  EXPECT_EQ(r->uint(3), 0u);  // only length-delimited occurrences
  EXPECT_EQ(r->uint(6), 0x80000001u);
  EXPECT_EQ(r->uint(7), ~0ull);  // unsigned, not sign-extended
  EXPECT_EQ(r->uint(0), 42u);
  EXPECT_TRUE(r->has(3));
  EXPECT_FALSE(r->has(4));
  EXPECT_EQ(r->all(3).size(), 1u);
  EXPECT_TRUE(r->Bool(1));
  EXPECT_TRUE(pbParse("")->fields.empty());
}

TEST(MumbleProto, MalformedMessages) {
  struct Case {
    const char* what;
    std::string b;
  };
  std::vector<Case> bad = {
      {"truncated key", bytes({0x80})},
      {"truncated value", bytes({0x08, 0x80})},
      {"ten-byte varint ending in 2",
       bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})},
      {"eleven-byte varint", bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00})},
      {"wire type 3", bytes({0x0B})},
      {"wire type 4", bytes({0x0C})},
      {"wire type 6", bytes({0x0E, 0})},
      {"wire type 7", bytes({0x0F, 0})},
      {"length past the end", bytes({0x0A, 5, 'a', 'b'})},
      {"short fixed32", bytes({0x0D, 1, 2, 3})},
      {"short fixed64", bytes({0x09, 1, 2, 3, 4, 5, 6, 7})},
      {"good field then bad", bytes({0x08, 1, 0x0B})},
  };
  for (const Case& c : bad) {
    pbMsg m;
    m.fields.push_back({});
    auto st = pbParse(c.b, m);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().Is(ErrBadMessage)) << c.what;
    EXPECT_EQ(st.error().message(), "bad protobuf message");
    EXPECT_TRUE(m.fields.empty()) << c.what;
  }
  const std::string ten = bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  auto ok = pbParse(ten);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->uint(1), ~0ull);
}

TEST(MumbleProto, FieldCapAndPackedTail) {
  pbBuf b;
  for (int i = 0; i < 5000; ++i) b.Uint(1, i);
  b.Uint(9, 7);  // only after the kept fields
  auto r = pbParse(b.data());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fields.size(), kMaxFields);
  EXPECT_EQ(r->uint(1), 4095u);
  EXPECT_FALSE(r->has(9));
  // A packed field ending inside a varint keeps the values before it.
  const std::string tail = bytes({0x12, 4, 1, 2, 0x80, 0x80});
  auto p = pbParse(tail);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->uints(2), (std::vector<uint64_t>{1, 2}));
}

TEST(MumbleProto, VoiceVarint) {
  struct Case {
    uint64_t v;
    const char* hex;
  };
  for (const Case& c : std::vector<Case>{{0, "00"},
                                         {0x7F, "7F"},
                                         {0x80, "80 80"},
                                         {0x3FFF, "BF FF"},
                                         {0x4000, "C0 40 00"},
                                         {0x1FFFFF, "DF FF FF"},
                                         {0x200000, "E0 20 00 00"},
                                         {0xFFFFFFF, "EF FF FF FF"},
                                         {0x10000000, "F0 10 00 00 00"},
                                         {0xFFFFFFFF, "F0 FF FF FF FF"},
                                         {0x100000000ull, "F4 00 00 00 01 00 00 00 00"}}) {
    std::string out;
    appendVarint(out, c.v);
    EXPECT_EQ(hex(out), c.hex) << c.v;
  }
}

}  // namespace
}  // namespace kelb::mumble
