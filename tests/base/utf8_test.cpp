/*
 * Checks the UTF-8 helpers on text with broken sequences, then the Error type. The two repair
 * functions share one table, which shows where they part: one puts a single replacement for a run
 * of invalid bytes, the other one for each byte. The rest covers trimming by Unicode white space,
 * cutting without splitting a character, and errors that compare by identity rather than text.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace kelb::utf8 {
namespace {

const std::string R(kReplacementUTF8);

TEST(Utf8, RepairRulesDifferOnRuns) {
  struct Case {
    std::string in, runs, bytes;
  } cases[] = {
      {"abc", "abc", "abc"},
      {"a\xFF\xFE" "b", "a" + R + "b", "a" + R + R + "b"},
      // A truncated three-byte sequence is two invalid bytes.
      {"x\xE2\x82", "x" + R, "x" + R + R},
      // Surrogates and overlong forms are invalid byte by byte.
      {"\xED\xA0\x80", R, R + R + R},
      {"\xC0\xAF", R, R + R},
      {"\xF4\x90\x80\x80", R, R + R + R + R},
      {"\xE2\x82\xAC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80\xFF", "\xF0\x9F\x98\x80" + R, "\xF0\x9F\x98\x80" + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RepairRuns(c.in), c.runs) << c.in;
    EXPECT_EQ(RepairBytes(c.in), c.bytes) << c.in;
    // Byte-wise repair leaves valid text as it is, so an unchanged string is what Valid must
    // accept.
    EXPECT_EQ(Valid(c.in), c.in == c.bytes) << c.in;
  }
}

TEST(Utf8, TrimAndSpace) {
  EXPECT_EQ(TrimSpace(" \t\xC2\xA0hi\xE3\x80\x80\n"), "hi");
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("  "), "");
  EXPECT_EQ(TrimSpace("a\xFF "), "a\xFF");
  EXPECT_FALSE(HasNonSpace(" \r\n\xE2\x80\xA8"));
  EXPECT_TRUE(HasNonSpace(" \xFF"));
}

TEST(Utf8, CutBoundary) {
  const std::string s = "ab\xE2\x82\xAC" "c";
  EXPECT_EQ(CutBoundary(s, 2), 2u);
  // The euro sign fills bytes 2 to 4, so a cut at 3 or 4 falls back to its start.
  EXPECT_EQ(CutBoundary(s, 3), 2u);
  EXPECT_EQ(CutBoundary(s, 4), 2u);
  EXPECT_EQ(CutBoundary(s, 5), 5u);
  EXPECT_EQ(CutBoundary(s, 99), s.size());
}

constexpr ErrorId kErrSample{"sample: fixed"};

TEST(Error, FixedValuesCompareByIdentity) {
  Error e = kErrSample;
  EXPECT_TRUE(e.Is(kErrSample));
  Error same_text("sample: fixed");
  EXPECT_FALSE(same_text.Is(kErrSample));
  Error wrapped = e.Wrap("reading x");
  EXPECT_TRUE(wrapped.Is(kErrSample));
  EXPECT_EQ(wrapped.message(), "reading x: sample: fixed");
  Result<int> r = Fail(kErrSample);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == kErrSample);
}

}  // namespace
}  // namespace kelb::utf8
