/*
 * Runs Decode over one table of inputs, each read with a given alphabet and padding rule. A row
 * holds either the bytes to get back or, with a null want, the offset that the error must name, so
 * one loop checks results and error messages alike. The rows cover padding that is missing, extra
 * or misplaced, characters of the other alphabet, and white space, which is refused.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace kelb::base64 {
namespace {

TEST(Base64, Decode) {
  struct Case {
    const char* text;
    Alphabet alphabet;
    Padding padding;
    const char* want;  // nullptr: an error
    // Counts from 0: "aG k=" names 2, the space. Where "aGk" lacks its padding, the error names 3,
    // the length of the text.
    int at;            // the byte named by the error
  } cases[] = {
      {"", Alphabet::Std, Padding::Required, "", 0},
      {"", Alphabet::Url, Padding::None, "", 0},
      {"aGk=", Alphabet::Std, Padding::Required, "hi", 0},
      {"aGk", Alphabet::Std, Padding::Required, nullptr, 3},
      {"aGk", Alphabet::Url, Padding::None, "hi", 0},
      {"aGk=", Alphabet::Url, Padding::None, nullptr, 3},
      {"aA==", Alphabet::Std, Padding::Required, "h", 0},
      {"aA=", Alphabet::Std, Padding::Required, nullptr, 3},
      {"aA===", Alphabet::Std, Padding::Required, nullptr, 4},
      {"aA=a", Alphabet::Std, Padding::Required, nullptr, 3},
      {"aGk=aGk=", Alphabet::Std, Padding::Required, nullptr, 4},
      {"aGlo", Alphabet::Std, Padding::Required, "hih", 0},
      {"aGlo====", Alphabet::Std, Padding::Required, nullptr, 4},
      {"a", Alphabet::Url, Padding::None, nullptr, 0},
      {"a===", Alphabet::Std, Padding::Required, nullptr, 1},
      {"+/8=", Alphabet::Std, Padding::Required, "\xfb\xff", 0},
      {"-_8", Alphabet::Url, Padding::None, "\xfb\xff", 0},
      {"-_8=", Alphabet::Std, Padding::Required, nullptr, 0},
      {"+/8", Alphabet::Url, Padding::None, nullptr, 0},
      {"aG k=", Alphabet::Std, Padding::Required, nullptr, 2},
      {"aGk=\n", Alphabet::Std, Padding::Required, nullptr, 4},
      {"aB==", Alphabet::Std, Padding::Required, "h", 0},  // unused low bits are not checked
  };
  for (const auto& c : cases) {
    auto r = Decode(c.text, c.alphabet, c.padding);
    if (c.want == nullptr) {
      // Ends the test when a bad row decodes, since the lines below read r.error().
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().Is(ErrInvalid));
      EXPECT_EQ(r.error().message(), fmt::format("base64: invalid data at byte {}", c.at)) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace kelb::base64
