// A server started on free loopback ports with a list of data feeds, TAK
// clients of the users alice (group blue) and bob (group red), and the
// helpers that send to feeds and wait on their statistics.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "../http/support.hpp"
#include "cmd/proc.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/transport/tak_client.hpp"

namespace kelb::server::test {

namespace feedtest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelb::testing::Received;
using kelb::testing::TakClient;

// Gives feed tests a real server on a temporary directory and the means to talk to it from
// outside. Start() writes config.json, creates the users and groups and starts the server; tests
// then send bytes to feed ports with socat, receive through TAK clients, and poll counters or the
// log, since ingest runs apart from the test. change() alters the configuration and reconciles the
// feeds in one step. TearDown() stops the server before its directory is removed.
inline std::string event(const std::string& uid, const std::string& type = "a-f-G-U-C",
                         const std::string& point = R"(lat="38.5" lon="-77.5")",
                         const std::string& detail = {}) {
  return fmt::format(R"(<event version="2.0" uid="{}" type="{}" how="m-g" time="2026-01-01T00:00:00.000Z" )"
                     R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
                     R"(<point {} hae="10" ce="5" le="5"/><detail>{}</detail></event>)",
                     uid, type, point, detail);
}

// The same event as a TAK protocol stream frame.
inline std::string frame(const std::string& uid) {
  auto ev = cot::Parse(event(uid));
  EXPECT_TRUE(ev);
  MessagePtr m = NewMessage(std::move(*ev), nullptr, GroupMask{});
  // Copied into a string because the message ends with this function.
  return std::string(m->StreamFrame());
}

inline int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  // A command ended by a signal has no exit code and gives -1, so a comparison with 0 fails for it
  // too.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct Feed {
  std::string uuid, protocol;
  int port = 0;
  std::string groups = "[]";
  // Pasted directly before the closing brace of the JSON object, so it must begin with a comma, as
  // in: , "archive": true.
  std::string extra;  // more members
  bool enabled = true;
  std::string json() const {
    return fmt::format(R"({{"uuid": "{}", "name": "feed {}", "protocol": "{}", "port": {}, "groups": {}, )"
                       R"("sync": true, "enabled": {}{}}})",
                       uuid, uuid, protocol, port, groups, enabled ? "true" : "false", extra);
  }
};

class FeedServer : public ::testing::Test {
 protected:
  // srv_ is empty when Start() failed early, hence the checks. The server must be gone before the
  // directory it writes to is deleted.
  void TearDown() override {
    if (srv_) srv_->Stop();
    srv_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // alice reads and writes blue, bob red; extra are further members of config.json.
  void Start(const std::vector<Feed>& feeds, const std::string& extra = "") {
    root_ = kelb::testing::TempDir("kelb-feeds");
    tcp_ = kelb::testing::FreePort();
    http_ = kelb::testing::FreePort();
    std::string list;
    for (const Feed& f : feeds) list += (list.empty() ? "" : ",") + f.json();
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // Server::New reads it. The extra text follows dataFeeds and has to start with a comma of its
    // own.
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "bind": "127.0.0.1", "allowAnonymous": false, "mesh": {{"enabled": false}},
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                       "websocket": 0, "api": 0}}, "dataFeeds": [{}]{}}})",
        tcp_, http_, list, extra);
    auto s = Server::New(root_);
    // A failed ASSERT leaves only this function; the calling test carries on, possibly with an
    // empty srv_.
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    auto admin = srv_->EnsureAdmin("admin-pass-1");
    ASSERT_TRUE(admin);
    admin_ = admin->user;
    Directory& d = srv_->Directory();
    ASSERT_TRUE(d.EnsureGroup("blue", "", false));
    ASSERT_TRUE(d.EnsureGroup("red", "", false));
    ASSERT_TRUE(d.AddUser("alice", "alice-pass-1", false, {"blue"}));
    ASSERT_TRUE(d.AddUser("bob", "bob-pass-1", false, {"red"}));
    if (beforeStart) beforeStart(*srv_);
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }

  // The same data directory and configuration served anew.
  void restart() {
    // The old server is stopped and destroyed first because the new one uses the same directory
    // and ports. Users and groups are not created again, and beforeStart does not run a second
    // time.
    srv_->Stop();
    srv_.reset();
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  // Polls f every 20 ms until it holds or the limit passes.
  template <class F>
  static bool until(F f, std::chrono::milliseconds limit = 15s) {
    return kelb::testing::PollUntil(std::move(f), limit);
  }

  // Passwords follow the pattern Start() used, so alice logs in with alice-pass-1. Waiting for the
  // server's protocol event means the server has answered this client before the test sends
  // anything to a feed.
  std::unique_ptr<TakClient> client(const std::string& user) {
    auto c = std::make_unique<TakClient>();
    EXPECT_TRUE(c->Connect(tcp_, false));
    EXPECT_TRUE(
        c->Send(fmt::format(R"(<auth><cot username="{}" password="{}-pass-1"/></auth>)", user, user)));
    EXPECT_TRUE(c->WaitType("t-x-takp-v"));
    return c;
  }

  std::string file(const std::string& name, const std::string& bytes) {
    fs::path p = fs::path(root_) / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // socat, the bytes on its standard input.
  int socat(const std::string& bytes, const std::string& address) {
    // Each call overwrites in.bin, so sends must not overlap. The timeout keeps a hanging
    // connection from blocking the test and yields a nonzero code.
    return sh(fmt::format("timeout 10 socat -u - {} < {} 2>/dev/null", address, file("in.bin", bytes)));
  }
  int sendTCP(int port, const std::string& bytes) {
    return socat(bytes, fmt::format("TCP:127.0.0.1:{}", port));
  }
  // Success means the datagram was sent, not that it was taken in; wait on the feed's count for
  // that.
  int sendUDP(int port, const std::string& bytes) {
    return socat(bytes, fmt::format("UDP-SENDTO:127.0.0.1:{}", port));
  }

  int64_t count(const std::string& uuid) { return srv_->Feeds().state(uuid)->stats().count; }
  // Returns true at n or more, so a test that wants to rule out extra messages must compare
  // count() itself. The check after the loop catches a message that arrived during the last sleep.
  bool waitCount(const std::string& uuid, int64_t n, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count(uuid) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return count(uuid) >= n;
  }
  bool Logged(std::string_view text) {
    // 150 rounds of 20 ms give about 3 seconds for the line to appear.
    for (int i = 0; i < 150; ++i) {
      for (const auto& l : srv_->Logs().Tail()) {
        if (l.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::optional<DataFeedView> row(const std::string& uuid) { return srv_->Feeds().find(uuid); }

  static bool got(TakClient& c, const std::string& uid, std::chrono::milliseconds wait) {
    for (const Received& r : c.Drain(wait)) {
      if (r.ev.UID == uid) return true;
    }
    return false;
  }

  CurlResult get(const std::string& user, const std::string& path) {
    std::string pass = user == admin_ ? "admin-pass-1" : user + "-pass-1";
    return curl({"-u", user + ":" + pass, fmt::format("http://127.0.0.1:{}{}", http_, path)});
  }
  // Returned by value because the parsed document is a temporary. A body that is no JSON object,
  // or has no data member, throws and fails the test.
  static boost::json::value data(const CurlResult& r) {
    return boost::json::parse(r.body).as_object().at("data");
  }

  // Changes the configuration and reconciles, as the settings API does.
  void change(const std::function<void(Config&)>& fn) {
    // Tests address feeds by their position in dataFeeds, which follows the list given to Start()
    // until an entry is erased.
    auto [cfg, st] = srv_->UpdateConfig([&](Config& c) {
      fn(c);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    srv_->syncDataFeeds();
  }

  // Runs between the construction of the server and its start.
  std::function<void(Server&)> beforeStart;
  std::string root_, admin_;
  int tcp_ = 0, http_ = 0;
  std::unique_ptr<Server> srv_;
};

}  // namespace feedtest

}  // namespace kelb::server::test
