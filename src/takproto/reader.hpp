// Splits one connection's byte stream into whole messages: bare top-level
// XML elements (CoT events) and 0xBF stream frames (TAK protocol messages),
// in any mix. Whatever lies between messages that is not a message (white
// space, XML declarations, comments, stray end tags, garbage) is skipped.
// Memory is bounded by the maximum message size: the buffer starts at no more
// than 64 KiB and never exceeds max + 64 bytes; a frame whose length says
// more than max is refused as soon as its length is read.
//
// Two ways to drive it:
//
// 1. Pull, with a blocking ByteSource: `Reader r(src, max); for (;;) { auto m
//    = r.Next(); ... }`. Next reads from the source until a message is
//    complete. A time-out from the source (an error that Is(ErrTimeout)) is
//    returned and forgotten, so Next may be called again with nothing lost;
//    any other read error is returned once the complete messages already
//    buffered are used up, and from then on by every call.
//
// 2. Push, for transports that own the reading (Asio coroutines, WebSocket
//    frames, HTTP bodies): ask for messages with TryNext until it says it
//    needs more bytes, then either read straight into the Reader's buffer
//    (WriteSpace + Commit, no extra copy) or hand over bytes already held
//    (Feed). An async socket reader looks like this:
//
//      kelb::takproto::Reader r(max);
//      for (;;) {
//        auto m = r.TryNext();
//        if (!m) co_return close(m.error());          // too large, bad varint
//        if (*m) { handle(std::move(**m)); continue; }
//        auto space = r.WriteSpace();
//        if (!space) co_return close(space.error());  // buffer full at its cap
//        auto [ec, n] = co_await sock.async_read_some(
//            asio::buffer(space->data(), space->size()), as_tuple(use_awaitable));
//        r.Commit(n);                                  // bytes first, then ec
//        if (ec) { drain with TryNext; co_return close(ec); }
//      }
//
//    The deadline is the transport's own timer; since the Reader keeps its
//    state between calls, a time-out needs nothing special. Bytes already in
//    hand go in with Feed, which takes as many as fit and says how many:
//
//      while (!rest.empty()) {
//        auto n = r.Feed(rest); if (!n) fail(n.error()); rest.remove_prefix(*n);
//        for (;;) { auto m = r.TryNext(); if (!m) fail(m.error()); if (!*m) break; handle(**m); }
//      }
//
// Each returned message is one fresh copy owned by the caller; the scan
// position of a partly received XML element survives reads, compaction and
// growth, so no byte of an element is scanned twice. A Reader is used by one
// task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "takproto/wire.hpp"

namespace kelb::takproto {

// Errors a ByteSource reports; a transport may wrap them (Error::Wrap keeps
// the identity) or return its own errors for failures.
inline constexpr ErrorId ErrTimeout{"takproto: read timed out"};
inline constexpr ErrorId ErrEndOfStream{"takproto: end of stream"};

inline constexpr int64_t kDefaultMaxMessage = 8 << 20;

struct ReadResult {
  size_t n = 0;              // bytes placed at the front of the given range
  std::optional<Error> err;  // may come together with n > 0
};

// A blocking source of bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills at most out.size() bytes. A time-out is an error that
  // Is(ErrTimeout); the end of input is best reported as ErrEndOfStream.
  virtual ReadResult Read(std::span<char> out) = 0;
};

struct StreamMessage {
  bool proto = false;  // true: a TakMessage (frame header removed); false: XML element text
  std::string data;
};

class Reader {
 public:
  // max <= 0 means 8 MiB. Without a source only the push calls work (Next
  // then reports ErrEndOfStream once the buffered messages are taken).
  explicit Reader(ByteSource& src, int64_t max = 0);
  explicit Reader(int64_t max = 0);

  // Pull: the next whole message, reading from the source as needed.
  Result<StreamMessage> Next();

  // Push: the next whole message among the buffered bytes, nullopt when more
  // bytes are needed first.
  Result<std::optional<StreamMessage>> TryNext();
  // Free space to read into (compacting or growing the buffer first);
  // ErrTooLarge when the buffer is full at max + 64 bytes. The range stays
  // valid until the next call on the Reader, so an async read may fill it.
  Result<std::span<char>> WriteSpace();
  // Marks n bytes written into the last WriteSpace as received.
  void Commit(size_t n);
  // Copies as many bytes as fit into the buffer and returns that count (at
  // least 1 for non-empty input), or WriteSpace's error.
  Result<size_t> Feed(std::string_view bytes);

  size_t buffered() const { return end_ - start_; }
  size_t capacity() const { return cap_; }
  int64_t max() const { return max_; }
  // A new message limit (max <= 0 means 8 MiB) for what is read from now on:
  // a stream takes small messages until its client has signed in.
  void SetMax(int64_t max);

 private:
  enum class Scan { kIncomplete, kComplete };
  Status fill();
  Result<std::optional<StreamMessage>> protoFrame(const char* b, size_t n);
  Scan scanElement(const char* b, size_t n, size_t& len);
  void consume(size_t n);
  StreamMessage take(bool proto, size_t off, size_t len, size_t skip);

  ByteSource* src_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  int64_t max_;
  uint64_t capLimit_;
  // Scan state of the element (or top-level construct) that begins at start_.
  size_t scanPos_ = 0;
  int64_t scanDepth_ = 0;
  // Resume point inside the construct at scanPos_ that was cut off by the end
  // of the buffered bytes (0: none), and the open quote of a cut-off start tag.
  size_t subPos_ = 0;
  char quote_ = 0;
  std::optional<Error> err_;
};

}  // namespace kelb::takproto
