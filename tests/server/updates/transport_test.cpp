// The update package over the libcurl transport against the stand-in site:
// what the site's failures become, the size limit, and HTTPS with the
// bundle of SSL_CERT_FILE and its redirects.
#include <fcntl.h>
#include <unistd.h>

#include "server/updates/transport.hpp"
#include "site.hpp"

namespace kelb::server::test {
namespace {

using namespace std::chrono_literals;

class UpdateTransport : public StandInSite {
 protected:
  void SetUp() override {
    StandInSite::SetUp();
    target_ = (bin_ / "kelb-tak").string();
  }
  void TearDown() override {
    ::unsetenv("KELB_TAK_BASE");
    ::unsetenv("SSL_CERT_FILE");
    StandInSite::TearDown();
  }
  void useBase(const std::string& b) { ::setenv("KELB_TAK_BASE", b.c_str(), 1); }
  update::Transport t_ = updateTransport(60s);
  std::string target_;
};

TEST_F(UpdateTransport, FailuresOfTheSiteLeaveTheProgramAlone) {
  publishNewer();
  startSite();
  const std::string before = sumOf(target_);

  useBase(base() + "/status/500");
  auto r = update::Latest(t_, "0.1.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), base() + "/status/500/SHA256SUMS-kelb-tak.txt: HTTP 500");
  EXPECT_EQ(requests(), std::vector<std::string>{"/status/500/SHA256SUMS-kelb-tak.txt"});
  EXPECT_NE(site->err.find("agent kelb-tak-updater\n"), std::string::npos) << site->err;

  // A build that stops half way: the transfer's error, no file left.
  useBase(base() + "/cut");
  r = update::Latest(t_, "0.1.0");
  ASSERT_TRUE(r) << r.error().message();
  auto st = r->Install(t_, target_);
  ASSERT_FALSE(st);
  EXPECT_EQ(sumOf(target_), before);
  EXPECT_TRUE(besideCopy().empty()) << besideCopy()[0];

  // One byte past the limit is refused (a sparse file on the site).
  useBase(base());
  {
    const int fd = ::open((site_ / update::AssetName()).c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(update::kMaxDownload + 1)), 0);
    ::close(fd);
  }
  const std::string digest(64, 'a');
  std::ofstream(site_ / update::kSumsName, std::ios::trunc) << fmt::format(
      "{0}  {1}\n{0}  {2}\n", digest, update::AssetName(), update::VersionedAssetName("9.9.9"));
  r = update::Latest(t_, "0.1.0");
  ASSERT_TRUE(r) << r.error().message();
  st = r->Install(t_, target_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), update::ErrTooLarge.text);
  EXPECT_EQ(sumOf(target_), before);
  EXPECT_TRUE(besideCopy().empty()) << besideCopy()[0];
}

TEST_F(UpdateTransport, HTTPSTrustsTheBundleAndRedirectsOnlyToHTTPS) {
  const std::string cert = (fs::path(root_) / "cert.pem").string(),
                    key = (fs::path(root_) / "key.pem").string();
  kelb::testing::Proc gen("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                               "-subj", "/CN=127.0.0.1", "-addext",
                                               "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_EQ(gen.Wait(60s), 0) << gen.err;
  publishNewer();
  startSite(0, cert, key);

  // Without the bundle the site's certificate is not trusted.
  useBase(base("https"));
  EXPECT_FALSE(update::Latest(t_, "0.1.0"));

  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  update::Transport t = updateTransport(60s);
  auto r = update::Latest(t, "0.1.0");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Version, "9.9.9");
  ASSERT_TRUE(r->Install(t, target_));
  EXPECT_EQ(sumOf(target_), newerSum());

  useBase(base("https") + "/tohttps");
  EXPECT_TRUE(update::Latest(t, "0.1.0"));
  useBase(base("https") + "/tohttp");
  const size_t asked = requests().size();
  r = update::Latest(t, "0.1.0");
  ASSERT_FALSE(r);
  // The plain http address was never asked for.
  auto after = requests();
  ASSERT_EQ(after.size(), asked + 1);
  EXPECT_EQ(after.back(), "/tohttp/SHA256SUMS-kelb-tak.txt");
}

}  // namespace
}  // namespace kelb::server::test
