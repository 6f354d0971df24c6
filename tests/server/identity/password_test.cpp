/*
 * Checks password hashes in three ways: the stored text form, agreement with Python's own key
 * derivation, and refusal of damaged or weak input. HashPassword picks salt and count itself,
 * while hashPasswordWith lets a test choose them. checkHash answers yes or no, and checkHashDetail
 * tells a wrong password from a hash that cannot be used. The comparison with Python needs python3
 * on the path and a writable /tmp.
 */
#include "server/identity/password.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/identity/secrets.hpp"

namespace kelb::server {
namespace {

// Keeps empty fields, so the number of parts is exact: a trailing dollar sign yields one more,
// empty, field, and an empty string yields a single empty one.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t d = s.find('$', start);
    // At the last field d is npos, which as a length means everything up to the end.
    out.push_back(s.substr(start, d == std::string::npos ? d : d - start));
    if (d == std::string::npos) return out;
    start = d + 1;
  }
}

// Trailing line ends are cut so that what Python prints compares equal to a plain "ok". A command
// that cannot be started gives an empty string, which fails the caller's comparison.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Password, HashHasTheStoredForm) {
  std::string h = HashPassword("correct horse");
  auto f = split(h);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], "pbkdf2-sha256");
  EXPECT_EQ(f[1], "120000");
  // Unpadded base64 turns 16 salt bytes into 22 characters and 32 key bytes into 43. With the
  // 13-character scheme, the 6-digit count and three separators that makes 87.
  EXPECT_EQ(f[2].size(), 22u);
  EXPECT_EQ(f[3].size(), 43u);
  EXPECT_EQ(h.size(), 87u);
  EXPECT_TRUE(checkHash(h, "correct horse"));
  EXPECT_FALSE(checkHash(h, "correct horsf"));
  EXPECT_NE(HashPassword("correct horse"), h);  // fresh salt each time
}

// Runs a Python script (written to a private temporary file) with the arguments.
std::string python(const std::string& script, const std::string& args) {
  char path[] = "/tmp/kelb-identity-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  FILE* f = fdopen(fd, "w");
  fputs(script.c_str(), f);
  // Closing writes out the buffered script, which must happen before python3 opens the file.
  fclose(f);
  std::string out = run(std::string("python3 ") + path + " " + args);
  unlink(path);
  return out;
}

// Python's hashlib derives the same key independently, in both directions.
TEST(Password, AgreesWithPythonHashlib) {
  // These are the UTF-8 bytes that Python's encode() makes from the same word, so the check covers
  // text beyond ASCII.
  std::string h = HashPassword("p\xc3\xa4ss word");
  auto f = split(h);
  // The fields are passed one by one because the shell would expand the dollar signs of a whole
  // hash. Python's decoder wants the padding that the stored form omits, so pad puts it back.
  EXPECT_EQ(python("import base64,hashlib,sys\n"
                   "pad=lambda s: s+'='*(-len(s)%4)\n"
                   "salt=base64.b64decode(pad(sys.argv[1])); key=base64.b64decode(pad(sys.argv[2]))\n"
                   "dk=hashlib.pbkdf2_hmac('sha256','p\\u00e4ss word'.encode(),salt,int(sys.argv[3]),32)\n"
                   "print('ok' if dk==key else 'bad')\n",
                   f[2] + " " + f[3] + " " + f[1]),
            "ok");

  // A carried-over hash with another count, made by Python.
  std::string v2 = python(
      "import base64,hashlib\n"
      "s=bytes(range(16)); k=hashlib.pbkdf2_hmac('sha256',b'old-secret',s,210000,32)\n"
      "e=lambda b: base64.b64encode(b).decode().rstrip('=')\n"
      "print('pbkdf2-sha256$210000$'+e(s)+'$'+e(k))\n",
      "");
  ASSERT_EQ(split(v2).size(), 4u) << v2;
  EXPECT_TRUE(checkHash(v2, "old-secret"));
  EXPECT_FALSE(checkHash(v2, "old-secreT"));
}

TEST(Password, RefusesMalformedOrWeakHashes) {
  std::string salt(16, 'S');
  // A count of 1000 is far below what HashPassword uses and is still accepted, so the cases below
  // fail for the field they change and not for the count they share.
  std::string good = hashPasswordWith("pw", salt, 1000);
  ASSERT_TRUE(checkHash(good, "pw"));
  auto f = split(good);
  std::string key = f[3];
  std::string salt64 = f[2];
  std::string shortKey = base64Std(std::string(16, 'k'));
  std::string shortSalt = base64Std(std::string(8, 's'));
  // A short salt with a key that does match it is still refused.
  std::string weakSalt = hashPasswordWith("pw", std::string(8, 's'), 1000);
  struct Case {
    std::string hash;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"pbkdf2-sha256$0$" + salt64 + "$" + key, "count 0"},
      {"pbkdf2-sha256$10000001$" + salt64 + "$" + key, "count too large"},
      {"pbkdf2-sha256$-5$" + salt64 + "$" + key, "negative count"},
      {"pbkdf2-sha256$1e3$" + salt64 + "$" + key, "not decimal"},
      {"pbkdf2-sha256$1000$" + salt64 + "==$" + key, "padded salt"},
      {"pbkdf2-sha256$1000$" + salt64 + "$" + key + "=", "padded key"},
      {"pbkdf2-sha256$1000$" + salt64 + "$" + key + "$x", "five fields"},
      {"pbkdf2-sha1$1000$" + salt64 + "$" + key, "other scheme"},
      {"pbkdf2-sha256$1000$" + salt64 + "$", "empty key"},
      {"pbkdf2-sha256$1000$" + salt64 + "$" + shortKey, "16-byte key"},
      {"pbkdf2-sha256$1000$" + shortSalt + "$" + key, "8-byte salt"},
      {weakSalt, "8-byte salt that matches"},
      {"pbkdf2-sha256$1000$" + salt64 + "$" + key.substr(0, 42) + "!", "bad character"},
  };
  for (const auto& c : cases) {
    // Unusable must stay distinct from Mismatch: the first speaks about the stored hash, the
    // second about the password.
    EXPECT_EQ(checkHashDetail(c.hash, "pw"), HashCheck::Unusable) << c.why;
    EXPECT_FALSE(checkHash(c.hash, "pw")) << c.why;
  }
  EXPECT_EQ(checkHashDetail(good, "other"), HashCheck::Mismatch);
}

TEST(Password, PlaceholderIsUsableAndMatchesNothingObvious) {
  // Mismatch instead of Unusable shows that the placeholder passes all the checks of form.
  EXPECT_EQ(checkHashDetail(kPlaceholderHash, ""), HashCheck::Mismatch);
  EXPECT_EQ(checkHashDetail(kPlaceholderHash, "password"), HashCheck::Mismatch);
}

TEST(Password, DigestSeparatesNameFromPassword) {
  EXPECT_EQ(digest("alice", "secret"), digest("alice", "secret"));
  EXPECT_NE(digest("alice", "secret"), digest("alice", "secreT"));
  // Both pairs join to "alicesecret", so a digest over the bare concatenation would be the same
  // for the two accounts.
  EXPECT_NE(digest("alic", "esecret"), digest("alice", "secret"));
}

}  // namespace
}  // namespace kelb::server
