// A directory server played by a script, on 127.0.0.1: each accepted
// connection runs the script, which reads requests and writes whatever bytes
// it likes, so tests can play broken or hostile servers.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "ldap/ber.hpp"

namespace kelb::ldap::test {

struct Req {
  int64_t id = 0;
  uint8_t tag = 0;
  std::string op;  // the whole operation element
  element parsed() const { return parseOne(op)->first; }
  // The children of the operation, as texts (OCTET STRINGs read as they are).
  std::vector<std::string> fields() const {
    std::vector<std::string> out;
    for (const auto& k : parsed().children()) out.push_back(k.Str());
    return out;
  }
};

// LDAPResult-shaped operations and entries for scripts.
inline std::string resultOp(uint8_t tag, int64_t code, std::string_view msg = {}) {
  return seq(tag, {encInt(TagEnumerated, code), encStr(""), encStr(msg)});
}
inline std::string entryOp(std::string_view dn,
                           const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs) {
  std::vector<std::string> list;
  for (const auto& [name, values] : attrs) {
    std::vector<std::string> vs;
    for (const auto& v : values) vs.push_back(encStr(v));
    list.push_back(seq(TagSequence, {encStr(name), seq(TagSet, vs)}));
  }
  return seq(TagSearchEntry, {encStr(dn), seq(TagSequence, list)});
}
inline std::string message(int64_t id, std::string_view op) {
  return seq(TagSequence, {encInt(TagInteger, id), op});
}

// A TCP listener on 127.0.0.1 and a free port: the socket and the port.
inline std::pair<int, int> loopbackListener(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return {fd, ntohs(a.sin_port)};
}

// A directory server that takes connections into its backlog and never
// answers; close() resets the connections still waiting there.
class Silent {
 public:
  Silent() { std::tie(fd_, port_) = loopbackListener(256); }
  ~Silent() { close(); }
  Silent(const Silent&) = delete;
  Silent& operator=(const Silent&) = delete;
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string url() const { return fmt::format("ldap://127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class Peer : public ByteSource {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  Status readFull(char* out, size_t n) override {
    while (n > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return Fail("script: read timed out");
      ssize_t k = ::recv(fd_, out, n, 0);
      if (k <= 0) return Fail("script: connection closed");
      out += k;
      n -= static_cast<size_t>(k);
    }
    return Ok();
  }
  // The next request; nothing once the client hung up or sent garbage.
  std::optional<Req> next() {
    auto m = readMessage(*this, kMaxMessage, buf_);
    if (!m) return std::nullopt;
    auto kids = m->children();
    if (kids.size() < 2) return std::nullopt;
    Req r{kids[0].Int(), kids[1].tag, {}};
    r.op = tlv(kids[1].tag, kids[1].content);
    return r;
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t k = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (k <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(k));
    }
  }
  void reply(int64_t id, std::string_view op) { send(message(id, op)); }
  // True when the client closed its side (read gives end of stream) within the wait.
  bool closedByClient(int ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buf_;
};

class Scripted {
 public:
  using Script = std::function<void(Peer&)>;
  explicit Scripted(Script script) : script_(std::move(script)) {
    std::tie(fd_, port_) = loopbackListener(16);
    thread_ = std::thread([this] { serve(); });
  }
  ~Scripted() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url() const { return fmt::format("ldap://127.0.0.1:{}", port_); }
  int accepted() const { return accepted_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      Peer peer(c);
      script_(peer);
      ::close(c);
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace kelb::ldap::test
