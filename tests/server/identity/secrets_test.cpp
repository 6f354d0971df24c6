/*
 * Checks the generators of random secrets, the token hash, base64 without padding, the comparison
 * helper and the text of the session cookie. Random results are judged by length, alphabet and
 * spread, the others against fixed values.
 */
#include "server/identity/secrets.hpp"
#include "server/identity/session.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kelb::server {
namespace {

TEST(Secrets, NewSecretLengthsAndAlphabet) {
  // The argument counts random bytes, and the result is their unpadded base64: 32 bytes need 43
  // characters, 1 byte needs 2.
  for (auto [n, len] : {std::pair{9, 12}, {18, 24}, {24, 32}, {32, 43}, {1, 2}, {2, 3}}) {
    std::string s = NewSecret(n);
    EXPECT_EQ(s.size(), static_cast<size_t>(len)) << n;
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << s;
  }
  EXPECT_NE(NewSecret(24), NewSecret(24));
}

TEST(Secrets, FriendlySecretShape) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string s = FriendlySecret();
    ASSERT_EQ(s.size(), 19u);
    for (size_t k = 0; k < s.size(); ++k) {
      if (k == 4 || k == 9 || k == 14) {
        EXPECT_EQ(s[k], '-');
      } else {
        EXPECT_NE(std::string_view("abcdefghjkmnpqrstuvwxyz23456789").find(s[k]), std::string_view::npos)
            << s;
        seen.insert(s[k]);
      }
    }
  }
  // Each secret has 16 drawn characters and 3 dashes, so 200 of them give 3200 draws. Missing one
  // of 31 characters by chance is practically impossible.
  EXPECT_EQ(seen.size(), 31u);  // every character of the alphabet turns up
}

TEST(Secrets, TokenHashIsHexSha256) {
  EXPECT_EQ(tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(tokenHash("").size(), 64u);
}

TEST(Secrets, Base64RoundTripAndStrictDecode) {
  // The zero byte needs an explicit length, because a string built from the bare literal would end
  // before it.
  for (std::string raw : {std::string(""), std::string("\x00", 1), std::string("ab"),
                          std::string("\xff\xfe\xfd"), std::string("hello world!")}) {
    auto back = unbase64Std(base64Std(raw));
    ASSERT_TRUE(back) << raw;
    EXPECT_EQ(*back, raw);
  }
  EXPECT_EQ(base64Std("\xfb\xff"), "+/8");
  EXPECT_EQ(base64Url("\xfb\xff"), "-_8");
  // Decoding accepts one spelling only: padding is refused, and so is the URL alphabet.
  EXPECT_FALSE(unbase64Std("aGk="));
  EXPECT_FALSE(unbase64Std("-_8"));
  EXPECT_FALSE(unbase64Std("aGkhY"));  // a length no encoder makes
}

TEST(Secrets, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
}

TEST(Session, CookieAttributes) {
  Session s;
  s.ID = "sid";
  // The argument is in minutes, and zero or a negative number selects the default of twelve hours.
  EXPECT_EQ(sessionLifetime(0), std::chrono::seconds(43200));
  EXPECT_EQ(sessionLifetime(-3), std::chrono::seconds(43200));
  EXPECT_EQ(sessionLifetime(30), std::chrono::seconds(1800));
  EXPECT_EQ(sessionCookie(s, sessionLifetime(0), false),
            "kelb_tak_session=sid; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  EXPECT_EQ(sessionCookie(s, std::chrono::seconds(60), true),
            "kelb_tak_session=sid; Path=/; Max-Age=60; HttpOnly; Secure; SameSite=Strict");
  // Max-Age=0 makes the browser drop the cookie, and the path has to match the one it was set
  // with.
  EXPECT_EQ(clearSessionCookie(true),
            "kelb_tak_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

}  // namespace
}  // namespace kelb::server
