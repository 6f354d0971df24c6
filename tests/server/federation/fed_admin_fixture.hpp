// Servers for the federation administration API tests: an HTTP port, an
// administrator and a plain user, curl for every call, config.json read
// back, and openssl for test CAs.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../http/support.hpp"
#include "server/federation/peer_fixture.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server::test {

namespace bj = boost::json;

// A server with an HTTP port, the administrator "admin" (password
// admin-pass-1) and the plain user "plain"; fedPort above 0 opens the
// federation version 1 port there.
struct ApiNode {
  std::unique_ptr<Node> n;
  int http = 0;
  std::string admin;

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", http, path); }
  std::string file(const std::string& name) const { return (std::filesystem::path(n->root) / name).string(); }
  // A call as a user (empty: without credentials); extra goes in front of the URL.
  CurlResult call(const std::string& method, std::string_view path, const std::string& body = {},
                  const std::string& user = "admin", std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"-X", method};
    if (user == "admin") {
      args.insert(args.end(), {"-u", admin + ":admin-pass-1"});
    } else if (!user.empty()) {
      args.insert(args.end(), {"-u", user + ":" + user + "-pass-1"});
    }
    if (!body.empty()) {
      static std::atomic<int> seq{0};
      const std::string f = file(fmt::format("body-{}.bin", seq++));
      std::ofstream(f, std::ios::binary | std::ios::trunc) << body;
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + f});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url(path));
    return curl(args);
  }
  CurlResult get(std::string_view path) const { return call("GET", path); }
  // The parsed config.json of the data directory.
  bj::object configFile() const {
    std::ifstream in(file("config.json"));
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    auto v = bj::parse(ss.str(), ec);
    return ec || !v.is_object() ? bj::object() : v.as_object();
  }
  std::string configText() const {
    std::ifstream in(file("config.json"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

inline bj::value parseJSON(const std::string& s) {
  boost::system::error_code ec;
  auto v = bj::parse(s, ec);
  return ec ? bj::value() : v;
}

// The envelope's data; null when the body is no envelope.
inline bj::value data(const CurlResult& r) {
  auto v = parseJSON(r.body);
  if (!v.is_object() || !v.as_object().contains("data")) return bj::value();
  return v.as_object().at("data");
}
// The envelope's data as a list; empty when it is none.
inline bj::array arrayOf(const CurlResult& r) {
  auto d = data(r);
  return d.is_array() ? d.as_array() : bj::array();
}
inline std::string envType(const CurlResult& r) {
  auto v = parseJSON(r.body);
  return v.is_object() && v.as_object().contains("type") ? std::string(v.as_object().at("type").as_string())
                                                         : std::string();
}
// The error text of an error envelope.
inline std::string errText(const CurlResult& r) {
  auto d = data(r);
  return envType(r) == "error" && d.is_string() ? std::string(d.as_string())
                                                : std::string("<") + r.body + ">";
}

inline std::unique_ptr<ApiNode> apiNode(const std::string& name, int fedPort = 0,
                                        const std::function<void(Config&)>& more = {},
                                        PeerTimings timings = fastTimings()) {
  auto a = std::make_unique<ApiNode>();
  a->http = kelb::testing::FreePort();
  a->n = startNode(name, "", [&](Server& s) {
    s.SetFedTimings(fastFed());
    s.SetPeerTimings(timings);
    auto acc = s.EnsureAdmin("admin-pass-1");
    ASSERT_TRUE(acc) << acc.error().message();
    a->admin = acc->user;
    ASSERT_TRUE(s.Directory().AddUser("plain", "plain-pass-1", false, {}));
    auto [c, st] = s.UpdateConfig([&](Config& c) {
      c.ports.http = a->http;
      if (fedPort > 0) {
        c.federation.enabled = true;
        c.ports.federation = fedPort;
      }
      if (more) more(c);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  });
  return a;
}

// Runs a shell command and returns its standard output.
inline std::string shellOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t k; (k = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, k);
  ::pclose(p);
  return out;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A self-signed CA made by openssl in dir: name.pem and name.key; serial
// given in decimal.
inline std::string makeCA(const std::string& dir, const std::string& name, const std::string& serial = "1") {
  const std::string base = dir + "/" + name;
  const std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {0}.key -out "
      "{0}.pem "
      "-subj '/CN={1}/O=Test Org' -days 30 -set_serial {2} -addext basicConstraints=critical,CA:TRUE "
      ">/dev/null 2>&1",
      base, name, serial);
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return readFile(base + ".pem");
}

// The display fingerprint that openssl shows for a PEM file.
inline std::string opensslFingerprint(const std::string& pemFile) {
  std::string out = shellOut("openssl x509 -noout -fingerprint -sha256 -in " + pemFile);
  auto eq = out.find('=');
  if (eq == std::string::npos) return {};
  out = out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace kelb::server::test
