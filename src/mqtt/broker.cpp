/*
 * Accepts MQTT connections and passes each client's publications to the other subscribed sessions.
 * Serve admits a connection under the caps and starts handle on its strand; handle reads the
 * CONNECT, runs the sign-in check, starts a writer task and then stays in packetLoop. Whatever a
 * signed-in client is sent goes through its session's bounded queue, which other threads may fill
 * through offer and which the writer alone empties. BrokerState is shared by the Broker, Serve and
 * the sessions, so it outlives whichever of them ends first. Its mu guards the connection tables,
 * while each session has one mutex for its filters and another for its queue. Close marks the
 * state closed, asks the connections to end and waits for the task count to reach zero.
 */
#include "mqtt/broker.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/conn.hpp"
#include "safe/guard.hpp"
#include "server/frame/admission.hpp"

namespace kelb::mqtt {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace detail {

// A packet shared read-only by every queue it is offered to.
struct OutPacket {
  std::shared_ptr<const char[]> data;
  std::size_t size = 0;
};

// Copies the bytes, so the caller's buffer may go as soon as this returns, while the packet waits
// in a queue.
OutPacket sharePacket(std::string_view bytes) {
  auto p = std::make_shared_for_overwrite<char[]>(bytes.size());
  std::memcpy(p.get(), bytes.data(), bytes.size());
  return {std::move(p), bytes.size()};
}

// The PUBLISH of deliver, built straight into its one shared allocation.
OutPacket sharedPublish(std::string_view topic, std::string_view payload) {
  // The remaining length covers the two-byte topic length, the topic and the payload; at QoS 0
  // there is no packet id. A topic of 10 and a payload of 200 bytes give 212, which needs two
  // length bytes, so the whole packet takes 1 + 2 + 212 = 215.
  std::size_t rest = 2 + topic.size() + payload.size();
  std::size_t lenBytes = 1;
  for (std::size_t n = rest / 128; n > 0; n /= 128) ++lenBytes;
  std::size_t total = 1 + lenBytes + rest;
  auto p = std::make_shared_for_overwrite<char[]>(total);
  char* w = p.get();
  *w++ = 0x30;
  std::size_t n = rest;
  do {
    // Seven bits at a time, lowest first, the high bit telling that more follow: 212 becomes 0xD4
    // 0x01. The number of bytes written here must equal lenBytes, or the packet would not fill its
    // allocation exactly.
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    *w++ = static_cast<char>(b);
  } while (n > 0);
  *w++ = static_cast<char>(topic.size() >> 8);
  *w++ = static_cast<char>(topic.size() & 0xFF);
  std::memcpy(w, topic.data(), topic.size());
  w += topic.size();
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(w, payload.data(), payload.size());
  return {std::move(p), total};
}

// A first-in first-out queue over one array that doubles when full and
// never shrinks: a session's steady traffic allocates nothing.
class PacketRing {
 public:
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void push(const OutPacket& p) {
    if (n_ == slots_.size()) grow();
    // With 16 slots, head 14 and 4 packets held, the next goes to (14 + 4) % 16 = 2.
    slots_[(head_ + n_) % slots_.size()] = p;
    ++n_;
  }
  // The ring must not be empty. Moving out of the slot leaves no reference behind, so the packet's
  // memory is freed as soon as its last receiver is done with it.
  OutPacket pop() {
    OutPacket p = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --n_;
    return p;
  }

 private:
  void grow() {
    std::vector<OutPacket> next(slots_.empty() ? 16 : slots_.size() * 2);
    // Unrolls the ring from its oldest packet, so order is kept and the head can restart at 0.
    for (std::size_t i = 0; i < n_; ++i) next[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(next);
    head_ = 0;
  }

  std::vector<OutPacket> slots_;
  std::size_t head_ = 0, n_ = 0;
};

// Packets a writer takes from its queue for one write: as many as one
// gathered write carries.
constexpr std::size_t kWriteBatch = std::tuple_size_v<decltype(server::Stream::Buffers::b)>;

struct Session;

// The settings are written by Serve before its first accept and only read by the connections,
// hence without a lock. The mutex mu guards sessions, conns and perAddress; wgMu guards the task
// count alone.
struct BrokerState {
  // Copied from the Broker when Serve starts.
  Broker::AuthFn auth;
  net::any_io_executor authEx;
  std::function<void(const Message&)> onPublish;
  server::Logger log;
  std::size_t maxPacket = kDefaultMaxPacket;
  int maxClients = 0, maxPerAddress = 0;
  std::size_t maxFilters = 256, queuePackets = 512, queueBytes = 8u << 20;
  std::chrono::milliseconds connectTimeout{20000}, idleTimeout{1800000}, writeTimeout{20000},
      ackTimeout{5000};

  mutable std::shared_mutex mu;
  // Plain pointers: handle takes its session out under the exclusive lock before letting go of it,
  // so whoever holds mu may use them.
  std::unordered_set<Session*> sessions;               // signed in
  std::unordered_set<std::shared_ptr<Session>> conns;  // every open connection
  std::unordered_map<std::string, int> perAddress;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> dropped{0};

  std::mutex wgMu;
  std::condition_variable wgCv;
  // Running handle and writer tasks; Close returns only at zero.
  int tasks = 0;

  void taskStarted() {
    std::lock_guard lk(wgMu);
    ++tasks;
  }
  // Counting down under wgMu keeps Close from missing the last task between its test of the count
  // and its wait.
  void taskEnded() {
    std::lock_guard lk(wgMu);
    if (--tasks == 0) wgCv.notify_all();
  }

  void deliver(std::string_view topic, std::string_view payload, const Session* from);
};

// One client connection. The connection, both timers and the coroutines stay on the strand and
// need no lock; subs and the queue are reached from other threads and have their own mutexes.
// offer and closeSoon may be called from any thread, closeHere and send only on the strand.
struct Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<BrokerState> b, tcp::socket sock, std::string host)
      : b(std::move(b)),
        strand(sock.get_executor()),
        conn(server::makeTcpStream(std::move(sock))),
        host(std::move(host)),
        wake(strand),
        room(strand) {}

  std::shared_ptr<BrokerState> b;
  // Must stay declared before conn: members are initialized in declaration order, and the executor
  // is read from the socket before conn takes the socket over.
  net::any_io_executor strand;
  Conn conn;
  std::string host;  // the remote address without port, for the per-address cap
  std::string id, user;

  std::mutex mu;  // subs
  std::vector<std::string> subs;

  std::mutex qmu;  // the queue and the writer's state
  PacketRing queue;
  // Sum of the sizes in queue. It falls when the writer takes a packet, not when the write is
  // done, so a batch being written no longer counts.
  std::size_t queued = 0;  // bytes
  // The writer found the queue empty and waits on wake, or is about to.
  bool writerIdle = false;
  // A wake-up is already on its way, so a burst of offers to an idle writer posts only one.
  bool wakePosted = false;
  std::atomic<bool> ended{false};

  net::steady_timer wake;  // the writer's wake-up
  net::steady_timer room;  // an acknowledgement waiting for room

  // Stops at the first match, so a client whose filters overlap gets a message once.
  bool subscribed(std::string_view topic) {
    std::lock_guard lk(mu);
    for (const auto& f : subs) {
      if (Match(f, topic)) return true;
    }
    return false;
  }

  // Non-blocking: false (a drop) when the queue is full or over its bytes.
  bool offer(const OutPacket& p) {
    bool post = false;
    {
      std::lock_guard lk(qmu);
      if (ended.load(std::memory_order_relaxed)) return false;
      // With the default of 512 packets the 513th is refused. Reaching queueBytes exactly is
      // allowed, but a packet larger than that limit is refused even by an empty queue.
      if (queue.size() >= b->queuePackets || queued + p.size > b->queueBytes) return false;
      queue.push(p);
      queued += p.size;
      if (writerIdle && !wakePosted) {
        wakePosted = true;
        post = true;
      }
    }
    // The cancel goes through the strand because a timer must not be used from two threads, and
    // because it then runs only after the writer has begun its wait: the writer does not leave the
    // strand between setting writerIdle and suspending. A cancel before the wait would wake
    // nobody.
    if (post) net::post(strand, [self = shared_from_this()] { self->wake.cancel(); });
    return true;
  }

  // On the strand: ends the session once.
  void closeHere() {
    // Set before the timers are cancelled, so that the coroutines they wake see it and leave their
    // loops.
    ended.store(true);
    conn.close();
    wake.cancel();
    room.cancel();
  }
  // From anywhere.
  void closeSoon() {
    // Posting never runs the close inside the caller, which may be holding the broker's mu, and
    // self keeps the session alive until the close has run.
    net::post(strand, [self = shared_from_this()] { self->closeHere(); });
  }

  // Queues an answer of the broker, waiting up to the ack time-out for
  // room; without room by then the session is closed.
  net::awaitable<bool> send(std::string_view bytes) {
    OutPacket p = sharePacket(bytes);
    auto deadline = std::chrono::steady_clock::now() + b->ackTimeout;
    // A waiter resumes when the writer has taken packets or at the deadline, and then offers
    // again, so one last attempt is made before giving up. Refused offer and started wait follow
    // each other without leaving the strand, so the writer's cancel cannot fall between them.
    while (!ended.load()) {
      if (offer(p)) co_return true;
      if (std::chrono::steady_clock::now() >= deadline) break;
      room.expires_at(deadline);
      co_await room.async_wait(net::as_tuple(net::use_awaitable));
    }
    closeHere();
    co_return false;
  }

  net::awaitable<void> writer() {
    std::vector<OutPacket> batch;
    batch.reserve(kWriteBatch);
    while (!ended.load()) {
      batch.clear();
      {
        std::lock_guard lk(qmu);
        while (!queue.empty() && batch.size() < kWriteBatch) {
          batch.push_back(queue.pop());
          queued -= batch.back().size;
        }
        // Decided under the same lock that found the queue empty. Were it set after unlocking, an
        // offer in between would queue its packet without waking the writer, which would then
        // sleep on it.
        writerIdle = batch.empty();
        wakePosted = false;
      }
      if (batch.empty()) {
        // This timer never expires by itself; only a cancel from offer or closeHere ends the wait.
        wake.expires_at(net::steady_timer::time_point::max());
        co_await wake.async_wait(net::as_tuple(net::use_awaitable));
        continue;
      }
      // The queue has just shrunk, so a waiting send can refill it while this batch is being
      // written.
      room.cancel();
      server::Stream::Buffers bufs;
      // The buffers only point into the packets; batch holds the references and is not cleared
      // before the write has finished.
      for (const auto& p : batch) bufs.b[bufs.n++] = net::buffer(p.data.get(), p.size);
      conn.writeDeadline(std::chrono::steady_clock::now() + b->writeTimeout);
      auto st = co_await conn.write(bufs);
      // Lifts the limit again, so that time spent idle does not count against a write.
      conn.writeDeadline(Conn::Clock::time_point::max());
      if (!st) break;
    }
    closeHere();
  }
};

// The shared lock is held over the whole loop, which keeps the session pointers valid. That is
// affordable because offer never waits: a slow subscriber loses the packet instead of delaying the
// others. A null from leaves nobody out.
void BrokerState::deliver(std::string_view topic, std::string_view payload, const Session* from) {
  std::optional<OutPacket> pkt;
  std::shared_lock lk(mu);
  for (Session* s : sessions) {
    if (s == from || !s->subscribed(topic)) continue;
    // Built at the first match and then shared, so a message without subscribers costs no
    // allocation and one with a hundred costs a single copy.
    if (!pkt) pkt = sharedPublish(topic, payload);
    if (!s->offer(*pkt)) dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

namespace {

// A session's strand. Over an io_context it wraps the context's own
// executor: that strand fits inside an any_io_executor, so the copies Asio
// makes of it for every operation allocate nothing. A strand over a
// type-erased executor does not fit and costs an allocation per copy.
net::any_io_executor sessionStrand(const net::any_io_executor& ex) {
  if (const auto* io = ex.target<net::io_context::executor_type>()) return net::make_strand(*io);
  return net::make_strand(ex);
}

// The explicit lengths are needed in these constants: without them the view would end at the first
// zero byte.
constexpr std::string_view kConnackOK("\x20\x02\x00\x00", 4);
constexpr std::string_view kConnackVersion("\x20\x02\x00\x01", 4);
// The same refusal as an MQTT 5 client reads it: reason 0x84 (unsupported
// protocol version) and no properties.
constexpr std::string_view kConnackVersion5("\x20\x03\x00\x84\x00", 5);
constexpr std::string_view kConnackDenied("\x20\x02\x00\x05", 4);
constexpr std::string_view kPingresp("\xD0\x00", 2);

// Built outside the coroutines: GCC 12 cannot keep a braced list in a
// coroutine frame.
std::string subackPacket(uint16_t id, std::string_view codes) {
  std::string head;
  AppendU16(head, id);
  return BuildPacket(0x90, {head, codes});
}

// The check on the owner's executor. Its arguments are parameters, not
// lambda captures: GCC 12 frees a coroutine lambda's captured std::function
// twice.
net::awaitable<bool> authOn(Broker::AuthFn fn, std::string id, std::string user, std::string password,
                            std::string remote) {
  co_return fn(id, user, password, remote);
}

// The strings are taken by value because the check may run on another thread while this coroutine
// is suspended. The caller resumes on its own strand, and an exception thrown by the check comes
// out of the co_await there.
net::awaitable<bool> runAuth(BrokerState& b, std::string id, std::string user, std::string password,
                             std::string remote) {
  if (!b.authEx) co_return b.auth(id, user, password, remote);
  Broker::AuthFn fn = b.auth;
  co_return co_await net::co_spawn(
      b.authEx, authOn(std::move(fn), std::move(id), std::move(user), std::move(password), std::move(remote)),
      net::use_awaitable);
}

// The packet loop of a signed-in session; returns the error that ended it
// (none for a DISCONNECT or a rule broken).
net::awaitable<std::optional<Error>> packetLoop(Session& s, std::chrono::milliseconds silence) {
  BrokerState& b = *s.b;
  while (!s.ended.load()) {
    // Renewed for each packet, so it limits the silence between packets and not the length of the
    // session.
    s.conn.readDeadline(std::chrono::steady_clock::now() + silence);
    auto p = co_await s.conn.readPacket(b.maxPacket);
    if (!p) co_return p.error();
    switch (p->Type) {
      case kPublish: {
        auto pub = ParsePublish(p->Flags, p->Body);
        if (!pub || pub->QoS == 3 || !ValidTopic(pub->Topic)) co_return std::nullopt;
        // The answer is queued before the message is delivered: a session that cannot take its
        // acknowledgement ends without the message being passed on.
        if (pub->QoS == 1 && !co_await s.send(AckPacket(0x40, pub->ID))) co_return std::nullopt;
        if (pub->QoS == 2 && !co_await s.send(AckPacket(0x50, pub->ID))) co_return std::nullopt;
        b.deliver(pub->Topic, pub->Payload, &s);
        if (b.onPublish) {
          Message m{std::string(pub->Topic), std::string(pub->Payload), s.id};
          b.onPublish(m);
        }
        break;
      }
      // Subscribers are sent QoS 0 only, so no delivery is waiting for these.
      case kPuback:
      case kPubrec:
      case kPubcomp:
        break;
      // The message was already passed on at its PUBLISH, so this step only needs its answer.
      case kPubrel:
        if (!co_await s.send(AckPacket(0x70, LeadingID(p->Body)))) co_return std::nullopt;
        break;
      case kSubscribe: {
        auto sub = ParseSubscribe(p->Body);
        if (!sub) co_return std::nullopt;
        std::string codes;
        std::string kept;
        {
          std::lock_guard lk(s.mu);
          for (auto f : sub->Filters) {
            bool ok = validFilter(f);
            // A filter already held is accepted again without taking a place: with 256 held, a
            // repeated one still gets code 0 while a new one gets 0x80.
            if (ok && std::find(s.subs.begin(), s.subs.end(), f) == s.subs.end()) {
              if (s.subs.size() < b.maxFilters) {
                s.subs.emplace_back(f);
              } else {
                ok = false;
              }
            }
            // One code per filter in the order asked, since the client matches them by position.
            // Code 0 grants QoS 0, whatever was requested.
            codes.push_back(ok ? '\x00' : '\x80');
            if (ok) {
              if (!kept.empty()) kept += ' ';
              kept.append(f);
            }
          }
        }
        if (!co_await s.send(subackPacket(sub->ID, codes))) co_return std::nullopt;
        if (!kept.empty()) b.log.Debug("mqtt subscribe", {{"client", s.id}, {"topics", kept}});
        break;
      }
      case kUnsubscribe: {
        auto u = ParseUnsubscribe(p->Body);
        {
          std::lock_guard lk(s.mu);
          // Filters the session does not hold are passed over, and the request is acknowledged all
          // the same.
          std::erase_if(s.subs, [&](const std::string& f) {
            return std::find(u.Filters.begin(), u.Filters.end(), f) != u.Filters.end();
          });
        }
        if (!co_await s.send(AckPacket(0xB0, u.ID))) co_return std::nullopt;
        break;
      }
      case kPingreq:
        if (!co_await s.send(kPingresp)) co_return std::nullopt;
        break;
      default:  // DISCONNECT, a second CONNECT, types never sent to a broker
        co_return std::nullopt;
    }
    s.conn.recycle(std::move(p->Body));
  }
  co_return std::nullopt;
}

net::awaitable<void> writerTask(std::shared_ptr<Session> sp) {
  try {
    co_await sp->writer();
  } catch (...) {
    safe::Recover(&sp->b->log, "MQTT connection", [&] { sp->closeHere(); });
  }
  // Placed after the catch so that a writer that threw also gives its count back; otherwise Close
  // would wait forever.
  sp->b->taskEnded();
}

// Owns the connection from CONNECT to removal. Each refusal and each error falls through to the
// common clean-up at the end, which takes the session out of the tables and gives back its task
// count. The parameter sp keeps the session alive throughout.
net::awaitable<void> handle(std::shared_ptr<Session> sp) {
  Session& s = *sp;
  BrokerState& b = *s.b;
  bool accepted = false;
  try {
    s.conn.readDeadline(std::chrono::steady_clock::now() + b.connectTimeout);
    auto p = co_await s.conn.readPacket(b.maxPacket);
    std::optional<Connect> c;
    std::optional<ConnectVersion> version;
    if (p && p->Type == kConnect) {
      version = ParseConnectVersion(p->Body);
      // Only the versions read here have the layout ParseConnect knows.
      if (version && (version->Level == 3 || version->Level == 4)) {
        auto parsed = ParseConnect(p->Body);
        if (parsed) c = *parsed;
      }
    }
    if (version && version->Level != 3 && version->Level != 4 &&
        (version->Protocol == "MQTT" || version->Protocol == "MQIsdp")) {
      const std::string_view ack = version->Level == 5 ? kConnackVersion5 : kConnackVersion;
      // Refusals are written straight to the connection, because the writer that serves the queue
      // starts only after sign-in.
      s.conn.writeDeadline(std::chrono::steady_clock::now() + b.writeTimeout);
      co_await s.conn.write(ack);
      b.log.Warn("mqtt client refused: unsupported protocol version; this broker speaks MQTT 3.1 and 3.1.1",
                 {{"version", static_cast<int64_t>(version->Level)}, {"remote", s.conn.remote()}});
    } else if (c && (c->Protocol == "MQTT" || c->Protocol == "MQIsdp")) {
      // Both are set before the session enters sessions and not changed afterwards, which lets
      // CloseUser read user without a lock of its own.
      s.id.assign(c->ClientID);
      s.user.assign(c->User);
      bool ok = true;
      if (b.auth) {
        ok = co_await runAuth(b, s.id, s.user, std::string(c->Password), s.conn.remote());
      }
      if (!ok) {
        s.conn.writeDeadline(std::chrono::steady_clock::now() + b.writeTimeout);
        co_await s.conn.write(kConnackDenied);
        b.log.Warn("mqtt client refused", {{"client", s.id}, {"user", s.user}, {"remote", s.conn.remote()}});
      } else if (!s.ended.load()) {
        accepted = true;
        {
          // Entering the table before the CONNACK is queued cannot put a publication ahead of it:
          // subs stays empty until packetLoop runs.
          std::unique_lock lk(b.mu);
          b.sessions.insert(&s);
        }
        // Counted before the spawn, while this task still holds its own count, so the total cannot
        // touch zero in between.
        b.taskStarted();
        net::co_spawn(s.strand, writerTask(sp), net::detached);
        if (co_await s.send(kConnackOK)) {
          b.log.Info("mqtt client connected",
                     {{"client", s.id}, {"user", s.user}, {"remote", s.conn.remote()}});
          // One and a half times the keep-alive, turned from seconds into milliseconds: 60 gives
          // 90000.
          std::chrono::milliseconds silence =
              c->KeepAlive == 0 ? b.idleTimeout : std::chrono::milliseconds(c->KeepAlive * 1500);
          auto err = co_await packetLoop(s, silence);
          if (err && !err->Is(ErrEnded) && !err->Is(ErrClosedHere)) {
            b.log.Debug("mqtt client dropped", {{"client", s.id}, {"err", err->message()}});
          }
        }
      }
    }
  } catch (...) {
    safe::Recover(&b.log, "MQTT connection", [&] { s.closeHere(); });
  }
  {
    std::unique_lock lk(b.mu);
    if (accepted) b.sessions.erase(&s);
    b.conns.erase(sp);
    // Dropping the entry at zero keeps the table from growing with each address ever seen.
    if (auto it = b.perAddress.find(s.host); it != b.perAddress.end() && --it->second <= 0) {
      b.perAddress.erase(it);
    }
  }
  // Also stops the writer, which holds its own reference to the session and its own task count.
  s.closeHere();
  b.taskEnded();
}

// The peer's address without port, an IPv4 peer of a dual-stack socket in
// its IPv4 form, so that the per-address cap sees one form of each.
std::string peerHost(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

// Accept errors that concern one connection or a shortage that may pass. Serve pauses 50 ms after
// them, so that a lasting shortage does not turn its loop into a busy one.
bool pauseAndRetry(const error_code& ec) {
  return ec == net::error::timed_out || ec == net::error::no_descriptors ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory || ec.value() == ENFILE ||
         ec == net::error::connection_aborted;
}

}  // namespace

}  // namespace detail

Broker::Broker() : st_(std::make_shared<detail::BrokerState>()) {}

Broker::~Broker() {
  Close();
}

net::awaitable<Status> Broker::Serve(tcp::acceptor& acceptor) {
  // A reference of its own, so the state stays valid here even if the Broker is destroyed while
  // the accept is pending.
  auto st = st_;
  st->auth = Auth;
  st->authEx = AuthExecutor;
  st->onPublish = OnPublish;
  st->log = Log;
  st->maxPacket = MaxPacket > 0 ? static_cast<std::size_t>(MaxPacket) : kDefaultMaxPacket;
  st->maxClients = MaxClients;
  st->maxPerAddress = MaxPerAddress;
  st->maxFilters = MaxFilters;
  st->queuePackets = QueuePackets;
  st->queueBytes = QueueBytes;
  st->connectTimeout = ConnectTimeout;
  st->idleTimeout = IdleTimeout;
  st->writeTimeout = WriteTimeout;
  st->ackTimeout = AckTimeout;
  auto ex = acceptor.get_executor();
  while (true) {
    // A new strand per accept: the accepted socket is bound to it, and the session takes it from
    // the socket.
    net::any_io_executor strand = detail::sessionStrand(ex);
    auto [ec, sock] = co_await acceptor.async_accept(strand, net::as_tuple(net::use_awaitable));
    if (ec) {
      if (st->closed.load() || ec == net::error::operation_aborted || ec == net::error::bad_descriptor ||
          !acceptor.is_open()) {
        co_return Ok();
      }
      if (detail::pauseAndRetry(ec)) {
        net::steady_timer t(ex, std::chrono::milliseconds(50));
        co_await t.async_wait(net::as_tuple(net::use_awaitable));
        continue;
      }
      co_return Failf("mqtt: accept: {}", ec.message());
    }
    if (server::RefuseNearFileLimit(sock.native_handle(), st->log, "mqtt")) {
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    std::string remote = server::remoteText(sock);
    std::string host = detail::peerHost(sock);
    std::shared_ptr<detail::Session> s;
    const char* refused = nullptr;
    {
      std::unique_lock lk(st->mu);
      // Tested under mu, as a pair with Close: a connection is either in conns when Close walks
      // it, or sees closed here and is refused.
      if (st->closed.load()) {
        refused = "broker closed";
      } else if (st->maxClients > 0 && st->conns.size() >= static_cast<std::size_t>(st->maxClients)) {
        refused = "too many connections";
      } else if (st->maxPerAddress > 0 && st->perAddress[host] >= st->maxPerAddress) {
        refused = "too many connections from this address";
      } else {
        // The socket is moved only on admission, so a refused one is still here to be closed
        // below.
        s = std::make_shared<detail::Session>(st, std::move(sock), host);
        st->conns.insert(s);
        ++st->perAddress[host];
      }
      if (!s && st->perAddress.contains(host) && st->perAddress[host] == 0) st->perAddress.erase(host);
    }
    if (!s) {
      error_code ignored;
      sock.close(ignored);
      st->log.Debug("mqtt connection refused", {{"remote", remote}, {"reason", refused}});
      continue;
    }
    st->taskStarted();
    net::co_spawn(s->strand, detail::handle(s), net::detached);
  }
}

void Broker::Close() {
  st_->closed.store(true);
  {
    std::shared_lock lk(st_->mu);
    for (const auto& s : st_->conns) s->closeSoon();
  }
  std::unique_lock lk(st_->wgMu);
  st_->wgCv.wait(lk, [&] { return st_->tasks == 0; });
}

std::size_t Broker::Clients() const {
  std::shared_lock lk(st_->mu);
  return st_->sessions.size();
}

void Broker::Publish(std::string_view topic, std::string_view payload) {
  st_->deliver(topic, payload, nullptr);
}

void Broker::CloseUser(std::string_view user) {
  std::shared_lock lk(st_->mu);
  // Ends all sessions of the user, as several clients may share one name. They leave the table
  // later, each in its own handle, so the loop is not disturbed.
  for (detail::Session* s : st_->sessions) {
    if (s->user == user) s->closeSoon();
  }
}

uint64_t Broker::Dropped() const {
  return st_->dropped.load();
}

}  // namespace kelb::mqtt
