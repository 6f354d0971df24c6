// The pieces of the MQTT tests: an io_context on two threads, the broker on a
// free loopback port, raw blocking sockets for byte-exact packets, a real
// mosquitto broker in a temporary folder, and the mosquitto command-line
// clients as child processes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "cmd/proc.hpp"
#include "mqtt/broker.hpp"
#include "mqtt/client.hpp"
#include "server/frame/log.hpp"

namespace kelb::mqtt::test {

namespace net = boost::asio;
using namespace std::chrono_literals;

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

inline std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// Two threads run one io_context until the object ends.
class Io {
 public:
  Io() : work_(net::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Io() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  net::io_context& io() { return io_; }
  net::any_io_executor ex() { return io_.get_executor(); }

  // Runs an awaitable on the io_context and waits for its result.
  template <typename T>
  T run(net::awaitable<T> a, std::chrono::milliseconds limit = 60s) {
    auto f = net::co_spawn(io_, std::move(a), net::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the operation did not finish in time";
      std::abort();
    }
    return f.get();
  }
  void run(net::awaitable<void> a, std::chrono::milliseconds limit = 60s) {
    auto f = net::co_spawn(io_, std::move(a), net::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the operation did not finish in time";
      std::abort();
    }
    f.get();
  }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

struct LogCapture : server::LogSink {
  std::mutex mu;
  std::string text;
  void Write(std::string_view b) override {
    std::lock_guard lk(mu);
    text.append(b);
  }
  std::string lines() {
    std::lock_guard lk(mu);
    return text;
  }
  // A line holding every one of the parts.
  bool has(std::initializer_list<std::string_view> parts) {
    std::string all = lines();
    std::size_t pos = 0;
    while (pos < all.size()) {
      auto nl = all.find('\n', pos);
      std::string_view line(all.data() + pos, (nl == std::string::npos ? all.size() : nl) - pos);
      bool ok = true;
      for (auto p : parts) ok = ok && line.find(p) != std::string_view::npos;
      if (ok) return true;
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return false;
  }
  std::size_t count(std::string_view part) {
    std::string all = lines();
    std::size_t n = 0;
    for (std::size_t p = all.find(part); p != std::string::npos; p = all.find(part, p + 1)) ++n;
    return n;
  }
};

// The broker serving a listener on 127.0.0.1 and a free port; the test sets
// the broker's fields in configure before Serve starts.
class BrokerOnPort {
 public:
  template <typename F>
  explicit BrokerOnPort(Io& io, F configure) : io_(io), acceptor_(io.io()) {
    log = std::make_shared<LogCapture>();
    broker.Log = server::NewLogger(log, server::Level::Debug);
    configure(broker);
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port = acceptor_.local_endpoint().port();
    served_ = net::co_spawn(io.io(), broker.Serve(acceptor_), net::use_future);
  }
  explicit BrokerOnPort(Io& io) : BrokerOnPort(io, [](Broker&) {}) {}
  ~BrokerOnPort() { stop(); }

  // Closes the listener (Serve returns) and then the broker.
  Status stop() {
    if (stopped_) return result_;
    stopped_ = true;
    std::promise<void> closed;
    net::post(acceptor_.get_executor(), [&] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
    if (served_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "Serve did not return after the listener closed";
      std::abort();
    }
    result_ = served_.get();
    broker.Close();
    return result_;
  }

  Broker broker;
  std::shared_ptr<LogCapture> log;
  int port = 0;

 private:
  Io& io_;
  net::ip::tcp::acceptor acceptor_;
  std::future<Status> served_;
  bool stopped_ = false;
  Status result_;
};

// A blocking loopback socket for byte-exact exchanges.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  explicit Raw(int fd, bool) : fd_(fd), connected_(true) {}
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Exactly n bytes, or what came before the peer closed or the limit passed.
  std::string recv(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (k <= 0) {
        eof_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(k));
    }
    return out;
  }

  // One whole packet (first byte, length, body) as bytes; empty when none came.
  std::string packet(std::chrono::milliseconds limit = 10s) {
    std::string h = recv(2, limit);
    if (h.size() < 2) return h;
    std::size_t len = 0, mult = 1;
    std::size_t i = 1;
    while (static_cast<uint8_t>(h[i]) & 0x80) {
      len += (static_cast<uint8_t>(h[i]) & 0x7F) * mult;
      mult *= 128;
      h += recv(1, limit);
      if (h.size() <= i + 1) return h;
      ++i;
    }
    len += (static_cast<uint8_t>(h[i]) & 0x7F) * mult;
    return h + recv(len, limit);
  }

  // True when the peer closes within the limit; *got receives any bytes
  // that arrived first.
  bool closedWithin(std::chrono::milliseconds limit, std::string* got = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string seen;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      if (k <= 0) {
        if (got) *got = seen;
        return true;
      }
      seen.append(buf, static_cast<std::size_t>(k));
    }
    if (got) *got = seen;
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
};

// A CONNECT body of protocol name, level, flags, keep-alive, client id and
// optional user and password.
inline std::string connectPacket(std::string_view proto, int level, std::string_view id, int keep = 60,
                                 std::optional<std::string> user = std::nullopt,
                                 std::optional<std::string> password = std::nullopt) {
  std::string body;
  AppendString(body, proto);
  body.push_back(static_cast<char>(level));
  uint8_t flags = 0x02;
  if (user) flags |= 0x80;
  if (password) flags |= 0x40;
  body.push_back(static_cast<char>(flags));
  AppendU16(body, static_cast<uint16_t>(keep));
  AppendString(body, id);
  if (user) AppendString(body, *user);
  if (password) AppendString(body, *password);
  return BuildPacket(0x10, {body});
}

inline std::string subscribePacket(uint16_t id, std::initializer_list<std::string_view> filters) {
  std::string body;
  AppendU16(body, id);
  for (auto f : filters) {
    AppendString(body, f);
    body.push_back(0);
  }
  return BuildPacket(0x82, {body});
}

inline const std::string kConnackOK = bytes({0x20, 0x02, 0x00, 0x00});

// A raw client signed in to the broker (no user name).
inline std::unique_ptr<Raw> signedIn(int port, std::string_view id, int keep = 60) {
  auto r = std::make_unique<Raw>(port);
  if (!r->send(connectPacket("MQTT", 4, id, keep))) ADD_FAILURE() << "cannot send CONNECT";
  std::string ack = r->packet();
  if (ack != kConnackOK) ADD_FAILURE() << "CONNACK was " << hex(ack);
  return r;
}

// A listening loopback socket playing the broker by hand.
class FakeBroker {
 public:
  FakeBroker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~FakeBroker() { ::close(fd_); }
  std::unique_ptr<Raw> accept(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    return std::make_unique<Raw>(c, true);
  }
  int port = 0;

 private:
  int fd_ = -1;
};

inline std::string url(int port, std::string_view scheme = "mqtt", std::string_view userinfo = "") {
  return fmt::format("{}://{}{}127.0.0.1:{}", scheme, userinfo, userinfo.empty() ? "" : "@", port);
}

// mosquitto from Debian in a temporary folder: a plain listener with
// sign-in by password file, optionally a TLS listener with the files given.
class Mosquitto {
 public:
  struct Tls {
    std::string ca, cert, key;
  };
  explicit Mosquitto(std::optional<Tls> tls = std::nullopt) {
    dir = kelb::testing::TempDir("kelb-mosquitto");
    port = kelb::testing::FreePort();
    std::string pw = dir + "/passwd";
    kelb::testing::Proc mk("/usr/bin/mosquitto_passwd", {"-c", "-b", pw, "u", "p"});
    if (mk.Wait(20s) != 0) {
      ADD_FAILURE() << "mosquitto_passwd failed: " << mk.err;
      return;
    }
    std::ofstream conf(dir + "/mosquitto.conf");
    // As root, mosquitto drops to its own user before it reads the files
    // of a folder only root may enter.
    if (::geteuid() == 0) conf << "user root\n";
    conf << "per_listener_settings false\nallow_anonymous false\npassword_file " << pw << "\n"
         << "persistence false\nlog_dest stderr\nlog_type error\nlog_type warning\n"
         << "listener " << port << " 127.0.0.1\n";
    if (tls) {
      tlsPort = kelb::testing::FreePort();
      conf << "listener " << tlsPort << " 127.0.0.1\ncafile " << tls->ca << "\ncertfile " << tls->cert
           << "\nkeyfile " << tls->key << "\n";
    }
    conf.close();
    proc = std::make_unique<kelb::testing::Proc>("/usr/sbin/mosquitto",
                                                 std::vector<std::string>{"-c", dir + "/mosquitto.conf"});
    bool up = kelb::testing::PollUntil(
        [&] {
          Raw r(port);
          return r.connected();
        },
        20s);
    if (!up) ADD_FAILURE() << "mosquitto did not start: " << proc->err;
  }
  ~Mosquitto() { stop(); }
  void stop() {
    if (proc) {
      proc->Signal(SIGKILL);
      proc->Wait(10s);
      proc.reset();
    }
  }

  std::string dir;
  int port = 0, tlsPort = 0;
  std::unique_ptr<kelb::testing::Proc> proc;
};

// A mosquitto command-line client run to its end.
inline kelb::testing::Ran mosquittoTool(const std::string& tool, std::vector<std::string> args,
                                        std::chrono::milliseconds limit = 20s) {
  kelb::testing::Proc p("/usr/bin/" + tool, std::move(args));
  int st = p.Wait(limit);
  return {st, p.out, p.err};
}

}  // namespace kelb::mqtt::test
