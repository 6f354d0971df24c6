// One stream connection: admission, then a reader (this coroutine) and a
// writer coroutine on the connection's strand. Every way out ends in
// closeNow, which closes the socket and wakes the other coroutines.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "pki/tls.hpp"
#include "revocation/checker.hpp"
#include "server/http/stream.hpp"
#include "server/inputs/stats.hpp"
#include "server/runtime/revocation_wait.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "server/transport/listen.hpp"
#include "server/transport/stream_conn.hpp"
#include "server/transport/stream_socket.hpp"
#include "takproto/codec.hpp"
#include "takproto/reader.hpp"
#include "xmltree/node.hpp"
#include "xmltree/parse.hpp"

namespace kelb::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Wakes the writer from whichever thread queued a message.
class StreamWaker final : public QueueSink {
 public:
  explicit StreamWaker(std::weak_ptr<StreamConn> c) : c_(std::move(c)) {}
  void Wake() noexcept override {
    if (auto c = c_.lock()) c->wake();
  }

 private:
  std::weak_ptr<StreamConn> c_;
};

// Messages taken from the queue at once: as many buffers as one gathered
// system call takes, and more than one TLS record of positions.
constexpr std::size_t kBatch = 64;
constexpr std::size_t kRecord = 16384;  // the plaintext of one full TLS record
// Messages one flush hands to the socket at once (the most buffers of one
// gathered system call).
constexpr std::size_t kFlushBatch = 1024;
// TLS: how long one flush encrypts and sends before it lets the loop's other
// handlers (handshakes, sign-ins, readers) run, and goes on after them with
// the connections it did not reach. A backlog of deliveries then takes turns
// with them instead of keeping them waiting until it is all encrypted. Each
// connection writes everything it has when its turn comes, in one segment:
// under load what a copy costs is mostly what each segment costs the kernel
// and the receiver, so a turn cut by bytes (a connection's records sent as
// several segments, many short flushes) falls behind where this keeps up.
// Plain TCP costs too little per byte to need the bound.
constexpr std::chrono::microseconds kFlushTurn{2000};
// Batches a resumed TLS writer sends before it lets the loop's other handlers run.
constexpr int kWriterTurnBatches = 4;
// The message limit before sign-in: room for an `auth` element or a first
// report, not for megabytes held by whoever has only reached the port.
constexpr int64_t kSignInMessageLimit = 64 * 1024;

// The connections of this thread's loop whose queues got messages while the
// handlers ran, written by one flush after them: under load more messages
// wait for each flush, so each system call carries more.
struct FlushList {
  std::vector<std::shared_ptr<StreamConn>> conns;
  bool posted = false;
  // The posted flush has let the handlers queued behind it run once.
  bool bounced = false;
};

FlushList& flushList() {
  thread_local FlushList l;
  return l;
}

}  // namespace

StreamConn::StreamConn(StreamService& svc, tcp::socket sock, std::size_t loop, std::string kind,
                       std::shared_ptr<pki::SslContext> tls, std::shared_ptr<const StreamInput> in)
    : svc_(svc),
      kind_(std::move(kind)),
      ex_(sock.get_executor()),
      loop_(loop),
      wakeTimer_(ex_),
      dog_(ex_),
      in_(std::move(in)) {
  SetKeepAlive(sock);
  remote_ = remoteText(sock);
  sock_ = std::make_unique<StreamSocket>(std::move(sock), tls ? tls->native() : nullptr);
  host_ = remoteHost(remote_);
}

StreamConn::StreamConn(StreamService& svc, std::unique_ptr<ByteStream> stream, net::any_io_executor ex,
                       std::size_t loop, std::string remote, std::string kind,
                       std::shared_ptr<const StreamInput> in)
    : svc_(svc),
      kind_(std::move(kind)),
      ex_(std::move(ex)),
      loop_(loop),
      sock_(std::move(stream)),
      remote_(std::move(remote)),
      wakeTimer_(ex_),
      dog_(ex_),
      in_(std::move(in)) {
  host_ = remoteHost(remote_);
}

StreamConn::~StreamConn() = default;

void StreamConn::wake() {
  svc_.d_.rt->Hand(loop_, shared_from_this());
}

void StreamConn::OnLoop() noexcept {
  if (woken_) return;  // the writer is on its way and drains by itself
  // A waiting writer is not resumed: the loop's flush writes for it (plain
  // TCP gathered, TLS packed into records), and resumes it only when the
  // socket does not take everything.
  if (parked_ && !closed_ && client_ && !client_->IsClosed() &&
      (sock_->triesGathered() || sock_->packsRecords())) {
    if (!listed_) relist();
    return;
  }
  woken_ = true;
  wakeTimer_.cancel();
}

void StreamConn::relist() {
  listed_ = true;
  FlushList& l = flushList();
  l.conns.push_back(shared_from_this());
  if (!l.posted) {
    l.posted = true;
    l.bounced = false;
    net::post(ex_, [] { StreamConn::flushLoop(); });
  }
}

void StreamConn::flushLoop() {
  FlushList& l = flushList();
  if (!l.bounced && !l.conns.empty()) {
    // A flush is posted behind the reactor, so the reads its last wait made
    // ready are queued behind it: they go first, and their reports leave in
    // this flush instead of waiting a whole turn for the next.
    l.bounced = true;
    net::post(l.conns.front()->ex_, [] { StreamConn::flushLoop(); });
    return;
  }
  l.posted = false;
  std::vector<std::shared_ptr<StreamConn>> conns;
  conns.swap(l.conns);
  const Clock::time_point began = Clock::now();
  std::size_t k = 0;
  while (k < conns.size()) {
    const auto& c = conns[k++];
    c->listed_ = false;
    // Only encrypting takes long enough to be timed.
    if (c->flushQueued() > 0 && Clock::now() - began >= kFlushTurn) break;
  }
  if (k < conns.size()) {
    // The rest are written by the next flush, first, after the handlers
    // that are ready now; they stay listed.
    conns.erase(conns.begin(), conns.begin() + static_cast<std::ptrdiff_t>(k));
    conns.insert(conns.end(), std::make_move_iterator(l.conns.begin()),
                 std::make_move_iterator(l.conns.end()));
    l.conns.swap(conns);
    if (!l.posted) {
      l.posted = true;
      l.bounced = false;
      net::post(l.conns.front()->ex_, [] { StreamConn::flushLoop(); });
    }
    return;
  }
  conns.clear();
  if (l.conns.empty()) l.conns.swap(conns);  // keeps the room
}

std::size_t StreamConn::flushQueued() {
  if (!parked_ || woken_ || closed_ || !client_) return 0;
  if (sock_->packsRecords()) return flushRecords();
  Client& c = *client_;
  Hub& hub = *svc_.d_.hub;
  thread_local std::vector<MessagePtr> batch;
  thread_local std::vector<net::const_buffer> bufs;
  auto resumeWriter = [&] {
    woken_ = true;
    wakeTimer_.cancel();
  };
  for (;;) {
    batch.clear();
    const std::size_t n = c.Out().Drain(batch, kFlushBatch);
    if (n == 0) {
      // Drain armed the queue again; a closed one ends the writer.
      if (c.IsClosed()) resumeWriter();
      return 0;
    }
    // What follows a protocol switch is encoded anew: the writer sends it.
    bufs.clear();
    std::size_t upTo = n;
    for (std::size_t i = 0; i < n; ++i) {
      const Message& m = *batch[i];
      if (m.SwitchProto) {
        upTo = i;
        break;
      }
      const std::string_view bytes = (m.ForceXML || !c.UseProto()) ? m.XML() : m.StreamFrame();
      bufs.emplace_back(bytes.data(), bytes.size());
    }
    std::size_t wrote = 0;
    error_code ec;
    if (!bufs.empty()) std::tie(ec, wrote) = sock_->tryWriteGathered(bufs);
    if (ec && ec != net::error::would_block) {
      batch.clear();
      closeNow();
      return 0;
    }
    if (wrote) hub.Bytes.fetch_add(wrote, std::memory_order_relaxed);
    std::size_t done = 0, skip = wrote;
    while (done < upTo && skip >= bufs[done].size()) {
      skip -= bufs[done].size();
      ++done;
    }
    if (done) c.tx.fetch_add(done, std::memory_order_relaxed);
    if (done == n) continue;
    // The socket is full (or a switch comes): the writer waits for room
    // and sends the rest, in order, before anything queued later.
    pend_.swap(batch);
    batch.clear();
    pendFrom_ = done;
    pendSkip_ = skip;
    resumeWriter();
    return 0;
  }
}

void StreamConn::closeAsync() {
  net::post(ex_, [self = shared_from_this()] { self->closeNow(); });
}

void StreamConn::closeNow() {
  if (closed_) return;
  closed_ = true;
  sock_->close();
  wakeTimer_.cancel();
  dog_.cancel();
}

void StreamConn::setDeadline(std::chrono::milliseconds d, const char* phase) {
  deadline_ = Clock::now() + d;
  phase_ = phase;
}

net::awaitable<void> StreamConn::watchdog() {
  auto self = shared_from_this();
  while (!closed_) {
    dog_.expires_at(deadline_);
    error_code ec;
    co_await dog_.async_wait(net::redirect_error(net::use_awaitable, ec));
    if (closed_) break;
    if (Clock::now() < deadline_) continue;  // moved on meanwhile
    svc_.d_.log.Info(phase_,
                     {{"kind", kind_}, {"remote", remote_}, {"user", client_ ? client_->User() : ""}});
    closeNow();
  }
}

net::awaitable<void> StreamConn::writer() {
  auto self = shared_from_this();
  const ClientPtr c = client_;
  std::vector<MessagePtr> batch;
  int inTurn = 0;
  while (!closed_) {
    if (sock_->packsRecords() && ++inTurn > kWriterTurnBatches) {
      inTurn = 0;
      co_await net::post(ex_, net::use_awaitable);
      continue;
    }
    if (!slow_.empty()) {
      // A record the flush packed while the socket was full.
      auto [ec, wrote] = co_await sock_->write(slow_);
      std::string().swap(slow_);
      if (ec) break;
      svc_.d_.hub->Bytes.fetch_add(wrote, std::memory_order_relaxed);
      continue;
    }
    if (pendFrom_ < pend_.size()) {
      const bool ok = sock_->packsRecords()
                          ? co_await writeRecords(pend_, pendFrom_, pend_.size(), pendSkip_)
                          : co_await writeGathered(pend_, pendFrom_, pend_.size(), pendSkip_);
      std::vector<MessagePtr>().swap(pend_);
      pendFrom_ = pendSkip_ = 0;
      if (!ok) break;
      continue;
    }
    batch.clear();
    std::size_t n = c->Out().Drain(batch, kBatch);
    if (n == 0) {
      if (c->IsClosed()) break;
      inTurn = 0;
      if (!woken_) {
        wakeTimer_.expires_at(Clock::time_point::max());
        error_code ec;
        parked_ = true;
        co_await wakeTimer_.async_wait(net::redirect_error(net::use_awaitable, ec));
        parked_ = false;
      }
      woken_ = false;
      continue;
    }
    const bool ok = sock_->packsRecords() ? co_await writeRecords(batch, 0, n, 0)
                                          : co_await writeGathered(batch, 0, n, 0);
    if (!ok) {
      closeNow();
      break;
    }
  }
  closeNow();
  c->Close();
}

// Records are packed in a buffer of the thread, which is empty whenever a
// writer waits: a connection holds a copy of its own only while its socket
// is full (then it must retry with the same bytes).
namespace {
std::string& packBuffer() {
  thread_local std::string b;
  if (b.capacity() < kRecord) b.reserve(kRecord);
  return b;
}
}  // namespace

// Sends the packed record, or keeps it in slow_ (the connection's) while the
// socket drains.
net::awaitable<bool> StreamConn::sendPacked() {
  std::string& rec = packBuffer();
  auto [ec, wrote] = sock_->tryWrite(rec);
  if (ec == net::error::would_block) {
    slow_.assign(rec);
    rec.clear();
    std::tie(ec, wrote) = co_await sock_->write(slow_);
    std::string().swap(slow_);
  } else {
    rec.clear();
  }
  if (ec) co_return false;
  svc_.d_.hub->Bytes.fetch_add(wrote, std::memory_order_relaxed);
  co_return true;
}

// TLS: the queued messages packed into full records, each one SSL_write, so a
// burst of small messages costs one encryption and one system call per 16 KiB
// instead of one per message. Each message is copied once into the record; a
// message of a record or more, or one with nothing to pack it with, is
// encrypted straight from its shared encoding.
net::awaitable<bool> StreamConn::writeRecords(const std::vector<MessagePtr>& batch, std::size_t from,
                                              std::size_t n, std::size_t skip) {
  const ClientPtr& c = client_;
  uint64_t messages = 0;  // sent since the last count
  for (std::size_t i = from; i < n; ++i) {
    const Message& m = *batch[i];
    std::string_view bytes = (m.ForceXML || !c->UseProto()) ? m.XML() : m.StreamFrame();
    if (i == from) bytes.remove_prefix(std::min(skip, bytes.size()));
    while (!bytes.empty()) {
      std::string& rec = packBuffer();  // anew after every wait: the thread may differ
      if (rec.empty() && (bytes.size() >= kRecord || i + 1 == n || m.SwitchProto)) {
        auto [ec, wrote] = co_await sock_->write(bytes);
        if (ec) co_return false;
        svc_.d_.hub->Bytes.fetch_add(wrote, std::memory_order_relaxed);
        break;
      }
      const std::size_t take = std::min(bytes.size(), kRecord - rec.size());
      rec.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (rec.size() < kRecord) break;
      if (!co_await sendPacked()) co_return false;
    }
    ++messages;
    // What follows a protocol switch is encoded anew: everything before it
    // goes out first.
    if (m.SwitchProto || i + 1 == n) {
      if (!packBuffer().empty() && !co_await sendPacked()) co_return false;
      c->tx.fetch_add(messages, std::memory_order_relaxed);
      messages = 0;
      if (m.SwitchProto) c->SetProto(true);
    }
  }
  co_return true;
}

// TLS on the loop's flush: what is queued packed into records as the writer
// packs them, each record tried once. What the socket does not take is the
// writer's: the record in slow_, the messages not yet packed in pend_ (the
// first from pendSkip_ on, which a record already holds the front of, or
// which must be written again with the very bytes it was tried with).
std::size_t StreamConn::flushRecords() {
  Client& c = *client_;
  Hub& hub = *svc_.d_.hub;
  thread_local std::vector<MessagePtr> batch;
  std::string& rec = packBuffer();
  enum { kSent, kFull, kFailed };
  std::size_t spent = 0;
  auto result = [&](error_code ec, std::size_t wrote) {
    if (ec == net::error::would_block) return kFull;
    if (ec) return kFailed;
    hub.Bytes.fetch_add(wrote, std::memory_order_relaxed);
    spent += wrote;
    return kSent;
  };
  // The records of one turn leave together: each goes with MSG_MORE but the
  // last, so the kernel sends and the peer wakes once for a turn's records
  // instead of once for each. Whatever path leaves the turn sends what waits.
  struct Hold {
    ByteStream& s;
    explicit Hold(ByteStream& b) : s(b) { s.holdWrites(true); }
    ~Hold() { s.holdWrites(false); }
  } hold(*sock_);
  auto sendRec = [&] {
    auto [ec, wrote] = sock_->tryWrite(rec);
    const int r = result(ec, wrote);
    if (r == kFull) slow_.assign(rec);
    rec.clear();
    return r;
  };
  for (;;) {
    batch.clear();
    const std::size_t n = c.Out().Drain(batch, kFlushBatch);
    if (n == 0) {
      // Drain armed the queue again; a closed one ends the writer.
      if (c.IsClosed()) {
        woken_ = true;
        wakeTimer_.cancel();
      }
      return spent;
    }
    std::size_t i = 0, skip = 0;
    uint64_t packed = 0;
    int r = kSent;
    while (i < n && r == kSent) {
      const Message& m = *batch[i];
      // What follows a protocol switch is encoded anew: the writer sends it.
      if (m.SwitchProto) break;
      std::string_view bytes = (m.ForceXML || !c.UseProto()) ? m.XML() : m.StreamFrame();
      bytes.remove_prefix(std::min(skip, bytes.size()));
      if (rec.empty() && bytes.size() >= kRecord) {
        auto [ec, wrote] = sock_->tryWrite(bytes);
        r = result(ec, wrote);
        if (r != kSent) break;
      } else {
        const std::size_t take = std::min(bytes.size(), kRecord - rec.size());
        rec.append(bytes.substr(0, take));
        if (take < bytes.size()) {
          skip += take;
          r = sendRec();
          continue;
        }
        if (rec.size() == kRecord) r = sendRec();
      }
      skip = 0;
      ++i;
      ++packed;
    }
    if (r == kSent && !rec.empty()) {
      // The queue was drained: nothing follows now, and this record takes
      // the turn's held ones with it in one segment.
      if (n < kFlushBatch) sock_->sendHeldWithNext();
      r = sendRec();
      sock_->holdWrites(true);
    }
    rec.clear();
    if (packed) c.tx.fetch_add(packed, std::memory_order_relaxed);
    if (r == kFailed) {
      batch.clear();
      closeNow();
      return spent;
    }
    if (r == kSent && i == n) continue;
    // The socket is full (or a switch comes): the writer waits for room and
    // sends the rest, in order, before anything queued later.
    pend_.swap(batch);
    batch.clear();
    pendFrom_ = i;
    pendSkip_ = skip;
    woken_ = true;
    wakeTimer_.cancel();
    return spent;
  }
}

// TCP: the queued messages handed to the kernel straight from their shared
// encodings, many per system call, never copied.
net::awaitable<bool> StreamConn::writeGathered(const std::vector<MessagePtr>& batch, std::size_t from,
                                               std::size_t n, std::size_t skip) {
  const ClientPtr& c = client_;
  Hub& hub = *svc_.d_.hub;
  std::array<net::const_buffer, kBatch> bufs;
  std::size_t k = 0;
  for (std::size_t i = from; i < n; ++i) {
    const Message& m = *batch[i];
    std::string_view bytes = (m.ForceXML || !c->UseProto()) ? m.XML() : m.StreamFrame();
    if (i == from) bytes.remove_prefix(std::min(skip, bytes.size()));
    bufs[k++] = net::const_buffer(bytes.data(), bytes.size());
    if (m.SwitchProto || k == bufs.size() || i + 1 == n) {
      const std::span<const net::const_buffer> list(bufs.data(), k);
      auto [ec, wrote] = co_await sock_->writeGathered(list);
      if (ec) co_return false;
      hub.Bytes.fetch_add(wrote, std::memory_order_relaxed);
      c->tx.fetch_add(k, std::memory_order_relaxed);
      k = 0;
      if (m.SwitchProto) c->SetProto(true);
    }
  }
  co_return true;
}

net::awaitable<bool> StreamConn::handshake() {
  if (!sock_->tls()) co_return true;
  setDeadline(svc_.d_.handshakeTimeout, "TLS handshake timed out");
  error_code ec = co_await sock_->handshake();
  if (ec || closed_) {
    if (!closed_ && sock_->closedUnused()) {
      // A probe of the port, one per health check: counted, not warned of.
      svc_.stats_.closedUnused++;
      svc_.d_.log.Debug("TLS connection closed before its first byte",
                        {{"kind", kind_}, {"remote", remote_}});
      co_return false;
    }
    svc_.stats_.handshakeFailed++;
    if (!closed_)
      svc_.d_.log.Info("TLS handshake failed", {{"kind", kind_}, {"remote", remote_}, {"err", ec.message()}});
    co_return false;
  }
  co_return true;
}

net::awaitable<bool> StreamConn::certificateIdentity() {
  if (!sock_->tls()) co_return true;
  std::vector<pki::Certificate> chain = sock_->peerChain();
  if (chain.empty()) co_return true;
  if (revocation::Checker* rc = svc_.d_.revocation; rc && rc->Enabled()) {
    if (Status st = co_await revocationOffLoop(rc, *svc_.d_.rt, chain); !st || closed_) {
      svc_.stats_.handshakeFailed++;
      co_return false;
    }
  }
  auto id = svc_.identityFromCert(chain.front());
  if (!id) {
    svc_.stats_.signInFailed++;
    svc_.d_.log.Warn("client certificate refused",
                     {{"kind", kind_}, {"remote", remote_}, {"err", id.error()}});
    co_return false;
  }
  ident_ = *id;
  co_return true;
}

bool StreamConn::admit(const std::shared_ptr<const Config>& cfg) {
  Hub& hub = *svc_.d_.hub;
  std::string kind = kind_;
  if (ident_->Link && ident_->Cert) kind = "peer";
  client_ = hub.NewClient(kind, remote_, ident_);
  client_->Loop = static_cast<int>(loop_);
  if (in_) {
    client_->Name = in_->entry->name;
    client_->input = in_->entry;
    client_->istats = in_->stats;
    if (in_->area) {
      client_->SetGeo(in_->area);
      client_->inArea = in_->area;
    }
  }
  std::weak_ptr<StreamConn> weak = shared_from_this();
  client_->SetOnClose([weak] {
    if (auto c = weak.lock()) c->closeAsync();
  });
  client_->Out().SetSink(std::make_shared<StreamWaker>(weak));
  if (!hub.Add(client_)) {
    svc_.stats_.refused++;
    svc_.d_.log.Warn("connection refused: client limit reached", {{"kind", kind_}, {"remote", remote_}});
    client_->Close();
    return false;
  }
  client_->authed.store(true);
  unfinished_.release();
  svc_.stats_.admitted++;
  svc_.d_.log.Info("client connected",
                   {{"kind", kind}, {"remote", remote_}, {"user", ident_->Name}, {"via", ident_->Via}});
  return true;
}

void StreamConn::afterAdmission(const std::shared_ptr<const Config>& cfg) {
  Spawn(*svc_.d_.rt, ex_, "stream writer", svc_.d_.log, writer());
  if (cfg->protobuf) {
    svc_.sendTo(client_, ProtocolSupportEvent(svc_.d_.serverUID ? svc_.d_.serverUID() : "kelb-tak"), true,
                false);
  }
  svc_.d_.hub->Replay(client_, cfg->replay, cfg->limits.replayLimit);
  if (svc_.d_.afterAuth) svc_.d_.afterAuth(client_);
}

// One message of the stream. False ends the connection.
bool StreamConn::onMessage(takproto::StreamMessage& m, const std::shared_ptr<const Config>& cfg) {
  if (m.proto) {
    if (!client_) return true;  // frames only after sign-in
    auto msg = takproto::Unmarshal(m.data);
    if (!msg) {
      skipFrame(msg.error(), m.data.size());
      return true;
    }
    if (msg->Event) svc_.handleEvent(client_, std::move(*msg->Event));
    return true;
  }
  auto node = xmltree::Parse(m.data);
  if (!node) return badInput(node.error());
  if (node->Name == "auth") {
    // A password check costs a key derivation and a token may need the
    // identity provider's keys: neither runs on a network thread.
    pendingAuth_ = std::make_unique<xmltree::Node>(std::move(*node));
    return true;
  }
  if (!client_) return true;  // nothing is routed before sign-in
  if (node->Name != "event") return true;
  auto ev = cot::FromNode(std::move(*node));
  if (!ev) return badInput(ev.error());
  svc_.handleEvent(client_, std::move(*ev));
  return true;
}

// The frame's length was read, so the stream goes on after it: one message
// a client cannot encode costs only that message.
void StreamConn::skipFrame(const Error& err, std::size_t bytes) {
  svc_.stats_.unreadableFrames.fetch_add(1, std::memory_order_relaxed);
  svc_.d_.log.Debug("unreadable TAK protocol message skipped", {{"kind", kind_},
                                                                {"remote", remote_},
                                                                {"user", client_ ? client_->User() : ""},
                                                                {"bytes", static_cast<int64_t>(bytes)},
                                                                {"err", err}});
}

bool StreamConn::badInput(const Error& err) {
  svc_.stats_.badInput++;
  svc_.d_.log.Warn(
      "closing stream: unreadable message",
      {{"kind", kind_}, {"remote", remote_}, {"user", client_ ? client_->User() : ""}, {"err", err}});
  return false;
}

net::awaitable<bool> StreamConn::signIn(const std::shared_ptr<const Config>& cfg) {
  std::unique_ptr<xmltree::Node> auth = std::move(pendingAuth_);
  Result<IdentityPtr> id = std::unexpected(Error("stream sign-in did not run"));
  // Captured by reference, as above.
  co_await net::co_spawn(
      svc_.d_.rt->blocking(),
      [&]() -> net::awaitable<void> {
        id = svc_.handleAuth(host_, *auth);
        co_return;
      },
      net::use_awaitable);
  if (closed_) co_return false;
  if (!id) {
    svc_.stats_.signInFailed++;
    std::string user = xmltree::AttrOf(auth->Child("cot"), "username");
    if (user.size() > 64) user.resize(64);
    svc_.d_.log.Warn("stream sign-in failed",
                     {{"kind", kind_}, {"remote", remote_}, {"user", user}, {"err", id.error()}});
    co_return false;
  }
  // A change of the account made while its password was checked reached
  // every client carrying the account, but not this one: once the client
  // carries it, the account is read once more.
  auto reread = [&] {
    const IdentityPtr& had = *id;
    if (!svc_.d_.dir || !client_ || !had->Account || had->Anon) return;
    auto fresh = svc_.d_.dir->Identity(had->Name, had->Via);
    if (!fresh) return;
    auto copy = std::make_shared<Identity>(**fresh);
    copy->Cert = had->Cert;
    client_->SetIdentity(std::move(copy));
  };
  if (client_) {
    // Signed in after an anonymous admission: the account's groups apply from now on.
    client_->SetIdentity(*id);
    reread();
    svc_.d_.log.Info("stream client signed in", {{"remote", remote_}, {"user", (*id)->Name}});
    co_return true;
  }
  ident_ = *id;
  if (!admit(cfg)) co_return false;
  reread();
  setDeadline(idle_, "idle connection closed");
  afterAdmission(cfg);
  co_return true;
}

net::awaitable<void> StreamConn::run() {
  auto self = shared_from_this();
  StreamService& s = svc_;
  auto cfg = s.d_.config();
  Hub& hub = *s.d_.hub;
  // A connection of an input counts while it is served and ends with the input.
  struct InputTurn {
    const StreamInput* in = nullptr;
    StopSignal::Id stop = 0;
    ~InputTurn() {
      if (!in) return;
      in->done->Remove(stop);
      in->stats->clients.fetch_sub(1, std::memory_order_relaxed);
    }
  } turn;
  if (in_) {
    in_->stats->clients.fetch_add(1, std::memory_order_relaxed);
    turn.in = in_.get();
    std::weak_ptr<StreamConn> weak = self;
    turn.stop = in_->done->OnStop([weak] {
      if (auto c = weak.lock()) c->closeAsync();
    });
  }

  if (!hub.allowConnect(host_)) {
    s.stats_.refused++;
    s.d_.log.Warn("connection refused: too many new connections from address",
                  {{"kind", kind_}, {"remote", remote_}});
    closeNow();
    co_return;
  }
  // Connections still in their handshake or sign-in count towards the
  // per-address limit as the admitted ones do, and are bounded of their own.
  const int64_t perIP = cfg->limits.maxPerIP;
  const int64_t admitted = perIP > 0 ? hub.CountFrom(host_) : 0;
  size_t room = PendingPerAddress(perIP);
  if (perIP > 0) room = std::min<size_t>(room, admitted >= perIP ? 0 : static_cast<size_t>(perIP - admitted));
  unfinished_ = s.pending_.enter(host_, room, PendingTotal());
  if (!unfinished_) {
    s.stats_.refused++;
    const size_t waiting = s.pending_.from(host_);
    if (s.logFlood()) {
      if (perIP > 0 && admitted + static_cast<int64_t>(waiting) >= perIP)
        s.d_.log.Warn("connection refused: too many connections from address",
                      {{"kind", kind_}, {"remote", remote_}, {"signingIn", static_cast<int64_t>(waiting)}});
      else
        s.d_.log.Warn("connection refused: too many unfinished connections",
                      {{"kind", kind_},
                       {"remote", remote_},
                       {"fromAddress", static_cast<int64_t>(waiting)},
                       {"total", static_cast<int64_t>(s.pending_.total())}});
    }
    closeNow();
    co_return;
  }
  idle_ = std::chrono::seconds(cfg->limits.idleTimeoutSec > 0 ? cfg->limits.idleTimeoutSec : 600);
  setDeadline(s.d_.handshakeTimeout, "TLS handshake timed out");
  Spawn(*s.d_.rt, ex_, "stream watchdog", s.d_.log, watchdog());

  if (!co_await handshake() || !co_await certificateIdentity()) {
    closeNow();
    co_return;
  }
  if (!ident_) {
    // An input has its own rule; allowAnonymous is the built-in ports' one.
    if (in_) {
      if (in_->anonymous) ident_ = in_->anonymous();
    } else if (cfg->allowAnonymous) {
      ident_ = s.d_.dir->Anonymous();
    }
  }
  if (ident_) {
    if (!admit(cfg)) {
      closeNow();
      co_return;
    }
    setDeadline(idle_, "idle connection closed");
    afterAdmission(cfg);
  } else {
    setDeadline(s.d_.signInTimeout, in_ ? "no authentication received" : "stream sign-in timed out");
  }

  // The reader's buffer exists only while bytes are being taken: an idle
  // connection waits for readability with none.
  std::optional<takproto::Reader> reader;
  bool ok = true;
  while (ok && !closed_) {
    if (reader && client_ && reader->max() < cfg->limits.maxMessageBytes)
      reader->SetMax(cfg->limits.maxMessageBytes);
    if (reader) {
      auto next = reader->TryNext();
      if (!next) {
        badInput(next.error());
        break;
      }
      if (*next) {
        ok = onMessage(**next, cfg);
        if (ok && pendingAuth_) ok = co_await signIn(cfg);
        continue;
      }
    } else {
      reader.emplace(client_ ? cfg->limits.maxMessageBytes
                             : std::min<int64_t>(kSignInMessageLimit, cfg->limits.maxMessageBytes));
    }
    auto space = reader->WriteSpace();
    if (!space) {
      badInput(space.error());
      break;
    }
    auto [ec, n] = sock_->readSome(net::buffer(space->data(), space->size()));
    if (ec == net::error::would_block) {
      if (reader->buffered() == 0) reader.reset();
      error_code wec = co_await sock_->waitReadable();
      if (wec) break;
      continue;
    }
    reader->Commit(n);
    if (n > 0 && in_) {
      in_->stats->reads.fetch_add(1, std::memory_order_relaxed);
      in_->stats->bytes.fetch_add(n, std::memory_order_relaxed);
    }
    if (n > 0 && client_) setDeadline(idle_, "idle connection closed");
    if (ec) {
      // What arrived before the end is still handled.
      while (ok) {
        auto m = reader->TryNext();
        if (!m || !*m) break;
        ok = onMessage(**m, cfg);
        if (ok && pendingAuth_) ok = co_await signIn(cfg);
      }
      break;
    }
  }
  closeNow();
  if (client_) {
    hub.Remove(client_);
    s.d_.log.Info(
        "client disconnected",
        {{"kind", client_->Kind}, {"remote", remote_}, {"user", client_->User()}, {"uid", client_->UID()}});
  }
}

}  // namespace kelb::server
