// The reading side of one benchmark client: splits the bytes a server sends
// into the messages the TAK stream reader would give (XML events, TAK
// protocol frames), fast enough that thousands of clients in one process
// cost less than the server that feeds them.
//
// The messages a server sends in a load test are plain events one after the
// other. Those take one pass over their "<" characters, which also notes
// where the send-time marker stands, and are handed out in place, without a
// copy. Anything else (comments, CDATA, nested events, stray bytes, a frame
// with a bad length) goes to a takproto::Reader, which then reads the stream
// until its buffer is empty again, so the messages and errors are the
// Reader's own. The one assumption is XML's own rule that "<" in attribute
// values and text is escaped: a stream that breaks it, or closes an event
// with another element's end tag, may be split otherwise than the Reader
// would (and holds no copy that could be timed either way).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "takproto/reader.hpp"

namespace kelb::cmd {

// What begins the element the load test adds to each event it times.
inline constexpr std::string_view kBenchMarker = "<__bench t=\"";

struct BenchPiece {
  static constexpr size_t kUnknown = static_cast<size_t>(-1);
  static constexpr size_t kNone = static_cast<size_t>(-2);

  bool proto = false;
  std::string_view data;  // valid during the callback only
  // Where the send-time marker begins in data, kNone when it is not there,
  // kUnknown when the message was not scanned for it.
  size_t marker = kUnknown;
};

class BenchStream {
 public:
  explicit BenchStream(int64_t max);

  // Room to read into; valid until the next call.
  Result<std::span<char>> space();
  void commit(size_t n);

  // Hands every complete message to f(const BenchPiece&); an error ends the
  // stream (a message over the limit, a bad frame length).
  template <typename F>
  Status drain(F&& f) {
    for (;;) {
      if (!fast_) {
        if (auto st = drainReader(f); !st) return st;
        if (fast_ && end_ > start_) continue;
        return Ok();
      }
      BenchPiece p;
      switch (next(p)) {
        case Step::kMessage:
          f(static_cast<const BenchPiece&>(p));
          continue;
        case Step::kMore:
          // A buffer full at the limit without a message is the Reader's to
          // judge: it may hold a message the walk here did not see end.
          if (end_ - start_ < limit_) return Ok();
          if (auto st = handOver(f); !st) return st;
          continue;
        case Step::kOther:
          if (auto st = handOver(f); !st) return st;
          continue;
      }
    }
  }

 private:
  enum class Step { kMessage, kMore, kOther };
  Step next(BenchPiece& p);
  void consume(size_t n);

  // Hands out the messages the Reader has complete.
  template <typename F>
  Status takeReader(F& f) {
    for (;;) {
      auto m = reader_.TryNext();
      if (!m) return std::unexpected(m.error());
      if (!*m) return Ok();
      BenchPiece p;
      p.proto = (*m)->proto;
      p.data = (*m)->data;
      f(static_cast<const BenchPiece&>(p));
    }
  }

  template <typename F>
  Status drainReader(F& f) {
    if (auto st = takeReader(f); !st) return st;
    if (reader_.buffered() == 0) fast_ = true;
    return Ok();
  }

  // Moves the unread bytes into the Reader, taking its messages as they
  // complete, and leaves the stream to it.
  template <typename F>
  Status handOver(F& f) {
    fast_ = false;
    std::string_view rest(buf_.get() + start_, end_ - start_);
    start_ = end_ = 0;
    scan_ = 0;
    marker_ = BenchPiece::kNone;
    while (!rest.empty()) {
      auto n = reader_.Feed(rest);
      if (!n) return std::unexpected(n.error());
      rest.remove_prefix(*n);
      if (auto st = takeReader(f); !st) return st;
    }
    if (reader_.buffered() == 0) fast_ = true;
    return Ok();
  }

  int64_t max_;
  size_t limit_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  // Resume point of the walk through the event at start_, and its marker.
  size_t scan_ = 0;
  size_t marker_ = BenchPiece::kNone;
  bool fast_ = true;
  takproto::Reader reader_;
};

}  // namespace kelb::cmd
