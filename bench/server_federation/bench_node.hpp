// What the federation benchmarks share: loopback ports and connections, and
// a server of its own in a temporary data directory (plain TCP port only,
// no mesh) that is stopped and removed with its Node.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cmd/proc.hpp"
#include "server/core/server.hpp"
#include "server/frame/config.hpp"

namespace kelb::bench {

// Ports are claimed as the tests claim them: no other process is handed the same one.
inline int freePort() {
  return kelb::testing::FreePort();
}

// A TCP connection to a loopback port with Nagle off; -1 when refused.
inline int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Node {
  std::string root;
  std::unique_ptr<server::Server> srv;
  int tcp = 0;
  ~Node() {
    if (srv) srv->Stop();
    srv.reset();
    if (!root.empty()) std::filesystem::remove_all(root);
  }
};

// A server made (not started) in a new temporary directory; extra is more
// JSON members of its config.json, each led by a comma.
inline std::unique_ptr<Node> makeNode(const std::string& name, const std::string& extra = {}) {
  auto n = std::make_unique<Node>();
  std::string t = "/tmp/kelb-fedbench-XXXXXX";
  n->root = ::mkdtemp(t.data());
  n->tcp = freePort();
  std::ofstream(std::filesystem::path(n->root) / "config.json") << fmt::format(
      R"({{"name": "{}", "address": "127.0.0.1", "allowAnonymous": true, "mesh": {{"enabled": false}},
         "ports": {{"tcp": {}, "tcpAlt": 0, "tls": 0, "udp": 0, "http": 0, "https": 0, "enroll": 0,
         "websocket": 0, "api": 0}}{}}})",
      name, n->tcp, extra);
  auto s = server::Server::New(n->root);
  if (!s) return nullptr;
  n->srv = std::move(*s);
  return n;
}

inline bool update(Node& n, const std::function<void(server::Config&)>& fn) {
  auto [c, st] = n.srv->UpdateConfig([&](server::Config& c) {
    fn(c);
    return Ok();
  });
  return static_cast<bool>(st);
}

inline std::string caPath(const Node& n) {
  return (std::filesystem::path(n.root) / "certs" / "ca.pem").string();
}

}  // namespace kelb::bench
