// One type-erased byte stream for every connection, plain TCP or TLS, so that
// Beast's HTTP code (and any protocol spoken after an upgrade) is compiled for
// one stream type only. It meets Asio's AsyncReadStream and AsyncWriteStream.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

struct ssl_st;
struct ssl_ctx_st;

namespace kelb::server {

// The peer of a connected socket as host:port (an IPv6 host in brackets),
// an IPv4 peer on a dual-stack socket written as IPv4 so that per-address
// limits see one form of each address; empty when the socket has no peer.
std::string remoteText(const boost::asio::ip::tcp::socket& s);
// The same text for any address and port (the sender of a datagram), so that
// addresses taken from a connection and from a datagram compare equal.
std::string endpointText(const boost::asio::ip::address& a, unsigned short port);

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  // Up to 16 buffers of a write, carried by value.
  struct Buffers {
    std::array<boost::asio::const_buffer, 16> b;
    std::size_t n = 0;
    const boost::asio::const_buffer* begin() const { return b.data(); }
    const boost::asio::const_buffer* end() const { return b.data() + n; }
  };

  virtual ~Stream() = default;
  virtual executor_type get_executor() = 0;

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) { readSome(b, IoHandler(std::move(handler))); },
        token, first);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    Buffers list;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && list.n < list.b.size(); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) list.b[list.n++] = b;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& l) { writeSome(l, IoHandler(std::move(handler))); }, token, list);
  }

  virtual void readSome(boost::asio::mutable_buffer b, IoHandler h) = 0;
  virtual void writeSome(const Buffers& b, IoHandler h) = 0;

  // The same for coroutines, without the type-erased handler on the way:
  // the HTTP frame's own reads and writes take these.
  using IoResult = std::tuple<boost::system::error_code, std::size_t>;
  virtual boost::asio::awaitable<IoResult> read(boost::asio::mutable_buffer b) = 0;
  virtual boost::asio::awaitable<IoResult> write(const Buffers& b) = 0;

  // Closes the connection at once; pending operations end with an error.
  virtual void close() = 0;
  // Ends the sending direction (no TLS close_notify), keeping the receiving one.
  virtual void shutdownSend() = 0;
  // The TLS session, null on a plain connection.
  virtual ssl_st* ssl() { return nullptr; }
  // TCP keep-alive on the socket underneath, probing after idle seconds of
  // silence and then every idle seconds, so that a peer that vanished
  // without closing is noticed; false when the socket refused it.
  virtual bool keepAlive(int idle) = 0;
  // The peer as "ip:port".
  const std::string& remote() const { return remote_; }

 protected:
  std::string remote_;
};

// A plain TCP connection.
std::unique_ptr<Stream> makeTcpStream(boost::asio::ip::tcp::socket socket);

// A TLS connection over socket, not yet shaken hands: call
// handshake (through the returned object) before reading.
class TlsStream : public Stream {
 public:
  // Runs the handshake of the stream's side; h gets the error, 0 bytes.
  virtual void handshake(IoHandler h) = 0;

  template <typename Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) { handshake(IoHandler(std::move(handler))); }, token);
  }
};
// client: the handshake of the connecting side (the WebSocket client).
std::unique_ptr<TlsStream> makeTlsStream(boost::asio::ip::tcp::socket socket, ssl_ctx_st* ctx,
                                         bool client = false);

// The name a client connection expects in the server's certificate: an IP
// literal is checked against the certificate's IP addresses and sent no
// SNI; a host name goes in SNI and is checked against the DNS names. The
// handshake then fails with X509_V_ERR_HOSTNAME_MISMATCH or
// X509_V_ERR_IP_ADDRESS_MISMATCH when the certificate names another host.
void tlsServerName(ssl_st* ssl, const std::string& host);

}  // namespace kelb::server
