// The certificate obtained through ACME on a running server, against pebble
// with real HTTP-01 validation (pebble's DNS stand-in answers 127.0.0.1 for
// tak.test): the task at start, the challenge listener, the status and
// renewal routes, renewal by age and by names, and a failing ACME server.
#include <sys/stat.h>

#include <cstdlib>

#include "acme/pebble.hpp"
#include "fixture.hpp"
#include "server/certs/acme_state.hpp"
#include "server/certs/public_cert.hpp"

namespace kelb::server::test {
namespace {

class ACMEServer : public CertServer {
 protected:
  // challengePort 0: the HTTP port answers the challenges.
  void start(bool ownChallengePort) {
    challenge_ = ownChallengePort ? kelb::testing::FreePort() : 0;
    http_ = kelb::testing::FreePort();
    pebble_ = std::make_unique<kelb::testing::Pebble>(ownChallengePort ? challenge_ : http_, false);
    ASSERT_TRUE(pebble_->ready()) << pebble_->log();
    ::setenv("KELB_TAK_ACME_CA_FILE", pebble_->caFile.c_str(), 1);
    CertServer::SetUp();
  }
  void SetUp() override {}
  std::string extraConfig() override {
    return fmt::format(R"("letsEncrypt": {{"enabled": true, "email": "ops@tak.test", "domains": ["tak.test"],
                          "directory": "{}", "challengePort": {}}},)",
                       pebble_->directory(), challenge_);
  }
  // CertServer picks the HTTP port itself; the one pebble validates on is
  // handed in before.
  bj::object status() {
    auto r = srv_->LocalRequest("GET", "/api/letsencrypt", "");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parseJSON(r.body);
    return v.is_object() ? v.as_object() : bj::object();
  }
  std::string serial() {
    auto c = srv_->PublicCertificates().ACME();
    return c ? pki::SerialHex(c->leaf()) : std::string();
  }
  bool issued() { return !serial().empty(); }
  // The certificate is published a moment before its order is marked done.
  bool settled() {
    auto st = status();
    return issued() && st.contains("running") && !st.at("running").as_bool();
  }
  std::string shownIssuer(int port, const std::string& name) {
    auto r = openssl({"s_client", "-connect", fmt::format("127.0.0.1:{}", port), "-servername", name});
    return r.out + r.err;
  }

  int challenge_ = 0;
  std::unique_ptr<kelb::testing::Pebble> pebble_;
};

TEST_F(ACMEServer, ObtainsAtStartOnItsChallengePortAndRenews) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  ASSERT_TRUE(until([&] { return settled(); }, 60s)) << pebble_->log() << status();
  auto st = status();
  EXPECT_EQ(st.at("enabled").as_bool(), true);
  EXPECT_EQ(st.at("error").as_string(), "");
  EXPECT_EQ(st.at("running").as_bool(), false);
  EXPECT_NE(st.at("lastTry").as_string(), "");
  EXPECT_NE(st.at("expires").as_string(), "");
  EXPECT_EQ(bj::serialize(st.at("names")), R"(["tak.test"])");
  EXPECT_NE(std::string(st.at("issuer").as_string()).find("Pebble"), std::string::npos) << st;
  EXPECT_EQ(bj::serialize(st.at("domains")), R"(["tak.test"])");

  // Owner-only key files; the enrollment port shows the certificate for its
  // name, and the dashboard hears who vouches for it.
  struct stat sb {};
  for (const char* f : {"certs/acme.key", "certs/acme-account.key"}) {
    ASSERT_EQ(::stat(path(f).c_str(), &sb), 0) << f;
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << f;
  }
  EXPECT_NE(shownIssuer(enroll_, "tak.test").find("Pebble"), std::string::npos);
  EXPECT_EQ(shownIssuer(enroll_, "other.test").find("Pebble"), std::string::npos);
  EXPECT_EQ(srv_->EnrollTrust(), std::make_pair(true, std::string("Let's Encrypt")));
  // The challenge listener is gone once the order is done.
  EXPECT_TRUE(until([&] { return !kelb::testing::portOpen(challenge_); }));

  // Not due: nothing happens; 10 days before the end, it renews.
  const std::string first = serial();
  ASSERT_TRUE(srv_->ACME().Renew(false));
  EXPECT_EQ(serial(), first);
  const auto ends = srv_->PublicCertificates().ACME()->leaf().NotAfter();
  srv_->ACME().SetClock([ends] { return ends - std::chrono::hours(24 * 10); });
  ASSERT_TRUE(srv_->ACME().Renew(false)) << status();
  EXPECT_NE(serial(), first);
  srv_->ACME().SetClock({});

  // POST renews at once; the reply does not wait.
  const std::string second = serial();
  auto post = srv_->LocalRequest("POST", "/api/letsencrypt", "{}");
  EXPECT_EQ(post.status, 202);
  EXPECT_EQ(post.body.find(R"("ok":true)") != std::string::npos, true) << post.body;
  EXPECT_TRUE(until([&] { return serial() != second; }, 60s)) << status();

  // Other names: the configuration change wakes the task.
  auto [cfg, changed] = srv_->UpdateConfig([](Config& c) -> Status {
    c.letsEncrypt.domains = {"tak.test", "www.tak.test"};
    return Ok();
  });
  ASSERT_TRUE(changed);
  EXPECT_TRUE(until(
      [&] {
        auto c = srv_->PublicCertificates().ACME();
        return c && c->leaf().DNSNames().size() == 2;
      },
      60s))
      << status();
  EXPECT_NE(shownIssuer(enroll_, "www.tak.test").find("Pebble"), std::string::npos);

  // A server that cannot be reached: the error shows, the certificate stays,
  // and the next automatic try waits an hour even when one is due.
  // The clock is set before the change so that the try the change wakes
  // is due; the test waits for that try to fail, else it could land in the
  // middle of the steps below.
  const std::string kept = serial();
  const auto due = srv_->PublicCertificates().ACME()->leaf().NotAfter() - std::chrono::hours(24);
  srv_->ACME().SetClock([due] { return due; });
  auto [cfg2, broke] = srv_->UpdateConfig([&](Config& c) -> Status {
    c.letsEncrypt.directory = fmt::format("https://127.0.0.1:{}/dir", kelb::testing::FreePort());
    return Ok();
  });
  ASSERT_TRUE(broke);
  EXPECT_TRUE(until([&] {
    auto st = status();
    return st.contains("error") && st.at("error").as_string() != "" && !st.at("running").as_bool();
  })) << status();
  EXPECT_EQ(serial(), kept);
  EXPECT_FALSE(srv_->ACME().Renew(true));
  EXPECT_NE(std::string(status().at("error").as_string()), "");
  EXPECT_EQ(serial(), kept);
  const std::string tried = std::string(status().at("lastTry").as_string());
  ASSERT_TRUE(srv_->ACME().Renew(false));
  EXPECT_EQ(std::string(status().at("lastTry").as_string()), tried);
  srv_->ACME().SetClock([due] { return due + std::chrono::minutes(61); });
  EXPECT_FALSE(srv_->ACME().Renew(false));
  EXPECT_NE(std::string(status().at("lastTry").as_string()), tried);
  EXPECT_EQ(serial(), kept);
  EXPECT_NE(shownIssuer(enroll_, "tak.test").find("Pebble"), std::string::npos);
}

TEST_F(ACMEServer, TheHTTPPortAnswersTheChallenges) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  ASSERT_TRUE(until([&] { return issued(); }, 60s)) << pebble_->log() << status();
  // Only waiting tokens are answered; unsafe ones never reach the table.
  for (const char* t : {"nothing-waits", "..", "a%2Fb", "a.b"}) {
    auto r = curl({fmt::format("http://127.0.0.1:{}/.well-known/acme-challenge/{}", http_, t)});
    EXPECT_EQ(r.status, 404) << t;
  }
  auto r =
      curl({fmt::format("http://127.0.0.1:{}/.well-known/acme-challenge/{}", http_, std::string(300, 'a'))});
  EXPECT_EQ(r.status, 404);
}

class ACMEOff : public CertServer {};

TEST_F(ACMEOff, RoutesAndJobWhenTurnedOff) {
  auto st = srv_->LocalRequest("GET", "/api/letsencrypt", "");
  ASSERT_EQ(st.status, 200);
  auto v = parseJSON(st.body).as_object();
  EXPECT_EQ(v.at("enabled").as_bool(), false);
  EXPECT_FALSE(v.contains("error"));
  auto post = srv_->LocalRequest("POST", "/api/letsencrypt", "{}");
  EXPECT_EQ(post.status, 400);
  EXPECT_NE(post.body.find("turn on Let's Encrypt first"), std::string::npos);
  auto run = srv_->LocalRequest("POST", "/api/jobs/letsencrypt/run", "");
  EXPECT_EQ(run.status, 200) << run.body;
  EXPECT_TRUE(until([&] {
    auto jobs = srv_->LocalRequest("GET", "/api/jobs", "");
    return jobs.body.find("the Let's Encrypt setting is off") != std::string::npos;
  }));
  // Administrators only.
  auto anon = curl({fmt::format("http://127.0.0.1:{}/api/letsencrypt", http_)});
  EXPECT_TRUE(anon.status == 401 || anon.status == 403) << anon.status;
}

}  // namespace
}  // namespace kelb::server::test
