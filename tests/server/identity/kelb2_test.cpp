// The upgrade of a version-2 data directory made on disk by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/evp.h>

#include "dir_fixture.hpp"
#include "json/writer.hpp"
#include "server/frame/config_json.hpp"
#include "server/identity/kelb2.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server::testing {
namespace {

namespace fs = std::filesystem;

// Lays out an old data directory under /tmp, runs MigrateKelb2 over it and checks the outcome
// through LoadConfig, Directory and the file system. SetUp gives each test an empty directory of
// its own; fixture() fills it and has to run before the migration, which takes its log, fallback
// address and resource store from opts. The last test puts BrokenBlobs into opts.resources to stop
// a first run half way and let a second one finish.
std::string b64(std::string_view raw) {
  std::string out;
  json::AppendBase64(out, raw);
  return out;
}

// The old hash: PBKDF2-HMAC-SHA256, 210000 iterations, 32 bytes.
std::string oldHash(const std::string& password, const std::string& salt) {
  // Lengths are passed explicitly, so a zero byte in the salt or the key does not cut it short.
  // The 32 bytes become 44 base64 characters.
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    210000, EVP_sha256(), sizeof key, key);
  return b64(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
}

// An ofstream makes no folders, so the parents come first. The stream is a temporary that closes
// at the end of its statement, so the text is written out before the function returns.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class Kelb2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/kelb-v2-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    data = tmpl;
    opts.log = Logger(log);
    // A fixed address makes the result the same on every machine; it ends up in the configuration
    // when the old host is empty.
    opts.primaryAddress = [] { return std::string("192.0.2.10"); };
  }
  void TearDown() override { fs::remove_all(data); }
  void fixture() {
    write(data / "config.json",
          "\xEF\xBB\xBF{\"name\":\"Old TAK\",\"host\":\"\",\"tcpPort\":8087,\"wsBind\":\"0.0.0.0\"}");
    std::string salt = "0123456789abcdef";
    // alice is the complete account: of her two serials only ABC123 is also in the revoked list.
    // bob's salt is not base64, "bad name" contains a space and nobody is null. FFFF is revoked
    // without belonging to an account.
    write(data / "users.json",
          "{\"users\":{\"alice\":{\"salt\":\"" + b64(salt) + "\",\"hash\":\"" + oldHash("old-secret", salt) +
              "\",\"created\":\"2023-05-01T10:00:00Z\",\"serials\":[\"ABC123\",\"def456\"]},"
              "\"bob\":{\"salt\":\"not base64!\",\"hash\":\"AAAA\",\"serials\":[]},"
              "\"bad name\":{\"salt\":\"\",\"hash\":\"\"},\"nobody\":null},"
              "\"revoked\":[\"ABC123\",\"FFFF\"]}");
    write(data / "status.json", "{}");
    content = std::string(40, 'z');
    write(data / "files" / "00112233445566778899aabbccddeeff", content);
    // The padding, the newline and the folder all have to go, which leaves report.pdf as the name
    // in the record.
    write(data / "files" / "00112233445566778899aabbccddeeff.name", " uploads/report.pdf \n");
    write(data / "files" / "ffeeddccbbaa99887766554433221100", content);  // same content
    write(data / "files" / "0011223344556677889", "short name");          // 19: candidate
    write(data / "files" / "001122334455667", "fifteen");                 // 15: not one
    write(data / "files" / "00112233445566g7", "with a g");
  }
  fs::path data;
  Kelb2Options opts;
  std::shared_ptr<KeptLog> log = std::make_shared<KeptLog>();
  std::string content;
};

TEST_F(Kelb2Test, RecognisesVersionTwoConfigurations) {
  // The presence of ports marks the new format, even when the object is empty.
  EXPECT_FALSE(isKelb2Config(R"({"ports":{},"host":"x"})"));
  EXPECT_TRUE(isKelb2Config(R"({"host":"x"})"));
  EXPECT_FALSE(isKelb2Config("not json"));
  auto c = kelb2Config(R"({"host":"tak.example"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->address, "tak.example");
  EXPECT_EQ(c->ports.tls, 8089);
  EXPECT_EQ(c->ports.websocket, 8090);
  EXPECT_EQ(c->ports.https, 8443);
  EXPECT_EQ(c->ports.enroll, 8446);
  // Without tcpPort the port stays 0 and anonymous access stays off; tcpPort 8087 further down
  // changes both.
  EXPECT_EQ(c->ports.tcp, 0);
  EXPECT_FALSE(c->allowAnonymous);
  EXPECT_EQ(c->ports.http, 0);
  EXPECT_TRUE(c->websocketAnonymous);
  EXPECT_EQ(c->calls.turnPort, -1);
  c = kelb2Config(R"({"host":"h","tcpPort":8087,"wsBind":"10.0.0.5"})");
  EXPECT_EQ(c->ports.tcp, 8087);
  EXPECT_TRUE(c->allowAnonymous);
  EXPECT_EQ(c->websocketBind, "10.0.0.5");
  EXPECT_EQ(kelb2Config(R"({"host":"h","wsBind":"::"})")->websocketBind, "");
  // LoadConfig reads one through the hook instead of failing.
  write(data / "config.json", R"({"host":"old.example"})");
  auto loaded = LoadConfig(data.string(), kelb2Config);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->address, "old.example");
}

TEST_F(Kelb2Test, UpgradesAccountsFilesAndConfiguration) {
  fixture();
  auto r = MigrateKelb2(data.string(), opts);
  ASSERT_TRUE(r) << r.error().message();
  // The value tells whether an upgrade took place: true here, false for the second call below,
  // which finds the new configuration.
  EXPECT_TRUE(*r);
  for (const char* f : {"config.json", "users.json", "status.json"})
    EXPECT_TRUE(fs::exists(data / "backup-2.x" / f)) << f;
  auto cfg = LoadConfig(data.string(), kelb2Config);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->name, "Old TAK");
  EXPECT_EQ(cfg->address, "192.0.2.10");
  EXPECT_EQ(cfg->ports.tcp, 8087);
  // LoadConfig is given the hook and so reads either format; only the raw text shows that the file
  // itself was rewritten.
  std::ifstream saved(data / "config.json");
  std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"ports\""), std::string::npos);
  EXPECT_FALSE(*MigrateKelb2(data.string(), opts));  // done once

  auto dir = Directory::OpenDirectory((data / "db").string());
  ASSERT_TRUE(dir);
  // The old password has to work unchanged, since only its hash was there to carry over.
  EXPECT_TRUE((*dir)->CheckPassword("", "alice", "old-secret", PasswordUse::SignIn));
  auto alice = (*dir)->User("alice");
  ASSERT_EQ(alice->certs.size(), 2u);
  // Serials are stored in lower case and in their old order, while IsRevoked also finds them in
  // upper case.
  EXPECT_EQ(alice->certs[0].serial, "abc123");
  EXPECT_TRUE(alice->certs[0].revoked);
  EXPECT_FALSE(alice->certs[1].revoked);
  EXPECT_EQ(alice->certs[0].source, "kelb-tak 2");
  EXPECT_TRUE((*dir)->IsRevoked("ABC123"));
  // No account lists this serial, so the revocation has to be carried over on its own.
  EXPECT_TRUE((*dir)->IsRevoked("ffff"));
  auto bob = (*dir)->User("bob");
  ASSERT_TRUE(bob);
  // An unusable salt costs bob his password but not his account.
  EXPECT_TRUE(bob->hash.empty());
  EXPECT_FALSE((*dir)->User("bad name"));
  bool warned = false;
  // Both texts have to stand in the same log line, so a warning about another user does not count.
  for (const auto& l : log->snapshot())
    warned = warned ||
             (l.find("without a password") != std::string::npos && l.find("users=bob") != std::string::npos);
  EXPECT_TRUE(warned);
  (*dir)->Close();

  // Files: moved into the blob store, one blob for equal content, a record for each.
  EXPECT_FALSE(fs::exists(data / "files" / "00112233445566778899aabbccddeeff"));
  EXPECT_FALSE(fs::exists(data / "files" / "00112233445566778899aabbccddeeff.name"));
  EXPECT_TRUE(fs::exists(data / "files" / "001122334455667"));
  EXPECT_TRUE(fs::exists(data / "files" / "00112233445566g7"));
  EXPECT_FALSE(fs::exists(data / "files" / "0011223344556677889"));
  std::ifstream res(data / "db" / "resources.jsonl");
  std::string lines((std::istreambuf_iterator<char>(res)), std::istreambuf_iterator<char>());
  EXPECT_NE(lines.find(R"("name":"report.pdf","mimeType":"application/pdf")"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("uid":"ffeeddccbbaa99887766554433221100")"), std::string::npos);
  EXPECT_NE(lines.find(R"("name":"ffeeddccbbaa99887766554433221100.zip","mimeType":"application/zip")"),
            std::string::npos);
  // A blob is recognised by its 64-character name, which the leftover files with their short names
  // cannot match. The search is recursive, so it does not depend on the folder layout below files.
  int blobs = 0;
  for (auto& e : fs::recursive_directory_iterator(data / "files"))
    blobs += e.is_regular_file() && e.path().filename().string().size() == 64;
  EXPECT_EQ(blobs, 2);  // the 40-byte content once, the 19-name file once
}

// Passes everything to the default store but can place blobs where no folder
// can be made, so that moving a file fails after its record was stored.
class BrokenBlobs final : public Kelb2Resources {
 public:
  BrokenBlobs(std::unique_ptr<Kelb2Resources> in, bool broken) : in_(std::move(in)), broken_(broken) {}
  std::string blobPath(std::string_view hash) override {
    // /dev/null is a device and not a folder, so no path below it can be created, whatever rights
    // the test runs with.
    return broken_ ? "/dev/null/" + std::string(hash) : in_->blobPath(hash);
  }
  bool has(std::string_view uid) override { return in_->has(uid); }
  Status put(const Kelb2File& f) override {
    ++puts;
    return in_->put(f);
  }
  void close() override { in_->close(); }
  // Static because the migration owns the store and each run gets a new one; the count has to add
  // up over both runs.
  static inline int puts = 0;

 private:
  std::unique_ptr<Kelb2Resources> in_;
  bool broken_;
};

TEST_F(Kelb2Test, ARetryAfterAFailedFileStepLosesNothing) {
  fixture();
  // Captured by reference, so clearing it later changes what the same factory builds for the
  // second run.
  bool broken = true;
  opts.resources = [&](const std::string& d) -> Result<std::unique_ptr<Kelb2Resources>> {
    auto in = OpenKelb2Resources(d);
    if (!in) return in;
    return std::unique_ptr<Kelb2Resources>(std::make_unique<BrokenBlobs>(std::move(*in), broken));
  };
  auto first = MigrateKelb2(data.string(), opts);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("could not move the shared files over"), std::string::npos);
  // One put means that the record is stored before the move, and that the run stops at the first
  // file it cannot move.
  EXPECT_EQ(BrokenBlobs::puts, 1);
  // The record is in, the file still where it was, config.json still the old one.
  EXPECT_TRUE(fs::exists(data / "files" / "00112233445566778899aabbccddeeff"));
  // The fixture's file begins with a byte order mark, which has to be stripped before the text is
  // parsed as JSON.
  EXPECT_TRUE(isKelb2Config(json::StripBOM([&] {
    std::ifstream in(data / "config.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }())));
  broken = false;
  auto second = MigrateKelb2(data.string(), opts);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(fs::exists(data / "files" / "00112233445566778899aabbccddeeff"));
  // The fixture has three candidates: one was recorded in the first run and the other two in the
  // second.
  EXPECT_EQ(BrokenBlobs::puts, 3);  // the first file's record was not stored twice
  auto dir = Directory::OpenDirectory((data / "db").string());
  EXPECT_TRUE((*dir)->CheckPassword("", "alice", "old-secret", PasswordUse::SignIn));
  (*dir)->Close();
}

}  // namespace
}  // namespace kelb::server::testing
