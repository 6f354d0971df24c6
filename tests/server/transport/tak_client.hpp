// A TAK client for tests: a blocking TCP or TLS connection (with a client
// certificate when given) that sends bytes and collects the messages it
// receives, XML events and TAK protocol frames alike.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cot/event.hpp"
#include "pki/cert.hpp"
#include "takproto/codec.hpp"
#include "takproto/reader.hpp"

namespace kelb::testing {

struct Received {
  bool proto = false;
  std::string data;  // XML text, or the TakMessage without its frame header
  cot::Event ev;
};

class TakClient {
 public:
  TakClient() = default;
  TakClient(const TakClient&) = delete;
  ~TakClient() { Close(); }

  // The loopback address the next Connect comes from (127.0.0.1 when unset).
  void From(std::string address) { from_ = std::move(address); }

  // False when the connection or the handshake failed.
  bool Connect(int port, bool tls, const pki::Certificate* cert = nullptr,
               const pki::PrivateKey* key = nullptr, bool handshake = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!from_.empty()) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from_.c_str(), &src.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    if (!tls) return true;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (cert) SSL_CTX_use_certificate(ctx_, cert->native());
    if (key) SSL_CTX_use_PrivateKey(ctx_, key->native());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (!handshake) return true;
    if (SSL_connect(ssl_) != 1) return false;
    // TLS 1.3 reports a refused client certificate only at the first read;
    // an admitted one gets the protocol offer at once.
    char b;
    pollfd p{fd_, POLLIN, 0};
    if (cert && ::poll(&p, 1, 300) > 0) {
      int n = SSL_peek(ssl_, &b, 1);
      if (n <= 0 && SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) return false;
    }
    return true;
  }

  // The TLS handshake of a connection made without it, and nothing else (a
  // server that speaks first is not waited for).
  bool Handshake() { return ssl_ && SSL_connect(ssl_) == 1; }

  bool Send(std::string_view bytes) {
    if (ssl_)
      return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Reads until pred accepts a received message (returned) or the limit passes.
  std::optional<Received> WaitFor(const std::function<bool(const Received&)>& pred,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (next_ < got.size()) {
        const Received& r = got[next_++];
        if (pred(r)) return r;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || closed) return std::nullopt;
      readSome(left);
    }
  }
  std::optional<Received> WaitType(std::string_view type,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return WaitFor([&](const Received& r) { return r.ev.Type == type; }, limit);
  }
  // True when the peer closed the connection within the limit.
  bool WaitClosed(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!closed && std::chrono::steady_clock::now() < end) {
      readSome(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    }
    return closed;
  }
  // Reads until raw holds needle at or after offset from (the offset it
  // starts at returned) or the limit passes (npos).
  size_t WaitBytes(std::string_view needle, size_t from, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t at = raw.find(needle, from); at != std::string::npos) return at;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || closed) return std::string::npos;
      readSome(left);
    }
  }
  // Reads until raw holds at least n bytes; false when the limit passed or
  // the peer closed first.
  bool WaitSize(size_t n, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (raw.size() < n && !closed && std::chrono::steady_clock::now() < end)
      readSome(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    return raw.size() >= n;
  }
  // Everything received so far, plus what arrives within the wait.
  const std::vector<Received>& Drain(std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (!closed && std::chrono::steady_clock::now() < end) {
      readSome(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    }
    return got;
  }

  // TLS 1.3: asks the server to change keys in both directions; the request
  // goes out with the next Send.
  bool KeyUpdate() { return ssl_ && SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1; }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    if (fd_ >= 0) {
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    Close();
  }

  void Close() {
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (ctx_) {
      SSL_CTX_free(ctx_);
      ctx_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::vector<Received> got;
  bool closed = false;
  std::string raw;  // every byte received

 private:
  void readSome(std::chrono::milliseconds wait) {
    char buf[16384];
    int n = 0;
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(wait.count(), 1))) <= 0) return;
    }
    if (ssl_) {
      n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ) return;
        closed = true;
        return;
      }
    } else {
      n = static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) {
        closed = true;
        return;
      }
    }
    raw.append(buf, static_cast<size_t>(n));
    std::string_view rest(buf, static_cast<size_t>(n));
    while (!rest.empty()) {
      auto k = reader_.Feed(rest);
      if (!k) return;
      rest.remove_prefix(*k);
      for (;;) {
        auto m = reader_.TryNext();
        if (!m || !*m) break;
        Received r;
        r.proto = (*m)->proto;
        r.data = (*m)->data;
        if (r.proto) {
          auto ev = takproto::UnmarshalEvent(r.data);
          if (ev) r.ev = std::move(*ev);
        } else {
          auto ev = cot::Parse(r.data);
          if (ev) r.ev = std::move(*ev);
        }
        got.push_back(std::move(r));
      }
    }
  }

  int fd_ = -1;
  std::string from_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  takproto::Reader reader_{0};
  size_t next_ = 0;
};

}  // namespace kelb::testing
