// The pieces of the WebSocket tests: an HTTP frame on real sockets whose
// routes accept WebSockets, a raw client that writes and reads frames byte
// by byte, a raw server that answers a handshake by hand, and TLS material
// made with the openssl command line.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "server/frame/config.hpp"
#include "server/http/frame.hpp"
#include "server/http/routes.hpp"
#include "websocket/conn.hpp"
#include "websocket/detail.hpp"

namespace kelb::websocket::test {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Gives the WebSocket tests both ends of a connection on loopback: a real HTTP frame with a plain
// and a TLS listener, and raw blocking sockets on which a test builds and parses frames by hand. A
// test puts its routes in Server::table, calls start() and connects to port or tlsPort. Code on
// the server's threads reports through Observed, and the test thread waits there. The certificates
// come from openssl on first use, in a folder made by this function, which returns an empty string
// when it cannot make one.
inline std::string tempDir(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  char* p = ::mkdtemp(tmpl.data());
  return p ? std::string(p) : std::string();
}

// A CA and a server certificate for 127.0.0.1, made once per test binary.
struct Certs {
  std::string dir, ca, cert, key;
  static const Certs& get() {
    // Initialising a local static is thread-safe in C++: the first caller runs openssl, and others
    // arriving meanwhile wait for the result.
    static Certs c = [] {
      Certs c;
      c.dir = tempDir("kelb-ws-certs");
      std::ofstream(c.dir + "/srv.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
      std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
      // Three steps joined by "&&": a self-signed CA, a key and request for the server, and the
      // request signed by the CA. The first failure stops the rest. The option -nodes leaves the
      // keys unencrypted, so loading them asks for no passphrase.
      std::string script =
          "cd " + c.dir + " && openssl req -x509 " + ec +
          " -keyout ca.key -out ca.crt -days 2 -subj /CN=WsTestCA && openssl req " + ec +
          " -keyout srv.key -out srv.csr -subj /CN=localhost && openssl x509 -req -in srv.csr "
          "-CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 -extfile srv.ext";
      // The parentheses make the redirection cover the whole chain and not just its last command.
      // A failure is recorded, but the paths are still filled in and returned.
      if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) ADD_FAILURE() << "openssl failed";
      c.ca = c.dir + "/ca.crt";
      c.cert = c.dir + "/srv.crt";
      c.key = c.dir + "/srv.key";
      return c;
    }();
    return c;
  }
};

// Runs a coroutine on io and waits for its value.
template <typename T>
T await(net::io_context& io, net::awaitable<T> a, std::chrono::seconds limit = 15s) {
  // The caller blocks on the future, so io must be running on another thread, as it is after
  // Server::start().
  auto f = net::co_spawn(io, std::move(a), net::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish";
    // There is no value to return, and the coroutine may still use objects of the caller, so the
    // process ends here instead of unwinding.
    std::abort();
  }
  // An exception that left the coroutine is thrown again here, in the test thread.
  return f.get();
}

// An HTTP frame on two listeners (plain and TLS) of 127.0.0.1.
struct Server {
  Server() {
    server::HttpFrameDeps d;
    d.io = &io;
    d.blocking = &pool;
    d.config = [] {
      static auto c = std::make_shared<const server::Config>();
      return c;
    };
    d.tls = [](ssl_ctx_st* ctx, server::TlsMode) -> Status {
      const Certs& c = Certs::get();
      // These OpenSSL calls return 1 on success. The certificate goes first, so that loading the
      // key also checks that the two belong together.
      if (SSL_CTX_use_certificate_file(ctx, c.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, c.key.c_str(), SSL_FILETYPE_PEM) != 1)
        return Fail("cannot load the test certificate");
      return Ok();
    };
    frame = std::make_unique<server::HttpFrame>(std::move(d));
    table = std::make_shared<server::RouteTable>();
  }
  // Routes are set before the listeners open and before a thread runs io, so no request can arrive
  // ahead of them. A failed ASSERT leaves only this function: the ports not yet reached stay 0 and
  // no thread is started.
  void start() {
    frame->setRoutes(table);
    server::ListenerSpec plain;
    plain.name = "test";
    plain.host = "127.0.0.1";
    auto p = frame->listen(plain);
    ASSERT_TRUE(p) << p.error().message();
    port = *p;
    server::ListenerSpec tls = plain;
    tls.name = "test-tls";
    tls.tls = server::TlsMode::ServerOnly;
    auto t = frame->listen(tls);
    ASSERT_TRUE(t) << t.error().message();
    tlsPort = *t;
    // With two threads, handlers can run at the same time, so what they share with a test needs a
    // lock, as in Observed.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The order matters: the frame stops first, then the work guard goes and io is stopped, so that
  // run() returns and the joins can finish. The frame's members are destroyed only after the
  // threads have ended.
  ~Server() {
    frame->Stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    pool.join();
  }

  // Declared before the frame, and so destroyed after it, because the frame is given pointers to
  // io and pool.
  net::io_context io;
  // Keeps run() from returning while no operation is pending.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{io.get_executor()};
  net::thread_pool pool{2};
  std::vector<std::thread> threads;
  std::unique_ptr<server::HttpFrame> frame;
  std::shared_ptr<server::RouteTable> table;
  int port = 0, tlsPort = 0;
};

// What the server side of a test saw, for the test thread to wait on.
struct Observed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<ConnPtr> keep;

  // Events are only added here, so one noted before waitFor() is called is still found, and the
  // same event can satisfy several waits.
  void note(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // Waits until some event starts with prefix; returns it (empty on time-out).
  std::string waitFor(std::string_view prefix, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lk(mu);
    std::string found;
    // The condition is checked before the first wait and again after each wake-up, with the lock
    // held, so an event cannot slip in between unseen.
    cv.wait_for(lk, limit, [&] {
      for (const auto& e : events) {
        if (std::string_view(e).starts_with(prefix)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// ---- raw frames -----------------------------------------------------------

inline std::string frame(uint8_t opcode, std::string_view payload, bool fin = true, bool mask = true) {
  std::string out;
  // The opcode is not masked, so a test can set reserved bits through it: 0x41 gives a text frame
  // with the first reserved bit on.
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  uint8_t m = mask ? 0x80 : 0;
  std::size_t n = payload.size();
  // Up to 125 the length sits in the second byte; 126 announces two more bytes and 127 eight, high
  // byte first. For 300 bytes these are 126, 0x01, 0x2c, with the mask bit added to the 126.
  if (n < 126) {
    out.push_back(static_cast<char>(m | n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(m | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i)
      out.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff));
  }
  // Clients have to mask and servers must not; the parameter lets a test play either side or break
  // the rule.
  if (!mask) return out + std::string(payload);
  // A fixed key makes the same call give the same bytes each time.
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

// Only the header of a frame that claims len payload bytes.
inline std::string frameHeader(uint8_t opcode, uint64_t len) {
  // Uses the eight-byte length even for small values, so any 64-bit size can be claimed without
  // sending a payload. The frame is marked final and masked.
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  out.push_back(static_cast<char>(0x80 | 127));
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  out.append("\x01\x02\x03\x04", 4);
  return out;
}

// The code goes high byte first: 1000 becomes 0x03 0xe8. The reason is not limited here, so more
// than 123 bytes of it exceed the 125 allowed for a control frame.
inline std::string closePayload(uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  return p + std::string(reason);
}

struct RawFrame {
  uint8_t opcode = 0;
  bool fin = false, masked = false;
  std::string payload;
  // Reads the code of a close frame, or 0 if the payload is too short for one. The casts matter
  // where char is signed: 0xe8 would otherwise turn negative and spoil the upper byte.
  uint16_t code() const {
    return payload.size() >= 2 ? static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1])) : 0;
  }
};

// A blocking TCP connection with a read buffer.
class RawConn {
 public:
  RawConn() = default;
  // Takes over the descriptor; the destructor closes it. Copying is deleted so that it is not
  // closed twice.
  explicit RawConn(int fd) : fd_(fd) {}
  RawConn(const RawConn&) = delete;
  ~RawConn() { close(); }
  bool connect(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // If this fails the socket stays in fd_, where close() or the destructor finds it.
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view b) {
    while (!b.empty()) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a
      // closed connection into a plain false instead of a signal that ends the test program.
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads more bytes within limit; false on end or time-out.
  bool fill(std::chrono::milliseconds limit) {
    // Makes a single read. A time-out returns false and leaves eof_ alone, while an end or an
    // error of the read sets it, so a reset connection counts as ended too.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // The HTTP answer header (through the empty line).
  std::string readHeader(std::chrono::milliseconds limit = 5000ms) {
    // The deadline is fixed once, so a peer that sends byte by byte cannot stretch the limit. The
    // other readers do the same.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto at = buf_.find("\r\n\r\n");
      if (at != std::string::npos) {
        // Only the header is taken. A first frame that arrived in the same read stays in buf_ for
        // readFrame().
        std::string h = buf_.substr(0, at + 4);
        buf_.erase(0, at + 4);
        return h;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(left)) return {};
    }
  }
  // n bytes after the header (a body of known length).
  std::string readN(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.size() < n) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(left)) break;
    }
    // After a time-out or the end of the stream this is shorter than n, so the caller has to check
    // the size.
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  std::string readAll(std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    // A time-out also ends the loop, so the result alone does not prove that the peer closed.
    while (!eof_) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(left)) break;
    }
    return std::exchange(buf_, {});
  }
  std::optional<RawFrame> readFrame(std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is tried before the socket, because one read can bring several frames and the
      // later ones would otherwise wait for new data.
      if (auto f = parse()) return f;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
  }
  // True when the peer closed the connection within limit (after what was buffered).
  bool waitEOF(std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!eof_) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The result is ignored because the loop looks at eof_ and the clock. Whatever arrives
      // meanwhile is kept in buf_.
      fill(left);
    }
    return true;
  }
  // Sends an upgrade request and reads the answer header.
  std::string upgrade(std::string_view path, std::string_view extra = {}) {
    // The argument extra must consist of whole header lines, each with its own CRLF, since the
    // empty line that ends the request follows directly. The key is the same in every request.
    std::string req = "GET " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                      std::string(extra) + "\r\n";
    if (!send(req)) return {};
    return readHeader();
  }
  int fd() const { return fd_; }
  std::string& buffered() { return buf_; }

 private:
  // Takes one complete frame off the front of buf_, or returns nothing and leaves the buffer as it
  // was, so the caller can read more and try again.
  std::optional<RawFrame> parse() {
    if (buf_.size() < 2) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
    RawFrame f;
    f.fin = b[0] & 0x80;
    f.opcode = b[0] & 0x0f;
    f.masked = b[1] & 0x80;
    // The bytes 0x81 0x7e 0x01 0x2c give 126 here, then a length of 300 from the next two bytes,
    // and the payload or mask key starts at offset 4.
    uint64_t len = b[1] & 0x7f;
    std::size_t at = 2;
    if (len == 126) {
      if (buf_.size() < 4) return std::nullopt;
      len = (uint64_t(b[2]) << 8) | b[3];
      at = 4;
    } else if (len == 127) {
      if (buf_.size() < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
      at = 10;
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (f.masked) {
      if (buf_.size() < at + 4) return std::nullopt;
      std::copy(b + at, b + at + 4, key);
      at += 4;
    }
    if (buf_.size() < at + len) return std::nullopt;
    f.payload = buf_.substr(at, len);
    if (f.masked) {
      for (std::size_t i = 0; i < f.payload.size(); ++i)
        f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
    }
    // Must come last: b points into buf_ and is not valid once the buffer has been changed.
    buf_.erase(0, at + len);
    return f;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// A listening socket on 127.0.0.1 whose connections a test serves by hand.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address has port 0, which lets the system choose a free one; getsockname() then
    // reports it for the public field.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~RawListener() { ::close(fd_); }
  // Waits at most limit and gives null on a time-out or a failed accept. The new connection
  // belongs to the caller and does not depend on the listener.
  std::unique_ptr<RawConn> accept(std::chrono::milliseconds limit = 5000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
    int c = ::accept(fd_, nullptr, nullptr);
    return c >= 0 ? std::make_unique<RawConn>(c) : nullptr;
  }
  int port = 0;

 private:
  int fd_ = -1;
};

// The Sec-WebSocket-Key of a request header.
inline std::string keyOf(const std::string& header) {
  // Matches this exact spelling, unlike headerValue(), which ignores case. The 19 below is the
  // length of the searched text, including the space.
  auto at = header.find("Sec-WebSocket-Key: ");
  if (at == std::string::npos) return {};
  at += 19;
  return header.substr(at, header.find("\r\n", at) - at);
}

inline std::string headerValue(const std::string& header, std::string_view name) {
  // The search runs on a lowercase copy, but the value is cut from the original and so keeps its
  // case. Lowering does not change the length, so positions fit both.
  std::string low = header;
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string n(name);
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The line break in front prevents a match inside a longer name: "key" does not find
  // "Sec-WebSocket-Key". It also leaves out the first line, and a repeated header yields its first
  // value.
  auto at = low.find("\r\n" + n + ":");
  if (at == std::string::npos) return {};
  // The 3 stands for CR, LF and the colon around the name.
  at += 3 + n.size();
  while (at < header.size() && header[at] == ' ') ++at;
  return header.substr(at, header.find("\r\n", at) - at);
}

}  // namespace kelb::websocket::test
