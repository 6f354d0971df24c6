// One WebSocket connection (RFC 6455), server or client side, over the
// server's one type-erased stream. Made by Accept (accept.hpp) or Dial
// (dial.hpp); Beast's websocket code is compiled once, for this type only.
//
// Every operation that waits is a coroutine that must be awaited on the
// connection's own executor (executor()): spawn the reader and the writer of
// a connection there, as for a socket. One ReadMessage at a time; writes from
// several coroutines queue behind the connection's write lock. SetReadDeadline,
// SetWriteDeadline and CloseNow may be called from any thread.
//
//   co_spawn(conn->executor(), [conn]() -> awaitable<void> {
//     for (;;) {
//       auto m = co_await conn->ReadMessage();
//       if (!m) break;                      // closed, timed out or a protocol fault
//       if (m->type == Opcode::Text) co_await conn->WriteText(m->data);
//     }
//     conn->CloseNow();
//   }, detached);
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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

struct ssl_st;

namespace kelb::server {
class Stream;
}

namespace kelb::websocket {

namespace detail {
struct Access;
}

// Writes after a close (sent or received) and reads after CloseNow.
inline constexpr ErrorId ErrClosed{"websocket: connection closed"};
// The peer sent a close frame (answered before this is returned).
inline constexpr ErrorId ErrPeerClosed{"websocket: closed by peer"};
// A read or write deadline passed.
inline constexpr ErrorId ErrTimeout{"websocket: i/o timeout"};
// The faults that close the connection with 1009, 1002 and 1007.
inline constexpr ErrorId ErrTooLarge{"websocket: message too large"};
inline constexpr ErrorId ErrProtocol{"websocket: protocol error"};
inline constexpr ErrorId ErrBadText{"websocket: invalid utf-8 in text message"};

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close status codes used here.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocol = 1002;
inline constexpr std::uint16_t kCloseBadData = 1007;
inline constexpr std::uint16_t kClosePolicy = 1008;
inline constexpr std::uint16_t kCloseTooBig = 1009;

struct Message {
  Opcode type = Opcode::Text;
  std::string data;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  static constexpr std::size_t kDefaultMaxMessage = 16u << 20;
  // Longest close reason sent; longer ones are cut (at a UTF-8 boundary).
  static constexpr std::size_t kMaxReason = 120;
  static constexpr std::chrono::seconds kCloseTimeout{3};

  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The largest message ReadMessage accepts; a longer one is refused with
  // close code 1009 before it is buffered. Set before reading.
  std::size_t MaxMessage = kDefaultMaxMessage;

  const boost::asio::any_io_executor& executor() const;
  bool client() const;
  // The subprotocol agreed in the handshake; empty when none.
  const std::string& Subprotocol() const;
  // The peer as "ip:port".
  const std::string& Remote() const;
  // The TLS session underneath; null on a plain connection.
  ssl_st* ssl() const;

  // The next whole text or binary message. Pings are answered and pongs
  // skipped on the way; a close frame from the peer is answered and gives
  // ErrPeerClosed; faults send a close frame (1002, 1007 or 1009) and give
  // ErrProtocol, ErrBadText or ErrTooLarge; any error ends the connection.
  boost::asio::awaitable<Result<Message>> ReadMessage();

  // One final frame of a data (1, 2) or ping (9) opcode, masked on the client
  // side, under the connection's write lock. No deadline of its own: set one
  // with SetWriteDeadline. ErrClosed once a close was sent or received.
  boost::asio::awaitable<Status> writeFrame(Opcode op, std::string_view payload);
  boost::asio::awaitable<Status> WriteText(std::string_view text);
  boost::asio::awaitable<Status> Ping(std::string_view payload = {});
  // Each text as one final text frame, in order, under the write lock and
  // one write deadline for them all, in as few writes to the socket (or TLS
  // records) as it takes: small frames are copied together, large texts are
  // written from where they lie. The texts must live until it returns.
  // Fails as WriteText does; after a failure any number of the frames may
  // be out.
  boost::asio::awaitable<Status> WriteTexts(std::span<const std::string_view> texts);

  // Called on the connection's executor for every ping, pong and close
  // frame received, which ReadMessage handles without returning them; a
  // reader whose deadline means "nothing heard" moves it here. Set before
  // the first read.
  void OnControlFrame(std::function<void()> fn);

  // Deadlines of the following reads and writes; an operation still waiting
  // when its deadline passes closes the connection and gives ErrTimeout, one
  // started after it fails with ErrTimeout at once. The zero time clears.
  using Clock = std::chrono::steady_clock;
  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);
  void SetDeadline(Clock::time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  // Ends the connection with ErrTimeout once nothing at all has arrived for
  // d: every frame received, data or control (pongs included), restarts it,
  // also while a long message is still coming in. While set it takes the
  // place of the read deadline; zero turns it off. Set before the first read.
  void SetIdleTimeout(Clock::duration d);
  // TCP keep-alive on the connection underneath, probing after idle of
  // silence; false when the socket refused it.
  bool KeepAlive(std::chrono::seconds idle);

  // Sends a close frame with code and reason (cut to kMaxReason bytes) within
  // kCloseTimeout, then closes the connection. Only the first of Close and
  // CloseNow does anything; later calls return at once.
  boost::asio::awaitable<Status> Close(std::uint16_t code, std::string_view reason);
  // Closes the underlying connection at once, without a close frame.
  void CloseNow();
  // Close or CloseNow ran, or the connection ended.
  bool Closed() const;
  // The code and reason of the peer's close frame (0 and empty before one).
  std::uint16_t PeerCloseCode() const;
  std::string PeerCloseReason() const;

 private:
  friend struct detail::Access;
  boost::asio::awaitable<bool> onOwnExecutor() const;
  boost::asio::awaitable<Result<Message>> readHere();
  boost::asio::awaitable<Status> writeHere(Opcode op, std::string_view payload);
  boost::asio::awaitable<Status> writeTextsHere(std::span<const std::string_view> texts);
  boost::asio::awaitable<Status> closeHere(std::uint16_t code, std::string reason);

  std::unique_ptr<Impl> impl_;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace kelb::websocket
