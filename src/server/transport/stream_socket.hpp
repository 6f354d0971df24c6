// The byte stream of one CoT stream connection over TCP (internal to the
// transport area): plain TCP, or TLS where OpenSSL reads and writes the
// non-blocking descriptor itself.
//
// Idle stream connections are the bulk of a busy server, so nothing here
// holds a buffer between reads and writes: no BIO pair or ciphertext copies
// as Asio's TLS stream keeps (four record-sized buffers per connection), and
// OpenSSL's own record buffers are released once empty. Reading is split into
// waiting for bytes and taking them, so a caller allocates its buffer only
// when there is something to read.
//
// One task at a time may read and one may write (both on the connection's
// strand); close may interleave with either.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "server/transport/byte_stream.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace kelb::server {

class StreamSocket final : public ByteStream {
 public:
  // TLS (server side, handshake not yet made) when ctx is given.
  StreamSocket(boost::asio::ip::tcp::socket sock, ssl_ctx_st* ctx);
  ~StreamSocket() override;
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;

  bool tls() const override { return ssl_ != nullptr; }
  bool packsRecords() const override { return tls(); }
  // The TLS session, null on a plain connection.
  ssl_st* ssl() const { return ssl_; }

  // The server side of the TLS handshake; nothing to do on plain TCP.
  boost::asio::awaitable<boost::system::error_code> handshake() override;
  std::vector<pki::Certificate> peerChain() const override;
  bool closedUnused() const override;

  // Takes what can be read without waiting: n > 0 bytes, or would_block
  // (then waitReadable before trying again), or the end of the stream or an
  // error. TLS may hold decrypted bytes that the socket no longer shows, so
  // wait only after this said would_block.
  IoResult readSome(boost::asio::mutable_buffer b) override;
  // Until readSome may have something (or the connection closed).
  boost::asio::awaitable<boost::system::error_code> waitReadable() override;

  // Writes all of bytes. TLS: one SSL_write, so a caller that gathers up to
  // one record's worth sends one record.
  boost::asio::awaitable<IoResult> write(std::string_view bytes) override;
  // TLS: one attempt of write that does not wait: would_block when the
  // socket is full, and then write must be given the same bytes (they may
  // have moved).
  IoResult tryWrite(std::string_view bytes) override;
  // TLS: the records tryWrite sends meanwhile go with MSG_MORE.
  void holdWrites(bool on) override;
  void sendHeldWithNext() override;
  // Plain TCP: writes every buffer straight from where it is, up to 64 per
  // system call.
  boost::asio::awaitable<IoResult> writeGathered(std::span<const boost::asio::const_buffer> bufs) override;
  // Plain TCP: as much of bufs as the socket takes now, up to 1024 buffers
  // per system call.
  bool triesGathered() const override { return !tls(); }
  IoResult tryWriteGathered(std::span<const boost::asio::const_buffer> bufs) override;

  // Closes at once; pending waits end with an error and later calls fail
  // without touching the descriptor (whose number the system may reuse).
  void close() override;
  bool isOpen() const { return open_; }

  struct Bio;  // the socket as OpenSSL's BIO sees it

 private:
  boost::asio::awaitable<boost::system::error_code> waitWritable();
  boost::asio::awaitable<boost::system::error_code> waitFor(boost::asio::ip::tcp::socket::wait_type w);
  boost::system::error_code sslError(int ret, int& want);
  void cork(bool on);

  boost::asio::ip::tcp::socket sock_;
  std::unique_ptr<Bio> bio_;
  ssl_st* ssl_ = nullptr;
  bool open_ = true;
  bool readWantsWrite_ = false;
  bool writeWantsRead_ = false;
};

}  // namespace kelb::server
