// The call tests' server (the dashboard tests' one with the call relay on
// free loopback ports) and scripted browsers: Python's websockets running
// a plan of steps in one process (calls_driver.py) that reports every
// message each socket received and how each socket ended.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "../dashboard/fixture.hpp"
#include "cmd/proc.hpp"
#include "server/calls/calls.hpp"
#include "server/frame/config.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {

namespace js = boost::json;

inline constexpr const char* kPython = "/usr/bin/python3";

inline std::string script(const char* name) {
  return ::kelb::testing::SourceDir() + "/tests/server/calls/" + name;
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

// The dashboard's server, with the calls section added: alice and bob in
// group A, carol in B, and the administrator.
class CallsTest : public DashboardTest {
 protected:
  // calls is the inside of the "calls" section; empty: the relay on a free
  // port with one free relay port.
  void StartCalls(std::string calls = {}) {
    turn_ = kelb::testing::FreePort();
    relayPort_ = kelb::testing::FreePort();
    if (calls.empty()) {
      calls = fmt::format(R"("turnPort": {}, "relayPorts": "{}-{}")", turn_, relayPort_, relayPort_);
    }
    Start(fmt::format(R"(, "calls": {{{}}})", calls));
  }

  // curl with more arguments; no credentials for an empty user.
  CurlResult fetch(const std::string& user, std::string_view path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args;
    if (!user.empty()) args = {"-u", creds(user)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url(path));
    return curl(args);
  }
  static js::value parseText(const std::string& body) {
    boost::system::error_code ec;
    auto v = js::parse(body, ec);
    return ec ? js::value() : v;
  }

  // Starts a plan in one Python process.
  std::unique_ptr<kelb::testing::Proc> begin(const js::array& plan) {
    return std::make_unique<kelb::testing::Proc>(
        kPython, std::vector<std::string>{script("calls_driver.py"), wsURL(""), js::serialize(plan)});
  }
  Seen finish(kelb::testing::Proc& p, std::chrono::seconds limit = 90s) {
    Seen out;
    int st = p.Wait(limit);
    out.err = p.err;
    EXPECT_EQ(p.err.find("No module named 'websockets'"), std::string::npos)
        << "python3-websockets is missing";
    EXPECT_EQ(st, 0) << p.err;
    js::value v = parseText(p.out);
    if (!v.is_object()) {
      ADD_FAILURE() << "driver output: " << p.out << p.err;
      return out;
    }
    out.received = v.at("received").as_object();
    out.ended = v.at("ended").as_object();
    return out;
  }
  // Runs a plan to its end.
  Seen run(const js::array& plan) { return finish(*begin(plan)); }

  bool logged(std::string_view text) {
    for (const std::string& l : srv_->Logs().Tail(2000)) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  int turn_ = 0, relayPort_ = 0;
};

}  // namespace kelb::server::test
