/*
 * Connects to an MQTT broker and runs one client on a strand until it ends. Dial spawns dialHere,
 * which resolves, connects, does TLS if the URL asks for it and exchanges CONNECT and CONNACK
 * before starting a read task and a ping task on a shared ClientState. The read task acknowledges
 * publishes, queues messages for next and hands acknowledgement bodies to the waiter registered
 * under their packet identifier. Public calls that wait hop onto the strand, and packets after the
 * set-up go through write, one at a time. The first call of fail fixes the reason for the end and
 * makes both tasks wind down.
 */
#include "mqtt/client.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "base/ascii.hpp"
#include "mqtt/conn.hpp"
#include "safe/guard.hpp"

namespace kelb::mqtt {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// A text in double quotes with quotes, backslashes and control bytes escaped.
std::string quoteForError(std::string_view s) {
  std::string out = "\"";
  // Taken as unsigned, bytes from 0x80 up do not compare as below 0x20, so UTF-8 text passes
  // unchanged, while a newline becomes \x0a.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The lambda runs once, on the first call, even when several threads arrive together; the context
// is then shared and never freed. If SSL_CTX_new fails, the null is kept as well, and dialHere
// turns it into an error.
SSL_CTX* defaultClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c) {
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_default_verify_paths(c);
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    }
    return c;
  }();
  return ctx;
}

// Texts for the CONNACK return codes of MQTT 3.1.1; code 5 makes dialHere report "mqtt: connection
// refused: not authorized". Codes outside 1 to 5 give an empty text.
std::string_view refusalReason(uint8_t code) {
  switch (code) {
    case 1:
      return "unsupported protocol version";
    case 2:
      return "client id rejected";
    case 3:
      return "server unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not authorized";
    default:
      return "";
  }
}

// Built outside the coroutines: GCC 12 cannot keep a braced list in a
// coroutine frame.
std::string subscribeFor(uint16_t id, const std::vector<std::string>& filters) {
  std::string body;
  AppendU16(body, id);
  for (const auto& f : filters) {
    AppendString(body, std::string_view(f).substr(0, kMaxString));
    // The QoS asked for, which follows each filter.
    body.push_back('\0');
  }
  // SUBSCRIBE is type 8, and the protocol demands the flag bits 0010 beside it, hence 0x82.
  return BuildPacket(0x82, {body});
}

// The broker reads the fields by the flag byte, so the flags and the order of client id, user name
// and password must agree. 0x02 asks for a clean session; with both credentials the byte becomes
// 0x02 | 0x80 | 0x40 = 0xC2.
std::string connectFor(const DialOptions& o, bool sendUser, bool sendPassword) {
  uint8_t flags = 0x02;
  if (sendUser) flags |= 0x80;
  if (sendPassword) flags |= 0x40;
  std::string body;
  AppendString(body, "MQTT");
  // Protocol level 4 stands for MQTT 3.1.1.
  body.push_back(4);
  body.push_back(static_cast<char>(flags));
  // The cast loses nothing because dialHere has brought keepAlive into 1 to 65,535; 65,536 would
  // wrap to 0, which turns the keep-alive off.
  AppendU16(body, static_cast<uint16_t>(o.keepAlive.count()));
  AppendString(body, o.clientID);
  if (sendUser) AppendString(body, o.user);
  if (sendPassword) AppendString(body, o.password);
  return BuildPacket(0x10, {body});
}

// An MQTT string carries its length in two bytes, so longer values cannot be encoded. dialHere
// calls this after merging in the URL's credentials, so those are measured too.
Status checkLengths(const DialOptions& o) {
  if (o.clientID.size() > kMaxString) return Fail("mqtt: client id too long");
  if (o.user.size() > kMaxString) return Fail("mqtt: user name too long");
  if (o.password.size() > kMaxString) return Fail("mqtt: password too long");
  return Ok();
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon));
  out += url.substr(start + at);
  return out;
}

Result<BrokerAddress> ParseBrokerURL(std::string_view url) {
  auto bad = [&] {
    return std::unexpected(Error(fmt::format("mqtt: invalid broker URL {}", quoteForError(RedactURL(url))),
                                 ErrBadURL));
  };
  auto u = boost::urls::parse_uri(url);
  if (!u) return bad();
  BrokerAddress a;
  std::string scheme = ascii::Lower(u->scheme());
  const char* port = nullptr;
  if (scheme == "mqtt" || scheme == "tcp") {
    port = "1883";
  } else if (scheme == "mqtts" || scheme == "ssl" || scheme == "tls") {
    a.tls = true;
    port = "8883";
  } else {
    return Failf("mqtt: unsupported scheme {} (use mqtt:// or mqtts://)", quoteForError(u->scheme()));
  }
  a.host = u->host_address();
  if (a.host.empty()) return bad();
  a.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : port;
  if (u->has_userinfo()) {
    a.hasUser = true;
    a.user = u->user();
    a.hasPassword = u->has_password();
    a.password = u->password();
  }
  return a;
}

namespace detail {

// One call waiting for an acknowledgement. The timer is both the limit of the wait and the bell
// the read loop rings by cancelling it. body is optional because an acknowledgement with nothing
// after its identifier still counts as an answer.
struct AckWaiter {
  explicit AckWaiter(const net::any_io_executor& ex) : timer(ex) {}
  net::steady_timer timer;
  std::optional<std::string> body;
};

// Everything of one client; used on its strand but for the atomics.
struct ClientState : std::enable_shared_from_this<ClientState> {
  ClientState(net::any_io_executor strand, std::unique_ptr<server::Stream> s, DialOptions o)
      : strand(strand), conn(std::move(s)), opts(std::move(o)),
        msgWake(strand, net::steady_timer::time_point::max()),
        doneWake(strand, net::steady_timer::time_point::max()), pingTimer(strand) {}

  net::any_io_executor strand;
  Conn conn;
  DialOptions opts;
  std::chrono::seconds keep{60};

  // Writes go out one whole packet at a time, in the order asked.
  bool writing = false;
  // Points at timers inside the frames of suspended write calls; each call must take its own out
  // again before its frame goes away.
  std::deque<net::steady_timer*> writeQueue;

  std::deque<Message> msgs;
  // The sum of topic and payload sizes over msgs; offerMessage adds and next subtracts, and both
  // must count the same way.
  std::size_t msgBytes = 0;
  // Set once the read task queues nothing more; next still hands out what is left before it
  // reports the end.
  bool msgsClosed = false;
  net::steady_timer msgWake;
  std::atomic<uint64_t> dropped{0};

  // Publishes err: fail writes err first and then stores done with release order, so a thread that
  // loads done as true with acquire order may read err without the strand. err does not change
  // after that.
  std::atomic<bool> done{false};
  Error err;
  net::steady_timer doneWake;
  net::steady_timer pingTimer;

  // Needed because Client::nextID changes lastID from the caller's thread, without going through
  // the strand.
  std::mutex idMu;
  uint16_t lastID = 0;
  std::map<uint16_t, std::shared_ptr<AckWaiter>> acks;

  uint16_t nextID() {
    std::lock_guard lk(idMu);
    if (++lastID == 0) lastID = 1;
    return lastID;
  }

  // Ends the client; must run on the strand. Only the first reason is kept, so later errors caused
  // by the closing itself do not replace it. Closing the connection makes pending reads and writes
  // fail, and the cancelled timers wake the ping loop, the callers of Wait, the acknowledgement
  // waiters and the queued writers, which then see done.
  void fail(Error reason) {
    if (done.load()) return;
    err = std::move(reason);
    done.store(true, std::memory_order_release);
    conn.close();
    doneWake.cancel();
    pingTimer.cancel();
    for (auto& [id, w] : acks) w->timer.cancel();
    for (auto* t : writeQueue) t->cancel();
  }

  // The bytes are only viewed, so the caller must keep them alive until the write has finished. A
  // writer woken by fail still goes on to conn.write, which returns the error of the closed
  // connection.
  net::awaitable<Status> write(std::string_view bytes) {
    if (writing) {
      // Never expires by itself; the writer that finishes, or fail, cancels it. The loop tests
      // writing again because another call may have started a write between the cancel and this
      // one's resumption.
      net::steady_timer turn(strand, net::steady_timer::time_point::max());
      writeQueue.push_back(&turn);
      while (writing && !done.load()) co_await turn.async_wait(net::as_tuple(net::use_awaitable));
      std::erase(writeQueue, &turn);
    }
    writing = true;
    conn.writeDeadline(std::chrono::steady_clock::now() + opts.writeTimeout);
    auto st = co_await conn.write(bytes);
    // Without this the watchdog would close an idle connection once the last write's deadline had
    // passed.
    conn.writeDeadline(Conn::Clock::time_point::max());
    writing = false;
    if (!writeQueue.empty()) writeQueue.front()->cancel();
    // A failed write may have sent part of a packet, after which the stream cannot be used for
    // another, so the whole client ends.
    if (!st) fail(st.error());
    co_return st;
  }

  // Drops the newest message, not the oldest, when either limit would be passed. With the default
  // of 16,777,216 bytes, a single message one byte larger is dropped even from an empty queue.
  void offerMessage(Message m) {
    std::size_t size = m.Topic.size() + m.Payload.size();
    if (msgs.size() >= opts.queueMessages || msgBytes + size > opts.queueBytes) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    msgBytes += size;
    msgs.push_back(std::move(m));
    msgWake.cancel();
  }

  net::awaitable<void> readLoop() {
    std::size_t limit = opts.maxPacket > 0 ? opts.maxPacket : kDefaultMaxPacket;
    while (true) {
      // Set anew for each packet, so a whole packet must arrive within the time: 120 seconds for a
      // keep-alive of 60. The answers to the pings keep a quiet connection inside it.
      conn.readDeadline(std::chrono::steady_clock::now() + 2 * keep);
      auto p = co_await conn.readPacket(limit);
      if (!p) {
        fail(p.error());
        break;
      }
      if (p->Type == kPublish) {
        auto pub = ParsePublish(p->Flags, p->Body);
        if (!pub) {
          fail(Error(ErrMalformed));
          break;
        }
        // The acknowledgement goes out before the message is queued, so the broker gets it even
        // for a message that offerMessage then drops. A failed write has already called fail, so
        // leaving the loop is enough.
        if (pub->QoS == 1 && !co_await write(AckPacket(0x40, pub->ID))) break;
        if (pub->QoS == 2 && !co_await write(AckPacket(0x50, pub->ID))) break;
        Message m;
        m.Topic.assign(pub->Topic);
        m.Payload.assign(pub->Payload);
        offerMessage(std::move(m));
      } else if (p->Type == kPuback || p->Type == kSuback || p->Type == kUnsuback) {
        std::string_view body = p->Body;
        uint16_t id = LeadingID(body);
        std::shared_ptr<AckWaiter> w;
        {
          std::lock_guard lk(idMu);
          if (auto it = acks.find(id); it != acks.end()) w = it->second;
        }
        // A repeated acknowledgement finds the waiter's one place taken
        // and is dropped.
        if (w && !w->body) {
          // Copied, because the view points into a packet that ends with this pass of the loop.
          // The identifier's two bytes are cut off, which leaves the return codes of a SUBACK.
          w->body.emplace(body.size() >= 2 ? body.substr(2) : std::string_view());
          w->timer.cancel();
        }
      } else if (p->Type == kPubrel) {
        // PUBCOMP, the last step of QoS 2: PUBLISH 7, PUBREC 7, PUBREL 7, PUBCOMP 7.
        if (!co_await write(AckPacket(0x70, LeadingID(p->Body)))) break;
      }
    }
    msgsClosed = true;
    msgWake.cancel();
  }

  net::awaitable<void> pingLoop() {
    // The length is given because the second byte is zero and would end a plain C string.
    static constexpr std::string_view kPing("\xC0\x00", 2);
    // Converted before halving: one second gives 500 ms, where whole seconds would give 0 and a
    // loop without pause.
    auto period = std::chrono::duration_cast<std::chrono::milliseconds>(keep) / 2;
    auto next = std::chrono::steady_clock::now() + period;
    while (!done.load()) {
      pingTimer.expires_at(next);
      co_await pingTimer.async_wait(net::as_tuple(net::use_awaitable));
      if (done.load()) break;
      // Counted from the previous due time, not from now, so time spent writing does not shift the
      // schedule.
      next += period;
      if (!co_await write(kPing)) break;
    }
  }

  // The loop tests before it sleeps, since the acknowledgement may have come while the packet was
  // still being written and its cancel then found nobody waiting.
  net::awaitable<Result<std::string>> wait(uint16_t id, std::shared_ptr<AckWaiter> w) {
    w->timer.expires_after(opts.ackTimeout);
    while (!w->body && !done.load() && std::chrono::steady_clock::now() < w->timer.expiry()) {
      co_await w->timer.async_wait(net::as_tuple(net::use_awaitable));
    }
    {
      std::lock_guard lk(idMu);
      // Removes only its own entry: once identifiers have wrapped round, the same number may
      // belong to a later waiter.
      if (auto it = acks.find(id); it != acks.end() && it->second == w) acks.erase(it);
    }
    // Tested before done, so an answer that arrived just before the connection ended still counts.
    if (w->body) co_return std::move(*w->body);
    if (done.load()) co_return std::unexpected(err);
    co_return std::unexpected(Error(ErrNoAck));
  }

  net::awaitable<Status> subscribe(std::vector<std::string> filters) {
    if (done.load()) co_return std::unexpected(err);
    uint16_t id = nextID();
    auto w = std::make_shared<AckWaiter>(strand);
    {
      std::lock_guard lk(idMu);
      // Registered before the write, because the read loop may see the SUBACK before the write
      // resumes here.
      acks[id] = w;
    }
    auto st = co_await write(subscribeFor(id, filters));
    if (!st) {
      std::lock_guard lk(idMu);
      acks.erase(id);
      co_return st;
    }
    auto codes = co_await wait(id, w);
    if (!codes) co_return std::unexpected(codes.error());
    // One return code per filter, in their order; 0x80 means refused. The first refusal is
    // reported, and the index is held to the last filter in case the broker sends more codes: with
    // two filters, code 2 names filter 1.
    for (std::size_t i = 0; i < codes->size(); ++i) {
      if (static_cast<uint8_t>((*codes)[i]) == 0x80) {
        const std::string& f = filters.empty() ? std::string() : filters[std::min(i, filters.size() - 1)];
        co_return Failf("mqtt: subscription to {} refused", quoteForError(f));
      }
    }
    co_return Ok();
  }

  net::awaitable<std::optional<Message>> next() {
    while (msgs.empty() && !msgsClosed) {
      co_await msgWake.async_wait(net::as_tuple(net::use_awaitable));
    }
    if (msgs.empty()) co_return std::nullopt;
    Message m = std::move(msgs.front());
    msgs.pop_front();
    msgBytes -= m.Topic.size() + m.Payload.size();
    co_return m;
  }
};

// The tasks and the owner's calls on the strand. The state is a parameter,
// never a lambda capture: GCC 12 mishandles captures of coroutine lambdas.
net::awaitable<std::optional<Message>> nextOn(std::shared_ptr<ClientState> st) {
  co_return co_await st->next();
}

net::awaitable<Error> waitOn(std::shared_ptr<ClientState> st) {
  // The timer never expires: fail cancels it, which wakes every waiter at
  // once (setting its expiry again would cancel the other waiters).
  while (!st->done.load()) {
    co_await st->doneWake.async_wait(net::as_tuple(net::use_awaitable));
  }
  co_return st->err;
}

net::awaitable<Status> subscribeOn(std::shared_ptr<ClientState> st, std::vector<std::string> filters) {
  co_return co_await st->subscribe(std::move(filters));
}

// Takes the packet by value so that it lives in this frame while write holds a view of it.
net::awaitable<Status> writeOn(std::shared_ptr<ClientState> st, std::string pkt) {
  co_return co_await st->write(pkt);
}

net::awaitable<void> closeOn(std::shared_ptr<ClientState> st) {
  if (st->done.load()) co_return;
  static constexpr std::string_view kDisconnect("\xE0\x00", 2);
  (void)co_await st->write(kDisconnect);
  st->fail(Error(ErrClosed));  // a failed write already set its own reason
}

net::awaitable<void> readTask(std::shared_ptr<ClientState> st) {
  try {
    co_await st->readLoop();
  } catch (...) {
    safe::Recover(nullptr, "MQTT client", [&] { st->fail(Error("mqtt: read task failed")); });
    // An exception skips the end of readLoop, so the queue is closed here; otherwise next would
    // wait for ever.
    st->msgsClosed = true;
    st->msgWake.cancel();
  }
}

net::awaitable<void> pingTask(std::shared_ptr<ClientState> st) {
  try {
    co_await st->pingLoop();
  } catch (...) {
    safe::Recover(nullptr, "MQTT client", [&] { st->fail(Error("mqtt: ping task failed")); });
  }
}

}  // namespace detail

Client::Client(std::shared_ptr<detail::ClientState> st) : st_(std::move(st)) {}

// A destructor cannot await, so this only posts fail and no DISCONNECT is sent. The handler's copy
// of the state keeps it alive until it has run; the tasks hold their own copies and would
// otherwise go on without an owner.
Client::~Client() {
  if (!st_->done.load()) {
    net::post(st_->strand, [st = st_] { st->fail(Error(ErrClosed)); });
  }
}

net::awaitable<std::optional<Message>> Client::Next() {
  // Keeps the state alive if the Client is destroyed during the wait; the other awaiting calls do
  // the same.
  auto st = st_;
  co_return co_await net::co_spawn(st->strand, detail::nextOn(st), net::use_awaitable);
}

bool Client::Done() const {
  return st_->done.load(std::memory_order_acquire);
}

net::awaitable<Error> Client::Wait() {
  auto st = st_;
  co_return co_await net::co_spawn(st->strand, detail::waitOn(st), net::use_awaitable);
}

Error Client::Err() const {
  if (!st_->done.load(std::memory_order_acquire)) return Error();
  return st_->err;
}

net::awaitable<Status> Client::Subscribe(std::vector<std::string> filters) {
  auto st = st_;
  co_return co_await net::co_spawn(st->strand, detail::subscribeOn(st, std::move(filters)), net::use_awaitable);
}

net::awaitable<Status> Client::Publish(std::string topic, std::string payload) {
  if (!ValidTopic(topic)) co_return Failf("mqtt: invalid topic {}", quoteForError(topic));
  auto st = st_;
  std::string pkt = publishPacket(topic, payload);
  // After the end the connection is closed: the write fails with the
  // connection's own error.
  co_return co_await net::co_spawn(st->strand, detail::writeOn(st, std::move(pkt)), net::use_awaitable);
}

net::awaitable<void> Client::Close() {
  auto st = st_;
  co_await net::co_spawn(st->strand, detail::closeOn(st), net::use_awaitable);
}

uint64_t Client::Dropped() const {
  return st_->dropped.load();
}

uint16_t Client::nextID() {
  return st_->nextID();
}

namespace {

// Shared by dialHere and its timer's handler, which can still run after dialHere has returned.
// stream does not own: it is set during the TLS handshake, when the socket has moved into the
// stream and closing sock would no longer reach it.
struct SetupGuard {
  explicit SetupGuard(const net::any_io_executor& ex) : resolver(ex), sock(ex), timer(ex) {}
  tcp::resolver resolver;
  tcp::socket sock;
  net::steady_timer timer;
  server::Stream* stream = nullptr;
  bool done = false;
  bool expired = false;
};

net::awaitable<Result<std::shared_ptr<Client>>> dialHere(net::any_io_executor strand, std::string url,
                                                         DialOptions o) {
  auto addr = ParseBrokerURL(url);
  if (!addr) co_return std::unexpected(addr.error());
  if (o.timeout <= std::chrono::milliseconds(0)) o.timeout = std::chrono::seconds(15);
  if (o.keepAlive <= std::chrono::seconds(0)) o.keepAlive = std::chrono::seconds(60);
  if (o.keepAlive > std::chrono::seconds(65535)) o.keepAlive = std::chrono::seconds(65535);
  if (o.user.empty() && addr->hasUser) o.user = addr->user;
  if (o.password.empty() && addr->hasPassword) o.password = addr->password;
  if (auto lengths = checkLengths(o); !lengths) co_return std::unexpected(lengths.error());

  auto start = std::chrono::steady_clock::now();
  // The end of a step starting now, held to the overall limit. With steps of 15 seconds and a
  // limit of 20, a step begun at 12 ends at 20, not 27.
  auto bound = [&](std::chrono::milliseconds step) {
    auto t = std::chrono::steady_clock::now() + step;
    if (o.limit > std::chrono::milliseconds(0)) t = std::min(t, start + o.limit);
    return t;
  };
  auto g = std::make_shared<SetupGuard>(strand);
  // One deadline covers resolving, connecting and the TLS handshake together; CONNECT and CONNACK
  // get a fresh one below.
  g->timer.expires_at(bound(o.timeout));
  g->timer.async_wait([g](error_code ec) {
    if (ec || g->done) return;
    g->expired = true;
    g->resolver.cancel();
    error_code ignored;
    g->sock.close(ignored);
    if (g->stream) g->stream->close();
  });
  // Runs on every return, so that a late timer handler finds done set and leaves the stream alone.
  struct Disarm {
    std::shared_ptr<SetupGuard> g;
    ~Disarm() {
      g->done = true;
      g->stream = nullptr;
      g->timer.cancel();
    }
  } disarm{g};

  std::string where = addr->host.find(':') != std::string::npos ? "[" + addr->host + "]:" + addr->port
                                                                 : addr->host + ":" + addr->port;
  auto [rec, results] =
      co_await g->resolver.async_resolve(addr->host, addr->port, net::as_tuple(net::use_awaitable));
  // Looked at before the error code, since the timer's cancel would otherwise be reported as a
  // resolver failure.
  if (g->expired) co_return std::unexpected(Error(ErrTimeout));
  if (rec) co_return Failf("mqtt: cannot resolve {}: {}", addr->host, rec.message());
  auto [cec, ep] = co_await net::async_connect(g->sock, results, net::as_tuple(net::use_awaitable));
  if (g->expired) co_return std::unexpected(Error(ErrTimeout));
  if (cec) co_return Failf("mqtt: cannot connect to {}: {}", where, cec.message());
  {
    error_code ignored;
    g->sock.set_option(tcp::no_delay(true), ignored);
  }
  std::unique_ptr<server::Stream> stream;
  if (addr->tls) {
    SSL_CTX* ctx = o.tls ? o.tls.get() : defaultClientContext();
    if (!ctx) co_return Fail("mqtt: no TLS context");
    std::unique_ptr<server::TlsStream> tls = server::makeTlsStream(std::move(g->sock), ctx, true);
    g->stream = tls.get();
    server::tlsServerName(tls->ssl(), o.serverName.empty() ? addr->host : o.serverName);
    auto [hec, ignored] = co_await tls->async_handshake(net::as_tuple(net::use_awaitable));
    if (g->expired) co_return std::unexpected(Error(ErrTimeout));
    if (hec) co_return Failf("mqtt: TLS handshake with {}: {}", where, hec.message());
    stream = std::move(tls);
  } else {
    stream = server::makeTcpStream(std::move(g->sock));
  }
  g->stream = nullptr;
  g->done = true;
  g->timer.cancel();
  stream->keepAlive(30);

  auto st = std::make_shared<detail::ClientState>(strand, std::move(stream), o);
  st->keep = o.keepAlive;
  auto closeWith = [&](Error e) -> Result<std::shared_ptr<Client>> {
    st->conn.close();
    return std::unexpected(std::move(e));
  };

  bool sendUser = !o.user.empty();
  // MQTT 3.1.1 forbids a password without a user name.
  std::string connect = connectFor(o, sendUser, sendUser && !o.password.empty());

  auto deadline = bound(o.timeout);
  st->conn.readDeadline(deadline);
  st->conn.writeDeadline(deadline);
  auto w = co_await st->conn.write(connect);
  if (!w) co_return closeWith(w.error());
  auto ack = co_await st->conn.readPacket(1024);
  if (!ack) co_return closeWith(ack.error());
  // The body holds the acknowledge flags and then the return code, so two bytes are the least.
  if (ack->Type != kConnack || ack->Body.size() < 2) co_return closeWith(Error(ErrMalformed));
  uint8_t code = static_cast<uint8_t>(ack->Body[1]);
  if (code != 0) {
    co_return closeWith(Error(fmt::format("mqtt: connection refused: {}", refusalReason(code)), ErrRefused));
  }
  // The set-up deadline must not outlive the set-up; from here readLoop and write set their own.
  st->conn.readDeadline(Conn::Clock::time_point::max());
  st->conn.writeDeadline(Conn::Clock::time_point::max());

  net::co_spawn(strand, detail::readTask(st), net::detached);
  net::co_spawn(strand, detail::pingTask(st), net::detached);
  co_return std::make_shared<Client>(st);
}

}  // namespace

net::awaitable<Result<std::shared_ptr<Client>>> Dial(net::any_io_executor ex, std::string url, DialOptions opts) {
  // The set-up runs on the client's own strand, so its timer handler never runs at the same time
  // as dialHere.
  net::any_io_executor strand = net::make_strand(ex);
  co_return co_await net::co_spawn(strand, dialHere(strand, std::move(url), std::move(opts)), net::use_awaitable);
}

}  // namespace kelb::mqtt
