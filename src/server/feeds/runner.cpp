// The runner of the configured data feeds: the reconcile, the start of one
// entry, the accept task and connections of the stream feeds, the task of
// the datagram feeds, and the ingest step that every feed kind publishes
// through.
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "json/codec.hpp"
#include "pki/tls.hpp"
#include "revocation/checker.hpp"
#include "server/frame/admission.hpp"
#include "server/frame/config_json.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/http/stream.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/text.hpp"
#include "server/identity/directory.hpp"
#include "server/runtime/revocation_wait.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "server/transport/datagram.hpp"
#include "server/transport/listen.hpp"
#include "server/transport/multicast.hpp"
#include "server/transport/relay.hpp"
#include "server/transport/stream_service.hpp"
#include "server/transport/stream_socket.hpp"
#include "takproto/codec.hpp"
#include "takproto/reader.hpp"
#include "xmltree/parse.hpp"

namespace kelb::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// First deadline of a connection. It spans the handshake, the revocation check and the identity
// lookup, because serve moves the deadline only after admitTLS has returned.
constexpr auto kHandshakeLimit = std::chrono::seconds(20);
// With the wait below, a feed sleeps at most 19 times 100 ms, or 1.9 s: the last attempt ends
// without a wait. syncDataFeeds holds runMu_ meanwhile, so port and stopAll wait as well.
constexpr int kStartAttempts = 20;
constexpr auto kStartRetry = std::chrono::milliseconds(100);
// Connections of one stream feed when limits.maxClients is not set.
constexpr int64_t kFeedConnections = 1000;

std::vector<std::string> names(const Strings& s) {
  return std::vector<std::string>(s.begin(), s.end());
}

// One unit of the stream reader as an event, none when it is not one.
std::optional<cot::Event> frameEvent(bool proto, std::string_view data) {
  // A protobuf message without an event and an XML element with another root name are both no
  // event; handle skips them and keeps the connection.
  if (proto) {
    auto msg = takproto::Unmarshal(data);
    if (!msg || !msg->Event) return std::nullopt;
    return std::move(*msg->Event);
  }
  auto node = xmltree::Parse(data);
  if (!node || node->Name != "event") return std::nullopt;
  auto ev = cot::FromNode(std::move(*node));
  if (!ev) return std::nullopt;
  return std::move(*ev);
}

}  // namespace

// The state of one start of a feed. Tasks and connections share it, so it and its copy of the
// configuration outlive the entry in runs_ until the last of them has ended.
struct DataFeeds::Run {
  explicit Run(DataFeedConfig c) : cfg(std::move(c)), ctx(std::make_shared<StopSignal>()) {}
  const DataFeedConfig cfg;
  // The encoded configuration this run was started with. The next reconcile compares it with the
  // current entry to decide whether the feed has to restart.
  std::string sig;
  // Fired when the feed stops; everything the feed opened closes with it.
  std::shared_ptr<StopSignal> ctx;
  StopSignal::Id serverStop = 0;
  // Stays 0 for a feed that the startInputFeed hook handled, since only the stream and datagram
  // starts set it.
  std::atomic<int> port{0};
  std::string warning;  // a problem that does not stop the feed

  // Connections of a stream feed, by address and in all.
  std::mutex mu;
  // Holds an address only while it has connections: serve erases the entry with the last one, and
  // acceptFeed erases an entry it made just for a refused connection.
  std::unordered_map<std::string, int64_t> perHost;
  int64_t total = 0;
};

// ---------------------------------------------------------------- reconcile

void DataFeeds::setStarted() {
  started_.store(true);
}

// Also used after a failed start attempt, so that whatever the attempt had already tied to the
// context is closed. A zero serverStop means no callback was registered.
void DataFeeds::stopRun(const std::shared_ptr<Run>& run) {
  if (run->serverStop != 0) d_.rt->stop().Remove(run->serverStop);
  run->ctx->Fire();
}

void DataFeeds::stopAll() {
  std::lock_guard lk(runMu_);
  for (auto& [uuid, run] : runs_) stopRun(run);
  runs_.clear();
}

// Brings the running feeds in line with the configuration: collects the enabled entries, stops
// runs whose entry is gone or changed, then starts what is missing. An unchanged feed keeps its
// connections. A feed that fails to start is not put into runs_, so the next call tries it again.
void DataFeeds::syncDataFeeds() {
  if (!started_.load() || d_.rt->stop().Fired()) return;
  std::lock_guard lk(runMu_);
  auto cfg = d_.config();
  // The pointers lead into cfg, which has to stay alive until the start loop is done.
  std::unordered_map<std::string, const DataFeedConfig*> wanted;
  std::vector<std::string> order;
  for (const DataFeedConfig& f : cfg->dataFeeds) {
    if (!f.enabled) continue;
    // For a repeated uuid the first enabled entry wins. The separate vector keeps the start order
    // of the configuration, which the map would lose.
    if (wanted.try_emplace(f.uuid, &f).second) order.push_back(f.uuid);
  }
  auto sigOf = [](const DataFeedConfig& f) {
    auto text = json::Encode(f);
    return text ? *text : std::string();
  };

  bool stopped = false;
  for (auto it = runs_.begin(); it != runs_.end();) {
    auto w = wanted.find(it->first);
    if (w != wanted.end() && sigOf(*w->second) == it->second->sig) {
      ++it;
      continue;
    }
    stopRun(it->second);
    auto st = state(it->first);
    // Clears the error of the old run; if the feed is started again below, that start records its
    // own result.
    st->setError("");
    // A feed that is gone for good keeps its counters, not its messages.
    if (!listed(it->first)) st->releaseCache();
    it = runs_.erase(it);
    stopped = true;
  }

  for (const std::string& uuid : order) {
    if (runs_.contains(uuid)) continue;
    const DataFeedConfig& f = *wanted.at(uuid);
    std::shared_ptr<Run> run;
    Status st = Ok();
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
      // Each attempt needs a new Run, because stopRun has fired the context of the failed one.
      run = std::make_shared<Run>(f);
      // The server's stop signal holds only a weak pointer, so the callback does not keep the
      // context of an ended run alive.
      std::weak_ptr<StopSignal> weak = run->ctx;
      run->serverStop = d_.rt->stop().OnStop([weak] {
        if (auto c = weak.lock()) c->Fire();
      });
      st = startDataFeed(run, f);
      if (st) break;
      stopRun(run);
      // A port that a feed stopped in this pass gave up may be held a moment longer.
      if (!stopped || st.error().message().find("in use") == std::string::npos || attempt == kStartAttempts)
        break;
      std::this_thread::sleep_for(kStartRetry);
    }
    if (!st) {
      setError(uuid, st.error().message());
      d_.log.Error("data feed could not start", {{"feed", f.name}, {"err", st.error()}});
      continue;
    }
    run->sig = sigOf(f);
    // An empty warning clears the error of an earlier failed start; a group problem is shown as
    // the last error although the feed is running.
    setError(uuid, run->warning);
    if (!run->warning.empty())
      d_.log.Warn("data feed group cannot be used", {{"feed", f.name}, {"err", run->warning}});
    d_.log.Info("data feed listening", {{"feed", f.name}, {"protocol", f.protocol}, {"port", f.port}});
    runs_.emplace(uuid, std::move(run));
  }
}

int DataFeeds::port(std::string_view uuid) const {
  std::lock_guard lk(runMu_);
  auto it = runs_.find(std::string(uuid));
  return it == runs_.end() ? 0 : it->second->port.load();
}

Status DataFeeds::startDataFeed(const std::shared_ptr<Run>& run, const DataFeedConfig& f) {
  // The receiver kinds are offered first, so the port check and the protocol list below apply only
  // to feeds the hook does not handle.
  if (d_.startInputFeed) {
    if (auto handled = d_.startInputFeed(run->ctx, f)) return *handled;
  }
  if (f.port < 1 || f.port > 65535) return Failf("port {} is not valid", f.port);
  const std::string proto = LowerASCII(f.protocol);
  if (proto == "tcp" || proto == "stcp") return startStream(run, f, false);
  if (proto == "tls" || proto == "ssl") return startStream(run, f, true);
  if (proto == "udp") return startDatagram(run, f, false);
  if (proto == "mcast" || proto == "multicast") return startDatagram(run, f, true);
  return Failf(
      "protocol {} is not supported; use tcp, tls, udp, mcast, sbs, dump1090, ais, osmand or traccar",
      quoteText(f.protocol));
}

// ---------------------------------------------------------------- feed client and ingest

ClientPtr DataFeeds::feedClient(std::string remote, const DataFeedConfig& f, std::string* problem) {
  std::vector<std::string> groups = names(f.groups);
  std::string firstBad, badErr;
  for (const std::string& g : groups) {
    auto made = d_.dir->EnsureGroup(g, "Data feed", false);
    // Only the first failure is kept, and it is reported only if no group is usable in the end:
    // with one bad and one good group the feed runs on the good one without a warning.
    if (!made && firstBad.empty()) {
      firstBad = g;
      badErr = made.error().message();
    }
  }
  ClientPtr c = d_.streams->relayClient("feed", f.name, std::move(remote), groups);
  // The client is in the hub as the sender of the feed's events; its filter refuses each message,
  // so the feed is not sent any traffic itself.
  c->SetFilter([](const Message&) { return false; });
  (void)d_.hub->Add(c);
  if (problem && !groups.empty() && d_.dir->Mask(groups).Empty()) {
    if (firstBad.empty()) {
      firstBad = groups.front();
      badErr = "no such group";
    }
    *problem = fmt::format("the group {} cannot be used: {}", firstBad, badErr);
  }
  return c;
}

void DataFeeds::ingestFeed(const ClientPtr& c, cot::Event ev, std::string_view /*remote*/,
                           const DataFeedConfig& f) {
  const StreamDeps& sd = d_.streams->deps();
  if (relayDrops(ev, sd.serverUID ? sd.serverUID() : std::string())) return;
  GroupMask groups;
  if (f.groups.empty()) {
    groups = c->InMask();
  } else if (!c->Identity()->Anon) {
    // The client was made with exactly the mask of the feed's groups.
    groups = c->InMask();
  } else {
    // Worked out anew for each event, so a change to the groups in the directory applies from the
    // next event on.
    groups = d_.dir->Mask(names(f.groups));
  }
  MessagePtr m = NewMessage(std::move(ev), c, std::move(groups));
  // The flags have to be set before Publish, which hands the message to the hub.
  m->Everyone = f.groups.empty();
  m->Feed = f.uuid;
  m->NoHistory = !f.archive;
  d_.hub->Publish(m);
}

// ---------------------------------------------------------------- stream feeds

// One accepted connection of a stream feed, on its own strand.
struct FeedConnTask : std::enable_shared_from_this<FeedConnTask> {
  // The executor and the remote address are read from the socket before the body moves it away.
  // Initialisation follows the order of the members, so remote must stay declared before host, and
  // ex before dog.
  FeedConnTask(DataFeeds& feeds, std::shared_ptr<DataFeeds::Run> run, ClientPtr client, tcp::socket sock,
               std::shared_ptr<pki::SslContext> tls)
      : feeds(feeds),
        run(std::move(run)),
        client(std::move(client)),
        ex(sock.get_executor()),
        remote(remoteText(sock)),
        host(remoteHost(remote)),
        dog(ex),
        tls(std::move(tls)) {
    SetKeepAlive(sock);
    this->sock = std::make_unique<StreamSocket>(std::move(sock), this->tls ? this->tls->native() : nullptr);
  }

  // Runs on the connection's strand, as closed and the deadline have no lock. Cancelling the timer
  // wakes the watchdog, which then sees closed and ends.
  void close() {
    if (closed) return;
    closed = true;
    sock->close();
    dog.cancel();
  }

  // A deadline earlier than the one the watchdog sleeps to wakes it.
  void setDeadline(Clock::time_point t) {
    // A later deadline needs no wake-up. Admitted after 1 s with an idle limit of 600 s, the
    // watchdog still wakes at 20 s, finds the deadline moved and sleeps again; with a limit of 5 s
    // the new deadline is at 6 s, so the timer is cancelled.
    const bool sooner = t < deadline;
    deadline = t;
    if (sooner) dog.cancel();
  }

  net::awaitable<void> watchdog() {
    auto self = shared_from_this();
    while (!closed) {
      dog.expires_at(deadline);
      error_code ec;
      co_await dog.async_wait(net::redirect_error(net::use_awaitable, ec));
      if (closed) break;
      if (Clock::now() < deadline) continue;
      close();
    }
  }

  // TLS: the handshake within its limit and a client certificate of the
  // server's CA, not revoked, that maps to an identity.
  net::awaitable<bool> admitTLS() {
    if (!sock->tls()) co_return true;
    error_code ec = co_await sock->handshake();
    // The watchdog or the feed's stop can close the connection during any wait, so closed is
    // tested again after each one.
    if (ec || closed) co_return false;
    std::vector<pki::Certificate> chain = pki::VerifiedChain(sock->ssl());
    if (chain.empty()) co_return false;
    const StreamDeps& sd = feeds.deps().streams->deps();
    {
      Status st = co_await revocationOffLoop(sd.revocation, *sd.rt, chain);
      if (closed) co_return false;
      if (!st) {
        reject(st.error());
        co_return false;
      }
    }
    // The front of the chain is the client's own certificate; the test for an empty chain above
    // makes this access valid.
    auto id = feeds.deps().streams->identityFromCert(chain.front());
    if (!id) {
      reject(id.error());
      co_return false;
    }
    // The identity only proves the sender: the events keep the feed's groups.
    co_return true;
  }

  void reject(const Error& err) {
    feeds.deps().log.Warn("data feed certificate rejected",
                          {{"feed", run->cfg.name}, {"remote", remote}, {"err", err}});
  }

  net::awaitable<void> serve() {
    auto self = shared_from_this();
    std::weak_ptr<FeedConnTask> weak = self;
    // The context may fire on another thread, so the close is posted to the strand. The weak
    // pointer keeps the registration from holding an ended connection.
    auto ctxId = run->ctx->OnStop([weak] {
      if (auto c = weak.lock()) net::post(c->ex, [c] { c->close(); });
    });
    auto cfg = feeds.deps().config();
    const auto idle = std::chrono::seconds(cfg->limits.idleTimeoutSec > 0 ? cfg->limits.idleTimeoutSec : 600);
    const int64_t maxBytes =
        cfg->limits.maxMessageBytes >= 1 ? cfg->limits.maxMessageBytes : takproto::kDefaultMaxMessage;
    cfg.reset();
    // Must be set before the watchdog starts: the default time point lies in the past and would
    // close the connection at once.
    deadline = Clock::now() + kHandshakeLimit;
    Spawn(*feeds.deps().rt, ex, "data feed watchdog", feeds.deps().log, watchdog());
    try {
      if (co_await admitTLS()) {
        setDeadline(Clock::now() + idle);
        co_await readAll(maxBytes, idle);
      }
    } catch (const std::exception& e) {
      feeds.deps().log.Error("data feed connection panic", {{"feed", run->cfg.name}, {"err", e.what()}});
    }
    // Reached after an exception too, since the try block above catches it. The close ends the
    // watchdog, and the counts give back the place acceptFeed took for this connection.
    close();
    run->ctx->Remove(ctxId);
    std::lock_guard lk(run->mu);
    if (--run->perHost[host] <= 0) run->perHost.erase(host);
    --run->total;
  }

  net::awaitable<void> readAll(int64_t maxBytes, std::chrono::seconds idle) {
    // As on the TAK ports, the reader's buffer exists only while bytes are
    // being taken.
    std::optional<takproto::Reader> reader;
    while (!closed) {
      if (reader) {
        auto next = reader->TryNext();
        if (!next) co_return;  // a unit over the limit ends this connection only
        if (*next) {
          handle(**next);
          continue;
        }
      } else {
        reader.emplace(maxBytes);
      }
      auto space = reader->WriteSpace();
      if (!space) co_return;
      auto [ec, n] = sock->readSome(net::buffer(space->data(), space->size()));
      if (ec == net::error::would_block) {
        // An empty buffer is freed for the wait. With half an event in it the reader has to stay,
        // or the rest would arrive without its beginning.
        if (reader->buffered() == 0) reader.reset();
        error_code wec = co_await sock->waitReadable();
        if (wec) co_return;
        continue;
      }
      reader->Commit(n);
      // Set directly rather than through setDeadline: after admission each new deadline is the
      // current time plus the same idle span, so it is never sooner and the timer need not be
      // woken.
      if (n > 0) deadline = Clock::now() + idle;
      if (ec) {
        // The last read may have brought whole units along with the end of the stream; they are
        // published before the connection ends.
        for (;;) {
          auto m = reader->TryNext();
          if (!m || !*m) break;
          handle(**m);
        }
        co_return;
      }
    }
  }

  void handle(const takproto::StreamMessage& m) {
    auto ev = frameEvent(m.proto, m.data);
    if (!ev) return;
    client->touch();
    feeds.ingestFeed(client, std::move(*ev), remote, run->cfg);
  }

  DataFeeds& feeds;
  std::shared_ptr<DataFeeds::Run> run;
  ClientPtr client;
  net::any_io_executor ex;
  std::string remote, host;
  net::steady_timer dog;
  std::shared_ptr<pki::SslContext> tls;
  std::unique_ptr<StreamSocket> sock;
  Clock::time_point deadline{};
  bool closed = false;
};

namespace {

// The parameter lives in the coroutine's frame and keeps the task alive until serve has taken its
// own reference.
net::awaitable<void> serveFeedConn(std::shared_ptr<FeedConnTask> c) {
  co_await c->serve();
}

net::awaitable<void> acceptFeed(DataFeeds* feeds, std::shared_ptr<DataFeeds::Run> run,
                                std::shared_ptr<Listener> l, ClientPtr client,
                                std::shared_ptr<pki::SslContext> tls, std::atomic<uint64_t>* refused) {
  const DataFeedDeps& d = feeds->deps();
  net::steady_timer pause(l->acceptor.get_executor());
  while (!run->ctx->Fired() && l->acceptor.is_open()) {
    error_code ec;
    tcp::socket sock = co_await l->acceptor.async_accept(net::make_strand(d.rt->io()),
                                                         net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (ec == net::error::operation_aborted || !l->acceptor.is_open() || run->ctx->Fired()) break;
      // Another accept error, such as a lack of file descriptors, may persist; the pause keeps the
      // loop from spinning on it.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    if (RefuseNearFileLimit(sock.native_handle(), d.log, "feed")) {
      sock.close(ec);
      continue;
    }
    // Each connection holds a reader and, for TLS, a handshake slot: the
    // TAK ports' limit per address, and a limit for the whole feed.
    auto cfg = d.config();
    const int64_t perIP = cfg->limits.maxPerIP;
    const int64_t most = cfg->limits.maxClients > 0 ? cfg->limits.maxClients : kFeedConnections;
    cfg.reset();
    std::string remote = remoteText(sock);
    std::string host = remoteHost(remote);
    bool admitted = false;
    {
      std::lock_guard lk(run->mu);
      // The lookup creates a zero entry for a new address. With a limit of 3 per address, a fourth
      // connection finds 3 and is refused, its entry kept; a new address refused because the feed
      // is full finds 0 and its entry is erased. A limit of 0 or less means none per address.
      int64_t& fromHost = run->perHost[host];
      if ((perIP <= 0 || fromHost < perIP) && run->total < most) {
        ++fromHost;
        ++run->total;
        admitted = true;
      } else if (fromHost == 0) {
        run->perHost.erase(host);
      }
    }
    if (!admitted) {
      refused->fetch_add(1, std::memory_order_relaxed);
      d.log.Warn("data feed connection refused: too many connections",
                 {{"feed", run->cfg.name}, {"remote", remote}});
      error_code cec;
      sock.close(cec);
      continue;
    }
    auto conn = std::make_shared<FeedConnTask>(*feeds, run, client, std::move(sock), tls);
    // Copied first because the call below moves conn, and the order in which arguments are
    // evaluated is not fixed.
    auto ex = conn->ex;
    Spawn(*d.rt, ex, "data feed connection", d.log, serveFeedConn(std::move(conn)));
  }
  // One client serves all connections of the feed, so it leaves the hub with the accept loop and
  // not with a single connection.
  d.hub->Remove(client);
  client->Close();
}

net::awaitable<void> readFeedDatagrams(DataFeeds* feeds, std::shared_ptr<DataFeeds::Run> run,
                                       std::shared_ptr<udp::socket> s, ClientPtr client) {
  // The callback may refer to run and client because both live in this coroutine's frame, which
  // lasts until ReadDatagrams returns.
  co_await ReadDatagrams(*s, [feeds, &run, &client](std::string_view data, const udp::endpoint& from) {
    // A datagram that holds no CoT publishes nothing; the task goes on.
    std::vector<cot::Event> evs = decodeDatagram(data);
    if (evs.empty()) return;
    const std::string remote = endpointText(from);
    for (auto& ev : evs) {
      client->touch();
      feeds->ingestFeed(client, std::move(ev), remote, run->cfg);
    }
  });
  feeds->deps().hub->Remove(client);
  client->Close();
}

}  // namespace

Status DataFeeds::startStream(const std::shared_ptr<Run>& run, const DataFeedConfig& f, bool tls) {
  std::shared_ptr<pki::SslContext> ctx;
  if (tls) {
    // Revoked serials are refused in the handshake; CRL and OCSP after it.
    auto c = d_.streams->streamTLSConfig(true);
    if (!c) return std::unexpected(c.error());
    ctx = *c;
  }
  // Opened only after the TLS context was made, so a TLS failure leaves no port open. The client
  // in turn is made after the listener, so a port in use leaves no client in the hub.
  auto l = d_.listenTCP(f.port);
  if (!l) return std::unexpected(l.error());
  std::shared_ptr<Listener> keep = *l;
  // Closing the listener is what ends the accept loop when the feed stops; the callback shares
  // ownership so that it is still there to close.
  run->ctx->OnStop([keep] { keep->Close(); });
  run->port = keep->port();
  ClientPtr client = feedClient(keep->address, f, &run->warning);
  auto ex = keep->acceptor.get_executor();
  Spawn(*d_.rt, ex, "data feed accept", d_.log, acceptFeed(this, run, keep, client, ctx, &refused_));
  return Ok();
}

Status DataFeeds::startDatagram(const std::shared_ptr<Run>& run, const DataFeedConfig& f, bool multicast) {
  auto strand = net::make_strand(d_.rt->io());
  auto cfg = d_.config();
  std::shared_ptr<udp::socket> s;
  std::string remote;
  if (!multicast) {
    auto sock = OpenUDP(strand, cfg->bind, f.port);
    if (!sock) return std::unexpected(sock.error());
    s = std::make_shared<udp::socket>(std::move(*sock));
    remote = listenAddress(cfg->bind, f.port);
  } else {
    std::string host = f.address;
    // Takes the brackets off an IPv6 address, so "[ff02::1]" becomes "ff02::1", the form
    // make_address reads.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    error_code ec;
    auto a = net::ip::make_address(host, ec);
    if (ec || !a.is_multicast())
      return Failf("multicast feeds need a multicast address, not {}", quoteText(f.address));
    // The cast loses nothing, since startDataFeed has already limited the port to 1 to 65535.
    udp::endpoint group(a, static_cast<uint16_t>(f.port));
    std::optional<MulticastInterface> iface;
    if (!f.iface.empty()) {
      auto found = InterfaceByName(f.iface);
      if (!found) return std::unexpected(found.error());
      iface = *found;
    }
    auto sock = OpenMulticast(strand, group, iface ? &*iface : nullptr);
    if (!sock) return std::unexpected(sock.error());
    s = std::make_shared<udp::socket>(std::move(*sock));
    remote = endpointText(group);
  }
  error_code pec;
  run->port = s->local_endpoint(pec).port();
  // Posted to the socket's strand because the reading task uses the socket there. It is registered
  // with both the server's stop and the feed's; a second close of the socket does no harm.
  auto closeSocket = [s] {
    net::post(s->get_executor(), [s] {
      error_code ec;
      s->close(ec);
    });
  };
  d_.track(closeSocket);
  run->ctx->OnStop(closeSocket);
  ClientPtr client = feedClient(remote, f, &run->warning);
  auto ex = s->get_executor();
  Spawn(*d_.rt, ex, "data feed datagrams", d_.log, readFeedDatagrams(this, run, s, client));
  return Ok();
}

}  // namespace kelb::server
