/*
 * Keeps one running link for each distinct enabled peer entry and reconnects it with growing
 * waits. Reload compares the entries with the link table by peerKey, fires the life signal of
 * links no longer wanted and spawns run for new ones. run repeats connect until that signal fires,
 * and connect chooses the protocol. Incoming frames pass through peerFrame to the server's ingest.
 * mu_ guards the table and stopped_, while a link's own mu guards its state, counters and client.
 * The manager must be owned by a shared_ptr, as Reload calls shared_from_this.
 */
#include "server/federation/peer_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/string.hpp>

#include "base/utf8.hpp"
#include "json/time.hpp"
#include "server/filter/checks.hpp"
#include "server/hub/hub.hpp"
#include "server/runtime/spawn.hpp"
#include "takproto/codec.hpp"

namespace kelb::server {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

void PeerLink::set(std::string_view st, std::string_view e) {
  std::lock_guard lk(mu);
  // A new error text moves the time even when the state stays the same; an empty one clears err.
  if (st != state || !e.empty()) since = std::chrono::system_clock::now();
  state = std::string(st);
  err = std::string(e);
}

std::string statusTime(std::chrono::system_clock::time_point t) {
  json::TimeParts tp;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  tp.unix_seconds = ns / 1000000000;
  tp.nanos = static_cast<int32_t>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 leave a negative rest: half a second
  // before gives 0 s and -500000000 ns, corrected to -1 s and 500000000 ns.
  if (tp.nanos < 0) {
    tp.nanos += 1000000000;
    tp.unix_seconds -= 1;
  }
  std::string out;
  (void)json::AppendRFC3339(out, tp);
  return out;
}

boost::json::object PeerStatusJSON(const PeerStatus& s) {
  boost::json::object o;
  o["name"] = s.name;
  o["url"] = s.url;
  o["direction"] = s.direction;
  o["state"] = s.state;
  if (!s.error.empty()) o["error"] = s.error;
  o["since"] = statusTime(s.since);
  o["attempts"] = s.attempts;
  o["rx"] = s.rx;
  o["tx"] = s.tx;
  o["contacts"] = s.contacts;
  return o;
}

PeerManager::PeerManager(PeerDeps deps, PeerTimings t) : d_(std::move(deps)), t_(t) {
  out_ = std::make_unique<OutboundCache>(serverUID());
}

PeerManager::~PeerManager() {
  Stop();
}

std::string PeerManager::serverUID() const {
  return "kelb-tak-" + d_.config()->nodeId;
}

std::int64_t PeerManager::maxMessage() const {
  std::int64_t m = d_.config()->limits.maxMessageBytes;
  return m > 0 ? m : 8388608;
}

void PeerManager::Reload(const std::vector<PeerConfig>& peers) {
  std::map<std::string, const PeerConfig*> wanted;
  for (const auto& p : peers) {
    if (!p.enabled || utf8::TrimSpace(p.url).empty()) continue;
    // Identical entries share a key and so become one link. The pointers lead into peers and serve
    // during this call; a new link copies its entry.
    wanted[peerKey(p)] = &p;
  }
  // Declared ahead of the lock guard, so these references are dropped after mu_ is released.
  std::vector<PeerLinkPtr> ended;
  std::lock_guard lk(mu_);
  if (stopped_) return;
  for (auto it = links_.begin(); it != links_.end();) {
    // An unchanged entry keeps its link, and with it the connection. An edited one has a new key:
    // its old link ends and another starts in the same pass.
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    ended.push_back(it->second);
    it = links_.erase(it);
  }
  for (auto& l : ended) l->life.Fire();
  for (const auto& [key, p] : wanted) {
    if (links_.count(key)) continue;
    auto l = std::make_shared<PeerLink>();
    l->cfg = *p;
    l->key = key;
    l->since = std::chrono::system_clock::now();
    links_.emplace(key, l);
    // A strand per link: the handlers of one link do not overlap, while different links can run in
    // parallel.
    net::any_io_executor ex = net::make_strand(d_.rt->io());
    // The pointers are parameters, not captures: parameters are copied into the coroutine frame,
    // whereas captures would die with the lambda object while the task still runs. self keeps the
    // manager alive until run returns.
    auto task = [](std::shared_ptr<PeerManager> self, PeerLinkPtr l) -> net::awaitable<void> {
      co_await self->run(std::move(l));
    };
    Spawn(*d_.rt, ex, "peer link", d_.log, task(shared_from_this(), l));
  }
}

void PeerManager::Stop() {
  std::map<std::string, PeerLinkPtr> links;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // Taken out under the lock and fired after it, so stop callbacks do not run with mu_ held. A
    // second call, as from the destructor, finds an empty table.
    links.swap(links_);
  }
  for (auto& [k, l] : links) l->life.Fire();
}

std::vector<PeerStatus> PeerManager::Status() const {
  std::vector<PeerStatus> rows;
  std::lock_guard lk(mu_);
  rows.reserve(links_.size());
  for (const auto& [key, l] : links_) {
    PeerStatus s;
    s.name = l->cfg.name;
    s.url = redactURL(l->cfg.url);
    s.direction = l->cfg.direction.empty() ? "both" : l->cfg.direction;
    // The lock order is mu_, then the link's mu. Taking them the other way round elsewhere could
    // deadlock with this loop.
    std::lock_guard ll(l->mu);
    s.state = l->state;
    s.error = l->err;
    s.since = l->since;
    s.attempts = l->attempts;
    s.wait = l->wait;
    if (l->client) {
      ClientView v = d_.hub->View(l->client);
      s.rx = v.Rx;
      s.tx = v.Tx;
      s.contacts = v.Contacts;
    }
    rows.push_back(std::move(s));
  }
  return rows;
}

Result<ClientPtr> PeerManager::newPeerClient(const PeerLink& l, std::string remote) {
  ClientPtr c = d_.relayClient("peer", l.cfg.name, std::move(remote), l.cfg.groups);
  if (receiveOnly(l.cfg)) c->SetFilter([](const Message&) { return false; });
  if (auto st = applyLinkArea(*c, l.cfg.area, d_.log); !st) return std::unexpected(st.error());
  return c;
}

void PeerManager::peerFrame(const ClientPtr& c, bool proto, std::string_view bytes) {
  Result<cot::Event> ev = proto ? takproto::UnmarshalEvent(bytes) : cot::Parse(bytes);
  // Whatever is no event (an auth element, garbage) costs only itself.
  if (!ev) return;
  // Comes before the checks below, so an event that is then dropped still counts as activity of
  // the link.
  c->touch();
  if (ev->UID == out_->tag()) return;
  // Marked as routed here before it is routed: a server that hears this
  // one over a plain stream (which carries no mark of its own) and sends
  // it back over its link then finds the mark and the loop ends.
  const std::string relayed = out_->tag() + "-relay";
  // With nodeId n1 the mark is kelb-tak-n1-relay, distinct from the kelb-tak-n1 that outbound puts
  // on sent copies.
  if (!ev->FlowTag(relayed).empty()) return;
  ev->AddFlowTag(relayed, cot::Time::Now());
  d_.ingestRelay(c, std::move(*ev), c->Remote);
}

void PeerManager::appendOutbound(std::string& out, const MessagePtr& m) {
  out_->Append(out, m);
}

void PeerManager::warnClearCredentials(const PeerLink& l) const {
  auto t = parsePeerURL(l.cfg.url);
  if (!t) return;
  PeerCredentials cr = peerCredentials(*t, l.cfg);
  if (cr.user.empty()) return;
  const std::string url = redactURL(l.cfg.url);
  if (t->kind == PeerKind::Stream || t->kind == PeerKind::WS) {
    d_.log.Warn("peer link sends credentials without encryption", {{"peer", l.cfg.name}, {"url", url}});
  } else if (t->tls() && l.cfg.insecure) {
    d_.log.Warn("peer link sends credentials to a server whose certificate is not verified",
                {{"peer", l.cfg.name}, {"url", url}});
  }
}

net::awaitable<void> PeerManager::run(PeerLinkPtr l) {
  // The link's life is a child of the server's.
  StopSignal::Id parent = d_.stop ? d_.stop->OnStop([l] { l->life.Fire(); }) : 0;
  // A destructor does this so that it happens on an exception too. Removing the parent callback
  // releases its hold on the link, and done then reports that run is over.
  struct Exit {
    PeerManager* m;
    PeerLinkPtr l;
    StopSignal::Id parent;
    ~Exit() {
      if (m->d_.stop) m->d_.stop->Remove(parent);
      l->done.Fire();
    }
  } exit{this, l, parent};

  warnClearCredentials(*l);
  auto ex = co_await net::this_coro::executor;
  auto timer = std::make_shared<net::steady_timer>(ex);
  // The signal may fire on another thread, so the cancel is posted to the link's strand. The
  // shared timer stays valid for a post that arrives after run has ended.
  StopSignal::Id wake = l->life.OnStop([timer, ex] { net::post(ex, [timer] { timer->cancel(); }); });
  auto wait = t_.firstWait;
  auto noteWait = [&] {
    std::lock_guard lk(l->mu);
    l->wait = wait;
  };
  noteWait();
  while (!l->life.Fired()) {
    {
      std::lock_guard lk(l->mu);
      ++l->attempts;
    }
    {
      // The last attempt's reason stays shown while the next one runs, so a
      // link that keeps failing never reads as fine between attempts.
      std::lock_guard lk(l->mu);
      if (l->state != "connecting") l->since = std::chrono::system_clock::now();
      l->state = "connecting";
    }
    const auto start = Clock::now();
    kelb::Status st = co_await connect(l);
    // A deliberate stop ends here, with no warning logged and no further wait.
    if (l->life.Fired()) break;
    std::string reason = st ? "connection closed" : redactSecrets(st.error().message(), l->cfg);
    // An attempt that lasted this long counts as a working link, so the waits start small again.
    if (Clock::now() - start > t_.longAttempt) wait = t_.firstWait;
    noteWait();
    l->set("waiting", reason);
    d_.log.Warn("peer link down", {{"peer", l->cfg.name}, {"url", redactURL(l->cfg.url)}, {"err", reason}});
    timer->expires_after(wait);
    // Fired between the check above and the wait: the cancel already ran.
    if (l->life.Fired()) break;
    // A signal after the check above posts its cancel to this strand, where it cannot run until
    // the coroutine is suspended here, so it does end the wait. as_tuple returns the cancellation
    // as a value instead of throwing.
    co_await timer->async_wait(net::as_tuple(net::use_awaitable));
    // The last doubling may pass growBelow: with a first wait of 1 s and growBelow at 30 s the
    // waits run 1, 2, 4, 8, 16, 32 and stay at 32.
    if (wait < t_.growBelow) wait *= 2;
    noteWait();
  }
  l->life.Remove(wake);
}

net::awaitable<Status> PeerManager::connect(PeerLinkPtr l) {
  // Parsed anew on each attempt, so a bad URL is reported like a failed connection: the link stays
  // in the table and Status shows the reason.
  auto t = parsePeerURL(l->cfg.url);
  if (!t) co_return std::unexpected(t.error());
  switch (t->kind) {
    case PeerKind::Stream:
    case PeerKind::StreamTLS:
      co_return co_await connectStream(l, std::move(*t));
    case PeerKind::WS:
    case PeerKind::WSS:
      co_return co_await connectWS(l, std::move(*t));
    case PeerKind::UDP:
      co_return co_await connectUDP(l, std::move(*t));
    case PeerKind::Fed1:
      // The federation connectors are optional dependencies; without one the link keeps retrying
      // and shows this text.
      if (!d_.connectFederation) co_return Fail("federation version 1 links are not available yet");
      co_return co_await d_.connectFederation(l, std::move(*t));
    case PeerKind::Fed2:
      if (!d_.connectFederationV2) co_return Fail("federation version 2 links are not available yet");
      co_return co_await d_.connectFederationV2(l, std::move(*t));
  }
  co_return Fail("unsupported peer link kind");
}

}  // namespace kelb::server
