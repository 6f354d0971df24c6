// A running server whose ldap section points at a real slapd with the
// password policy overlay and write rights for the service account, and
// the calls a person makes with curl against the management API.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "../http/support.hpp"
#include "cmd/proc.hpp"
#include "ldap/slapd.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server::test {

namespace bj = boost::json;
using ldap::test::kRootDN;
using ldap::test::kServiceDN;
using ldap::test::kServicePW;
using ldap::test::kSuffix;
using ldap::test::Slapd;

inline const std::string kPeople = std::string("ou=people,") + kSuffix;
inline const std::string kGroups = std::string("ou=groups,") + kSuffix;
inline const std::string kAdminAuth = "admin:admin-pass-1";

inline std::string userDN(const std::string& uid) {
  return "uid=" + uid + "," + kPeople;
}
inline std::string groupDN(const std::string& cn) {
  return "cn=" + cn + "," + kGroups;
}

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bj::value parseJSON(const std::string& s) {
  boost::system::error_code ec;
  auto v = bj::parse(s, ec);
  return ec ? bj::value() : v;
}

// A JSON array body; empty when it is none.
inline bj::array arrayOf(const std::string& s) {
  auto v = parseJSON(s);
  return v.is_array() ? v.as_array() : bj::array();
}

// The ldap section of the tests: search then bind with the service account,
// users under ou=people and groups under ou=groups.
inline bj::object ldapSection(const Slapd& d) {
  return bj::object{
      {"enabled", true},   {"url", d.url()},         {"bindDn", kServiceDN}, {"bindPassword", kServicePW},
      {"baseDn", kPeople}, {"groupBaseDn", kGroups}, {"bulkImport", true}};
}

class MgmtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ldap::test::SlapdOptions o;
    o.manage = true;
    slapd_ = Slapd::Start(o).release();
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    if (!slapd_->ok()) GTEST_FAIL() << slapd_->why();
    root_ = kelb::testing::TempDir("kelb-ldapmgmt");
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
    srv_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // config.json with the HTTP listener on a free port and the ldap section.
  void writeConfig(const bj::object& ldap) {
    http_ = kelb::testing::FreePort();
    bj::object cfg{{"address", "127.0.0.1"},
                   {"allowAnonymous", false},
                   {"mesh", bj::object{{"enabled", false}}},
                   {"ports", bj::object{{"tcp", 0},
                                        {"tcpAlt", 0},
                                        {"tls", 0},
                                        {"udp", 0},
                                        {"http", http_},
                                        {"https", 0},
                                        {"enroll", 0},
                                        {"websocket", 0},
                                        {"api", 0}}},
                   {"ldap", ldap}};
    std::filesystem::create_directories(root_);
    std::ofstream(std::filesystem::path(root_) / "config.json") << bj::serialize(cfg);
  }
  void start(const bj::object& ldap) {
    writeConfig(ldap);
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    ASSERT_TRUE(srv_->EnsureAdmin("admin-pass-1"));
    ASSERT_TRUE(srv_->Directory().AddUser("local", "local-pass-1", false, {}));
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  void start() { start(ldapSection(*slapd_)); }
  void change(const std::function<void(LDAPConfig&)>& fn) {
    auto [cfg, st] = srv_->UpdateConfig([&](Config& c) {
      fn(c.ldap);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}/Marti/api/ldap-user-management{}", http_, path);
  }
  // One call as the administrator; a body goes as JSON.
  CurlResult call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& auth = kAdminAuth) {
    std::vector<std::string> args{"-u", auth, "-X", method};
    if (!body.empty()) {
      // A long body goes through a file: one argument holds at most 128 KiB.
      std::string data = body;
      if (body.size() > 65536) {
        const std::string f = root_ + "/body.json";
        std::ofstream(f, std::ios::binary) << body;
        data = "@" + f;
      }
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", data});
    }
    args.push_back(url(path));
    return curl(args);
  }
  // A user made through the API, with its groups.
  void createUser(const std::string& uid, const std::vector<std::string>& groups = {}) {
    bj::object u{{"uid", uid}, {"password", uid + "-pw"}};
    if (!groups.empty()) u["groups"] = bj::array(groups.begin(), groups.end());
    auto r = call("POST", "/users", bj::serialize(u));
    ASSERT_EQ(r.status, 200) << uid << ": " << r.body;
  }
  // The record of GET /users/{uid}; null when it is not 200.
  bj::value user(const std::string& uid) {
    auto r = call("GET", "/users/" + uid);
    return r.status == 200 ? parseJSON(r.body) : bj::value();
  }
  static std::vector<std::string> texts(const bj::value& v) {
    std::vector<std::string> out;
    if (v.is_array()) {
      for (const auto& e : v.as_array()) out.push_back(e.is_string() ? std::string(e.as_string()) : "?");
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string logText() const { return readAll(std::filesystem::path(root_) / "logs" / "kelb-tak.log"); }
  // Waits (polling, up to 10 seconds) for the log to hold every text.
  bool logged(const std::vector<std::string>& want) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const std::string log = logText();
      bool all = true;
      for (const auto& w : want) all = all && log.find(w) != std::string::npos;
      if (all) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static inline Slapd* slapd_ = nullptr;
  std::string root_;
  std::unique_ptr<Server> srv_;
  int http_ = 0;
};

}  // namespace kelb::server::test
