// Cluster nodes for tests: kelb-tak processes on loopback, each with its own
// data directory, enrollment port and TCP CoT port, driven with curl as a
// person would (invite, join, status), and the polling helpers of their tests.
#pragma once

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "cmd/proc.hpp"
#include "server/http/support.hpp"

namespace kelb::server::test {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

inline constexpr const char* kPython = "/usr/bin/python3";

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bj::value parse(const std::string& s) {
  boost::system::error_code ec;
  auto v = bj::parse(s, ec);
  return ec ? bj::value() : v;
}

struct Node;
// The nodes running now, whose pipes every wait drains.
inline std::vector<Node*>& running() {
  static std::vector<Node*> r;
  return r;
}

// One kelb-tak process with its own data directory.
struct Node {
  // extra: top-level keys of config.json set besides the test's own;
  // withTcp: a plain CoT port too.
  explicit Node(std::string name, const bj::object& extra = {}, bool withTcp = true) : name(std::move(name)) {
    running().push_back(this);
    http = kelb::testing::FreePort();
    enroll = kelb::testing::FreePort();
    if (withTcp) tcp = kelb::testing::FreePort();
    bj::object cfg{{"name", this->name},
                   {"address", "127.0.0.1"},
                   {"bind", "127.0.0.1"},
                   {"mesh", bj::object{{"enabled", false}}},
                   {"videoServer", bj::object{{"enabled", false}}},
                   {"voice", bj::object{{"enabled", false}}},
                   {"calls", bj::object{{"turnPort", -1}}},
                   {"ports", bj::object{{"tcp", tcp},
                                        {"tcpAlt", 0},
                                        {"tls", 0},
                                        {"udp", 0},
                                        {"http", http},
                                        {"https", 0},
                                        {"enroll", enroll},
                                        {"websocket", 0},
                                        {"api", 0},
                                        {"federation", 0},
                                        {"federationV2", 0}}}};
    for (const auto& [k, v] : extra) cfg[k] = v;
    std::ofstream(fs::path(dir.path) / "config.json") << bj::serialize(cfg);
  }
  Node(std::string name, bool withTcp) : Node(std::move(name), bj::object{}, withTcp) {}
  void start() {
    proc = std::make_unique<kelb::testing::Proc>(std::vector<std::string>{"run", "--data", dir.path});
    ASSERT_TRUE(proc->WaitFor("is running. Press Ctrl+C to stop.", 60s)) << proc->out << proc->err;
  }
  ~Node() {
    std::erase(running(), this);
    if (proc) {
      proc->Signal(SIGTERM);
      proc->Wait(20s);
    }
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", http, path); }
  std::string nodeURL() const { return fmt::format("https://127.0.0.1:{}", enroll); }
  CurlResult call(const std::string& method, std::string_view path, const std::string& body = "",
                  const std::string& as = "") {
    // The administrator through the local control token, read anew at each
    // call: a join restarts the server (a new token) and replaces its admin
    // account with the cluster's.
    std::vector<std::string> args{"-X", method};
    if (as.empty()) {
      args.insert(args.end(), {"-H", adminHeader()});
    } else {
      args.insert(args.end(), {"-u", as});
    }
    if (!body.empty()) {
      // Through a file: one argument holds at most 128 KiB.
      const std::string f = dir.path + "/body.json";
      std::ofstream(f, std::ios::binary) << body;
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + f});
    }
    args.push_back(url(path));
    return curl(args);
  }
  // The administrator's Authorization header (the local control token).
  std::string adminHeader() const {
    std::string tok = readFile(fs::path(dir.path) / "control.token");
    while (!tok.empty() && std::isspace(static_cast<unsigned char>(tok.back()))) tok.pop_back();
    return "Authorization: Bearer " + tok;
  }
  bj::object status() {
    auto r = call("GET", "/api/cluster");
    auto v = parse(r.body);
    return v.is_object() ? v.as_object() : bj::object{};
  }
  // Polls the status until every named peer has a connected row (synced
  // too, unless told otherwise) and no other peer is connected; members
  // without a link may be listed beside them.
  bool linkedTo(std::vector<std::string> names, std::chrono::milliseconds limit = 20s, bool synced = true) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto s = status();
      if (s.contains("nodes")) {
        std::vector<std::string> got;
        bool ok = true;
        for (const auto& n : s.at("nodes").as_array()) {
          const auto& o = n.as_object();
          if (o.at("state").as_string() != "connected") continue;
          if (synced && !o.at("synced").as_bool()) ok = false;
          got.emplace_back(o.at("name").as_string());
        }
        std::sort(got.begin(), got.end());
        std::sort(names.begin(), names.end());
        if (ok && got == names) return true;
      }
      drain();
      std::this_thread::sleep_for(150ms);
    }
    return false;
  }
  // The log file (polled up to limit) and what the process printed.
  bool logHas(const std::string& text, std::chrono::milliseconds limit = 0ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (logs().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(100ms);
    }
  }
  // Keeps the child's pipes from filling up.
  void drain() {
    for (int i = 0; proc && i < 16; ++i) proc->Pump(0ms);
  }
  std::string logs() {
    drain();
    return readFile(fs::path(dir.path) / "logs" / "kelb-tak.log") + (proc ? proc->out + proc->err : "");
  }
  bj::object config() { return parse(readFile(fs::path(dir.path) / "config.json")).as_object(); }
  // The status row of a peer by name; empty when it is not listed.
  bj::object row(std::string_view peer) {
    auto s = status();
    if (!s.contains("nodes")) return {};
    for (const auto& n : s.at("nodes").as_array()) {
      if (n.as_object().at("name").as_string() == peer) return n.as_object();
    }
    return {};
  }
  // Stops the process as an operator would.
  void stop() {
    if (!proc) return;
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(20s), 0) << name;
    proc.reset();
  }

  std::string name;
  TempDir dir;
  int http = 0, enroll = 0, tcp = 0;
  std::unique_ptr<kelb::testing::Proc> proc;
};

inline std::string invite(Node& n) {
  auto r = n.call("POST", "/api/cluster/invite");
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = parse(r.body);
  return v.is_object() && v.as_object().contains("code") ? std::string(v.at("code").as_string()) : "";
}

inline CurlResult join(Node& n, const std::string& code) {
  return n.call("POST", "/api/cluster/join", bj::serialize(bj::object{{"code", code}}));
}

inline std::string errorOf(const CurlResult& r) {
  auto v = parse(r.body);
  return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string()) : r.body;
}

// Until ok holds, polled, or the limit.
inline bool eventually(const std::function<bool()>& ok, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    for (Node* n : running()) {
      if (n->proc) n->drain();
    }
    std::this_thread::sleep_for(150ms);
  }
  return ok();
}

}  // namespace kelb::server::test
