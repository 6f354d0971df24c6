// A running server for the call tests: HTTP and the call relay on free
// loopback ports, users a1 and a2 in group A, b1 in group B and the
// administrator, curl for the routes, and scripted browsers (Python's
// websockets, calls_driver.py) that run a plan of steps in one process and
// report every message each socket received.
#pragma once

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "../http/support.hpp"
#include "cmd/proc.hpp"
#include "server/calls/calls.hpp"
#include "server/config.hpp"
#include "server/core/server.hpp"
#include "server/identity/directory.hpp"
#include "server/log_buffer.hpp"

namespace kelb::server::test {

namespace fs = std::filesystem;
namespace js = boost::json;
using namespace std::chrono_literals;

inline constexpr const char* kPython = "/usr/bin/python3";

inline std::string script(const char* name) {
  return std::string(KELB_SOURCE_DIR) + "/tests/server/calls/" + name;
}

// A JSON text value as text; anything else in angle brackets.
inline std::string str(const js::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "<" + js::serialize(v) + ">";
}

// What one run of the driver saw.
struct Seen {
  js::object received, ended;
  std::string err;
  // The messages of a socket, optionally only those of one type.
  std::vector<js::object> of(const std::string& socket, std::string_view type = {}) const {
    std::vector<js::object> out;
    if (auto* a = received.if_contains(socket); a && a->is_array()) {
      for (const auto& m : a->as_array()) {
        if (!m.is_object()) continue;
        if (type.empty() || str(m.as_object().at("t")) == type) out.push_back(m.as_object());
      }
    }
    return out;
  }
  std::vector<std::string> types(const std::string& socket) const {
    std::vector<std::string> out;
    for (const auto& m : of(socket)) out.emplace_back(m.at("t").as_string());
    return out;
  }
  // The users of the last presence a socket got.
  std::vector<std::string> presence(const std::string& socket) const {
    std::vector<std::string> out;
    auto list = of(socket, "presence");
    if (list.empty()) return {"<none>"};
    for (const auto& u : list.back().at("users").as_array()) out.emplace_back(u.as_string());
    return out;
  }
  int64_t code(const std::string& socket) const {
    auto* e = ended.if_contains(socket);
    if (!e || !e->as_object().if_contains("code") || e->as_object().at("code").is_null()) return -1;
    return e->as_object().at("code").to_number<int64_t>();
  }
  std::string reason(const std::string& socket) const {
    auto* e = ended.if_contains(socket);
    if (!e || !e->as_object().if_contains("reason")) return {};
    return std::string(e->as_object().at("reason").as_string());
  }
  int64_t status(const std::string& socket) const {
    auto* e = ended.if_contains(socket);
    if (!e || !e->as_object().if_contains("status")) return -1;
    return e->as_object().at("status").to_number<int64_t>();
  }
};

// Steps of a plan.
inline js::object openAs(const std::string& name, const std::string& user, js::object extra = {}) {
  js::object s{{"open", name}, {"user", user}};
  for (auto& [k, v] : extra) s[k] = v;
  return s;
}
inline js::object sendTo(const std::string& name, js::object msg) {
  return {{"send", name}, {"msg", std::move(msg)}};
}
inline js::object sendRaw(const std::string& name, const std::string& raw) {
  return {{"send", name}, {"raw", raw}};
}
inline js::object waitFor(const std::string& name, js::object match, int count = 1) {
  return {{"wait", name}, {"match", std::move(match)}, {"count", count}};
}
inline js::object closeIt(const std::string& name) {
  return {{"close", name}};
}

class CallsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (srv_) srv_->Stop();
    srv_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // calls is the inside of the "calls" section; empty: the relay on a free
  // port with one free relay port.
  void Start(std::string calls = {}, const std::string& extra = {}) {
    root_ = kelb::testing::TempDir("kelb-calls");
    http_ = kelb::testing::FreePort();
    turn_ = kelb::testing::FreePort();
    relayPort_ = kelb::testing::FreePort();
    if (calls.empty())
      calls = fmt::format(R"("turnPort": {}, "relayPorts": "{}-{}")", turn_, relayPort_, relayPort_);
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "allowAnonymous": false, "mesh": {{"enabled": false}},
             "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                       "websocket": 0, "api": 0}}, "calls": {{{}}}{}}})",
        http_, calls, extra);
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    ASSERT_TRUE(srv_->EnsureAdmin("admin-pass-1"));
    Directory& d = srv_->Directory();
    ASSERT_TRUE(d.EnsureGroup("A", "", false));
    ASSERT_TRUE(d.EnsureGroup("B", "", false));
    ASSERT_TRUE(d.AddUser("a1", "a1-pass-1", false, {"A"}));
    ASSERT_TRUE(d.AddUser("a2", "a2-pass-1", false, {"A"}));
    ASSERT_TRUE(d.AddUser("b1", "b1-pass-1", false, {"B"}));
    if (timings_) srv_->Calls().SetTimings(ping_, silence_);
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  void Timings(std::chrono::milliseconds ping, std::chrono::milliseconds silence) {
    timings_ = true;
    ping_ = ping;
    silence_ = silence;
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", http_, path); }
  static std::string creds(const std::string& user) { return user + ":" + user + "-pass-1"; }
  CurlResult get(const std::string& user, std::string_view path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args;
    if (!user.empty()) args = {"-u", creds(user)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url(path));
    return curl(args);
  }
  static js::value parse(const std::string& body) {
    boost::system::error_code ec;
    auto v = js::parse(body, ec);
    return ec ? js::value() : v;
  }

  // Runs a plan in one Python process.
  Seen run(const js::array& plan, std::chrono::seconds limit = 90s) {
    Seen out;
    kelb::testing::Proc p(
        kPython, {script("calls_driver.py"), fmt::format("ws://127.0.0.1:{}", http_), js::serialize(plan)});
    int st = p.Wait(limit);
    out.err = p.err;
    if (p.err.find("No module named 'websockets'") != std::string::npos) {
      ADD_FAILURE() << "python3-websockets is missing";
      return out;
    }
    EXPECT_EQ(st, 0) << p.err;
    js::value v = parse(p.out);
    if (!v.is_object()) {
      ADD_FAILURE() << "driver output: " << p.out << p.err;
      return out;
    }
    out.received = v.at("received").as_object();
    out.ended = v.at("ended").as_object();
    return out;
  }

  template <class F>
  static bool until(F f, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }
  bool logged(std::string_view text) {
    for (const std::string& l : srv_->Logs().Tail(2000)) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string root_;
  int http_ = 0, turn_ = 0, relayPort_ = 0;
  bool timings_ = false;
  std::chrono::milliseconds ping_{0}, silence_{0};
  std::unique_ptr<Server> srv_;
};

}  // namespace kelb::server::test
