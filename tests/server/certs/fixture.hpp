// A running server for the certificate tests: enrollment, HTTPS, HTTP and TLS
// stream ports on free loopback ports, users alice (group A), bob (B) and
// carol (A), certificate requests made with the openssl command line, and
// curl trusting the server's CA.
#pragma once

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../http/support.hpp"
#include "../transport/tak_client.hpp"
#include "cmd/proc.hpp"
#include "json/writer.hpp"
#include "pki/cert.hpp"
#include "pki/pki.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server::test {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

inline bj::value parseJSON(const std::string& s) {
  boost::system::error_code ec;
  auto v = bj::parse(s, ec);
  return ec ? bj::value(nullptr) : v;
}

// Runs a program to the end.
inline kelb::testing::Ran run(const std::string& program, std::vector<std::string> args,
                              std::chrono::milliseconds limit = 60s) {
  kelb::testing::Proc p(program, std::move(args));
  int st = p.Wait(limit);
  return {st, p.out, p.err};
}

inline kelb::testing::Ran openssl(std::vector<std::string> args) {
  return run("/usr/bin/openssl", std::move(args));
}

// Polls f every 20 ms until it holds or the limit passes.
template <class F>
bool until(F f, std::chrono::milliseconds limit = 15s) {
  return kelb::testing::PollUntil(std::move(f), limit);
}

class CertServer : public ::testing::Test {
 protected:
  // Extra members of config.json, each a "key": value text ending in ",".
  virtual std::string extraConfig() { return ""; }

  void SetUp() override {
    root_ = kelb::testing::TempDir("kelb-certs");
    if (http_ == 0) http_ = kelb::testing::FreePort();  // a test may pick it before
    https_ = kelb::testing::FreePort();
    enroll_ = kelb::testing::FreePort();
    tls_ = kelb::testing::FreePort();
    writeFile(fs::path(root_) / "config.json",
              fmt::format(R"({{"address": "127.0.0.1", "allowAnonymous": true, {}
                "certificates": {{"organization": "Field Org", "unit": "Field Unit", "clientDays": 90}},
                "mesh": {{"enabled": false}},
                "ports": {{"tcp": 0, "tcpAlt": 0, "tls": {}, "udp": 0, "http": {}, "https": {}, "enroll": {},
                           "websocket": 0, "api": 0}}}})",
                          extraConfig(), tls_, http_, https_, enroll_));
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    auto admin = srv_->EnsureAdmin("admin-pass-1");
    ASSERT_TRUE(admin);
    admin_ = admin->user;
    Directory& d = srv_->Directory();
    ASSERT_TRUE(d.AddUser("alice", "alice-pass-1", false, {"A"}));
    ASSERT_TRUE(d.AddUser("bob", "bob-pass-1", false, {"B"}));
    ASSERT_TRUE(d.AddUser("carol", "carol-pass-1", false, {"A"}));
    beforeStart();
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
    caFile_ = (fs::path(root_) / "test-ca.pem").string();
    writeFile(caFile_, srv_->PKI()->CA().CertPEM);
  }
  virtual void beforeStart() {}
  void TearDown() override {
    if (srv_) srv_->Stop();
    srv_.reset();
    fs::remove_all(root_);
  }

  std::string password(const std::string& user) const {
    return user == admin_ ? "admin-pass-1" : user + "-pass-1";
  }
  std::string path(const std::string& name) const { return (fs::path(root_) / name).string(); }

  // A key and a request made by openssl req; kind "rsa2048", "rsa1024",
  // "ec256", "ec384", "secp256k1" or "dsa". The request names subject.
  struct Request {
    std::string key, csr;  // file paths
  };
  Request makeCSR(const std::string& name, const std::string& kind = "rsa2048",
                  const std::string& subject = "/CN=mallory") {
    Request r{path(name + ".key"), path(name + ".csr")};
    std::vector<std::string> args{"req", "-new", "-nodes", "-subj", subject, "-keyout", r.key, "-out", r.csr};
    if (kind == "rsa2048" || kind == "rsa1024") {
      args.insert(args.end(), {"-newkey", kind == "rsa2048" ? "rsa:2048" : "rsa:1024"});
    } else if (kind == "dsa") {
      auto p = openssl({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:2048",
                        "-out", path(name + ".param")});
      EXPECT_EQ(p.status, 0) << p.err;
      args.insert(args.end(), {"-newkey", "dsa:" + path(name + ".param")});
    } else {
      std::string curve = kind == "ec256" ? "prime256v1" : kind == "ec384" ? "secp384r1" : kind;
      args.insert(args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:" + curve});
    }
    auto ran = openssl(args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    return r;
  }

  // curl to a port of the server over TLS, trusting its CA.
  CurlResult tls(int port, const std::string& target, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--cacert", caFile_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(fmt::format("https://127.0.0.1:{}{}", port, target));
    return curl(args);
  }
  // POSTs a file's bytes as the body with Basic credentials.
  CurlResult post(int port, const std::string& target, const std::string& file, const std::string& user,
                  const std::string& pass, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"-X", "POST", "--data-binary", "@" + file});
    if (!user.empty()) extra.insert(extra.end(), {"-u", user + ":" + pass});
    return tls(port, target, std::move(extra));
  }

  pki::Certificate certOf(const std::string& base64) {
    std::string der;
    EXPECT_TRUE(json::DecodeBase64(base64, der));
    auto c = pki::ParseCertDER(der);
    EXPECT_TRUE(c);
    return c ? *c : pki::Certificate();
  }

  std::string root_, admin_, caFile_;
  int http_ = 0, https_ = 0, enroll_ = 0, tls_ = 0;
  std::unique_ptr<Server> srv_;
};

}  // namespace kelb::server::test
