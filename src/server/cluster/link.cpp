// One node link: authorization of the accepting end, the greeting, the
// reader, the writer with its two queues and keep-alive pings, the sending
// to one link and to all, and the dispatch of what a link brings.
#include "server/cluster/link.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "server/frame/config.hpp"
#include "server/frame/config_net.hpp"
#include "server/hub/client.hpp"
#include "server/identity/limiter.hpp"
#include "server/frame/reply.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "websocket/accept.hpp"
#include "websocket/conn.hpp"

namespace kelb::server {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// Presence entries one link may report.
constexpr std::size_t kClusterMaxHere = 200000;

namespace {
// The host of "ip:port" ("[v6]:port"); the whole text when it does not split.
std::string remoteIP(std::string_view remote) {
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    if (close != std::string_view::npos) return std::string(remote.substr(1, close - 1));
  }
  // Cuts at the colon only when there is exactly one: "host:443" gives "host", while "a:b:c" comes
  // back whole, because the last colon of an unbracketed IPv6 address need not start a port.
  auto colon = remote.rfind(':');
  if (colon == std::string_view::npos || remote.find(':') != colon) return std::string(remote);
  return std::string(remote.substr(0, colon));
}
}  // namespace

// ---- clusterLink

bool clusterLink::offer(clusterBytes m) {
  {
    std::lock_guard lock(qmu_);
    if (done_.load()) return true;  // ending anyway: nothing to drop
    // Does not wait for room, so a broadcast is not held up by one slow link; on false,
    // clusterBroadcast closes the link.
    if (live_.size() >= kClusterLiveQueue) return false;
    live_.push_back(std::move(m));
  }
  tx.fetch_add(1, std::memory_order_relaxed);
  wakeWriter();
  return true;
}

// May block for kClusterSendWait inside sendBytes, so call it only where blocking is allowed,
// never on the connection's executor.
bool clusterLink::send(const clusterMsg& m) {
  std::string text = encodeClusterMsg(m);
  if (text.empty()) return false;
  return sendBytes(std::make_shared<const std::string>(std::move(text)));
}

bool clusterLink::sendBytes(clusterBytes m) {
  {
    std::unique_lock lock(qmu_);
    room_.wait_for(lock, kClusterSendWait,
                   [&] { return done_.load() || snap_.size() < kClusterSnapshotQueue; });
    // The wait also ends by timeout, so room is tested again; a closed link or a queue that stayed
    // full gives false and the message is not queued.
    if (done_.load() || snap_.size() >= kClusterSnapshotQueue) return false;
    snap_.push_back(std::move(m));
  }
  tx.fetch_add(1, std::memory_order_relaxed);
  wakeWriter();
  return true;
}

std::size_t clusterLink::popBatch(std::vector<clusterBytes>& out, std::size_t max) {
  // Cleared before taking: a message queued from now on asks for a new
  // wake-up, one queued before is taken here.
  wakeAsked_.store(false);
  std::size_t n = 0, bytes = 0;
  bool roomMade = false;
  {
    std::lock_guard lock(qmu_);
    // The byte bound is tested before each take, so a batch can exceed it by part of its last
    // message, and a single message larger than the bound still goes out.
    while (n < max && bytes < kClusterWriteBytes && !(live_.empty() && snap_.empty())) {
      // The queues take turns. With live L1 L2 L3, snapshot S1 S2 and snapTurn_ false, the order
      // is L1 S1 L2 S2 L3. An empty queue gives its turn to the other, so a long snapshot and a
      // busy live stream do not starve each other.
      const bool snapFirst = snapTurn_ && !snap_.empty();
      if (!snapFirst && !live_.empty()) {
        out.push_back(std::move(live_.front()));
        live_.pop_front();
      } else {
        out.push_back(std::move(snap_.front()));
        snap_.pop_front();
        roomMade = true;
      }
      snapTurn_ = !snapTurn_;
      bytes += out.back() ? out.back()->size() : 0;
      ++n;
    }
  }
  // Several senders may be waiting and one batch may free several places, so all of them are
  // woken.
  if (roomMade) room_.notify_all();
  return n;
}

void clusterLink::close() {
  {
    std::lock_guard lock(qmu_);
    // Set under qmu_, so a sender cannot test done_, find it false and then miss the notification
    // below. Later calls return here.
    if (done_.exchange(true)) return;
  }
  room_.notify_all();
  // A writer stuck on a peer that reads nothing would hold the link until
  // its write deadline: the connection goes at once.
  if (abort) abort();
  if (wake) wake();
}

// ---- helpers

std::string clusterNodeURL(std::string_view address, int64_t port) {
  if (address.find(':') != std::string_view::npos) return fmt::format("https://[{}]:{}", address, port);
  return fmt::format("https://{}:{}", address, port);
}

bool clusterSecretMatches(std::string_view authorization, std::string_view secret) {
  if (secret.empty()) return false;
  auto sp = authorization.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view scheme = authorization.substr(0, sp), rest = authorization.substr(sp + 1);
  // The length is settled first, which keeps the loop inside both strings. "CLUSTER" and "cluster"
  // both pass as the scheme; the secret itself must match byte for byte.
  if (scheme.size() != 7) return false;
  for (std::size_t i = 0; i < 7; ++i) {
    if (std::tolower(static_cast<unsigned char>(scheme[i])) != "cluster"[i]) return false;
  }
  if (rest.size() != secret.size()) return false;
  // The comparison takes the same time wherever the first differing byte stands.
  return CRYPTO_memcmp(rest.data(), secret.data(), secret.size()) == 0;
}

// ---- Cluster

Cluster::Cluster(ClusterDeps d, std::unique_ptr<clusterReplica> rep)
    : d_(std::move(d)),
      rep_(std::move(rep)),
      secretTries_(std::make_unique<Limiter>(10, std::chrono::minutes(10))) {}

Cluster::~Cluster() = default;

bool Cluster::clusterOn() const {
  return d_.config && d_.config()->cluster.enabled;
}

std::string Cluster::nodeURL() const {
  auto cfg = d_.config();
  return clusterNodeURL(cfg->address.empty() ? PrimaryIP() : cfg->address, cfg->ports.enroll);
}

bool Cluster::acceptableURL(const std::string& url) const {
  if (url.empty() || url.size() > kClusterMaxURL) return false;
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || u->scheme() != "https" || u->host().empty()) return false;
  return true;
}

std::vector<clusterLinkPtr> Cluster::links() const {
  std::vector<clusterLinkPtr> out;
  // Only the pointers are copied under mu_, so callers can queue on a link or close it without
  // holding the lock.
  std::lock_guard lock(mu_);
  out.reserve(links_.size());
  for (const auto& [node, l] : links_) out.push_back(l);
  return out;
}

bool Cluster::clusterAuthorized(const Request& r) const {
  auto cfg = d_.config();
  if (!cfg->cluster.enabled || cfg->cluster.secret.empty()) return false;
  return clusterSecretMatches(r.header("Authorization"), cfg->cluster.secret);
}

bool Cluster::admitSecret(const Request& r, Response& w) {
  const std::string ip = remoteIP(r.remote);
  // An address that guessed wrong too often is refused even the right
  // secret: otherwise the answer would tell a guess that hit.
  if (secretTries_->blocked(ip)) {
    writeText(w, 429, kTooManyAttempts);
    return false;
  }
  if (!clusterAuthorized(r)) {
    // While the cluster is off, the request still gets 403, but it is not counted as a wrong
    // guess.
    if (clusterOn()) {
      secretTries_->fail(ip);
      d_.log.Warn("cluster link refused: wrong cluster secret", {{"remote", ip}, {"path", std::string(r.path())}});
    }
    writeText(w, 403, "forbidden");
    return false;
  }
  return true;
}

void Cluster::apiClusterSocket(Request& r, Response& w) {
  if (!admitSecret(r, w)) return;
  if (!d_.rt || d_.rt->stop().Fired()) {
    writeText(w, 503, "shutting down");
    return;
  }
  websocket::AcceptOptions o;
  o.maxMessage = kClusterMaxMessage;
  auto self = shared_from_this();
  (void)websocket::Accept(w, r, o, [self](websocket::ConnPtr c) {
    Spawn(*self->d_.rt, c->executor(), "cluster link", self->d_.log, self->runClusterLink(c, false, ""));
  });
}

namespace {

// The writer's side of a link, on the connection's executor.
struct linkSession : std::enable_shared_from_this<linkSession> {
  explicit linkSession(websocket::ConnPtr c) : ws(std::move(c)), timer(ws->executor()) {}
  websocket::ConnPtr ws;
  net::steady_timer timer;
  // Plain bools, because they are touched only on the connection's executor; other threads go
  // through post.
  bool woken = false, readerDone = false, stopping = false;

  void post(std::function<void(linkSession&)> fn) {
    net::post(ws->executor(), [self = shared_from_this(), fn = std::move(fn)] {
      fn(*self);
      // Set before the cancel, because a cancel does nothing while the writer is busy and not
      // sleeping. The flag then makes its next sleep return at once.
      self->woken = true;
      self->timer.cancel();
    });
  }
  net::awaitable<void> sleep(Clock::time_point until) {
    if (!woken) {
      timer.expires_at(until);
      co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    }
    woken = false;
  }
};

net::awaitable<void> linkReader(std::shared_ptr<Cluster> cl, clusterLinkPtr l,
                                std::shared_ptr<linkSession> s) {
  struct Done {
    std::shared_ptr<linkSession> s;
    // A destructor, so the writer learns of the reader's end on every way out, an exception
    // included.
    ~Done() {
      s->readerDone = true;
      s->woken = true;
      s->timer.cancel();
    }
  } done{s};
  for (;;) {
    auto m = co_await s->ws->ReadMessage();
    if (!m) break;
    l->rx.fetch_add(1, std::memory_order_relaxed);
    auto msg = decodeClusterMsg(m->data);
    // A message that cannot be decoded is skipped and the link goes on.
    if (!msg) continue;
    cl->clusterReceive(*l, *msg);
  }
}

}  // namespace

net::awaitable<void> Cluster::runClusterLink(websocket::ConnPtr c, bool dialer, std::string url) {
  struct Closer {
    websocket::ConnPtr c;
    ~Closer() { c->CloseNow(); }
  } closer{c};
  c->MaxMessage = kClusterMaxMessage;
  auto cfg = d_.config();
  const std::string self = cfg->nodeId;
  {
    // Both ends write their greeting before reading the other's, so neither waits for the other to
    // speak first.
    clusterMsg hello;
    hello.T = "hello";
    hello.Node = self;
    hello.Name = cfg->name;
    hello.URL = nodeURL();
    c->SetWriteDeadline(Clock::now() + kClusterGreeting);
    if (!co_await c->WriteText(encodeClusterMsg(hello))) co_return;
  }
  // A peer that never greets must not hold the connection.
  c->SetReadDeadline(Clock::now() + kClusterGreeting);
  auto first = co_await c->ReadMessage();
  if (!first) co_return;
  c->SetReadDeadline({});
  c->SetWriteDeadline({});
  auto peer = decodeClusterMsg(first->data);
  // A greeting with this node's own id means the node reached itself; the link ends before it is
  // registered.
  if (!peer || peer->T != "hello" || peer->Node.empty() || peer->Node == self) co_return;
  std::string peerURL = peer->URL;
  if (!peerURL.empty() && !acceptableURL(peerURL)) {
    d_.log.Debug("cluster node URL refused", {{"node", peer->Node}});
    peerURL.clear();
  }

  auto l = std::make_shared<clusterLink>();
  l->node = peer->Node;
  l->name = peer->Name.empty() ? peer->Node : peer->Name;
  // A dialed link keeps the URL it was dialed by, since linkedLocked compares that exact text. An
  // accepted link takes the URL from the greeting and has none if that was missing or refused.
  l->url = dialer && !url.empty() ? url : (peerURL.empty() ? url : peerURL);
  l->since = std::chrono::system_clock::now();
  l->dialer = dialer;
  auto s = std::make_shared<linkSession>(c);
  std::weak_ptr<linkSession> weak = s;
  l->wake = [weak] {
    if (auto p = weak.lock()) p->post([](linkSession&) {});
  };
  l->abort = [wc = std::weak_ptr<websocket::Conn>(c)] {
    if (auto p = wc.lock()) p->CloseNow();
  };
  clusterLinkPtr replaced;
  {
    std::unique_lock lock(mu_);
    // The dial loop of this URL learns which node answers there, even when
    // the link goes no further.
    noteSeenLocked(*l, false);
    if (auto it = links_.find(l->node); it != links_.end()) {
      // Two links between one pair of nodes (each dialed the other): both
      // ends keep the one dialed by the node whose id sorts first, so that
      // they never each drop a different one and end with none.
      const std::string& first = std::min(self, l->node);
      auto dialedBy = [&](const clusterLink& x) -> const std::string& { return x.dialer ? self : x.node; };
      // For nodes "a" and "b", first is "a". A new link dialed by "b" is dropped; one dialed by
      // "a" replaces a link dialed by "b" but gives way to an older one that "a" dialed.
      if (dialedBy(*l) != first || dialedBy(*it->second) == first) {
        lock.unlock();
        d_.log.Debug("duplicate cluster link ignored", {{"node", l->name}});
        co_return;
      }
      replaced = it->second;
    }
    if (d_.linkClient) l->client = d_.linkClient("cluster-" + l->name, c->Remote());
    // Registered before the snapshot starts, so a change broadcast meanwhile is already queued for
    // this link and does not fall between the snapshot and the live stream.
    links_[l->node] = l;
  }
  if (replaced) {
    d_.log.Debug("duplicate cluster link replaced", {{"node", l->name}});
    // Done after mu_ is released and the new link is in the map; the old link's cleanup then finds
    // another link under its node and leaves the entry alone.
    replaced->close();
  }
  if (l->client && d_.addClient) d_.addClient(l->client);
  d_.log.Info("cluster node connected", {{"node", l->name}, {"url", l->url}});
  // The loop that dials this member stops its back-off: the link stands.
  if (!dialer) wakeDialers(l->node, l->url, "");

  Runtime& rt = *d_.rt;
  auto hook = rt.stop().OnStop([weak] {
    if (auto p = weak.lock()) p->post([](linkSession& x) { x.stopping = true; });
  });

  auto me = shared_from_this();
  const bool announce = !dialer && !peerURL.empty();
  // Runs off the event loop, because send waits for room that only the writer loop below makes. On
  // the connection's executor it would block the very loop it waits for.
  d_.blocking("cluster snapshot", [me, l, announce, peerURL] {
    if (announce) {
      me->addMember(peerURL);
      auto now = me->d_.config();
      clusterMsg mm;
      mm.T = "members";
      for (const auto* list : {&now->cluster.dial, &now->cluster.members}) {
        for (const auto& u : *list) {
          if (u == peerURL || std::find(mm.URLs.begin(), mm.URLs.end(), u) != mm.URLs.end()) continue;
          mm.URLs.push_back(u);
        }
      }
      (void)l->send(mm);
    }
    me->snapshotTask(l);
  });
  Spawn(rt, c->executor(), "cluster link reader", d_.log, linkReader(me, l, s));

  auto nextPing = Clock::now() + kClusterPing;
  std::vector<clusterBytes> batch;
  std::vector<std::string_view> texts;
  for (;;) {
    // Tested before the closed and reader checks, so that a server stop still sends the peer a
    // going-away close.
    if (s->stopping) {
      (void)co_await c->Close(websocket::kCloseGoingAway, "server stopping");
      break;
    }
    if (l->closed() || s->readerDone) break;
    bool failed = false;
    while (!s->stopping && !l->closed()) {
      batch.clear();
      // Repeated until a batch comes back empty, so the writer goes to sleep only after it has
      // seen both queues empty.
      if (l->popBatch(batch, kClusterWriteBatch) == 0) break;
      texts.clear();
      for (const clusterBytes& m : batch)
        if (m) texts.emplace_back(*m);
      c->SetWriteDeadline(Clock::now() + kClusterWrite);
      if (!co_await c->WriteTexts(texts)) {
        failed = true;
        break;
      }
    }
    if (failed) break;
    // The writes above may have suspended this coroutine, so the flags are looked at again; the
    // top of the loop handles each case.
    if (s->stopping || l->closed() || s->readerDone) continue;
    if (Clock::now() >= nextPing) {
      c->SetWriteDeadline(Clock::now() + kClusterWrite);
      if (!co_await c->Ping()) break;
      nextPing = Clock::now() + kClusterPing;
      continue;
    }
    // Sleeps no longer than until the next ping; a queued message, the reader's end or a server
    // stop wakes it earlier.
    co_await s->sleep(nextPing);
  }
  s->timer.cancel();
  rt.stop().Remove(hook);
  // Also releases a snapshot task that is still waiting for room in send, whatever ended the loop.
  l->close();
  {
    std::lock_guard lock(mu_);
    // Erased only if the entry is still this link, since a replacement may have taken its place.
    if (auto it = links_.find(l->node); it != links_.end() && it->second == l) links_.erase(it);
    noteSeenLocked(*l, true);
  }
  if (l->client && d_.removeClient) d_.removeClient(l->client);
  d_.log.Info("cluster node disconnected", {{"node", l->name}});
  // A loop that waited while the member's own link stood dials again now;
  // the loop that ran this link waits its second as before.
  wakeDialers(l->node, l->url, dialer ? url : std::string());
}

void Cluster::noteSeenLocked(const clusterLink& l, bool ended) {
  if (l.url.empty()) return;
  auto it = seen_.find(l.url);
  if (it == seen_.end()) {
    // A full map takes no new URL, but the URLs it already holds are still updated.
    if (seen_.size() >= kClusterMaxSeen) return;
    it = seen_.emplace(l.url, memberSeen{}).first;
  }
  it->second.node = l.node;
  it->second.name = l.name;
  if (ended) it->second.lastLink = std::chrono::system_clock::now();
}

void Cluster::snapshotTask(clusterLinkPtr l) {
  // The callback turns false once the link is closed or its queue stayed full for the whole wait.
  // If the snapshot reports failure, neither presence nor "synced" follows.
  if (!rep_->snapshot([&](const clusterMsg& m) { return !l->closed() && l->send(m); })) return;
  if (d_.clients) {
    for (const auto& c : d_.clients()) {
      if (!c || c->Relay) continue;
      std::string uid = c->UID();
      if (uid.empty()) continue;
      clusterMsg h;
      h.T = "here";
      h.UID = std::move(uid);
      h.Name = c->Info().Callsign;
      h.On = true;
      (void)l->send(h);
    }
  }
  // Goes last through the same first-in, first-out queue, so the peer reads it after the records
  // and the presence entries sent here.
  clusterMsg done;
  done.T = "synced";
  (void)l->send(done);
}

void Cluster::clusterBroadcast(const clusterMsg& m) {
  std::vector<clusterLinkPtr> list = links();
  if (list.empty()) return;
  std::string text = encodeClusterMsg(m);
  if (text.empty()) return;
  // Encoded once; the links' queues share the same bytes.
  auto bytes = std::make_shared<const std::string>(std::move(text));
  for (const auto& l : list) {
    if (l->offer(bytes)) continue;
    d_.log.Warn("cluster link is too slow; dropping it", {{"node", l->name}});
    // Closed rather than left with a gap: a link that is set up again starts with a whole
    // snapshot.
    l->close();
  }
}

void Cluster::clusterReceive(clusterLink& l, const clusterMsg& m) {
  if (m.T == "kv") {
    // The exchange limits the warning to one per link, however many such changes arrive.
    if (rep_->apply(m) == clusterReplica::Applied::Future && !l.futureWarned.exchange(true)) {
      d_.log.Warn("cluster change from the future ignored", {{"node", l.name}, {"collection", m.C}});
    }
  } else if (m.T == "here") {
    {
      std::lock_guard lock(l.hereMu);
      if (m.UID.empty()) {
      } else if (!m.On) {
        l.here.erase(m.UID);
      } else if (l.here.size() < kClusterMaxHere || l.here.contains(m.UID)) {
        l.here[m.UID] = m.Name;
      }
    }
    // Called after the map is updated and hereMu released, because ClusterDelivery::receive takes
    // that lock again and reads the map to decide what its index holds.
    if (onDelivery) onDelivery(l, m);
  } else if (m.T == "synced") {
    if (!l.synced.exchange(true)) d_.log.Info("cluster node in sync", {{"node", l.name}});
    auto me = shared_from_this();
    d_.blocking("cluster sync", [me] { me->rep_->flush(); });
  } else if (m.T == "members") {
    auto me = shared_from_this();
    std::vector<std::string> urls = m.URLs;
    d_.blocking("cluster members", [me, urls = std::move(urls)] { me->noteMembers(urls); });
  } else if (m.T == "cot" || m.T == "msub") {
    if (onDelivery) onDelivery(l, m);
  }
}

void Cluster::addMember(const std::string& url) {
  const std::string own = nodeURL();
  if (url == own) return;
  (void)d_.updateConfig([&](Config& c) -> Status {
    auto has = [&](const Strings& l) { return std::find(l.begin(), l.end(), url) != l.end(); };
    // A node that dialed in goes to members, not dial: its own loop keeps the link up, and
    // startCluster tries it only once.
    if (!has(c.cluster.members) && !has(c.cluster.dial)) c.cluster.members.push_back(url);
    return Ok();
  });
}

void Cluster::noteMembers(const std::vector<std::string>& urls) {
  const std::string own = nodeURL();
  bool added = false;
  (void)d_.updateConfig([&](Config& c) -> Status {
    for (const auto& u : urls) {
      if (u.empty() || u == own) continue;
      if (!acceptableURL(u)) {
        d_.log.Debug("cluster node URL refused", {{"size", static_cast<int64_t>(u.size())}});
        continue;
      }
      auto has = [&](const Strings& l) { return std::find(l.begin(), l.end(), u) != l.end(); };
      // A URL in either list is already known, so a node that dials this one gets no loop here.
      // The others go to dial, which makes this node keep trying them.
      if (has(c.cluster.dial) || has(c.cluster.members)) continue;
      c.cluster.dial.push_back(u);
      added = true;
    }
    return Ok();
  });
  // Comes after the update, because clusterDialAll reads the list from the configuration. URLs
  // whose loop already runs are passed over by clusterDial.
  if (added) clusterDialAll();
}

}  // namespace kelb::server
