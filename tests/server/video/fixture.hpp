// A running server for the video tests: HTTP on a free loopback port, the
// video ports as each test asks, users in groups A and B (rita only
// receives A), curl with passwords, and the server's log lines.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "../http/support.hpp"
#include "cmd/proc.hpp"
#include "server/core/server.hpp"
#include "server/frame/config.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/identity/directory.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

inline bj::value parseJSON(const std::string& s) {
  boost::system::error_code ec;
  auto v = bj::parse(s, ec);
  return ec ? bj::value(nullptr) : v;
}

// Runs a shell command, standard error joined to its output.
inline std::pair<int, std::string> sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, out};
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  int rc = ::pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

inline bool haveFFmpeg() {
  return sh("command -v ffmpeg && command -v ffprobe").first == 0;
}

// True while another socket holds the loopback UDP port.
inline bool udpTaken(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// What MP4Box.js and m3u8-parser (npm, independent of this code) read from
// files the server wrote: "fragmented" init and segments, a whole "file", or
// a "playlist" (tests/interop/mp4/check.mjs). Null when node cannot run.
inline bj::value independentRead(const std::string& mode, const std::string& files) {
  auto r = sh("cd " + ::kelb::testing::SourceDir() + "/tests && timeout -s KILL 30 node interop/mp4/check.mjs " + mode + " " +
              files);
  if (r.first != 0) return nullptr;
  return parseJSON(r.second);
}

template <class F>
bool until(F f, std::chrono::milliseconds limit = 15s) {
  return kelb::testing::PollUntil(std::move(f), limit);
}

struct VideoPorts {
  int rtsp = 0, rtsps = 0, rtmp = 0, rtp = 0;
  bool enabled = true;
  bool anonymousRead = true;
  std::string sources = "[]";
  // More members of "videoServer", each behind a comma.
  std::string more;
  int tcp = 0;  // the CoT stream port
};

class VideoServer : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  void start(const VideoPorts& v = {.enabled = false}) {
    root_ = kelb::testing::TempDir("kelb-video");
    http_ = kelb::testing::FreePort();
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "bind": "127.0.0.1", "allowAnonymous": true, "mesh": {{"enabled": false}},
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                       "websocket": 0, "api": 0}},
             "videoServer": {{"enabled": {}, "rtspPort": {}, "rtspsPort": {}, "rtmpPort": {}, "rtpPort": {},
                             "anonymousRead": {}, "sources": {}{}}}}})",
        v.tcp, http_, v.enabled, v.rtsp, v.rtsps, v.rtmp, v.rtp, v.anonymousRead, v.sources, v.more);
    Server::SetVideoBackoff(50ms);
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    auto admin = srv_->EnsureAdmin("admin-pass-1");
    ASSERT_TRUE(admin);
    admin_ = admin->user;
    Directory& d = srv_->Directory();
    ASSERT_TRUE(d.AddUser("alice", "alice-pass-1", false, {"A"}));
    ASSERT_TRUE(d.AddUser("bob", "bob-pass-1", false, {"B"}));
    ASSERT_TRUE(d.AddUser("rita", "rita-pass-1", false, {}));
    ASSERT_TRUE(d.SetGroups("rita", {}, {"A"}));
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  void stop() {
    if (srv_) srv_->Stop();
    srv_.reset();
    Server::SetVideoBackoff(0ms);
    if (!root_.empty()) fs::remove_all(root_);
    root_.clear();
  }

  std::string password(const std::string& user) const {
    return user == admin_ ? "admin-pass-1" : user + "-pass-1";
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", http_, path); }
  CurlResult call(const std::string& method, const std::string& path, const std::string& user,
                  const std::string& body = "", const std::string& type = "application/json",
                  std::vector<std::string> extra = {}) {
    std::vector<std::string> args = std::move(extra);
    if (!user.empty()) args.insert(args.end(), {"-u", user + ":" + password(user)});
    args.insert(args.end(), {"-X", method});
    if (!body.empty()) {
      const std::string file = (fs::path(root_) / "body.txt").string();
      std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
      args.insert(args.end(), {"-H", "Content-Type: " + type, "--data-binary", "@" + file});
    }
    args.push_back(url(path));
    return curl(args);
  }
  bool logged(std::initializer_list<std::string_view> parts) {
    for (const auto& l : srv_->Logs().Tail()) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  // The log lines holding every part.
  int loggedCount(std::initializer_list<std::string_view> parts) {
    int n = 0;
    for (const auto& l : srv_->Logs().Tail()) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }

  std::string root_, admin_;
  int http_ = 0;
  std::unique_ptr<Server> srv_;
};

}  // namespace kelb::server::test
