// The self-test of a running server: one connection check per listener the
// configuration turns on, and the cross-check of delivery between the
// WebSocket CoT port and the TLS port. Used by the selftest command and by
// status.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace kelb::server {
struct Config;
}

namespace kelb::cmd {

struct Args;

struct checkResult {
  std::string name;
  std::optional<Error> err;  // empty: passed
};

// One TAK stream connection (plain or TLS) with deadlines, for the checks.
class CheckConn {
 public:
  using Clock = std::chrono::steady_clock;
  CheckConn(const CheckConn&) = delete;
  CheckConn& operator=(const CheckConn&) = delete;
  ~CheckConn();

  // Connects to host:port within the limit; with tls, also completes the
  // handshake within it and checks the server's certificate for serverName.
  static Result<std::unique_ptr<CheckConn>> Open(const std::string& host, int port, ssl_ctx_st* tls,
                                                 const std::string& serverName,
                                                 std::chrono::milliseconds limit);
  // Takes an open socket (and its TLS session, may be null) over.
  CheckConn(int fd, ssl_st* ssl) : fd_(fd), ssl_(ssl) {}

  void SetDeadline(Clock::time_point t) { deadline_ = t; }
  Status Write(std::string_view data);
  // Some bytes (appended to out) or an error: ErrStreamEnd at the end of
  // the stream, ErrStreamTimeout at the deadline.
  Status Read(std::string& out, size_t most);
  void Close();

 private:
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  Clock::time_point deadline_ = Clock::time_point::max();
};

inline constexpr ErrorId ErrStreamEnd{"selftest: end of stream"};
inline constexpr ErrorId ErrStreamTimeout{"selftest: time-out"};

// The TLS settings of the self-test: the CA of the data directory as the
// only trust root, the self-test certificate, TLS 1.2 at least.
struct SelfTestTLS {
  std::shared_ptr<ssl_ctx_st> ctx;
  std::string serverName;  // empty: the host dialled
};

// Writes a ping and waits up to 10 s for the server's answer; closes the
// connection on every way out.
Status pingStream(std::unique_ptr<CheckConn> c);

// Settings of one HTTP GET.
struct HttpTLS {
  std::vector<std::string> caPEMs;  // certificates added to the trust roots
  bool systemRoots = false;         // also the system's roots
  std::string certPEM, keyPEM;      // a client certificate, when given
  std::string serverName;           // empty: the host of the URL
};
Status httpCheck(const std::string& url, const HttpTLS* tls, const std::optional<std::string>& expected);

// Proves delivery both ways between a TLS stream and a WebSocket CoT client.
Status crossCheck(const std::string& tlsHost, int tlsPort, const SelfTestTLS& tls, const std::string& wsHost,
                  int wsPort);
// Reads until the bytes read hold the needle (the window stays bounded).
Status readUntil(CheckConn& c, std::string_view needle);
std::string probeEvent(const std::string& uid, const std::string& type);

// host:port, with brackets around a host that holds ":".
std::string joinHostPort(const std::string& host, int port);
// The host the checks dial for a bind address.
std::string targetHost(std::string_view bind);

std::vector<checkResult> selfTest(const std::string& dataDir, const server::Config& cfg);

Status cmdSelfTest(const Args& a);

}  // namespace kelb::cmd
