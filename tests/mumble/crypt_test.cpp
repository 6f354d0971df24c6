#include "mumble/crypt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include "support/paths.hpp"

namespace kelb::mumble {
namespace {

Block seq() {
  Block b;
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

std::string hex(const uint8_t* p, std::size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

std::string plain(std::size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + seed);
  return s;
}

// The known answer of AES-128 OCB2 for an empty message, key and nonce
// 00 01 ... 0F.
TEST(MumbleCrypt, KnownAnswer) {
  cryptState c(seq(), seq(), seq());
  uint8_t out[64];
  Block tag = c.ocbEncrypt("", out, seq());
  EXPECT_EQ(hex(tag.data(), 16), "BF3108130773AD5EC70EC69E7875A7B0");
}

// Two states sharing a key, as the server's and the client's.
struct Pair {
  Block key = seq();
  Block a{}, b{};
  cryptState tx, rx;
  Pair() : tx(seq(), ivA(), ivB()), rx(seq(), ivB(), ivA()) {}
  static Block ivA() {
    Block b{};
    b[0] = 250;
    b[1] = 3;
    return b;
  }
  static Block ivB() {
    Block b{};
    b[0] = 9;
    return b;
  }
};

TEST(MumbleCrypt, RoundTripLengths) {
  Pair p;
  for (std::size_t n = 0; n <= 200; ++n) {
    std::string m = plain(n, static_cast<int>(n));
    std::string d = p.tx.encrypt(m);
    ASSERT_EQ(d.size(), n + 4);
    auto r = p.rx.decrypt(d);
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(*r, m) << n;
  }
  EXPECT_EQ(p.rx.good(), 201u);
  EXPECT_EQ(p.rx.late(), 0u);
  EXPECT_EQ(p.rx.lost(), 0u);
}

TEST(MumbleCrypt, NonceAdvancesPerPacket) {
  Pair p;
  std::string a = p.tx.encrypt("same"), b = p.tx.encrypt("same");
  EXPECT_NE(a, b);
  EXPECT_EQ(static_cast<uint8_t>(b[0]), static_cast<uint8_t>(a[0] + 1));
}

TEST(MumbleCrypt, FlipOfForgedLookingBlock) {
  Pair p;
  std::string m(32, '\0');
  m[15] = 5;  // first block: 15 zero bytes
  m[20] = 1;
  auto r = p.rx.decrypt(p.tx.encrypt(m));
  ASSERT_TRUE(r);
  std::string want = m;
  want[0] ^= 1;
  EXPECT_EQ(*r, want);
}

// The receive window: packets encrypted in order, delivered as listed.
TEST(MumbleCrypt, Window) {
  struct Step {
    int packet;  // index into the encrypted sequence
    bool ok;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    uint32_t late, lost;
  };
  std::vector<Case> cases = {
      {"in order", {{0, true}, {1, true}, {2, true}}, 0, 0},
      {"forward jump", {{0, true}, {5, true}, {6, true}}, 0, 4},
      {"late once", {{0, true}, {10, true}, {3, true}, {3, false}, {11, true}}, 1, 9},
      {"late by 29", {{29, true}, {0, true}, {0, false}, {30, true}}, 1, 29},
      {"30 behind", {{30, true}, {0, false}, {31, true}}, 0, 30},
      {"equal to newest", {{0, true}, {0, false}, {1, true}}, 0, 0},
      {"across a wrap", {{0, true}, {3, true}, {4, true}, {8, true}, {9, true}}, 0, 5},
      {"late across a wrap", {{10, true}, {4, true}, {11, true}}, 1, 10},
  };
  for (const Case& c : cases) {
    Pair p;  // ivA byte 0 is 250: packet 5 wraps byte 0
    std::vector<std::string> pk;
    for (int i = 0; i < 40; ++i) pk.push_back(p.tx.encrypt(plain(20, i)));
    // The receiver's nonce starts one before the first packet.
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      auto r = p.rx.decrypt(pk[s.packet]);
      EXPECT_EQ(r.has_value(), s.ok) << c.what << " step " << i;
      if (r) {
        EXPECT_EQ(*r, plain(20, s.packet)) << c.what;
      }
    }
    EXPECT_EQ(p.rx.late(), c.late) << c.what;
    EXPECT_EQ(p.rx.lost(), c.lost) << c.what;
  }
}

TEST(MumbleCrypt, RefusalsLeaveStateAlone) {
  Pair p;
  std::string d = p.tx.encrypt(plain(40));
  const Block before = p.rx.decryptIV();
  std::string wrongTag = d;
  wrongTag[2] ^= 1;
  std::string wrongBody = d;
  wrongBody[10] ^= 1;
  for (const std::string& bad : {wrongTag, wrongBody, std::string("abc")}) {
    auto r = p.rx.decrypt(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDecrypt));
    EXPECT_EQ(r.error().message(), "voice packet failed to decrypt");
  }
  EXPECT_EQ(p.rx.decryptIV(), before);
  EXPECT_EQ(p.rx.good() + p.rx.late() + p.rx.lost(), 0u);
  EXPECT_TRUE(p.rx.decrypt(d));
}

// A final block that decrypts to the delta is refused: the guard against
// forged blocks. Its ciphertext is pad XOR delta, built here with plain AES.
TEST(MumbleCrypt, ForgedFinalBlockRefused) {
  auto aes = [](Block b) {
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(x, EVP_aes_128_ecb(), nullptr, seq().data(), nullptr);
    EVP_CIPHER_CTX_set_padding(x, 0);
    int n = 0;
    EVP_EncryptUpdate(x, b.data(), &n, b.data(), 16);
    EVP_CIPHER_CTX_free(x);
    return b;
  };
  Block delta = aes(seq());
  const uint8_t carry = delta[0] >> 7;
  for (int i = 0; i < 15; ++i) delta[i] = static_cast<uint8_t>((delta[i] << 1) | (delta[i + 1] >> 7));
  delta[15] = static_cast<uint8_t>((delta[15] << 1) ^ (carry ? 0x87 : 0));
  Block len{};
  len[15] = 128;
  for (int i = 0; i < 16; ++i) len[i] ^= delta[i];
  Block pad = aes(len);
  std::string forged(16, '\0');
  for (int i = 0; i < 16; ++i) forged[i] = static_cast<char>(pad[i] ^ delta[i]);
  cryptState c(seq(), seq(), seq());
  uint8_t out[16];
  Block tag;
  EXPECT_FALSE(c.ocbDecrypt(forged, out, seq(), tag));
  forged[15] ^= 1;  // the last byte is not compared
  EXPECT_FALSE(c.ocbDecrypt(forged, out, seq(), tag));
  forged[3] ^= 1;
  EXPECT_TRUE(c.ocbDecrypt(forged, out, seq(), tag));
}

}  // namespace
}  // namespace kelb::mumble

namespace kelb::mumble {
namespace {

// A second implementation, written block by block in Python over the
// cryptography package's AES, decrypts every datagram made here and makes
// datagrams that decrypt here, for plaintexts of 0 to 200 bytes.
TEST(MumbleCrypt, MeetsIndependentPeer) {
  Block key, iv{};
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  iv[0] = 200;  // byte 0 wraps within the run
  iv[1] = 255;  // and carries into byte 2
  cryptState tx(key, iv, iv), rx(key, iv, iv);
  auto pattern = [](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>((7 * k + n) & 255);
    return s;
  };
  const std::string file = ::testing::TempDir() + "voice-datagrams.txt";
  {
    std::ofstream out(file);
    for (std::size_t n = 0; n <= 200; ++n)
      out << hex(reinterpret_cast<const uint8_t*>(tx.encrypt(pattern(n)).data()), n + 4) << "\n";
  }
  const std::string cmd = "python3 " + ::kelb::testing::SourceDir() + "/tests/mumble/ocb2_peer.py " + hex(key.data(), 16) +
                          " " + hex(iv.data(), 16) + " " + file;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_FAIL() << out;
  ASSERT_EQ(st, 0) << out;
  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "decrypted 201");
  std::size_t n = 0;
  while (std::getline(lines, line)) {
    std::string d;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2)
      d.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    auto r = rx.decrypt(d);
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(*r, pattern(n)) << n;
    ++n;
  }
  EXPECT_EQ(n, 201u);
  std::remove(file.c_str());
}

}  // namespace
}  // namespace kelb::mumble
