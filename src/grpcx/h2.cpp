/*
 * Runs an HTTP/2 connection over a transport stream and presents its streams as calls that
 * coroutines read, write and end. A read loop feeds incoming bytes to nghttp2, whose callbacks
 * fill the calls and wake their waiters; a write loop drains what nghttp2 wants to send and sleeps
 * until kicked. Calls hold the connection and the connection holds its open calls, a cycle broken
 * when a stream closes or the connection shuts down. State is kept without locks on the
 * connection's executor. Once the connection is marked dead, calls no longer touch the session.
 */
#include "grpcx/h2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/stream.hpp"
#include "server/hub/text.hpp"

namespace kelb::grpcx {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kH2Chunk = 64 * 1024;

using server::EqualFoldASCII;
using server::LowerASCII;

}  // namespace

// Names match without regard to case and the first match wins. The view points into h, and an
// absent header looks the same as an empty one.
std::string_view HeaderValue(const Headers& h, std::string_view name) {
  for (const Header& x : h) {
    if (EqualFoldASCII(x.name, name)) return x.value;
  }
  return {};
}

// Removes the entries of that name before adding one, so no duplicate is left. HTTP/2 requires
// lower-case names.
void SetHeader(Headers& h, std::string_view name, std::string value) {
  std::erase_if(h, [&](const Header& x) { return EqualFoldASCII(x.name, name); });
  h.push_back(Header{LowerASCII(name), std::move(value)});
}

struct H2Call::Waker {
  explicit Waker(const net::any_io_executor& ex) : t(ex) {
    t.expires_at(net::steady_timer::time_point::max());
  }
  // Never re-armed: cancel wakes every waiter and the expiry stays at the
  // end of time, so waiters never cancel one another.
  net::steady_timer t;
};

// One connection and its nghttp2 session; everything runs on the stream's
// executor.
class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(std::unique_ptr<server::Stream> s, bool server, H2Limits lim, H2Handler h)
      : s_(std::move(s)),
        server_(server),
        lim_(lim),
        handler_(std::move(h)),
        ex_(s_->get_executor()),
        wake_(ex_),
        headerTimer_(ex_) {
    wake_.expires_at(net::steady_timer::time_point::max());
  }
  ~H2Conn() {
    if (session_) nghttp2_session_del(session_);
  }

  Status init();
  net::awaitable<void> read();
  static net::awaitable<void> write(std::shared_ptr<H2Conn> self);
  static net::awaitable<void> runHandler(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Call> c);
  // Wakes the write loop. If it is busy writing, nothing is lost: it asks nghttp2 for more before
  // it sleeps.
  void kick() { wake_.cancel(); }
  void shutdown();
  // Lets go of the calls (each of which holds the connection) without
  // touching the transport: for when nothing runs on the connection any
  // more.
  void release();
  // Keeps the first transport failure: a call that ends because the
  // connection went down says why (a TLS alert, a reset, the peer's close).
  void failed(std::string why) {
    // Has to be called before shutdown, since a dead connection takes no reason any more.
    if (!dead_ && failure_.empty()) failure_ = std::move(why);
  }
  Error closedError() const {
    if (!dead_ || failure_.empty()) return Error(ErrStreamClosed);
    // The text grows but the identity stays, so callers can still test for ErrStreamClosed.
    return Error(fmt::format("{}: {}", ErrStreamClosed.text, failure_), ErrStreamClosed);
  }
  void armHeaderTimer();

  // The session stores a bare pointer, valid because calls_ owns the call until its stream closes.
  // Null for a stream without a call.
  H2Call* callOf(std::int32_t id) {
    return static_cast<H2Call*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  // callbacks
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* u);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len,
                         void* u);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* u);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* u);
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void* u);

  std::unique_ptr<server::Stream> s_;
  bool server_;
  H2Limits lim_;
  H2Handler handler_;
  net::any_io_executor ex_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Call>> calls_;
  net::steady_timer wake_;
  net::steady_timer headerTimer_;
  std::uint64_t headerGen_ = 0;
  bool dead_ = false;
  std::string failure_;
};

// ---- H2Call

H2Call::H2Call(std::shared_ptr<H2Conn> conn, std::int32_t id)
    : conn_(std::move(conn)), id_(id), waker_(std::make_unique<Waker>(conn_->ex_)) {}

H2Call::~H2Call() {
  // What was received and never read still holds the connection's window.
  const std::size_t unread = in_.size() - inAt_;
  if (unread > 0 && !conn_->dead_ && conn_->session_) {
    // The connection's share alone is returned, as the stream's own window went with the stream.
    nghttp2_session_consume_connection(conn_->session_, unread);
    conn_->kick();
  }
}

net::any_io_executor H2Call::executor() const {
  return conn_->ex_;
}

const std::string& H2Call::remote() const {
  return conn_->s_->remote();
}

ssl_st* H2Call::ssl() const {
  return conn_->s_->ssl();
}

// The flag records a wake-up that comes while nobody waits, so that the next Wait returns at once.
void H2Call::wake() {
  notified_ = true;
  waker_->t.cancel();
}

Status H2Call::err() const {
  if (interrupted_) return Fail(ErrInterrupted);
  if (closed_ || conn_->dead_) return Fail(conn_->closedError());
  return Ok();
}

// Hands out buffered bytes first, then the end, then an error, so data that came before a reset is
// still delivered. buf must not be empty, as a result of 0 means the end of the body.
net::awaitable<Result<std::size_t>> H2Call::Read(std::span<char> buf) {
  for (;;) {
    if (inAt_ < in_.size()) {
      const std::size_t n = std::min(buf.size(), in_.size() - inAt_);
      std::memcpy(buf.data(), in_.data() + inAt_, n);
      inAt_ += n;
      if (inAt_ == in_.size()) {
        in_.clear();
        // The consumed front is cut off once it is at least 64 KiB and half of the buffer, which
        // keeps the moving of bytes cheap: after 100 of 150 KiB are read, 50 KiB move down.
        inAt_ = 0;
      } else if (inAt_ >= kH2Chunk && inAt_ * 2 >= in_.size()) {
        in_.erase(0, inAt_);
        inAt_ = 0;
      }
      if (!conn_->dead_) {
        // Returns credit for n bytes to the peer; the kick lets the write loop send the window
        // update.
        nghttp2_session_consume(conn_->session_, id_, n);
        conn_->kick();
      }
      co_return n;
    }
    if (remoteEnded_) co_return std::size_t{0};
    if (auto st = err(); !st) co_return std::unexpected(st.error());
    // The loop checks again after waking, since a wake-up may concern the sending side of the same
    // call.
    co_await waker_->t.async_wait(net::as_tuple(net::use_awaitable));
  }
}

Status H2Call::Respond(int status, const Headers& h, bool endStream) {
  // An interrupted call is still answered: only a closed one cannot be.
  if (closed_ || conn_->dead_) return Fail(conn_->closedError());
  if (started_) return Fail("grpcx: response already started");
  std::string code = std::to_string(status);
  std::vector<nghttp2_nv> nva;
  nva.reserve(h.size() + 1);
  auto nv = [](const std::string& n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string kStatus = ":status";
  // HTTP/2 wants :status ahead of the regular headers.
  nva.push_back(nv(kStatus, code));
  std::vector<std::string> names;
  // The entries in nva point into these strings, so the vector must not reallocate while it fills.
  names.reserve(h.size());
  for (const Header& x : h) {
    names.push_back(LowerASCII(x.name));
    nva.push_back(nv(names.back(), x.value));
  }
  nghttp2_data_provider prd{};
  prd.source.ptr = this;
  prd.read_callback = &H2Conn::readBody;
  const int rv =
      nghttp2_submit_response(conn_->session_, id_, nva.data(), nva.size(), endStream ? nullptr : &prd);
  if (rv != 0) return Failf("grpcx: cannot answer: {}", nghttp2_strerror(rv));
  started_ = true;
  // Marks the answer complete: End then succeeds at once, runHandler does not reset the stream,
  // and request body that still arrives is discarded.
  if (endStream) ending_ = ended_ = true;
  conn_->kick();
  return Ok();
}

// Holds one chunk at a time: a writer waits until the previous one has been handed to nghttp2,
// which slows a sender to the peer's pace. Returning Ok means queued, not delivered.
net::awaitable<Status> H2Call::Write(std::string data) {
  for (;;) {
    if (auto st = err(); !st) co_return st;
    if (ending_) co_return Fail("grpcx: body already ended");
    // No suspension lies between this check and the assignment to out_, so two waiting writers
    // cannot both take the slot.
    if (out_.empty()) break;
    co_await waker_->t.async_wait(net::as_tuple(net::use_awaitable));
  }
  if (!started_) co_return Fail("grpcx: response not started");
  if (data.empty()) co_return Ok();
  out_ = std::move(data);
  outAt_ = 0;
  // readBody may have deferred the stream for lack of data; this makes nghttp2 ask it again.
  nghttp2_session_resume_data(conn_->session_, id_);
  conn_->kick();
  co_return Ok();
}

// Waits for the last chunk to drain, then lets readBody finish the stream. Interruption is not
// checked, so an interrupted call can still send its trailers, and a second End succeeds without
// effect.
net::awaitable<Status> H2Call::End(Headers trailers) {
  for (;;) {
    if (closed_ || conn_->dead_) co_return Fail(conn_->closedError());
    if (ending_) co_return Ok();
    if (out_.empty()) break;
    co_await waker_->t.async_wait(net::as_tuple(net::use_awaitable));
  }
  if (!started_) co_return Fail("grpcx: response not started");
  ending_ = true;
  endTrailers_ = std::move(trailers);
  nghttp2_session_resume_data(conn_->session_, id_);
  conn_->kick();
  co_return Ok();
}

// Returns at once if a wake-up came since the last Wait or if the call is over or interrupted.
// Waking says only that something may have changed; the caller checks what.
net::awaitable<void> H2Call::Wait() {
  if (!notified_ && !interrupted_ && !closed_ && !conn_->dead_)
    co_await waker_->t.async_wait(net::as_tuple(net::use_awaitable));
  notified_ = false;
}

void H2Call::Notify() {
  // Posting moves the wake-up onto the connection's executor, and the captured reference keeps the
  // call alive until it runs.
  net::post(conn_->ex_, [self = shared_from_this()] { self->wake(); });
}

void H2Call::Interrupt() {
  net::post(conn_->ex_, [self = shared_from_this()] {
    self->interrupted_ = true;
    self->wake();
  });
}

void H2Call::Reset(std::uint32_t code) {
  if (closed_ || conn_->dead_) return;
  // closed_ is not set here but by onStreamClose, after nghttp2 has sent the frame.
  nghttp2_submit_rst_stream(conn_->session_, NGHTTP2_FLAG_NONE, id_, code);
  conn_->kick();
}

// ---- the connection

Status H2Conn::init() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return Fail("grpcx: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &onFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Credit goes back to the peer only as handlers read, which is what bounds
  // what a stream buffers.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = server_ ? nghttp2_session_server_new2(&session_, cb, this, opt)
                   : nghttp2_session_client_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return Failf("grpcx: cannot make a session: {}", nghttp2_strerror(rv));
  std::vector<nghttp2_settings_entry> iv{
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(lim_.streamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(lim_.maxHeaderList)},
  };
  if (server_) {
    iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, lim_.maxConcurrentStreams});
  } else {
    iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  }
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  if (rv != 0) return Failf("grpcx: settings: {}", nghttp2_strerror(rv));
  // The setting above covers single streams; the connection's own window has to be set on stream
  // 0.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, lim_.connWindow);
  return Ok();
}

void H2Conn::armHeaderTimer() {
  // A handler already queued when the timer is cancelled still runs without an error; its outdated
  // number then tells it to do nothing. The weak reference keeps a pending timer from holding the
  // connection alive.
  const std::uint64_t g = ++headerGen_;
  headerTimer_.expires_after(lim_.headerTimeout);
  headerTimer_.async_wait([w = weak_from_this(), g](error_code ec) {
    auto self = w.lock();
    if (ec || !self || self->headerGen_ != g || self->dead_) return;
    self->s_->close();
  });
}

void H2Conn::shutdown() {
  if (dead_) return;
  // Set first: both loops end up here, the later one returns early, and destructors of calls leave
  // the session alone.
  dead_ = true;
  s_->close();
  wake_.cancel();
  headerTimer_.cancel();
  // Moving the map out breaks the reference cycle; calls that nothing else holds are destroyed
  // when this function returns.
  auto calls = std::move(calls_);
  calls_.clear();
  for (auto& [id, c] : calls) {
    c->closed_ = true;
    c->wake();
  }
}

void H2Conn::release() {
  // After a shutdown there is nothing to let go of, and nothing is written:
  // the last owner may be on another thread than the connection's.
  if (dead_ && calls_.empty()) return;
  dead_ = true;
  auto calls = std::move(calls_);
  calls_.clear();
  // Unlike shutdown this wakes nobody, since no coroutine is left running on the connection.
  for (auto& [id, c] : calls) c->closed_ = true;
}

net::awaitable<void> H2Conn::read() {
  std::vector<char> buf(kH2Chunk);
  while (!dead_) {
    auto [ec, n] = co_await s_->read(net::buffer(buf.data(), buf.size()));
    // A read may bring bytes together with an error, so the bytes are processed first.
    if (n > 0 && !dead_) {
      const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()), n);
      if (rv < 0) {
        failed(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(rv))));
        break;
      }
      kick();
    }
    if (ec == net::error::eof || (!ec && n == 0)) {
      failed("the peer closed the connection");
      break;
    }
    if (ec) {
      failed(fmt::format("read: {}", ec.message()));
      break;
    }
    // The session has nothing left to receive or send, so the connection is finished.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
  }
  shutdown();
}

// Takes the connection as a parameter so that the coroutine frame owns a reference for as long as
// it runs.
net::awaitable<void> H2Conn::write(std::shared_ptr<H2Conn> self) {
  std::string buf;
  while (!self->dead_) {
    buf.clear();
    while (buf.size() < kH2Chunk) {
      const uint8_t* p = nullptr;
      const ssize_t n = nghttp2_session_mem_send(self->session_, &p);
      if (n < 0) {
        self->failed(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(n))));
        self->shutdown();
        co_return;
      }
      if (n == 0) break;
      // nghttp2's pointer is valid only until its next send call, so the bytes are copied;
      // gathering about 64 KiB saves small writes.
      buf.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    if (!buf.empty()) {
      std::size_t done = 0;
      while (done < buf.size()) {
        server::Stream::Buffers b;
        b.b[0] = net::const_buffer(buf.data() + done, buf.size() - done);
        b.n = 1;
        auto [ec, n] = co_await self->s_->write(b);
        if (ec || self->dead_) {
          if (ec) self->failed(fmt::format("write: {}", ec.message()));
          self->shutdown();
          co_return;
        }
        done += n;
      }
      continue;
    }
    if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) {
      self->shutdown();
      co_return;
    }
    // No suspension lies between nghttp2's empty answer and this wait, so a kick cannot slip
    // through in between.
    co_await self->wake_.async_wait(net::as_tuple(net::use_awaitable));
  }
}

net::awaitable<void> H2Conn::runHandler(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Call> c) {
  try {
    co_await self->handler_(c);
  } catch (const std::exception&) {
    // A handler that throws ends its stream only.
  }
  // A handler that returned without ending its answer would leave the client waiting, so the
  // stream is reset.
  if (!c->ended_ && !c->ending_) c->Reset(NGHTTP2_INTERNAL_ERROR);
}

int H2Conn::onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) {
  auto* self = static_cast<H2Conn*>(u);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  // Only a new request creates a call here; trailers belong to an existing one, and a client's
  // calls are entered by Request.
  if (self->server_ && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto c = std::make_shared<H2Call>(self->shared_from_this(), f->hd.stream_id);
    nghttp2_session_set_stream_user_data(self->session_, f->hd.stream_id, c.get());
    self->calls_[f->hd.stream_id] = std::move(c);
    self->armHeaderTimer();
  }
  return 0;
}

int H2Conn::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                     const uint8_t* value, size_t valuelen, uint8_t, void* u) {
  auto* self = static_cast<H2Conn*>(u);
  H2Call* c = self->callOf(f->hd.stream_id);
  if (!c) return 0;
  // 32 is the overhead HTTP/2 counts per header field: te with the value trailers costs 2 + 8 + 32
  // = 42. The sum runs on through the trailers.
  c->headerBytes_ += namelen + valuelen + 32;
  // This code makes nghttp2 reset the one stream and keep the connection.
  if (c->headerBytes_ > self->lim_.maxHeaderList) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    c->method_ = std::move(v);
  } else if (n == ":path") {
    c->path_ = std::move(v);
  } else if (n == ":status") {
    c->status_ = std::atoi(v.c_str());
  } else if (!n.starts_with(':')) {
    (c->headersDone_ ? c->trailers_ : c->headers_).push_back(Header{std::string(n), std::move(v)});
  }
  return 0;
}

int H2Conn::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
  auto* self = static_cast<H2Conn*>(u);
  if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
  H2Call* c = self->callOf(f->hd.stream_id);
  if (!c) return 0;
  if (f->hd.type == NGHTTP2_HEADERS && !c->headersDone_) {
    // An informational answer (1xx) is followed by the real one.
    if (!self->server_ && c->status_ >= 100 && c->status_ < 200) {
      c->status_ = 0;
      c->headers_.clear();
    } else {
      c->headersDone_ = true;
      if (self->server_) {
        // The header block is complete, so its timer is voided and the handler is started without
        // waiting for the body.
        ++self->headerGen_;
        self->headerTimer_.cancel();
        net::co_spawn(self->ex_, runHandler(self->shared_from_this(), c->shared_from_this()), net::detached);
      }
    }
  }
  if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) c->remoteEnded_ = true;
  c->wake();
  return 0;
}

int H2Conn::onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
  auto* self = static_cast<H2Conn*>(u);
  H2Call* c = self->callOf(id);
  if (!c || (self->server_ && c->ended_)) {
    // Nobody reads it: credited back at once.
    nghttp2_session_consume(self->session_, id, len);
    return 0;
  }
  c->in_.append(reinterpret_cast<const char*>(data), len);
  c->wake();
  return 0;
}

int H2Conn::onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* u) {
  auto* self = static_cast<H2Conn*>(u);
  auto it = self->calls_.find(id);
  if (it == self->calls_.end()) return 0;
  // Keeps the call alive through the rest of this function, after the map has let go of it.
  std::shared_ptr<H2Call> c = std::move(it->second);
  self->calls_.erase(it);
  // A header block refused half-way leaves no request behind to wait for.
  if (self->server_ && !c->headersDone_) {
    ++self->headerGen_;
    self->headerTimer_.cancel();
  }
  c->closed_ = true;
  c->resetCode_ = code;
  c->wake();
  return 0;
}

int H2Conn::onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* u) {
  auto* self = static_cast<H2Conn*>(u);
  if (!self->server_) return 0;
  if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) ||
      !(f->hd.flags & NGHTTP2_FLAG_END_STREAM))
    return 0;
  // The answer is complete while the client still sends: the rest of its
  // body is not wanted.
  H2Call* c = self->callOf(f->hd.stream_id);
  if (c && !c->remoteEnded_)
    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_NO_ERROR);
  return 0;
}

// nghttp2 calls this when it can send body bytes of a call. The answer is data, a deferral until
// Write or End resumes the stream, or the end of the body.
ssize_t H2Conn::readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* src, void*) {
  auto* c = static_cast<H2Call*>(src->ptr);
  if (c->outAt_ < c->out_.size()) {
    const std::size_t n = std::min(length, c->out_.size() - c->outAt_);
    std::memcpy(buf, c->out_.data() + c->outAt_, n);
    c->outAt_ += n;
    if (c->outAt_ == c->out_.size()) {
      c->out_.clear();
      c->outAt_ = 0;
      // The chunk is fully taken, so a waiting Write or End may go on.
      c->wake();
    }
    return static_cast<ssize_t>(n);
  }
  if (!c->ending_) return NGHTTP2_ERR_DEFERRED;
  c->ended_ = true;
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  if (!c->endTrailers_.empty()) {
    std::vector<nghttp2_nv> nva;
    for (Header& h : c->endTrailers_) {
      h.name = LowerASCII(h.name);
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(h.name.data()),
                               reinterpret_cast<uint8_t*>(h.value.data()), h.name.size(), h.value.size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    // With trailers the body's last frame must not end the stream, as the trailer block does. If
    // submitting them fails, the body ends the stream itself.
    if (nghttp2_submit_trailer(session, id, nva.data(), nva.size()) == 0)
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
  }
  c->wake();
  return 0;
}

// ---- server

std::shared_ptr<H2Server> H2Server::Make(std::unique_ptr<server::Stream> s, H2Handler h, H2Limits lim) {
  // The loops and the session start in Run, not here.
  auto c = std::make_shared<H2Conn>(std::move(s), true, lim, std::move(h));
  return std::shared_ptr<H2Server>(new H2Server(std::move(c)));
}

H2Server::~H2Server() {
  // Run has returned (its read loop shut the connection down) or its
  // coroutine was destroyed with an io_context that no thread runs any
  // more: either way nothing runs on the connection, and the calls it still
  // holds would otherwise keep it, and themselves, alive for good.
  c_->release();
}

net::awaitable<void> H2Server::Run() {
  if (!c_->init()) {
    c_->shutdown();
    co_return;
  }
  // Armed before the first request too, so a client that connects and stays silent is closed after
  // the header timeout.
  c_->armHeaderTimer();
  net::co_spawn(c_->ex_, H2Conn::write(c_), net::detached);
  co_await c_->read();
}

void H2Server::Close() {
  net::post(c_->ex_, [c = c_] { c->shutdown(); });
}

// ---- client

std::shared_ptr<H2Client> H2Client::Start(std::unique_ptr<server::Stream> s, H2Limits lim) {
  auto c = std::make_shared<H2Conn>(std::move(s), false, lim, H2Handler{});
  auto out = std::shared_ptr<H2Client>(new H2Client(c));
  // A failed start still returns a client, but a closed one on which Request fails.
  if (!c->init()) {
    c->shutdown();
    return out;
  }
  net::co_spawn(c->ex_, H2Conn::write(c), net::detached);
  // The lambda takes the connection as a parameter, not a capture: the coroutine frame then owns
  // it, while a capture would vanish with the temporary lambda.
  net::co_spawn(
      c->ex_, [](std::shared_ptr<H2Conn> k) -> net::awaitable<void> { co_await k->read(); }(c),
      net::detached);
  return out;
}

H2Client::~H2Client() {
  Close();
}

net::any_io_executor H2Client::executor() const {
  return c_->ex_;
}

void H2Client::Close() {
  // The posted function has its own reference to the connection, so it still works when the
  // destructor calls this.
  net::post(c_->ex_, [c = c_] { c->shutdown(); });
}

ssl_st* H2Client::ssl() const {
  return c_->s_->ssl();
}

bool H2Client::closed() const {
  return c_->dead_;
}

Result<std::shared_ptr<H2Call>> H2Client::Request(std::string_view method, std::string_view scheme,
                                                  std::string_view authority, std::string_view path,
                                                  const Headers& h) {
  if (c_->dead_ || !c_->session_) return Fail(c_->closedError());
  Headers all{{":method", std::string(method)},
              {":scheme", std::string(scheme)},
              {":authority", std::string(authority)},
              {":path", std::string(path)}};
  for (const Header& x : h) all.push_back(Header{LowerASCII(x.name), x.value});
  std::vector<nghttp2_nv> nva;
  for (Header& x : all) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(x.name.data()),
                             reinterpret_cast<uint8_t*>(x.value.data()), x.name.size(), x.value.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  // The id is known only after submission, but the call must exist earlier because nghttp2 is
  // given its address; it holds 0 until then.
  auto call = std::make_shared<H2Call>(c_, 0);
  nghttp2_data_provider prd{};
  prd.source.ptr = call.get();
  prd.read_callback = &H2Conn::readBody;
  const int32_t id = nghttp2_submit_request(c_->session_, nullptr, nva.data(), nva.size(), &prd, call.get());
  if (id < 0) return Failf("grpcx: cannot open a stream: {}", nghttp2_strerror(id));
  call->id_ = id;
  // The request headers are submitted, so Write and End may proceed; the body stays open until
  // End.
  call->started_ = true;
  call->hasBody_ = true;
  c_->calls_[id] = call;
  c_->kick();
  return call;
}

// Headers that did arrive count even if the stream has closed since, so a short, complete answer
// is not reported as an error.
net::awaitable<Status> H2Client::Response(std::shared_ptr<H2Call> c) {
  while (!c->headersDone_) {
    if (c->closed_ || c_->dead_) {
      if (c->resetCode_ != 0)
        co_return Failf("grpcx: stream reset by the server ({})", nghttp2_http2_strerror(c->resetCode_));
      co_return Fail(c_->closedError());
    }
    co_await c->waker_->t.async_wait(net::as_tuple(net::use_awaitable));
  }
  co_return Ok();
}

}  // namespace kelb::grpcx
