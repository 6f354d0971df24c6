// QUIC for TAK streams: a server endpoint over one UDP socket that accepts
// connections with the ALPN "takstream" over TLS 1.3 (QUIC version 1 only,
// others are offered version negotiation) and hands over the one
// bidirectional stream each connection carries.
//
// Everything QUIC and TLS is inside this module (ngtcp2 on GnuTLS); callers
// see byte streams, DER certificates and callbacks.
//
// Every connection of a listener, and every stream it hands over, lives on
// the executor of the socket given to Listen: Stream calls are made there.
// Listener::Close and MaxConns may be used from any thread.
//
//   auto l = quic::Listen(std::move(udp), tls, std::chrono::seconds(30));
//   (*l)->MaxConns = 100;
//   while (auto s = co_await (*l)->Accept()) serve(s);
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace kelb::quic {

// The certificate the server shows: the chain (leaf first) and its private
// key, both PEM.
struct Certificate {
  std::string chainPEM;
  std::string keyPEM;
};

struct TLSConfig {
  // Asked at every handshake, so a renewed certificate applies at once; the
  // same object given again is not loaded again. Null refuses the handshake.
  std::function<std::shared_ptr<const Certificate>()> certificate;
  // Clients without a certificate are refused; otherwise a certificate is
  // asked for and verified only when sent.
  bool requireClientCert = false;
  // Decides on the chain a client sent (DER, as sent: leaf first); false
  // refuses the handshake. Called inside the handshake on the listener's
  // executor: it must not wait.
  std::function<bool(const std::vector<std::string>& chainDER)> verifyClient;
};

class Endpoint;
class Conn;

// The one bidirectional stream of a connection. Closing it (or the end of
// its connection) ends the connection; so does destroying it, which is done
// on the listener's executor (or once its loop has stopped).
class Stream {
 public:
  using IoResult = std::tuple<boost::system::error_code, std::size_t>;

  explicit Stream(std::shared_ptr<Conn> c);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Takes what arrived: n > 0 bytes, or would_block (then waitReadable), or
  // eof once the peer finished its side, or the error that ended the
  // connection. What is taken opens the flow-control window again.
  IoResult readSome(boost::asio::mutable_buffer b);
  boost::asio::awaitable<boost::system::error_code> waitReadable();

  // Queues all of the buffers for sending; waits while the peer has not
  // acknowledged more than the send limit, so a slow reader slows its writer.
  boost::asio::awaitable<IoResult> write(std::span<const boost::asio::const_buffer> bufs);
  // Queues bytes when the send limit allows, else would_block.
  IoResult tryWrite(std::string_view bytes);

  // Ends the connection (CONNECTION_CLOSE without an error); later calls do
  // nothing.
  void Close();
  bool IsOpen() const;

  // The peer's certificate chain as it sent it (DER, leaf first); empty when
  // it sent none.
  const std::vector<std::string>& PeerCertificates() const;
  // The peer's address, "host:port" ("[host]:port" for IPv6).
  std::string Remote() const;
  const boost::asio::any_io_executor& executor() const;

 private:
  std::shared_ptr<Conn> c_;
};

class Listener {
 public:
  explicit Listener(std::shared_ptr<Endpoint> ep);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Connections allowed at once (0 or less: no limit); further connection
  // attempts are ignored without any state kept.
  std::atomic<int64_t>& MaxConns;

  // The next accepted stream, null once the listener closed. One caller at a
  // time, on the listener's executor.
  boost::asio::awaitable<std::shared_ptr<Stream>> Accept();

  // Closes once (later calls do nothing): every connection gets
  // CONNECTION_CLOSE, the socket closes, Done becomes true and Accept ends.
  void Close();
  bool Done() const;

  uint16_t Port() const;
  const boost::asio::any_io_executor& executor() const;

  // For the dashboard and tests.
  struct Stats {
    std::atomic<uint64_t> handshaking{0}, established{0}, refused{0}, retries{0}, dropped{0};
  };
  const Stats& stats() const;

 private:
  std::shared_ptr<Endpoint> ep_;
};

// Starts the QUIC server on sock (bound, any executor) with its read task.
// Connections silent for idleTimeout close.
Result<std::shared_ptr<Listener>> Listen(boost::asio::ip::udp::socket sock, TLSConfig tls,
                                         std::chrono::milliseconds idleTimeout);

// Limits of connections still in their handshake, against floods of Initial
// packets: above kRetryAbove a client must first prove its address (Retry).
inline constexpr std::size_t kMaxHandshaking = 256;
inline constexpr std::size_t kMaxHandshakingPerAddress = 16;
inline constexpr std::size_t kRetryAbove = kMaxHandshaking / 2;
// Streams accepted and not yet taken by Accept.
inline constexpr std::size_t kAcceptQueue = 64;
// What one stream may have on the way in (its flow-control window) and on
// the way out (sent and not yet acknowledged, or waiting to be sent).
inline constexpr std::size_t kStreamWindow = 256 * 1024;
inline constexpr std::size_t kSendLimit = 256 * 1024;

}  // namespace kelb::quic
