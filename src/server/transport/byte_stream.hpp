// The byte stream under one CoT stream connection (internal to the transport
// area): TCP, TLS over TCP, or one QUIC stream. The connection code is
// written once against this interface, so it is compiled once whatever the
// transport.
//
// One task at a time may read and one may write (both on the connection's
// executor); close may interleave with either.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace kelb::pki {
class Certificate;
}

namespace kelb::server {

class ByteStream {
 public:
  using IoResult = std::tuple<boost::system::error_code, std::size_t>;

  virtual ~ByteStream() = default;

  // True when the peer was (or is to be) authenticated by a TLS handshake:
  // the handshake and the certificate identity apply.
  virtual bool tls() const = 0;
  // The writer packs small messages into TLS records itself (tryWrite and
  // write); otherwise it hands them over with writeGathered.
  virtual bool packsRecords() const = 0;

  // The server side of the handshake; nothing to do where there is none or
  // it was made before the stream existed.
  virtual boost::asio::awaitable<boost::system::error_code> handshake() = 0;
  // The peer's verified chain (leaf first), empty when it sent none.
  virtual std::vector<pki::Certificate> peerChain() const = 0;
  // After a failed handshake: the peer closed (or reset) the connection
  // before sending a byte, as a load balancer's health check does.
  virtual bool closedUnused() const { return false; }

  // Takes what can be read without waiting: n > 0 bytes, or would_block
  // (then waitReadable before trying again), or the end of the stream or an
  // error.
  virtual IoResult readSome(boost::asio::mutable_buffer b) = 0;
  // Until readSome may have something (or the connection closed).
  virtual boost::asio::awaitable<boost::system::error_code> waitReadable() = 0;

  // Writes all of bytes.
  virtual boost::asio::awaitable<IoResult> write(std::string_view bytes) = 0;
  // One attempt of write that does not wait: would_block when the stream is
  // full, and then write must be given the same bytes.
  virtual IoResult tryWrite(std::string_view bytes) = 0;
  // While on, what tryWrite sends may wait in the socket for what follows,
  // so that several records leave as one segment; turning it off sends what
  // waits. Writes that wait for room (write, writeGathered) are never held.
  virtual void holdWrites(bool on) { (void)on; }
  // The next tryWrite goes out at once and takes what was held with it:
  // the end of a turn that ends on a write, without a push of its own
  // before it (which would send the held records as a segment apart).
  virtual void sendHeldWithNext() {}
  // Writes every buffer, in order.
  virtual boost::asio::awaitable<IoResult> writeGathered(std::span<const boost::asio::const_buffer> bufs) = 0;
  // Whether tryWriteGathered can take bytes; otherwise everything goes
  // through writeGathered.
  virtual bool triesGathered() const { return false; }
  // One attempt of writeGathered that does not wait: the bytes the stream
  // took from the front of bufs (maybe not all), or would_block with none.
  virtual IoResult tryWriteGathered(std::span<const boost::asio::const_buffer> bufs) {
    (void)bufs;
    return {boost::asio::error::would_block, 0};
  }

  // Closes at once; pending waits end with an error and later calls fail.
  virtual void close() = 0;
};

}  // namespace kelb::server
