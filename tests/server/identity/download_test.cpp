// Downloads straight into a file against a small HTTPS file server on
// 127.0.0.1: the byte limit on announced and unannounced lengths, answers
// that are not kept, https-only redirects and the SSL_CERT_FILE bundle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "child.hpp"
#include "dir_fixture.hpp"
#include "proc.hpp"
#include "server/identity/http_client.hpp"
#include "support/paths.hpp"

namespace kelb::server::testing {
namespace {

namespace fs = std::filesystem;

std::string fileServerScript() {
  return ::kelb::testing::SourceDir() + "/tests/data/identity/download_server.py";
}

// Starts two file servers, one with TLS and one without, and a client that trusts only the
// certificate made here. The certificate files must exist before the TLS server starts, as it gets
// their paths as arguments.
class DownloadTest : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    cert = folder + "/cert.pem";
    key = folder + "/key.pem";
    // The address goes in as a subjectAltName because clients match an IP address against that
    // entry. `2>&1` brings openssl's messages into r.out for the assertion below.
    auto r = runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                        key + " -out " + cert + " 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out;
    // With a certificate and key the script serves HTTPS, without them plain HTTP. The Child
    // constructor waits for the port line, so both ports are known once it returns; 0 means that
    // none was printed.
    tls = std::make_unique<Child>(std::vector<std::string>{kPython, fileServerScript(), cert, key});
    plain = std::make_unique<Child>(std::vector<std::string>{kPython, fileServerScript()});
    ASSERT_GT(tls->port(), 0);
    ASSERT_GT(plain->port(), 0);
    https = "https://127.0.0.1:" + std::to_string(tls->port());
    http = "http://127.0.0.1:" + std::to_string(plain->port());
    HttpClientSettings s;
    // The certificate is self-signed, so it serves as its own trust root.
    s.trustFile = cert;
    client = *NewCurlClient(s);
    target = folder + "/out.bin";
  }
  // Each fetch goes to the same `target`, so a file left by one download is still there when the
  // next begins.
  Result<HttpResult> fetch(const std::string& url, uint64_t limit, bool httpsOnly = false) {
    OutgoingRequest r;
    r.url = url;
    r.httpsOnly = httpsOnly;
    return client->download(r, target, limit);
  }

  std::string cert, key, https, http, target;
  std::unique_ptr<Child> tls, plain;
  std::shared_ptr<HttpClient> client;
};

TEST_F(DownloadTest, TheLimitHoldsForAnnouncedAndUnannouncedLengths) {
  struct Case {
    const char* path;
    uint64_t size, limit;
    bool kept;
  };
  // The limit is inclusive: 300000 bytes against 300000 are kept, one more is not. Each case over
  // the limit follows one that left a file, so it also shows that the earlier file does not
  // remain. Zero bytes with a limit of zero still give an empty file.
  for (const Case& c : {Case{"/file", 300000, 300000, true}, Case{"/file", 300001, 300000, false},
                        Case{"/chunked", 300000, 300000, true}, Case{"/chunked", 300001, 300000, false},
                        Case{"/file", 0, 0, true}}) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size) + "/" + std::to_string(c.limit));
    auto r = fetch(https + c.path + "?n=" + std::to_string(c.size), c.limit);
    ASSERT_TRUE(r) << r.error().message();
    // Going over the limit is no transport error: the result is good and only marked as truncated.
    EXPECT_EQ(r->truncated, !c.kept);
    EXPECT_EQ(fs::exists(target), c.kept);
    if (c.kept) {
      EXPECT_EQ(r->bytes, c.size);
      EXPECT_EQ(fs::file_size(target), c.size);
      EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

TEST_F(DownloadTest, FailedAnswersLeaveNoFile) {
  // An HTTP error status is still a good result. Its body comes back in memory and nothing is
  // written to the target.
  auto r = fetch(https + "/missing", 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "no such file");
  EXPECT_FALSE(fs::exists(target));

  // A body that stops half way is a transport error.
  r = fetch(https + "/cut?n=200000", 1 << 20);
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(target));

  // A file that cannot be created is named in the error.
  OutgoingRequest req;
  req.url = https + "/file?n=10";
  auto bad = client->download(req, folder + "/no/such/dir/out.bin", 100);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("no/such/dir"), std::string::npos);
}

TEST_F(DownloadTest, HttpsOnlyRefusesPlainURLsAndRedirects) {
  // The inner URL is escaped so that its own "?" and "=" stay part of the outer `url` parameter.
  auto toPlain = https + "/to?url=" + queryEscape(http + "/file?n=10");
  auto toTLS = https + "/to?url=" + queryEscape(https + "/file?n=10");
  EXPECT_FALSE(fetch(http + "/file?n=10", 100, true));
  // The first request here is HTTPS and only the redirect leads to plain HTTP, so the rule has to
  // hold for every hop and not just for the URL given.
  EXPECT_FALSE(fetch(toPlain, 100, true));
  EXPECT_FALSE(fs::exists(target));
  auto r = fetch(toTLS, 100, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->bytes, 10u);
  // Without the mode a redirect to plain HTTP is followed.
  r = fetch(toPlain, 100);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->bytes, 10u);
}

TEST_F(DownloadTest, SslCertFileIsTheTrustWithoutATrustFile) {
  client = *NewCurlClient({});
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied at once, because setenv and unsetenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(fetch(https + "/file?n=10", 100));
  // The client was made before the variable was set, so the variable must be read when a download
  // runs, not when the client is made.
  setenv("SSL_CERT_FILE", cert.c_str(), 1);
  auto r = fetch(https + "/file?n=10", 100);
  // The old value is put back before the ASSERT, which would otherwise leave the test early with
  // the variable still changed for later tests in this process.
  if (old) setenv("SSL_CERT_FILE", saved.c_str(), 1); else unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->bytes, 10u);
}

}  // namespace
}  // namespace kelb::server::testing
