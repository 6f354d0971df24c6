// A whole server in a fresh data directory for the datagram, mesh and
// WebSocket tests, with small helpers for events and UDP sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/proc.hpp"
#include "server/core/server.hpp"
#include "server/frame/log_buffer.hpp"

namespace kelb::server::test {

inline std::string sa(const std::string& uid, const std::string& callsign) {
  return fmt::format(
      R"(<event version="2.0" uid="{}" type="a-f-G-U-C" how="m-g" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="50.1" lon="8.25" hae="120.5" ce="9.9" le="9999999"/>)"
      R"(<detail><contact callsign="{}" endpoint="*:-1:stcp"/></detail></event>)",
      uid, callsign);
}

inline std::string typed(const std::string& uid, const std::string& type, const std::string& detail = {}) {
  return fmt::format(R"(<event version="2.0" uid="{}" type="{}" how="m-g" time="2026-01-01T00:00:00.000Z" )"
                     R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
                     R"(<point lat="0" lon="0" hae="0" ce="0" le="0"/><detail>{}</detail></event>)",
                     uid, type, detail);
}

// A UDP port of 127.0.0.1, claimed for this process (free for TCP and UDP).
inline int FreeUDPPort() {
  return kelb::testing::FreePort();
}

inline bool SendUDP(const std::string& host, int port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
  return n == static_cast<ssize_t>(bytes.size());
}

class ServerFixture : public ::testing::Test {
 protected:
  // Writes config.json (members of the top-level object, without braces)
  // and starts the server; every listener not named is off.
  void StartWith(const std::string& members) {
    root_ = testing::TempDir("kelb-transport");
    std::ofstream(std::filesystem::path(root_) / "config.json") << "{" << members << "}";
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    if (beforeStart) beforeStart(*srv_);
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
    srv_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  // Whether the server log holds a line with text (waits up to limit).
  bool Logged(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      for (const auto& l : srv_->Logs().Tail()) {
        if (l.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  std::function<void(Server&)> beforeStart;
  std::string root_;
  std::unique_ptr<Server> srv_;
};

// The ports section with only the named ports on.
inline std::string Ports(int tcp, int udp, int websocket) {
  return fmt::format(R"("ports": {{"tcp": {}, "tcpAlt": 0, "tls": 0, "udp": {}, "http": 0, "https": 0,
                     "enroll": 0, "websocket": {}, "api": 0}})",
                     tcp, udp, websocket);
}

}  // namespace kelb::server::test
