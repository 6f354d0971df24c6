// The endpoint and its connections (internal to the QUIC module).
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "quic/quic.hpp"

namespace kelb::quic {

// The GnuTLS certificate credentials of one server certificate.
struct Creds {
  gnutls_certificate_credentials_t c = nullptr;
  ~Creds();
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(boost::asio::ip::udp::socket s, TLSConfig t, std::chrono::milliseconds idle);
  ~Endpoint();

  void start();
  void close();  // from any thread, once
  void closeNow();

  // Datagrams in and out.
  boost::asio::awaitable<void> readLoop();
  void onDatagram(const uint8_t* data, std::size_t n, const boost::asio::ip::udp::endpoint& from);
  void newConnection(const uint8_t* data, std::size_t n, const boost::asio::ip::udp::endpoint& from);
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const boost::asio::ip::udp::endpoint& to);
  void sendRetry(const ngtcp2_pkt_hd& hd, const boost::asio::ip::udp::endpoint& to);
  void sendTo(const uint8_t* data, std::size_t n, const boost::asio::ip::udp::endpoint& to);

  // The credentials of the certificate TLSConfig gives now, null without one.
  std::shared_ptr<Creds> currentCreds();

  // Connection IDs of live connections.
  void addCid(const uint8_t* cid, std::size_t len, const std::shared_ptr<Conn>& c);
  void removeCid(const std::string& key);
  void handOver(std::shared_ptr<Stream> s);

  boost::asio::ip::udp::socket sock;
  boost::asio::any_io_executor ex;
  const TLSConfig tls;
  const ngtcp2_duration idle;
  std::atomic<int64_t> maxConns{0};
  Listener::Stats stats;

  ngtcp2_sockaddr_union local{};
  ngtcp2_socklen localLen = 0;
  std::array<uint8_t, 32> secret{};  // Retry tokens and stateless reset tokens

  std::unordered_map<std::string, std::shared_ptr<Conn>> cids;
  std::unordered_map<std::string, std::size_t> handshakingFrom;  // by peer host
  std::size_t handshaking = 0, established = 0;

  std::deque<std::shared_ptr<Stream>> queue;
  boost::asio::steady_timer acceptWake;
  bool closed = false;  // on the executor
  std::atomic<bool> closeCalled{false}, done{false};

 private:
  std::shared_ptr<const Certificate> certSrc_;
  std::shared_ptr<Creds> creds_;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Endpoint> ep, const boost::asio::ip::udp::endpoint& remote);
  ~Conn();

  // Sets up the connection for the client's first Initial; false: refused.
  bool init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, std::shared_ptr<Creds> creds);
  void onPacket(const uint8_t* data, std::size_t n);
  // Sends whatever the connection has to send, then sets the timer.
  void flush();
  void postFlush();
  void onTimer();
  // Ends with CONNECTION_CLOSE (unless closing or draining already).
  void closeWith(const ngtcp2_connection_close_error& cc);
  void closeApp();
  void closeLibErr(int liberr);
  // Forgets the connection without sending anything.
  void drop(boost::system::error_code why);

  // Callbacks from ngtcp2 and GnuTLS.
  void onStreamData(uint32_t flags, int64_t sid, const uint8_t* data, std::size_t len);
  void onAcked(uint64_t len);
  int onHandshakeCompleted();

  void consumed(std::size_t n);
  void wakeReader();
  void wakeWriter();
  void armTimer();

  std::shared_ptr<Endpoint> ep;
  boost::asio::ip::udp::endpoint remote;
  std::string host, remoteText;
  ngtcp2_sockaddr_union remoteAddr{};
  ngtcp2_socklen remoteLen = 0;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::shared_ptr<Creds> creds;
  std::vector<std::string> myCids;
  boost::asio::steady_timer timer, readWake, writeWake;
  ngtcp2_tstamp armedAt = UINT64_MAX;

  bool counted = false;  // in the endpoint's handshaking or established count
  bool handshakeDone = false, handedOver = false, closed = false, flushPosted = false;
  bool endAfterRead = false;      // a callback asked for the end; done once ngtcp2 returns
  uint8_t refuseAlert = 0;        // a TLS alert to close with, set in a callback
  boost::system::error_code err;  // why the connection ended
  int64_t sid = -1;

  // Received, not yet read; bounded by the flow-control window, which only
  // opens as the reader takes bytes.
  std::string in;
  std::size_t inPos = 0;
  bool fin = false;

  // Queued for sending: chunks stay where they are until acknowledged (the
  // library sends from them and may send again).
  std::deque<std::string> out;
  std::size_t ackedFront = 0;            // acknowledged bytes of out.front()
  std::size_t sendIdx = 0, sendOff = 0;  // the next byte not yet handed to the library
  std::size_t unacked = 0;               // bytes in out not yet acknowledged

  std::vector<std::string> peerCerts;
};

}  // namespace kelb::quic
