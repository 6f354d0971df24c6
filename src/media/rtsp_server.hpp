// The RTSP server (RFC 2326): encoders publish a stream (ANNOUNCE, SETUP,
// RECORD) and players watch it (DESCRIBE, SETUP, PLAY), over plain RTSP and
// RTSPS, with media interleaved in the connection or over UDP on one pair of
// server ports. Published packets go into a Stream of the Registry unchanged;
// every playing reader is a Subscriber of that stream with a queue of 1024
// packets, so a slow reader loses packets for itself alone. A reader's H.264
// tracks begin at a picture a decoder can start from (and begin there again
// after the reader lost packets); everything else goes out as it came.
//
//   media::Server srv(rt);
//   srv.Registry = &registry;
//   srv.Auth = rtspAuth;                     // none allows everything
//   srv.Log = log;
//   if (auto st = srv.ListenUDP("", 8000); !st) ...
//   srv.Serve(std::move(acceptor));          // RTSP
//   srv.Serve(std::move(tlsAcceptor), ctx);  // RTSPS
//   ...
//   srv.Close();                             // not from a network thread
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "server/frame/log.hpp"

namespace kelb::pki {
class SslContext;
}
namespace kelb::server {
class Runtime;
}

namespace kelb::media {

class Registry;

// The AuthFunc's answer when credentials are missing and needed: the client
// is asked to sign in (401); any other error refuses (403).
inline constexpr ErrorId ErrSignInRequired{"sign in required"};
// Serve after Close.
inline constexpr ErrorId ErrServerClosed{"media: use of closed network connection"};

// Who may publish (publish true) or read a stream path; user and password
// come from a Basic header (both empty without one), remote is the
// connection's peer as host:port. Returns the user name to record. Called
// on the blocking pool: it may hash passwords.
using AuthFunc =
    std::function<Result<std::string>(std::string_view user, std::string_view password, bool publish,
                                      std::string_view path, std::string_view remote)>;

class Server {
 public:
  static constexpr std::size_t kReaderQueue = 1024;
  static constexpr std::size_t kMaxSessions = 16;
  static constexpr std::chrono::seconds kWriteTimeout{10};

  explicit Server(server::Runtime& rt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before the first Serve and left alone afterwards.
  media::Registry* Registry = nullptr;
  AuthFunc Auth;
  server::Logger Log;
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(120)};
  int MaxConns = 0;  // 0 or less: no limit

  // Opens the RTP socket on port and the RTCP socket on port + 1; a port of
  // 0 or less leaves UDP transport off. bind is used when it is an IP address.
  Status ListenUDP(std::string_view bind, int port);
  int RTPPort() const;
  // Accepts connections on a bound, listening acceptor until it is closed;
  // with tls, every connection is RTSPS. Returns at once: the accept task
  // runs on the acceptor's executor.
  Status Serve(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<pki::SslContext> tls = nullptr);
  // Closes listeners, connections and UDP sockets and waits for every task.
  void Close();

  // Open connections.
  std::int64_t Conns() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelb::media
