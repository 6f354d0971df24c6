// Keys made in advance: read from a file once and removed, each handed out
// once, only 2048-bit RSA keys, and only from an owner-only file.
#include "pki/spare_keys.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "helpers.hpp"
#include "pki/cert.hpp"

namespace kelb::pki {
namespace {

using ptest::TempDir;

std::string pemOf(const PrivateKey& k) {
  auto t = KeyPEM(k);
  return t ? *t : std::string();
}

// Every spare left, as PEM texts.
std::vector<std::string> drain() {
  std::vector<std::string> out;
  while (auto k = TakeSpareRSAKey()) out.push_back(pemOf(*k));
  return out;
}

TEST(SpareKeys, OnlyTwoThousandBitRSAKeysAreTaken) {
  auto a = GenerateRSAKey(2048), b = GenerateRSAKey(2048);
  auto ec = GenerateECKey();
  ASSERT_TRUE(a && b && ec);
  const std::string text = "junk\n" + pemOf(*a) + pemOf(*ec) +
                           "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n" +
                           pemOf(*b) + "-----BEGIN PRIVATE KEY-----\ncut";
  auto keys = ParseSpareRSAKeys(text);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(pemOf(keys[0]), pemOf(*a));
  EXPECT_EQ(pemOf(keys[1]), pemOf(*b));
}

TEST(SpareKeys, AFileIsReadOnceAndEachKeyGivenOnce) {
  drain();
  auto a = GenerateRSAKey(2048), b = GenerateRSAKey(2048);
  ASSERT_TRUE(a && b);
  TempDir dir;
  const auto file = dir / kSpareKeysFile;
  ptest::Spit(file, pemOf(*a) + pemOf(*b));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(LoadSpareRSAKeys(file));
  EXPECT_FALSE(std::filesystem::exists(file));
  // New keys come from the file first, in order, then are made.
  auto first = GenerateRSAKey(2048), second = GenerateRSAKey(2048), third = GenerateRSAKey(2048);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(pemOf(*first), pemOf(*a));
  EXPECT_EQ(pemOf(*second), pemOf(*b));
  EXPECT_NE(pemOf(*third), pemOf(*a));
  EXPECT_NE(pemOf(*third), pemOf(*b));
  EXPECT_TRUE(drain().empty());
  // Other sizes never come from the spares.
  AddSpareRSAKeys({*a});
  auto big = GenerateRSAKey(2056);
  ASSERT_TRUE(big);
  EXPECT_EQ(EVP_PKEY_get_bits(big->native()), 2056);
  EXPECT_EQ(drain(), std::vector<std::string>{pemOf(*a)});
  // No file: nothing, no error.
  EXPECT_TRUE(LoadSpareRSAKeys(dir / "none.pem"));
}

TEST(SpareKeys, AFileOthersMayReadIsRemovedUnused) {
  drain();
  auto a = GenerateRSAKey(2048);
  ASSERT_TRUE(a);
  TempDir dir;
  const auto file = dir / kSpareKeysFile;
  for (unsigned mode : {0640u, 0604u}) {
    ptest::Spit(file, pemOf(*a));
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    auto st = LoadSpareRSAKeys(file);
    ASSERT_FALSE(st) << mode;
    EXPECT_NE(st.error().message().find("readable by it alone"), std::string::npos) << st.error().message();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(drain().empty());
  }
  std::filesystem::create_directory(file);
  EXPECT_FALSE(LoadSpareRSAKeys(file));
}

TEST(SpareKeys, ThreadsTakingAtOnceNeverShareAKey) {
  std::string pem;
  for (const auto& k : drain()) pem += k;
  auto keys = ParseSpareRSAKeys(pem);
  while (keys.size() < 8) keys.push_back(*GenerateRSAKey(2048));
  const size_t n = keys.size();
  AddSpareRSAKeys(std::move(keys));
  std::vector<std::vector<std::string>> got(4);
  {
    std::vector<std::jthread> threads;
    for (auto& mine : got)
      threads.emplace_back([&mine] {
        while (auto k = TakeSpareRSAKey()) mine.push_back(pemOf(*k));
      });
  }
  std::set<std::string> all;
  size_t taken = 0;
  for (const auto& mine : got) {
    taken += mine.size();
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(taken, n);
  EXPECT_EQ(all.size(), n);
}

}  // namespace
}  // namespace kelb::pki
