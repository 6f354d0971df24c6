// One MQTT connection as the broker and the client both use it: the erased
// stream (plain TCP or TLS) with a 4,096-byte read buffer, readPacket under
// a size limit, whole writes, and read and write deadlines kept by one
// watchdog timer, so that a read or write costs no timer operation of its
// own. Every member is used on the connection's strand (the stream's
// executor) only.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.hpp"
#include "mqtt/packet.hpp"
#include "server/http/stream.hpp"

namespace kelb::mqtt {

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Conn(std::unique_ptr<server::Stream> s);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  server::Stream& stream() { return *s_; }
  const std::string& remote() const { return s_->remote(); }

  // Deadlines; Clock::time_point::max() clears one. A passed deadline
  // closes the connection, and the read or write under way then fails
  // with ErrTimeout.
  void readDeadline(Clock::time_point t);
  void writeDeadline(Clock::time_point t);

  // Reads one control packet with a remaining length of at most limit.
  // The body is allocated once, at its size, after the size check; the
  // memory of a body given back through recycle serves the next one.
  boost::asio::awaitable<Result<Packet>> readPacket(std::size_t limit);
  // Gives back the body of a packet that has been dealt with; up to 64 KiB
  // of it is kept, so a steady stream of packets allocates nothing.
  void recycle(std::string&& body);
  // Writes every buffer whole, in order.
  boost::asio::awaitable<Status> write(const server::Stream::Buffers& b);
  boost::asio::awaitable<Status> write(std::string_view bytes);

  // Closes the stream at once; reads and writes under way fail.
  void close();
  bool closed() const { return closed_; }

 private:
  boost::asio::awaitable<Status> fill();
  boost::asio::awaitable<Status> readFull(char* p, std::size_t n);
  Error ioError(const boost::system::error_code& ec) const;
  void arm();

  std::unique_ptr<server::Stream> s_;
  std::string buf_;
  std::string spare_;  // a body given back
  std::size_t pos_ = 0, end_ = 0;
  Clock::time_point readBy_ = Clock::time_point::max();
  Clock::time_point writeBy_ = Clock::time_point::max();
  Clock::time_point armedAt_ = Clock::time_point::max();
  boost::asio::steady_timer watchdog_;
  std::shared_ptr<bool> alive_;
  bool closed_ = false;
  bool timedOut_ = false;
};

}  // namespace kelb::mqtt
