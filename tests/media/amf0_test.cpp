// AMF0 values: the encoder's fixed bytes and the decoder's bounds.
#include "media/amf0.hpp"

#include <gtest/gtest.h>

namespace kelb::media::test {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::string enc(const amfValue& v) {
  std::string s;
  amfAppend(s, v);
  return s;
}

TEST(AMF0, EncodesFixedBytes) {
  amfObject o{{"b", true}, {"a", 1}};
  EXPECT_EQ(enc(o),
            bytes({0x03, 0, 1, 'a', 0x00, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0, 1, 'b', 0x01, 0x01, 0, 0, 9}));
  EXPECT_EQ(enc(amfValue()), bytes({0x05}));
  EXPECT_EQ(enc(amfUndefined{}), bytes({0x06}));
  EXPECT_EQ(enc("hi"), bytes({0x02, 0, 2, 'h', 'i'}));
  EXPECT_EQ(enc(false), bytes({0x01, 0x00}));
  EXPECT_EQ(enc(31), enc(31.0));
  EXPECT_EQ(enc(amfArray{1}), bytes({0x05}));
}

TEST(AMF0, DecodesEveryKind) {
  amfObject nested{{"k", "v"}, {"n", amfValue()}, {"u", amfUndefined{}}};
  std::string in = enc("connect") + enc(1.5) + enc(nested) + bytes({0x01, 0x02});
  // Date: milliseconds and a time zone that is skipped.
  in += bytes({0x0b, 0x42, 0x78, 0x0a, 0x4f, 0x8c, 0x00, 0x00, 0x00, 0x01, 0x2c});
  in += bytes({0x0c, 0, 0, 0, 3, 'l', 'o', 'n'});
  in += bytes({0x0a, 0, 0, 0, 2}) + enc(1) + enc("x");
  auto [v, st] = amfDecode(in);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(v.size(), 7u);
  EXPECT_EQ(v[0], amfValue("connect"));
  EXPECT_EQ(v[1], amfValue(1.5));
  EXPECT_EQ(v[2], amfValue(nested));
  EXPECT_EQ(v[3], amfValue(true));
  ASSERT_NE(v[4].as<double>(), nullptr);
  EXPECT_DOUBLE_EQ(*v[4].as<double>(), 1652035207168.0);
  EXPECT_EQ(v[5], amfValue("lon"));
  EXPECT_EQ(v[6], amfValue(amfArray{1, "x"}));
  // An ECMA array is the same map as an object.
  std::string obj = enc(nested);
  std::string ecma = bytes({0x08, 0, 0, 0, 3}) + obj.substr(1);
  auto [e, est] = amfDecode(ecma);
  ASSERT_TRUE(est);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], amfValue(nested));
}

TEST(AMF0, FaultsKeepTheValuesBefore) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t kept;
  };
  std::vector<Case> cases = {
      {"typed object", enc("connect") + enc(1) + bytes({0x10, 0, 1, 'x'}), 2},
      {"cut inside a number", enc("connect") + bytes({0x00, 0x3f, 0xf0}), 1},
      {"cut inside a string", enc("connect") + bytes({0x02, 0, 9, 'a'}), 1},
      {"object without its end", enc("a") + bytes({0x03, 0, 1, 'k', 0x05}), 1},
      {"misplaced object end", bytes({0x09}), 0},
      {"short ECMA array", bytes({0x08, 0, 0}), 0},
      {"array count past the data", bytes({0x0a, 0xff, 0xff, 0xff, 0xff, 0x05}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [v, st] = amfDecode(c.in);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrBadAMF));
    EXPECT_EQ(st.error().message(), "bad amf0 data");
    EXPECT_EQ(v.size(), c.kept);
  }
}

TEST(AMF0, Bounds) {
  std::string arr = bytes({0x0a, 0, 0, 0x07, 0xd0});
  for (int i = 0; i < 2000; ++i) arr += enc(i);
  auto [v, st] = amfDecode(arr);
  ASSERT_TRUE(st);
  ASSERT_EQ(v.size(), 1u);
  ASSERT_NE(v[0].as<amfArray>(), nullptr);
  EXPECT_EQ(v[0].as<amfArray>()->size(), 1024u);
  EXPECT_EQ(v[0].as<amfArray>()->back(), amfValue(1023));

  std::string props;
  for (int i = 0; i < 1500; ++i) {
    std::string k = std::to_string(100000 + i);
    props += bytes({0, static_cast<int>(k.size())}) + k + enc(i);
  }
  auto [o, ost] = amfDecode(bytes({0x03}) + props + bytes({0, 0, 9}));
  ASSERT_TRUE(ost);
  EXPECT_EQ(o[0].as<amfObject>()->size(), 1024u);

  // Sixteen objects around an empty one decode; one value inside it fails.
  auto nest = [](std::string inner) {
    for (int i = 0; i < 16; ++i) inner = bytes({0x03, 0, 1, 'x'}) + inner + bytes({0, 0, 9});
    return inner;
  };
  auto [d16, st16] = amfDecode(nest(bytes({0x03, 0, 0, 9})));
  EXPECT_TRUE(st16);
  EXPECT_EQ(d16.size(), 1u);
  auto [d17, st17] = amfDecode(nest(bytes({0x03, 0, 1, 'y', 0x05, 0, 0, 9})));
  EXPECT_FALSE(st17);
  EXPECT_TRUE(d17.empty());
}

}  // namespace
}  // namespace kelb::media::test
