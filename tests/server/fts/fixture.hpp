// A running server for the FreeTAKServer-compatible API: the API port, the
// HTTP port, a TCP stream port and a TLS stream port on free loopback
// ports; alice and bob in group A, carol in B, an administrator; stream
// clients that sign in by password (TCP) or with a certificate of the
// server's CA (TLS); curl for the requests the tools send.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "../http/support.hpp"
#include "../transport/tak_client.hpp"
#include "cmd/proc.hpp"
#include "pki/pki.hpp"
#include "server/core/server.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelb::testing::Received;
using kelb::testing::TakClient;

class FtsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    clients_.clear();
    if (srv_) srv_->Stop();
    srv_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  void Start(const std::string& extra = "") {
    root_ = kelb::testing::TempDir("kelb-fts");
    tcp_ = kelb::testing::FreePort();
    tls_ = kelb::testing::FreePort();
    http_ = kelb::testing::FreePort();
    api_ = kelb::testing::FreePort();
    if (withEnroll_) enroll_ = kelb::testing::FreePort();
    if (withFederation_) fed_ = kelb::testing::FreePort();
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "name": "FTS Test", "nodeId": "node-9", "allowAnonymous": false,
             "mesh": {{"enabled": false}}, "web": {{"accessLog": true}},
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": {}, "udp": 0, "http": {}, "https": 0, "enroll": {},
                       "websocket": 0, "api": {}, "federation": {}}}{}}})",
        tcp_, tls_, http_, enroll_, api_, fed_, extra);
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    ASSERT_TRUE(srv_->EnsureAdmin("admin-pass-1"));
    Directory& d = srv_->Directory();
    ASSERT_TRUE(d.EnsureGroup("A", "", false));
    ASSERT_TRUE(d.EnsureGroup("B", "", false));
    ASSERT_TRUE(d.AddUser("alice", "alice-pass-1", false, {"A"}));
    ASSERT_TRUE(d.AddUser("bob", "bob-pass-1", false, {"A"}));
    ASSERT_TRUE(d.AddUser("carol", "carol-pass-1", false, {"B"}));
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }

  template <class F>
  static bool until(F f, std::chrono::milliseconds limit = 5s) {
    return kelb::testing::PollUntil(std::move(f), limit);
  }

  // A TCP client signed in by password, identified as uid.
  TakClient& tcpClient(const std::string& user, const std::string& uid) {
    auto c = std::make_unique<TakClient>();
    EXPECT_TRUE(c->Connect(tcp_, false));
    EXPECT_TRUE(
        c->Send(fmt::format(R"(<auth><cot username="{}" password="{}-pass-1"/></auth>)", user, user)));
    EXPECT_TRUE(c->WaitType("t-x-takp-v"));
    return identified(std::move(c), uid);
  }
  // A TLS client with a certificate of the server's CA named after user.
  TakClient& tlsClient(const std::string& user, const std::string& uid) {
    auto key = pki::GenerateECKey();
    EXPECT_TRUE(key);
    auto cert = srv_->PKI()->IssueClient(*key, user, 30);
    EXPECT_TRUE(cert);
    auto c = std::make_unique<TakClient>();
    EXPECT_TRUE(c->Connect(tls_, true, &*cert, &*key));
    return identified(std::move(c), uid);
  }
  TakClient& identified(std::unique_ptr<TakClient> c, const std::string& uid) {
    EXPECT_TRUE(c->Send(fmt::format(
        R"(<event version="2.0" uid="{0}" type="a-f-G-U-C" how="m-g" time="{1}" start="{1}" stale="2099-01-01T00:00:00Z">)"
        R"(<point lat="1" lon="1" hae="0" ce="1" le="1"/><detail><contact callsign="{0}" endpoint="*:-1:stcp"/>)"
        R"(</detail></event>)",
        uid, cot::FormatTime(cot::Now()))));
    EXPECT_TRUE(until([&] { return srv_->Hub().ByUID(uid) != nullptr; }));
    clients_.push_back(std::move(c));
    return *clients_.back();
  }
  static std::optional<Received> waitUID(TakClient& c, const std::string& uid,
                                         std::chrono::milliseconds limit = 5s) {
    return c.WaitFor([&](const Received& r) { return r.ev.UID == uid; }, limit);
  }

  std::string url(std::string_view path, int port = 0) const {
    return fmt::format("http://127.0.0.1:{}{}", port ? port : api_, path);
  }
  static std::string creds(const std::string& user) { return user + ":" + user + "-pass-1"; }
  CurlResult get(const std::string& user, std::string_view path) {
    std::vector<std::string> args{url(path)};
    if (!user.empty()) args = {"-u", creds(user), url(path)};
    return curl(args);
  }
  // Bodies go through a file: they may hold any byte.
  CurlResult send(const std::string& user, const std::string& method, std::string_view path,
                  const std::string& body) {
    const std::string f = (fs::path(root_) / "body.bin").string();
    std::ofstream(f, std::ios::binary | std::ios::trunc) << body;
    return curl({"-u", creds(user), "-X", method, "-H", "Content-Type: application/json", "--data-binary",
                 "@" + f, url(path)});
  }
  CurlResult post(const std::string& user, std::string_view path, const std::string& body) {
    return send(user, "POST", path, body);
  }
  static boost::json::value parse(const CurlResult& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    return ec ? boost::json::value() : v;
  }
  // The cached event of a UID, or none.
  std::optional<cot::Event> cached(const std::string& uid) {
    MessagePtr m = srv_->Hub().CachedEvent(uid);
    if (!m) return std::nullopt;
    return m->Event;
  }
  std::string file(const std::string& name) const { return (fs::path(root_) / name).string(); }

  std::string root_;
  int tcp_ = 0, tls_ = 0, http_ = 0, api_ = 0;
  // Set before Start for an enrollment port (one-time package links).
  bool withEnroll_ = false;
  int enroll_ = 0;
  // The same for the federation port (the federation is turned on).
  bool withFederation_ = false;
  int fed_ = 0;
  std::unique_ptr<Server> srv_;
  std::vector<std::unique_ptr<TakClient>> clients_;
};

}  // namespace kelb::server::test
