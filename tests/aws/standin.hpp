// The python stand-in of the AWS endpoints (tests/data/aws/standin.py) as
// the tests drive it, and an environment without a trace of the machine's
// own AWS settings.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "server/identity/child.hpp"
#include "server/identity/http_client.hpp"
#include "support/paths.hpp"

extern char** environ;

namespace kelb::testing {

inline const char* kPython = "/usr/bin/python3";
inline std::string standinScript() {
  return ::kelb::testing::SourceDir() + "/tests/data/aws/standin.py";
}

class StandIn {
 public:
  StandIn() : child_({kPython, standinScript(), "serve"}) {
    auto c = server::NewCurlClient({});
    if (c) http_ = *c;
  }
  int port() const { return child_.port(); }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port()); }

  // The answers, as standin.py reads them.
  void script(const boost::json::object& o) {
    server::OutgoingRequest r;
    r.method = "POST";
    r.url = base() + "/_script";
    r.body = boost::json::serialize(o);
    r.noProxy = true;
    auto res = http_->send(r);
    ASSERT_TRUE(res && res->status == 200) << (res ? res->statusLine : res.error().message());
  }
  // Every request seen so far.
  boost::json::array log() {
    server::OutgoingRequest r;
    r.url = base() + "/_log";
    r.maxBody = 64 << 20;
    r.noProxy = true;
    auto res = http_->send(r);
    if (!res || res->status != 200) return {};
    return boost::json::parse(res->body).as_array();
  }
  std::vector<boost::json::object> requests(std::string_view method, std::string_view pathPrefix = "") {
    std::vector<boost::json::object> out;
    for (auto& v : log()) {
      auto& o = v.as_object();
      if (o.at("method").as_string() == method &&
          std::string_view(o.at("path").as_string()).starts_with(pathPrefix))
        out.push_back(o);
    }
    return out;
  }

 private:
  server::testing::Child child_;
  std::shared_ptr<server::HttpClient> http_;
};

// The value of a header field in a logged request; nullopt when absent.
inline std::optional<std::string> headerOf(const boost::json::object& req, std::string_view name) {
  for (auto& h : req.at("headers").as_array()) {
    auto& pair = h.as_array();
    std::string k(pair[0].as_string());
    if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0)
      return std::string(pair[1].as_string());
  }
  return std::nullopt;
}

// Clears every AWS and proxy variable for the life of the object, turns the
// metadata service off and points the shared file at nothing, so that no
// test reads the machine's own settings or reaches the metadata address.
class CleanEnv {
 public:
  CleanEnv() {
    for (char** e = environ; *e; ++e) {
      std::string v(*e);
      std::string name = v.substr(0, v.find('='));
      if (name.starts_with("AWS_") || name == "HTTP_PROXY" || name == "http_proxy" || name == "HTTPS_PROXY" ||
          name == "https_proxy" || name == "ALL_PROXY" || name == "all_proxy" || name == "NO_PROXY" ||
          name == "no_proxy")
        saved_[name] = v.substr(name.size() + 1);
    }
    for (auto& [k, v] : saved_) ::unsetenv(k.c_str());
    set("AWS_EC2_METADATA_DISABLED", "true");
    set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/kelb-tak/credentials");
  }
  ~CleanEnv() {
    for (auto& k : set_) ::unsetenv(k.c_str());
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  void set(const std::string& k, const std::string& v) {
    ::setenv(k.c_str(), v.c_str(), 1);
    set_.push_back(k);
  }
  void unset(const std::string& k) { ::unsetenv(k.c_str()); }

 private:
  std::map<std::string, std::string> saved_;
  std::vector<std::string> set_;
};

}  // namespace kelb::testing
