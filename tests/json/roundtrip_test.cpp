/*
 * Checks that values survive being written as JSON and read back, using random input from fixed
 * seeds so that a failure repeats. Single numbers are compared bit for bit with what was written.
 * Whole records are compared as text after encoding, decoding and encoding again, because the
 * first encoding may alter a value, such as an invalid byte in a string. The random builders
 * advance the calling test's generator, so adding or moving a draw changes the values that follow.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "json/json.hpp"

namespace json = kelb::json;

namespace {

// A caller that counts mode up gets the four kinds in turn. Mode 0 can give NaN or infinity, so
// callers must check std::isfinite.
double randomDouble(std::mt19937_64& rng, int mode) {
  switch (mode % 4) {
    case 0:
      return std::bit_cast<double>(rng());  // any bit pattern
    case 1:
      return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    case 2:
      // Shifting by 0 to 63 bits spreads the integers over small and large magnitudes. The shift
      // keeps the sign, so a negative draw shifted by 63 gives -1.
      return static_cast<double>(static_cast<int64_t>(rng()) >> (rng() % 64));
    default: {
      // Values near the limits of each notation (1e-6, 1e21) and of the type.
      const int e = static_cast<int>(rng() % 620) - 320;
      return std::ldexp(1.0 + std::uniform_real_distribution<double>(0, 1)(rng), e * 3 / 3);
    }
  }
}

TEST(JsonRoundTrip, OneMillionDoublesSurviveByteForByte) {
  std::mt19937_64 rng(20240601);
  std::string first, second;
  int tested = 0;
  // i advances on skipped draws too, so the modes keep rotating, while tested counts only the
  // finite values.
  for (int i = 0; tested < 1'000'000; ++i) {
    const double d = randomDouble(rng, i);
    if (!std::isfinite(d)) continue;
    ++tested;
    first.clear();
    ASSERT_TRUE(json::AppendDouble(first, d));
    auto back = json::DecodeAs<double>(first);
    ASSERT_TRUE(back) << first;
    // Comparing bits tells -0.0 from 0.0, which == on doubles would not.
    ASSERT_EQ(std::bit_cast<uint64_t>(*back), std::bit_cast<uint64_t>(d)) << first;
    second.clear();
    ASSERT_TRUE(json::AppendDouble(second, *back));
    ASSERT_EQ(first, second);
  }
}

TEST(JsonRoundTrip, FloatsSurviveInTheirOwnPrecision) {
  std::mt19937 rng(7);
  std::string first;
  for (int i = 0; i < 200'000; ++i) {
    const float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    first.clear();
    ASSERT_TRUE(json::AppendFloat(first, f));
    auto back = json::DecodeAs<float>(first);
    ASSERT_TRUE(back) << first;
    ASSERT_EQ(std::bit_cast<uint32_t>(*back), std::bit_cast<uint32_t>(f)) << first;
  }
}

struct Leaf {
  std::string text;
  double x = 0;
  std::optional<std::vector<int64_t>> ids;
  static constexpr auto fields() {
    return std::tuple{json::field("text", &Leaf::text, json::omitempty), json::field("x", &Leaf::x),
                      json::field("ids", &Leaf::ids, json::omitempty)};
  }
};

struct Tree {
  std::string name;
  std::vector<Leaf> leaves;
  std::map<std::string, Leaf> byName;
  std::optional<Leaf> extra;
  json::Raw raw;
  static constexpr auto fields() {
    return std::tuple{json::field("name", &Tree::name), json::field("leaves", &Tree::leaves),
                      json::field("byName", &Tree::byName, json::omitempty),
                      json::field("extra", &Tree::extra), json::field("raw", &Tree::raw, json::omitempty)};
  }
};

// Joins 0 to 7 pieces, so the text may be empty. NUL is built by count because a plain literal
// would end at it and add nothing.
std::string randomText(std::mt19937_64& rng) {
  static const std::string alphabet[] = {"a",
                                         "Z",
                                         "<",
                                         ">",
                                         "&",
                                         "\"",
                                         "\\",
                                         "\n",
                                         std::string(1, '\0'),
                                         "\xff",
                                         "\xc3\xa9",
                                         "\xe2\x80\xa8",
                                         "\xf0\x9f\x98\x80",
                                         "\xed\xa0\x80",
                                         " "};
  std::string s;
  const int n = static_cast<int>(rng() % 8);
  for (int i = 0; i < n; ++i) s += alphabet[rng() % std::size(alphabet)];
  return s;
}

Leaf randomLeaf(std::mt19937_64& rng) {
  Leaf l;
  l.text = randomText(rng);
  l.x = randomDouble(rng, static_cast<int>(rng() % 4));
  // AppendDouble refuses NaN and infinity, and one such value would make the record unencodable.
  if (!std::isfinite(l.x)) l.x = 0;
  if (rng() % 2) {
    // The list is created before the loop, so a count of 0 leaves an empty list, which differs
    // from no list.
    l.ids.emplace();
    for (int i = static_cast<int>(rng() % 3); i > 0; --i) l.ids->push_back(static_cast<int64_t>(rng()));
  }
  return l;
}

TEST(JsonRoundTrip, RandomRecordsEncodeDecodeEncode) {
  std::mt19937_64 rng(99);
  static const char* raws[] = {"", "1", "[ ]", "{\"a\" : \"<\\u2028>\"}", "\"\xff\"", "[1e5,-0.0,{}]"};
  for (int i = 0; i < 20'000; ++i) {
    Tree t;
    t.name = randomText(rng);
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) t.leaves.push_back(randomLeaf(rng));
    // The leaf is drawn before its key, and a repeated key replaces the earlier leaf, so the map
    // may end up with fewer entries than rounds.
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) t.byName[randomText(rng)] = randomLeaf(rng);
    if (rng() % 2) t.extra = randomLeaf(rng);
    t.raw = json::Raw(raws[rng() % std::size(raws)]);
    auto first = json::Encode(t);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(json::Valid(*first));
    auto back = json::DecodeAs<Tree>(*first);
    ASSERT_TRUE(back) << back.error().message() << " in " << *first;
    auto second = json::Encode(*back);
    ASSERT_TRUE(second);
    ASSERT_EQ(*first, *second);
  }
}

}  // namespace
