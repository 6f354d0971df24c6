// Credentials and nonces, without a relay.
#include "turn/auth.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace kelb::turn {
namespace {

// The expected password is computed here with OpenSSL directly, so the scheme is checked against
// something other than itself. At a time equal to the expiry the name is still good, and the user
// part starts after the first colon, so later colons belong to it.
TEST(TURNCredentials, PasswordIsTheBase64HMACOfTheUserName) {
  Login l = credentialsUntil("s3cret", "alice", 1700000000);
  EXPECT_EQ(l.Username, "1700000000:alice");
  unsigned char mac[20];
  unsigned n = 0;
  HMAC(EVP_sha1(), "s3cret", 6, reinterpret_cast<const unsigned char*>(l.Username.data()), l.Username.size(),
       mac, &n);
  std::string want;
  json::AppendBase64(want, std::string_view(reinterpret_cast<char*>(mac), n));
  EXPECT_EQ(l.Password, want);
  EXPECT_EQ(*password("s3cret", l.Username, 1700000000), want);
  EXPECT_EQ(userOf("1700000000:a:b"), "a:b");

  // The clock is read before the credentials are made, so their expiry cannot fall before now +
  // 43200 and the check one second short of that holds however slowly the test runs.
  auto now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  Login fresh = Credentials("s3cret", "bob", std::chrono::hours(12));
  EXPECT_TRUE(password("s3cret", fresh.Username, now + 12 * 3600 - 1));
  EXPECT_EQ(*password("s3cret", fresh.Username, now), fresh.Password);
}

// A name without a colon is malformed; one with a colon whose front part is not a plain decimal
// number counts as expired, just like a past time. An empty user after the colon is accepted.
TEST(TURNCredentials, ExpiryIsAStrictDecimalNumberNotBeforeNow) {
  const int64_t now = 1700000000;
  EXPECT_TRUE(password("k", "1700000000:bob", now));
  EXPECT_TRUE(password("k", "1700000000:", now));
  EXPECT_TRUE(password("k", "1700000000:bob", now).has_value());
  struct Case {
    const char* name;
    const ErrorId* err;
  } cases[] = {
      {"", &ErrBadUserName},
      {"bob", &ErrBadUserName},
      {"1699999999:bob", &ErrExpired},
      {":bob", &ErrExpired},
      {"abc:bob", &ErrExpired},
      {"1e9:bob", &ErrExpired},
      {"+1700000000:bob", &ErrExpired},
      {" 1700000000:bob", &ErrExpired},
      {"1700000000 :bob", &ErrExpired},
      {"0x6553F100:bob", &ErrExpired},
      {"1234567890123456789012345:bob", &ErrExpired},
      {"-1700000000:bob", &ErrExpired},
  };
  for (const auto& c : cases) {
    auto p = password("k", c.name, now);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(p.error().Is(*c.err)) << c.name << ": " << p.error().message();
  }
}

TEST(TURNNonce, FreshNoncesPassAndAnythingElseIsStale) {
  NonceKey k{};
  k[0] = 1;
  NonceKey other{};
  // Chosen so that the first eight characters of the nonce, the time in hex, can be read off
  // directly; sixteen tag characters make up the 24.
  const int64_t now = 0x65000000;
  std::string n = nonce(k, now);
  EXPECT_EQ(n.substr(0, 8), "65000000");
  EXPECT_EQ(n.size(), 24u);
  EXPECT_TRUE(nonceOK(k, n, now));
  // An age of 3599 seconds passes and 3600 fails, so the limit itself is already stale.
  EXPECT_TRUE(nonceOK(k, n, now + 3599));
  EXPECT_TRUE(nonceOK(k, n, now - 100));  // made in the future
  EXPECT_FALSE(nonceOK(k, n, now + 3600));
  EXPECT_FALSE(nonceOK(other, n, now));

  std::string changedTag = n;
  // Picks a digit that is sure to differ from the present one.
  changedTag.back() = changedTag.back() == '0' ? '1' : '0';
  std::string upper = n;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A time that is not hexadecimal, under a valid tag of its own.
  std::string notHex = "zz";
  {
    unsigned char h[32];
    std::string in(reinterpret_cast<const char*>(k.data()), k.size());
    in += notHex;
    // Hashes the key followed by the time text; the first eight bytes become the sixteen
    // lower-case digits appended below.
    EVP_Digest(in.data(), in.size(), h, nullptr, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      notHex += digits[h[i] >> 4];
      notHex += digits[h[i] & 15];
    }
  }
  const std::string cases[] = {
      n.substr(8),      // 16 characters: the tag alone
      n.substr(0, 17),  // 17 characters, the tag cut
      changedTag,      upper, notHex, "", std::string(40, 'a'),
  };
  for (const auto& c : cases) EXPECT_FALSE(nonceOK(k, c, now)) << c;
}

}  // namespace
}  // namespace kelb::turn
