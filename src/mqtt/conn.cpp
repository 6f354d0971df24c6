/*
 * Reads and writes whole MQTT packets over a stream, with deadlines kept by a single watchdog
 * timer. readPacket scans a small buffer for a header, calls fill while it is incomplete and takes
 * the body through readFull. The deadlines are set by the caller; when one passes, the watchdog
 * closes the stream, the pending operation fails and ioError reports a timeout. Calls and the
 * timer's handler share plain fields, so they must run on one strand.
 */
#include "mqtt/conn.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace kelb::mqtt {

namespace net = boost::asio;
using boost::system::error_code;

namespace {
constexpr std::size_t kReadBuffer = 4096;
}

Conn::Conn(std::unique_ptr<server::Stream> s)
    : s_(std::move(s)), buf_(kReadBuffer, '\0'), watchdog_(s_->get_executor()),
      alive_(std::make_shared<bool>(true)) {}

Conn::~Conn() {
  *alive_ = false;
  watchdog_.cancel();
}

void Conn::readDeadline(Clock::time_point t) {
  readBy_ = t;
  arm();
}

void Conn::writeDeadline(Clock::time_point t) {
  writeBy_ = t;
  arm();
}

// The timer is moved only when a deadline comes earlier than the one it is
// armed for; a later one is found when the timer fires and re-arms.
void Conn::arm() {
  // Armed for 10 and moved to 130, the timer stays: it fires at 10, finds 130 still ahead and arms
  // again. This spares a timer change for each packet.
  if (closed_) return;
  Clock::time_point next = std::min(readBy_, writeBy_);
  if (next == Clock::time_point::max() || next >= armedAt_) return;
  armedAt_ = next;
  watchdog_.expires_at(next);
  watchdog_.async_wait([this, alive = alive_](error_code ec) {
    if (!*alive || ec == net::error::operation_aborted) return;
    // Without this reset arm would take the timer for still set and return.
    armedAt_ = Clock::time_point::max();
    if (closed_) return;
    Clock::time_point due = std::min(readBy_, writeBy_);
    if (due <= Clock::now()) {
      // Set before closing, so that the failing read or write is reported as a timeout.
      timedOut_ = true;
      close();
      return;
    }
    arm();
  });
}

void Conn::close() {
  if (closed_) return;
  closed_ = true;
  s_->close();
  watchdog_.cancel();
}

// The timeout comes first because the watchdog's own close also makes operations fail as aborted
// or closed.
Error Conn::ioError(const error_code& ec) const {
  if (timedOut_) return Error(ErrTimeout);
  if (ec == net::error::eof || ec == net::error::connection_reset || ec == net::ssl::error::stream_truncated ||
      ec == net::error::broken_pipe) {
    return Error(ec.message(), ErrEnded);
  }
  if (closed_ || ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
    return Error(ErrClosedHere);
  }
  return Error(ec.message());
}

net::awaitable<Status> Conn::fill() {
  if (pos_ == end_) pos_ = end_ = 0;
  // Moves the unread rest to the front when the end is reached: with 2 bytes left at 4094, 4094
  // become free.
  if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (closed_) co_return std::unexpected(ioError(net::error::operation_aborted));
  auto [ec, n] = co_await s_->read(net::buffer(buf_.data() + end_, buf_.size() - end_));
  if (ec) co_return std::unexpected(ioError(ec));
  end_ += n;
  co_return Ok();
}

net::awaitable<Status> Conn::readFull(char* p, std::size_t n) {
  std::size_t have = std::min(n, end_ - pos_);
  std::memcpy(p, buf_.data() + pos_, have);
  pos_ += have;
  std::size_t got = have;
  while (got < n) {
    if (closed_) co_return std::unexpected(ioError(net::error::operation_aborted));
    // Large rests go straight into the body; small ones through the buffer.
    if (n - got >= buf_.size()) {
      // Asks for no more than the body still needs, so no bytes of the next packet are taken.
      auto [ec, k] = co_await s_->read(net::buffer(p + got, n - got));
      if (ec) co_return std::unexpected(ioError(ec));
      got += k;
      continue;
    }
    auto st = co_await fill();
    if (!st) co_return st;
    std::size_t k = std::min(n - got, end_ - pos_);
    std::memcpy(p + got, buf_.data() + pos_, k);
    pos_ += k;
    got += k;
  }
  co_return Ok();
}

net::awaitable<Result<Packet>> Conn::readPacket(std::size_t limit) {
  while (true) {
    auto h = ScanHeader(std::string_view(buf_.data() + pos_, end_ - pos_), limit);
    if (!h) co_return std::unexpected(h.error());
    if (*h) {
      FixedHeader fh = **h;
      pos_ += fh.Size;
      Packet p;
      // The first byte 0x32 gives type 3, PUBLISH, and flags 2.
      p.Type = fh.First >> 4;
      p.Flags = fh.First & 0x0F;
      if (fh.Length > 0) {
        // Reuses the spare's storage; readFull overwrites any old content.
        p.Body.swap(spare_);
        p.Body.resize(fh.Length);
        auto st = co_await readFull(p.Body.data(), fh.Length);
        if (!st) co_return std::unexpected(st.error());
      }
      co_return p;
    }
    auto st = co_await fill();
    if (!st) co_return std::unexpected(st.error());
  }
}

void Conn::recycle(std::string&& body) {
  if (body.capacity() <= (64u << 10) && body.capacity() > spare_.capacity()) spare_ = std::move(body);
}

net::awaitable<Status> Conn::write(const server::Stream::Buffers& b) {
  server::Stream::Buffers rest = b;
  std::size_t first = 0;
  while (first < rest.n) {
    if (closed_) co_return std::unexpected(ioError(net::error::operation_aborted));
    server::Stream::Buffers now;
    for (std::size_t i = first; i < rest.n; ++i) now.b[now.n++] = rest.b[i];
    auto [ec, n] = co_await s_->write(now);
    if (ec) co_return std::unexpected(ioError(ec));
    // Skips what was sent: with buffers of 5 and 10 bytes and 8 written, the first is finished and
    // 7 bytes of the second remain.
    while (n > 0 && first < rest.n) {
      std::size_t k = std::min(n, rest.b[first].size());
      rest.b[first] += k;
      n -= k;
      if (rest.b[first].size() == 0) ++first;
    }
  }
  co_return Ok();
}

net::awaitable<Status> Conn::write(std::string_view bytes) {
  server::Stream::Buffers b;
  b.b[0] = net::buffer(bytes.data(), bytes.size());
  b.n = 1;
  co_return co_await write(b);
}

}  // namespace kelb::mqtt
