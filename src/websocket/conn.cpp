// The one place where Beast's websocket stream is instantiated: every
// connection, server or client, is a stream<Transport> over the erased
// stream, so the template is compiled once for the whole program.
#include "websocket/conn.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <deque>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/utf8.hpp"
#include "websocket/detail.hpp"
#include "websocket/transport.hpp"

namespace kelb::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace http = boost::beast::http;
using boost::system::error_code;
using detail::Transport;

namespace {

using Clock = std::chrono::steady_clock;

int64_t ticks(Clock::time_point t) {
  return t.time_since_epoch().count();
}
Clock::time_point fromTicks(int64_t n) {
  return Clock::time_point(Clock::duration(n));
}

// Writers of one connection wait here in turn. Used only on the
// connection's executor, so it needs no lock of its own.
class WriteLock {
 public:
  net::awaitable<void> lock(const net::any_io_executor& ex) {
    if (!held_) {
      held_ = true;
      co_return;
    }
    auto t = std::make_shared<net::steady_timer>(ex, Clock::time_point::max());
    waiters_.push_back(t);
    co_await t->async_wait(net::as_tuple(net::use_awaitable));
    // Woken by unlock, which handed the lock over.
  }
  void unlock() {
    while (!waiters_.empty()) {
      auto t = std::move(waiters_.front());
      waiters_.pop_front();
      // A waiter whose coroutine is gone cancels nothing: try the next one.
      if (t->cancel() > 0) return;
    }
    held_ = false;
  }

 private:
  bool held_ = false;
  std::deque<std::shared_ptr<net::steady_timer>> waiters_;
};

// Holds a connection's write turn until the write's end.
struct WriteTurn {
  WriteLock& l;
  ~WriteTurn() { l.unlock(); }
};

// A deadline of one direction (reads or writes).
struct Direction {
  explicit Direction(const net::any_io_executor& ex) : timer(ex) {}
  net::steady_timer timer;
  std::atomic<int64_t> deadline{0};  // steady ticks; 0: none
  uint64_t gen = 0;
  bool pending = false;
  bool timedOut = false;
};

constexpr std::chrono::seconds kDrainLimit{2};
constexpr std::size_t kDrainBytes = 1 << 20;

}  // namespace

struct Conn::Impl {
  Impl(std::unique_ptr<server::Stream> s, std::string leftover, bool isClient)
      : ex(s->get_executor()),
        remote(s->remote()),
        ws(std::move(s), std::move(leftover)),
        client(isClient),
        rd(ex),
        wr(ex),
        closeTimer(ex) {
    ws.auto_fragment(false);
    ws.read_message_max(kDefaultMaxMessage);
    ws.control_callback([this](ws::frame_type, beast::string_view) {
      heard();
      if (onControl) onControl();
    });
  }

  net::any_io_executor ex;
  std::string remote;
  ws::stream<Transport, false> ws;
  bool client;
  std::string subprotocol;
  Direction rd, wr;
  net::steady_timer closeTimer;
  WriteLock lock;
  std::string batch;  // the frames WriteTexts copies together
  bool reading = false;
  std::atomic<bool> closeOnce{false};  // Close or CloseNow ran
  std::atomic<bool> ended{false};      // the connection is gone
  std::atomic<bool> shutDone{false};
  std::atomic<uint16_t> peerCode{0};
  std::string peerReason;  // written once on the executor before peerCode
  mutable std::mutex reasonMu;

  Transport& transport() { return ws.next_layer(); }

  // The idle time-out: its length (0: off) and when a frame last arrived.
  std::atomic<int64_t> idle{0};
  std::atomic<int64_t> heardAt{0};
  std::function<void()> onControl;
  void heard() {
    if (idle.load() != 0) heardAt = ticks(Clock::now());
  }
  // The deadline of the read in progress: the end of the idle time when
  // one is set, else the read deadline.
  int64_t readDeadline() const {
    const int64_t i = idle.load();
    return i != 0 ? heardAt.load() + i : rd.deadline.load();
  }

  // Closes the socket; pending operations end with an error.
  void shut() {
    ended = true;
    if (shutDone.exchange(true)) return;
    transport().close();
    rd.timer.cancel();
    wr.timer.cancel();
    closeTimer.cancel();
  }

  // Why a write may not start: a side that timed out, a connection closing
  // or ended; once the write lock is held also a closed stream or a write
  // deadline already past. Ok when it may.
  Status writeRefusal(bool locked) {
    if (rd.timedOut || wr.timedOut) return Fail(ErrTimeout);
    if (closeOnce || ended || (locked && !ws.is_open())) return Fail(ErrClosed);
    if (locked) {
      const int64_t dl = wr.deadline.load();
      if (dl != 0 && Clock::now() >= fromTicks(dl)) return Fail(ErrTimeout);
    }
    return Ok();
  }

  // Takes this connection's write turn and arms the write deadline. Ok when
  // the write may go: the caller then holds the lock (WriteTurn) and calls
  // endWrite when its bytes are out.
  net::awaitable<Status> beginWrite(std::weak_ptr<Conn> self) {
    if (Status st = writeRefusal(false); !st) co_return st;
    co_await lock.lock(ex);
    if (Status st = writeRefusal(true); !st) {
      lock.unlock();
      co_return st;
    }
    wr.pending = true;
    arm(wr, std::move(self), false);
    co_return Ok();
  }
  void endWrite() {
    wr.pending = false;
    ++wr.gen;
    wr.timer.cancel();
  }
  // What a write that ended with ec reports.
  Status writeFailed(error_code ec) {
    if (wr.timedOut) return Fail(ErrTimeout);
    if (closeOnce || ended || ec == ws::error::closed || ec == net::error::operation_aborted)
      return Fail(ErrClosed);
    shut();
    return Failf("websocket: {}", ec.message());
  }

  void arm(Direction& d, std::weak_ptr<Conn> weak, bool read) {
    int64_t dl = read ? readDeadline() : d.deadline.load();
    ++d.gen;
    d.timer.cancel();
    if (dl == 0) return;
    d.timer.expires_at(fromTicks(dl));
    uint64_t gen = d.gen;
    d.timer.async_wait([weak, gen, read](error_code ec) {
      if (ec) return;
      auto c = weak.lock();
      if (!c) return;
      Impl& m = *c->impl_;
      Direction& d = read ? m.rd : m.wr;
      if (!d.pending || d.gen != gen) return;
      // Frames heard since the timer was set move the idle end on: checked
      // here rather than re-arming the timer for every frame.
      if (read && m.idle.load() != 0 && Clock::now() < fromTicks(m.readDeadline())) {
        m.arm(d, weak, true);
        return;
      }
      d.timedOut = true;
      m.shut();
    });
  }

  Error readError(const error_code& ec) {
    if (rd.timedOut || wr.timedOut) return ErrTimeout;
    if (ec == ws::error::closed) {
      const ws::close_reason& cr = ws.reason();
      {
        std::lock_guard lk(reasonMu);
        peerReason = std::string(cr.reason.data(), cr.reason.size());
      }
      peerCode = cr.code;
      return ErrPeerClosed;
    }
    if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow) return ErrTooLarge;
    if (ec == ws::error::bad_frame_payload) return ErrBadText;
    if (ec == ws::condition::protocol_violation) return ErrProtocol;
    if (closeOnce || ec == net::error::operation_aborted) return ErrClosed;
    return Error(fmt::format("websocket: {}", ec.message()));
  }
};

namespace detail {
struct Access {
  static Conn::Impl& of(Conn& c);
};
}  // namespace detail

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() {
  if (impl_) impl_->shut();
}

const net::any_io_executor& Conn::executor() const {
  return impl_->ex;
}
bool Conn::client() const {
  return impl_->client;
}
const std::string& Conn::Subprotocol() const {
  return impl_->subprotocol;
}
const std::string& Conn::Remote() const {
  return impl_->remote;
}
ssl_st* Conn::ssl() const {
  return impl_->transport().stream().ssl();
}
bool Conn::Closed() const {
  return impl_->closeOnce.load() || impl_->ended.load();
}
std::uint16_t Conn::PeerCloseCode() const {
  return impl_->peerCode.load();
}
std::string Conn::PeerCloseReason() const {
  std::lock_guard lk(impl_->reasonMu);
  return impl_->peerReason;
}

net::awaitable<bool> Conn::onOwnExecutor() const {
  auto here = co_await net::this_coro::executor;
  co_return here == impl_->ex;
}

// Each operation runs on the connection's executor: at once when the caller
// is already there, else by a hop that resumes the caller on its own.
net::awaitable<Result<Message>> Conn::ReadMessage() {
  auto self = shared_from_this();
  if (co_await onOwnExecutor()) co_return co_await readHere();
  co_return co_await net::co_spawn(impl_->ex, readHere(), net::use_awaitable);
}

net::awaitable<Status> Conn::writeFrame(Opcode op, std::string_view payload) {
  auto self = shared_from_this();
  if (co_await onOwnExecutor()) co_return co_await writeHere(op, payload);
  co_return co_await net::co_spawn(impl_->ex, writeHere(op, payload), net::use_awaitable);
}

net::awaitable<Status> Conn::WriteText(std::string_view text) {
  co_return co_await writeFrame(Opcode::Text, text);
}

net::awaitable<Status> Conn::WriteTexts(std::span<const std::string_view> texts) {
  auto self = shared_from_this();
  if (co_await onOwnExecutor()) co_return co_await writeTextsHere(texts);
  co_return co_await net::co_spawn(impl_->ex, writeTextsHere(texts), net::use_awaitable);
}

net::awaitable<Status> Conn::Ping(std::string_view payload) {
  co_return co_await writeFrame(Opcode::Ping, payload);
}

net::awaitable<Status> Conn::Close(std::uint16_t code, std::string_view reason) {
  if (impl_->closeOnce.exchange(true)) co_return Ok();
  auto self = shared_from_this();
  std::string cut(reason.substr(0, utf8::CutBoundary(reason, kMaxReason)));
  if (co_await onOwnExecutor()) co_return co_await closeHere(code, std::move(cut));
  co_return co_await net::co_spawn(impl_->ex, closeHere(code, std::move(cut)), net::use_awaitable);
}

net::awaitable<Result<Message>> Conn::readHere() {
  auto self = shared_from_this();
  Impl& m = *impl_;
  if (m.rd.timedOut || m.wr.timedOut) co_return Fail(ErrTimeout);
  if (m.ended || m.closeOnce) {
    if (m.peerCode.load() != 0) co_return Fail(ErrPeerClosed);
    co_return Fail(ErrClosed);
  }
  if (m.reading) co_return Fail("websocket: a read is already in progress");
  int64_t dl = m.readDeadline();
  if (dl != 0 && Clock::now() >= fromTicks(dl)) co_return Fail(ErrTimeout);
  m.reading = true;
  m.rd.pending = true;
  m.arm(m.rd, self, true);
  std::size_t max = MaxMessage > 0 ? MaxMessage : kDefaultMaxMessage;
  m.ws.read_message_max(max);
  Message out;
  auto buf = net::dynamic_buffer(out.data, max);
  // Frame by frame, so that each part of a long message counts as heard.
  error_code ec;
  do {
    std::size_t n = 0;
    std::tie(ec, n) = co_await m.ws.async_read_some(buf, 0, net::as_tuple(net::use_awaitable));
    if (ec) break;
    m.heard();
  } while (!m.ws.is_message_done());
  m.reading = false;
  m.rd.pending = false;
  ++m.rd.gen;
  m.rd.timer.cancel();
  if (ec) {
    Error e = m.readError(ec);
    // Whatever ended the read ended the connection.
    m.shut();
    co_return Fail(std::move(e));
  }
  out.type = m.ws.got_text() ? Opcode::Text : Opcode::Binary;
  co_return out;
}

net::awaitable<Status> Conn::writeHere(Opcode op, std::string_view payload) {
  auto self = shared_from_this();
  Impl& m = *impl_;
  if (op != Opcode::Text && op != Opcode::Binary && op != Opcode::Ping && op != Opcode::Pong)
    co_return Fail("websocket: not a data or ping opcode");
  if ((op == Opcode::Ping || op == Opcode::Pong) && payload.size() > ws::ping_data::static_capacity)
    co_return Fail("websocket: control payload longer than 125 bytes");
  if (Status st = co_await m.beginWrite(self); !st) co_return st;
  const WriteTurn turn{m.lock};
  error_code ec;
  if (op == Opcode::Ping || op == Opcode::Pong) {
    ws::ping_data data(payload.data(), payload.size());
    if (op == Opcode::Ping) {
      std::tie(ec) = co_await m.ws.async_ping(data, net::as_tuple(net::use_awaitable));
    } else {
      std::tie(ec) = co_await m.ws.async_pong(data, net::as_tuple(net::use_awaitable));
    }
  } else {
    m.ws.text(op == Opcode::Text);
    std::size_t n = 0;
    std::tie(ec, n) = co_await m.ws.async_write(net::buffer(payload.data(), payload.size()),
                                                net::as_tuple(net::use_awaitable));
  }
  m.endWrite();
  if (!ec) co_return Ok();
  co_return m.writeFailed(ec);
}

namespace {

// The header of a final, unmasked text frame of n payload bytes.
struct TextHeader {
  std::array<char, 10> b{};
  std::size_t n = 0;
  explicit TextHeader(std::size_t len) {
    b[0] = static_cast<char>(0x80 | static_cast<int>(Opcode::Text));
    if (len < 126) {
      b[1] = static_cast<char>(len);
      n = 2;
    } else if (len < 65536) {
      b[1] = 126;
      b[2] = static_cast<char>(len >> 8);
      b[3] = static_cast<char>(len & 0xff);
      n = 4;
    } else {
      b[1] = 127;
      for (int i = 0; i < 8; ++i)
        b[2 + i] = static_cast<char>((static_cast<std::uint64_t>(len) >> (56 - 8 * i)) & 0xff);
      n = 10;
    }
  }
};

// A text this long is written from where it lies instead of being copied
// together with the frames around it.
constexpr std::size_t kCopyBelow = 16 * 1024;
// The most a connection keeps of its batch buffer between batches.
constexpr std::size_t kKeepBatch = 1 << 20;

// Writes all of bufs, as many at a time as the stream takes in one call.
net::awaitable<error_code> writeAll(server::Stream& s, std::vector<net::const_buffer>& bufs) {
  std::size_t at = 0;
  while (at < bufs.size()) {
    server::Stream::Buffers list;
    for (std::size_t i = at; i < bufs.size() && list.n < list.b.size(); ++i) list.b[list.n++] = bufs[i];
    auto [ec, n] = co_await s.write(list);
    if (ec) co_return ec;
    if (n == 0) co_return net::error::make_error_code(net::error::eof);
    while (n > 0 && at < bufs.size()) {
      if (n >= bufs[at].size()) {
        n -= bufs[at].size();
        ++at;
      } else {
        bufs[at] += n;
        n = 0;
      }
    }
    while (at < bufs.size() && bufs[at].size() == 0) ++at;
  }
  co_return error_code{};
}

}  // namespace

net::awaitable<Status> Conn::writeTextsHere(std::span<const std::string_view> texts) {
  auto self = shared_from_this();
  Impl& m = *impl_;
  if (texts.empty()) co_return Ok();
  // A client masks each frame with a key of its own: Beast does that.
  if (m.client) {
    for (std::string_view t : texts) {
      Status st = co_await writeHere(Opcode::Text, t);
      if (!st) co_return st;
    }
    co_return Ok();
  }
  if (Status st = co_await m.beginWrite(self); !st) co_return st;
  const WriteTurn turn{m.lock};
  Transport& t = m.transport();
  // Beast may be answering a ping at this moment: the frames go after it.
  // The deadline covers the wait (its time-out closes the socket, which
  // ends Beast's write too).
  while (t.gate().writing > 0) {
    auto wait = std::make_shared<net::steady_timer>(m.ex, Clock::time_point::max());
    t.gate().idle = [w = std::weak_ptr<net::steady_timer>(wait)] {
      if (auto p = w.lock()) p->cancel();
    };
    co_await wait->async_wait(net::as_tuple(net::use_awaitable));
    t.gate().idle = nullptr;
    if (m.closeOnce || m.ended || !m.ws.is_open()) {
      m.endWrite();
      co_return Fail(m.wr.timedOut ? ErrTimeout : ErrClosed);
    }
  }
  // Small frames are copied together into one buffer (one system call or
  // TLS record for many of them); a large payload goes out from where it is.
  // Kept by the connection between batches (under the write lock), so that
  // a stream does not map fresh pages for every batch.
  std::string& joined = m.batch;
  joined.clear();
  std::size_t small = 0;
  for (std::string_view x : texts) small += 10 + (x.size() < kCopyBelow ? x.size() : 0);
  joined.reserve(small);
  struct Piece {
    std::size_t from, to;  // of joined, or the payload itself when own is set
    std::string_view own;
  };
  std::vector<Piece> pieces;
  std::size_t mark = 0;
  for (std::string_view x : texts) {
    TextHeader h(x.size());
    joined.append(h.b.data(), h.n);
    if (x.size() < kCopyBelow) {
      joined.append(x);
      continue;
    }
    pieces.push_back({mark, joined.size(), {}});
    pieces.push_back({0, 0, x});
    mark = joined.size();
  }
  pieces.push_back({mark, joined.size(), {}});
  std::vector<net::const_buffer> bufs;
  bufs.reserve(pieces.size());
  for (const Piece& p : pieces) {
    if (!p.own.empty()) {
      bufs.emplace_back(p.own.data(), p.own.size());
    } else if (p.to > p.from) {
      bufs.emplace_back(joined.data() + p.from, p.to - p.from);
    }
  }
  t.gate().batch = true;
  error_code ec = co_await writeAll(t.stream(), bufs);
  t.endBatch();
  if (joined.capacity() > kKeepBatch) std::string().swap(joined);
  m.endWrite();
  if (!ec) co_return Ok();
  co_return m.writeFailed(ec);
}

net::awaitable<Status> Conn::closeHere(std::uint16_t code, std::string reason) {
  auto self = shared_from_this();
  Impl& m = *impl_;
  if (m.ended || !m.ws.is_open()) {
    m.shut();
    co_return Ok();
  }
  // The close frame and the peer's answer get kCloseTimeout together; after
  // that the connection is cut whatever the peer does.
  // A peer that never answers is no failure of ours: it had its time.
  m.closeTimer.expires_after(kCloseTimeout);
  auto cut = std::make_shared<bool>(false);
  std::weak_ptr<Conn> weak = self;
  m.closeTimer.async_wait([weak, cut](error_code ec) {
    if (ec) return;
    *cut = true;
    if (auto c = weak.lock()) c->impl_->shut();
  });
  ws::close_reason cr(code);
  cr.reason.assign(reason.data(), reason.size());
  auto [ec] = co_await m.ws.async_close(cr, net::as_tuple(net::use_awaitable));
  m.shut();
  if (ec && !*cut && ec != net::error::operation_aborted && ec != ws::error::closed)
    co_return Failf("websocket: close: {}", ec.message());
  co_return Ok();
}

void Conn::OnControlFrame(std::function<void()> fn) {
  impl_->onControl = std::move(fn);
}

void Conn::SetIdleTimeout(Clock::duration d) {
  impl_->heardAt = ticks(Clock::now());
  impl_->idle = d.count() > 0 ? d.count() : 0;
  std::weak_ptr<Conn> weak = weak_from_this();
  net::dispatch(impl_->ex, [weak] {
    if (auto c = weak.lock()) {
      if (c->impl_->rd.pending) c->impl_->arm(c->impl_->rd, weak, true);
    }
  });
}

bool Conn::KeepAlive(std::chrono::seconds idle) {
  return impl_->transport().stream().keepAlive(static_cast<int>(idle.count()));
}

void Conn::SetReadDeadline(Clock::time_point t) {
  impl_->rd.deadline = t == Clock::time_point{} ? 0 : ticks(t);
  std::weak_ptr<Conn> weak = weak_from_this();
  net::dispatch(impl_->ex, [weak] {
    if (auto c = weak.lock()) {
      if (c->impl_->rd.pending) c->impl_->arm(c->impl_->rd, weak, true);
    }
  });
}

void Conn::SetWriteDeadline(Clock::time_point t) {
  impl_->wr.deadline = t == Clock::time_point{} ? 0 : ticks(t);
  std::weak_ptr<Conn> weak = weak_from_this();
  net::dispatch(impl_->ex, [weak] {
    if (auto c = weak.lock()) {
      if (c->impl_->wr.pending) c->impl_->arm(c->impl_->wr, weak, false);
    }
  });
}

void Conn::CloseNow() {
  if (impl_->closeOnce.exchange(true)) return;
  impl_->ended = true;
  std::weak_ptr<Conn> weak = weak_from_this();
  if (weak.expired()) {
    impl_->shut();
    return;
  }
  net::dispatch(impl_->ex, [weak] {
    if (auto c = weak.lock()) c->impl_->shut();
  });
}

// ---------------------------------------------------------------------------

namespace detail {

Conn::Impl& Access::of(Conn& c) {
  return *c.impl_;
}

std::string acceptKey(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in(key);
  in.append(kGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> out{};
  int n = EVP_EncodeBlock(out.data(), digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

namespace {

net::awaitable<void> drain(Transport& t) {
  t.stream().shutdownSend();
  net::steady_timer limit(t.get_executor(), kDrainLimit);
  auto cut = std::make_shared<bool>(false);
  limit.async_wait([&t, cut](error_code ec) {
    if (ec || *cut) return;
    t.close();
  });
  std::array<char, 4096> sink;
  std::size_t total = 0;
  while (total < kDrainBytes) {
    auto [ec, n] = co_await t.stream().read(net::buffer(sink));
    if (ec) break;
    total += n;
  }
  *cut = true;
  limit.cancel();
  t.close();
}

}  // namespace

void startTeardown(Transport& t, net::any_completion_handler<void(error_code)> done) {
  auto ex = net::get_associated_executor(done, t.get_executor());
  net::co_spawn(t.get_executor(), drain(t), [done = std::move(done), ex](std::exception_ptr) mutable {
    net::dispatch(ex, [done = std::move(done)]() mutable { std::move(done)(error_code{}); });
  });
}

net::awaitable<Result<ConnPtr>> openServer(std::unique_ptr<server::Stream> s, std::string leftover,
                                           Upgrade up) {
  auto conn = std::make_shared<Conn>(std::make_unique<Conn::Impl>(std::move(s), std::move(leftover), false));
  Conn::Impl& m = Access::of(*conn);
  if (up.maxMessage > 0) conn->MaxMessage = up.maxMessage;
  m.subprotocol = up.subprotocol;
  // The frame wrote the 101 already; Beast's accept sets the stream up and
  // writes its own copy of the answer, which goes nowhere.
  ws::request_type req;
  req.method(http::verb::get);
  req.version(11);
  req.target(up.target.empty() ? "/" : up.target);
  req.set(http::field::host, up.host.empty() ? "localhost" : up.host);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, up.key);
  req.set(http::field::sec_websocket_version, "13");
  m.transport().discard = true;
  auto [ec] = co_await m.ws.async_accept(req, net::as_tuple(net::use_awaitable));
  m.transport().discard = false;
  if (ec) {
    m.shut();
    co_return Failf("websocket: accept: {}", ec.message());
  }
  co_return conn;
}

net::awaitable<Result<ConnPtr>> openClient(std::unique_ptr<server::Stream> s, Hello h,
                                           server::BeastResponse* response) {
  auto conn = std::make_shared<Conn>(std::make_unique<Conn::Impl>(std::move(s), std::string(), true));
  Conn::Impl& m = Access::of(*conn);
  if (h.maxMessage > 0) conn->MaxMessage = h.maxMessage;
  std::string offered;
  for (const auto& p : h.subprotocols) {
    if (!offered.empty()) offered += ", ";
    offered += p;
  }
  m.ws.set_option(ws::stream_base::decorator([headers = h.headers, offered](ws::request_type& req) {
    req.set(http::field::user_agent, "kelb-tak");
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!offered.empty()) req.set(http::field::sec_websocket_protocol, offered);
  }));
  // The dial's time limit covers the handshake.
  auto timedOut = std::make_shared<bool>(false);
  std::weak_ptr<Conn> weak = conn;
  m.closeTimer.expires_at(h.deadline);
  m.closeTimer.async_wait([weak, timedOut](error_code ec) {
    if (ec) return;
    *timedOut = true;
    if (auto c = weak.lock()) Access::of(*c).shut();
  });
  ws::response_type res;
  // No temporaries inside the co_await: GCC 12 mishandles their lifetime.
  if (h.target.empty()) h.target = "/";
  auto [ec] = co_await m.ws.async_handshake(res, h.host, h.target, net::as_tuple(net::use_awaitable));
  m.closeTimer.cancel();
  if (response) *response = res;
  if (*timedOut) {
    m.shut();
    co_return Fail(ErrTimeout);
  }
  if (ec) {
    m.shut();
    if (ec == ws::error::upgrade_declined)
      co_return Failf("websocket: handshake refused: {} {}", res.result_int(),
                      std::string_view(res.reason()));
    co_return Failf("websocket: handshake: {}", ec.message());
  }
  std::string chosen(res[http::field::sec_websocket_protocol]);
  if (!chosen.empty()) {
    bool known = false;
    for (const auto& p : h.subprotocols) known = known || p == chosen;
    if (!known) {
      m.shut();
      co_return Failf("websocket: handshake: server chose subprotocol {} that was not offered", chosen);
    }
  }
  m.subprotocol = std::move(chosen);
  co_return conn;
}

}  // namespace detail

}  // namespace kelb::websocket
