// Servers on loopback for the peer link tests, with raw TCP and UDP
// listeners that record what a link sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/proc.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/peer_manager.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/transport/tak_client.hpp"

namespace kelb::server::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string saEvent(const std::string& uid, const std::string& callsign,
                           const std::string& extra = {}) {
  return fmt::format(
      R"(<event version="2.0" uid="{}" type="a-f-G-U-C" how="m-g" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="50.1" lon="8.25" hae="120.5" ce="9.9" le="9999999"/>)"
      R"(<detail><contact callsign="{}" endpoint="*:-1:stcp"/>{}</detail></event>)",
      uid, callsign, extra);
}

// Timings for tests: every wait in tens of milliseconds.
inline PeerTimings fastTimings() {
  PeerTimings t;
  t.ping = 150ms;
  t.presence = 400ms;
  t.wsPing = 100ms;
  t.readIdle = 5s;
  t.streamWrite = 2s;
  t.wsWrite = 2s;
  t.connect = 2s;
  t.wsDial = 2s;
  t.firstWait = 100ms;
  t.growBelow = 600ms;
  t.longAttempt = 5s;
  return t;
}

struct Node {
  std::string root;
  std::unique_ptr<Server> srv;
  int tcp = 0, tls = 0;
  ~Node() {
    if (srv) srv->Stop();
    srv.reset();
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  std::string uid() const { return srv->UID(); }
  std::vector<PeerStatus> status() const {
    auto m = srv->Peers();
    return m ? m->Status() : std::vector<PeerStatus>{};
  }
  std::optional<PeerStatus> row(const std::string& name) const {
    for (auto& r : status()) {
      if (r.name == name) return r;
    }
    return std::nullopt;
  }
  // Waits until the link's row satisfies pred.
  bool waitRow(const std::string& name, const std::function<bool(const PeerStatus&)>& pred,
               std::chrono::milliseconds limit = 5s) const {
    auto end = Clock::now() + limit;
    do {
      if (auto r = row(name); r && pred(*r)) return true;
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < end);
    return false;
  }
  bool waitState(const std::string& name, const std::string& state,
                 std::chrono::milliseconds limit = 5s) const {
    return waitRow(
        name, [&](const PeerStatus& r) { return r.state == state; }, limit);
  }
  std::string logs() const {
    std::string all;
    for (const auto& l : srv->Logs().Tail()) all += l + "\n";
    return all;
  }
  bool logged(std::string_view text, std::chrono::milliseconds limit = 3s) const {
    auto end = Clock::now() + limit;
    do {
      if (logs().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < end);
    return false;
  }
  // A signed-in TCP client of this server.
  std::unique_ptr<kelb::testing::TakClient> client(const std::string& user = {},
                                                   const std::string& password = {}) {
    auto c = std::make_unique<kelb::testing::TakClient>();
    EXPECT_TRUE(c->Connect(tcp, false));
    if (!user.empty()) {
      c->Send(fmt::format(R"(<auth><cot username="{}" password="{}" uid="ANDROID-{}"/></auth>)", user,
                          password, user));
    }
    EXPECT_TRUE(c->WaitType("t-x-takp-v")) << "not admitted";
    return c;
  }
};

// Starts a server whose config.json holds the members given (next to the
// test's own: loopback address, anonymous streams, a TCP port and, with
// tls, a TLS port).
inline std::unique_ptr<Node> startNode(const std::string& name, const std::string& members,
                                       const std::function<void(Server&)>& before = {}, bool tls = false,
                                       PeerTimings t = fastTimings()) {
  auto n = std::make_unique<Node>();
  n->root = kelb::testing::TempDir("kelb-peer");
  n->tcp = kelb::testing::FreePort();
  n->tls = tls ? kelb::testing::FreePort() : 0;
  std::ofstream(std::filesystem::path(n->root) / "config.json") << fmt::format(
      R"({{"name": "{}", "address": "127.0.0.1", "allowAnonymous": true, "protobuf": true,
         "mesh": {{"enabled": false}}, "limits": {{"maxMessageBytes": 65536}},
         "ports": {{"tcp": {}, "tcpAlt": 0, "tls": {}, "udp": 0, "http": 0, "https": 0, "enroll": 0,
         "websocket": 0, "api": 0}}{}{}}})",
      name, n->tcp, n->tls, members.empty() ? "" : ", ", members);
  auto s = Server::New(n->root);
  EXPECT_TRUE(s) << s.error().message();
  if (!s) return n;
  n->srv = std::move(*s);
  n->srv->SetPeerTimings(t);
  if (before) before(*n->srv);
  auto st = n->srv->Start();
  EXPECT_TRUE(st) << st.error().message();
  return n;
}

// One peers entry as JSON.
inline std::string peerJSON(const std::string& name, const std::string& url, const std::string& extra = {}) {
  return fmt::format(R"({{"name": "{}", "url": "{}", "enabled": true{}{}}})", name, url,
                     extra.empty() ? "" : ", ", extra);
}

// A TCP listener on loopback that records the bytes of every connection
// and the time of every accept; it keeps connections open, closes them at
// once, or after a while.
class RawListener {
 public:
  enum class Mode { Keep, CloseAtOnce, CloseAfter };
  explicit RawListener(Mode m, std::chrono::milliseconds after = {}) : mode_(m), after_(after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th_ = std::thread([this] { loop(); });
  }
  ~RawListener() {
    stop_ = true;
    th_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  // Sends bytes on the newest connection.
  void sendAll(std::string_view b) {
    std::lock_guard lk(mu_);
    if (!conns_.empty()) ::send(conns_.back(), b.data(), b.size(), MSG_NOSIGNAL);
  }
  std::string bytes(std::size_t i = 0) {
    std::lock_guard lk(mu_);
    return i < data_.size() ? data_[i] : std::string();
  }
  std::vector<Clock::time_point> accepts() {
    std::lock_guard lk(mu_);
    return accepts_;
  }
  bool waitBytes(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit = 5s) {
    auto end = Clock::now() + limit;
    do {
      if (pred(bytes())) return true;
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < end);
    return false;
  }
  int port = 0;

 private:
  void loop() {
    std::vector<Clock::time_point> opened;
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      {
        std::lock_guard lk(mu_);
        for (int c : conns_) fds.push_back({c, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 20);
      if (fds[0].revents & POLLIN) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          std::lock_guard lk(mu_);
          accepts_.push_back(Clock::now());
          data_.emplace_back();
          if (mode_ == Mode::CloseAtOnce) {
            ::close(c);
          } else {
            conns_.push_back(c);
            idx_.push_back(data_.size() - 1);
            opened.push_back(Clock::now());
          }
        }
      }
      std::lock_guard lk(mu_);
      for (std::size_t i = 0; i < conns_.size();) {
        char buf[65536];
        bool drop = false;
        pollfd p{conns_[i], POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          ssize_t n = ::recv(conns_[i], buf, sizeof buf, 0);
          if (n <= 0) {
            drop = true;
          } else {
            data_[idx_[i]].append(buf, static_cast<std::size_t>(n));
          }
        }
        if (mode_ == Mode::CloseAfter && Clock::now() - opened[i] >= after_) drop = true;
        if (drop) {
          ::close(conns_[i]);
          conns_.erase(conns_.begin() + static_cast<long>(i));
          idx_.erase(idx_.begin() + static_cast<long>(i));
          opened.erase(opened.begin() + static_cast<long>(i));
        } else {
          ++i;
        }
      }
    }
  }

  Mode mode_;
  std::chrono::milliseconds after_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::size_t> idx_;
  std::vector<std::string> data_;
  std::vector<Clock::time_point> accepts_;
};

// How often text occurs in s.
inline std::size_t count(std::string_view s, std::string_view text) {
  std::size_t n = 0;
  for (auto at = s.find(text); at != std::string_view::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

// ---- federation

inline FedTimings fastFed() {
  FedTimings t;
  t.handshake = 10s;
  t.readIdle = 60s;
  t.write = 10s;
  t.dial = 10s;
  return t;
}

inline std::string caPath(const Node& n) {
  return (std::filesystem::path(n.root) / "certs" / "ca.pem").string();
}

// A server listening for federates on a free port.
inline std::unique_ptr<Node> fedNode(const std::string& name, int& fedPort,
                                     const std::function<void(Config&)>& more = {},
                                     FedTimings t = fastFed()) {
  fedPort = kelb::testing::FreePort();
  return startNode(name, "", [&](Server& s) {
    s.SetFedTimings(t);
    auto [c, st] = s.UpdateConfig([&](Config& c) {
      c.federation.enabled = true;
      c.ports.federation = fedPort;
      if (more) more(c);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  });
}

// A server that trusts trustedCA and dials the federation port port (of
// host) as its one peer, "to-bravo".
inline std::unique_ptr<Node> fedDialer(const std::string& name, int port, const std::string& trustedCA,
                                       const std::string& host = "127.0.0.1") {
  return startNode(name, "", [&](Server& s) {
    s.SetFedTimings(fastFed());
    auto [c, st] = s.UpdateConfig([&](Config& c) {
      c.federation.trustedCAs = {trustedCA};
      PeerConfig p;
      p.name = "to-bravo";
      p.url = fmt::format("fed://{}:{}", host, port);
      p.enabled = true;
      c.peers = {p};
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  });
}

inline void change(Node& n, const std::function<void(Config&)>& fn) {
  auto [c, st] = n.srv->UpdateConfig([&](Config& c) {
    fn(c);
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
}

// What a shell command prints on its standard output.
inline std::string commandOutput(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 8s) {
  auto end = Clock::now() + limit;
  do {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < end);
  return pred();
}

inline bool sawUID(kelb::testing::TakClient& c, const std::string& uid,
                   std::chrono::milliseconds limit = 8s) {
  return c.WaitFor([&](const kelb::testing::Received& r) { return r.ev.UID == uid; }, limit).has_value();
}

}  // namespace kelb::server::test
