// A server made in process for the app repository's tests: admin, alice in
// blue, carol in red; plain HTTP, and on request HTTPS and the TLS CoT port.
// Items and packages are stored through Profiles, their contents put into
// the file store, as the dashboard's routes will.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "../../cmd/proc.hpp"
#include "../http/support.hpp"
#include "../identity/proc.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/files/resources.hpp"
#include "server/identity/directory.hpp"
#include "server/profiles/profiles.hpp"

namespace kelb::server::test {

namespace fs = std::filesystem;
using kelb::server::testing::runCommand;
using kelb::server::testing::shellQuote;

class RepoServer : public ::testing::Test {
 protected:
  void TearDown() override {
    stop();
    if (!root_.empty()) fs::remove_all(root_);
  }
  void stop() {
    if (srv_) srv_->Stop();
    srv_.reset();
  }
  // before runs on the data directory before the server is made.
  void Start(bool tls = false, const std::function<void(const fs::path&)>& before = {}) {
    if (root_.empty()) root_ = kelb::testing::TempDir("kelb-repo");
    port_ = kelb::testing::FreePort();
    if (tls) {
      https_ = kelb::testing::FreePort();
      tlsPort_ = kelb::testing::FreePort();
    }
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "mesh": {{"enabled": false}}, "name": "Repo",
             "ports": {{"tcp": 0, "tcpAlt": 0, "tls": {}, "udp": 0, "http": {}, "https": {}, "enroll": 0,
                       "websocket": 0, "api": 0}}}})",
        tlsPort_, port_, https_);
    if (before) before(root_);
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    (void)srv_->EnsureAdmin("admin-pass-1");
    Directory& d = srv_->Directory();
    (void)d.EnsureGroup("blue", "", false);
    (void)d.EnsureGroup("red", "", false);
    (void)d.AddUser("alice", "alice-pass-1", false, {"blue"});
    (void)d.AddUser("carol", "carol-pass-1", false, {"red"});
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  Profiles& repo() { return *srv_->ProfileStore(); }
  // The content in the file store, by its hash.
  std::string blob(const std::string& content) {
    auto h = srv_->Res()->Blobs().PutBytes(content);
    EXPECT_TRUE(h);
    return h ? *h : "";
  }
  Plugin put(Plugin p) {
    auto [out, st] = repo().PutPlugin(std::move(p));
    EXPECT_TRUE(st);
    return out;
  }
  ProfileItem put(ProfileItem it) {
    auto [out, st] = repo().PutItem(std::move(it));
    EXPECT_TRUE(st);
    return out;
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  CurlResult get(std::string_view path, std::vector<std::string> args = {}) const {
    args.push_back(url(path));
    return curl(args);
  }
  std::string file(const std::string& name, const std::string& content) const {
    fs::path p = fs::path(root_) / ("in-" + name);
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // curl -o: the body exactly as sent.
  std::string download(std::string_view path, const std::string& name,
                       const std::vector<std::string>& extra = {}) const {
    const std::string out = (fs::path(root_) / ("out-" + name)).string();
    std::string cmd = "curl -sf -o " + shellQuote(out);
    for (const auto& a : extra) cmd += " " + shellQuote(a);
    auto r = runCommand(cmd + " " + shellQuote(url(path)));
    EXPECT_EQ(r.rc, 0) << path;
    return out;
  }
  static std::string sha256(const std::string& path) {
    auto r = runCommand("sha256sum " + shellQuote(path));
    return r.out.substr(0, 64);
  }

  std::string root_;
  int port_ = 0, https_ = 0, tlsPort_ = 0;
  std::unique_ptr<Server> srv_;
};

}  // namespace kelb::server::test
