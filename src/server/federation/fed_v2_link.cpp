// The outgoing federation version 2 link: this server as a gRPC client of
// another server's "com.atakmap.FederatedChannel" service over one HTTP/2
// connection per attempt. One call of connectFederationV2 authenticates
// (certificate or bearer token, fetched with "GetAuthTokenByX509" for
// "auto"), checks health, opens the six streams, exchanges events and ROL
// until the first failure, and undoes everything before it returns; the
// peer manager dials again.
//
// Every task of an attempt runs on the attempt's executor (that of its
// HTTP/2 connection), so the attempt's state needs no lock.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/version.hpp"
#include "grpcx/grpc.hpp"
#include "pki/pki.hpp"
#include "pki/tls.hpp"
#include "revocation/checker.hpp"
#include "server/federation/fed_seen.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/federation2.hpp"
#include "server/federation/peer_certs.hpp"
#include "server/federation/peer_link.hpp"
#include "server/federation/rol_batch.hpp"
#include "server/filter/checks.hpp"
#include "server/hub/hub.hpp"
#include "server/runtime/revocation_wait.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "takproto/fed_event.hpp"

namespace kelb::server {

namespace net = boost::asio;

namespace {

constexpr std::size_t kV2LinkBatch = 64;

std::string method(std::string_view name) {
  return std::string(kFederatedChannel) + std::string(name);
}

// One attempt's state, shared by its tasks.
struct V2Attempt : LinkAttempt {
  explicit V2Attempt(net::any_io_executor ex)
      : LinkAttempt(std::move(ex)), health(this->ex), idle(this->ex) {}
  std::shared_ptr<grpcx::H2Client> h2;
  std::string authority;
  grpcx::Headers auth;
  std::int64_t max = 8388608;
  ClientPtr client;
  std::shared_ptr<Fig2Link> link;
  bool inOnly = false;
  std::unique_ptr<grpcx::ClientStream> groupsOut, events, rols;
  net::steady_timer health;
  bool ended = false;
  // The attempt's tasks still running; the attempt returns only after they
  // have ended (idle is cancelled when the last one does), so that none of
  // them hands a message to a link that is gone.
  int running = 0;
  net::steady_timer idle;
};

// Held by each task of an attempt for its whole run.
struct Running {
  explicit Running(std::shared_ptr<V2Attempt> a) : a(std::move(a)) { ++this->a->running; }
  ~Running() {
    if (--a->running == 0) a->idle.cancel();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  std::shared_ptr<V2Attempt> a;
};

net::awaitable<void> readStream(Federation* f, std::shared_ptr<V2Attempt> a,
                                std::unique_ptr<grpcx::ClientStream> cs, std::string name) {
  Running r(a);
  // ROL messages read together are stored and announced together, before
  // the stream waits.
  RolBatch rols;
  for (;;) {
    if (!rols.Empty() && (!cs->Buffered() || rols.Full())) f->commitROL(rols);
    auto m = co_await cs->Recv();
    if (!m) {
      if (m.error().Is(grpcx::ErrEnd)) {
        a->fail(Error(name + " ended"));
      } else {
        a->fail(m.error());
      }
      break;
    }
    if (a->ended) break;
    if (name == "ClientEventStream") {
      auto fe = takproto::UnmarshalFed(*m);
      if (!fe) continue;
      a->client->touch();
      f->federatedIn(a->client, std::move(*fe));
    } else if (name == "ClientROLStream") {
      auto rol = takproto::UnmarshalROL(*m);
      if (!rol) continue;
      // The inbound groups of the policy in force now, not of the connect.
      std::vector<std::string> in;
      if (auto p = a->client->fedPol()) in = p->in;
      f->handleROL(a->client, in, a->link->node, *rol, &rols);
    }
  }
  f->commitROL(rols);
  cs->Close();
}

net::awaitable<void> sender(Federation* f, std::shared_ptr<V2Attempt> a, std::vector<std::string> out) {
  Running running(a);
  Hub& hub = *f->deps().hub;
  for (const takproto::FedEvent& fe : f->fedInitial(*a->client, out)) {
    if (auto st = co_await a->events->Send(takproto::MarshalFed(fe)); !st) {
      a->fail(st.error());
      co_return;
    }
  }
  auto cfg = f->deps().config();
  hub.Replay(a->client, "sa", cfg->limits.replayLimit);
  std::vector<MessagePtr> batch;
  while (!a->first && !a->ended) {
    if (a->client->IsClosed()) {
      a->fail(Error("federation link closed"));
      break;
    }
    bool any = false;
    while (auto rol = a->link->rolOut->Take()) {
      any = true;
      if (auto st = co_await a->rols->Send(takproto::MarshalROL(*rol)); !st) {
        a->fail(st.error());
        co_return;
      }
    }
    batch.clear();
    if (a->client->Out().Drain(batch, kV2LinkBatch) > 0) {
      any = true;
      for (const MessagePtr& m : batch) {
        // A data package offer travels with its file as a ROL, sent from
        // the queue on the next turn.
        if (m->Event.Type == "b-f-t-r" && f->deps().packageROL &&
            f->deps().packageROL(*a->client, *m, *a->link->rolOut))
          continue;
        auto fe = f->fedOutEvent(*a->client, *m);
        if (!fe) continue;
        std::string bytes = takproto::MarshalFed(*fe);
        const std::size_t n = bytes.size();
        if (auto st = co_await a->events->Send(bytes); !st) {
          a->fail(st.error());
          co_return;
        }
        a->client->tx.fetch_add(1, std::memory_order_relaxed);
        hub.Bytes.fetch_add(n, std::memory_order_relaxed);
      }
    }
    if (any) continue;
    if (!a->woken) {
      a->wake.expires_at(net::steady_timer::time_point::max());
      co_await a->wake.async_wait(net::as_tuple(net::use_awaitable));
    }
    a->woken = false;
  }
}

net::awaitable<void> healthTask(Federation* f, std::shared_ptr<V2Attempt> a) {
  Running running(a);
  const FedTimings& t = f->timings();
  while (!a->first && !a->ended) {
    a->health.expires_after(t.health);
    auto [ec] = co_await a->health.async_wait(net::as_tuple(net::use_awaitable));
    if (ec || a->first || a->ended) break;
    auto r = co_await grpcx::Unary(a->h2, a->authority, method("HealthCheck"), a->auth, a->max,
                                   takproto::MarshalHealth(1), t.unary);
    if (!r) {
      a->fail(Error("health check failed: " + r.error().message()));
      break;
    }
  }
}

}  // namespace

std::vector<std::shared_ptr<Fig2Link>> Federation::fig2Links() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Fig2Link>> out;
  out.reserve(fig2Out_.size());
  for (const auto& [k, v] : fig2Out_) out.push_back(v);
  return out;
}

net::awaitable<Status> Federation::connectFederationV2(PeerLinkPtr e, PeerTarget target) {
  auto ex = co_await net::this_coro::executor;
  auto cfg = d_.config();
  const PeerConfig& pc = e->cfg;
  // 1. The address: an IPv6 host in brackets.
  const std::string port = target.port.empty() ? std::string("9001") : target.port;
  const std::string addr =
      (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) + ":" + port;
  const std::string base = "https://" + addr;

  // 2. TLS settings.
  const bool autoToken = pc.token == "auto";
  pki::Certificate own;  // the certificate a token is asked for with
  auto made = outgoingTLS(pc, *cfg, pc.token.empty() || autoToken, &own);
  if (!made) co_return std::unexpected(made.error());
  std::shared_ptr<SSL_CTX> ctx = std::move(*made);
  if (pc.insecure && !pc.token.empty())
    d_.log.Warn("federation link sends its token to a server whose certificate is not verified",
                {{"federate", pc.name}, {"remote", base}});

  // 3. One HTTP/2 connection for the whole attempt: when it drops, the
  // attempt ends, so the policy always belongs to the TLS session in use.
  auto dialed = co_await grpcx::DialH2(ex, target.host, port, ctx.get(), t_.dial);
  if (!dialed && dialed.error().Is(grpcx::ErrNameMismatch))
    co_return Failf("the federation server's certificate does not name {}", target.host);
  if (!dialed) co_return std::unexpected(dialed.error());
  auto a = std::make_shared<V2Attempt>(ex);
  a->h2 = std::move(*dialed);
  a->authority = addr;
  a->max = cfg->limits.maxMessageBytes > 0 ? cfg->limits.maxMessageBytes : 8388608;
  struct CloseConn {
    std::shared_ptr<V2Attempt>& a;
    ~CloseConn() {
      a->ended = true;
      a->health.cancel();
      a->h2->Close();
    }
  } closeConn{a};
  StopSignal::Id lifeId = e->life.OnStop([w = std::weak_ptr<LinkAttempt>(a)] {
    if (auto x = w.lock()) x->failLater(Error("peer link stopped"));
  });
  StopSignal::Id stopId = d_.rt->stop().OnStop([w = std::weak_ptr<LinkAttempt>(a)] {
    if (auto x = w.lock()) x->failLater(Error("server stopped"));
  });
  struct Unhook {
    Federation& f;
    PeerLink& e;
    StopSignal::Id life, stop;
    ~Unhook() {
      e.life.Remove(life);
      f.deps().rt->stop().Remove(stop);
    }
  } unhook{*this, *e, lifeId, stopId};
  SSL* ssl = a->h2->ssl();
  std::vector<pki::Certificate> chain = pki::VerifiedChain(ssl);
  if (Status st = co_await revocationOffLoop(d_.revocation, *d_.rt, chain); !st)
    co_return Failf("TLS handshake with {}: {}", addr, st.error().message());
  pki::Certificate leaf;
  if (X509* p = ssl ? SSL_get0_peer_certificate(ssl) : nullptr)
    leaf = pki::Certificate(pki::Ref<X509>::Share(p));

  // 5. The token.
  std::string token = pc.token;
  if (autoToken) {
    std::string der = own ? own.DER() : std::string();
    if (der.empty()) co_return Fail("no certificate to request a federation token with");
    takproto::Blob b;
    b.Type = 1;
    b.Data = std::move(der);
    auto r = co_await grpcx::Unary(a->h2, addr, method("GetAuthTokenByX509"), {}, a->max,
                                   takproto::MarshalBlob(b), t_.unary);
    if (!r) co_return Fail("the federation server did not issue a token: " + r.error().message());
    auto t = takproto::UnmarshalToken(*r);
    if (!t || t->empty()) co_return Fail("the federation server returned an empty token");
    token = std::move(*t);
  }
  if (!token.empty()) a->auth.push_back({"authorization", "Bearer " + token});

  // 6. Health, 7. identity.
  {
    auto r = co_await grpcx::Unary(a->h2, addr, method("HealthCheck"), a->auth, a->max,
                                   takproto::MarshalHealth(1), t_.unary);
    if (!r) co_return Fail("federation v2 handshake failed: " + r.error().message());
    auto h = takproto::UnmarshalHealth(*r);
    if (!h) co_return Fail("federation v2 handshake failed: " + h.error().message());
    if (*h != 1) co_return Failf("the federation server reports it is not serving (status {})", *h);
  }
  std::string node;
  if (auto r = co_await grpcx::Unary(a->h2, addr, method("getIdentity"), a->auth, a->max, "", t_.unary)) {
    if (auto id = takproto::UnmarshalIdentity(*r)) node = id->ServerID;
  }

  // 8. The policy of the peer's certificate.
  const std::string ca = chain.size() > 1 ? pki::HashHex(chain.back()) : std::string();
  FederationPolicy p = fedPolicyFor(*cfg, *d_.dir, certFingerprint(leaf ? &leaf : nullptr), pc.name, ca,
                                    std::vector<std::string>(pc.groups.begin(), pc.groups.end()), true);
  p.name = pc.name;
  if (p.disabled) co_return Fail("this federate is disabled");
  auto policy = std::make_shared<const FederationPolicy>(p);

  // 9. The hub client.
  ClientPtr k = fedClient("federation", pc.name, addr, policy);
  a->client = k;
  a->inOnly = receiveOnly(pc);
  if (a->inOnly) k->SetFilter([](const Message&) { return false; });
  if (auto st = applyLinkArea(*k, pc.area, d_.log); !st) co_return st;
  std::weak_ptr<LinkAttempt> weak = a;
  k->SetOnClose([weak] {
    if (auto x = weak.lock()) x->failLater(Error("federation link closed"));
  });
  k->Out().SetSink(std::make_shared<AttemptWaker>(weak));
  if (!d_.hub->Add(k)) co_return Fail("the hub refused the federation link: client limit reached");
  const pki::Certificate* cert = leaf ? &leaf : nullptr;
  // 10, 11. Recorded, listed and reachable for the ROL fan-out.
  noteFederate(p, addr, "v2", "outbound", cert, true);
  auto fl = std::make_shared<Fig2Link>();
  fl->c = k;
  fl->allowed = policy->out;
  fl->inOnly = a->inOnly;
  fl->node = node;
  fl->rolOut->SetWaker([weak] { AttemptWaker(weak).Wake(); });
  a->link = fl;
  {
    std::lock_guard lk(mu_);
    fig2Out_[e.get()] = fl;
  }
  add(FedConn{k, pc.name, "outbound", std::chrono::system_clock::now(), "v2"});
  {
    std::lock_guard lk(e->mu);
    e->client = k;
  }

  Error reason("federation link closed");
  std::unique_ptr<grpcx::ClientStream> groupsIn, eventsIn, rolsIn;
  auto run = [&]() -> net::awaitable<Status> {
    takproto::Identity me;
    me.Name = cfg->name;
    me.UID = cfg->nodeId;
    me.Type = 3;
    me.ServerID = cfg->nodeId;
    takproto::ServerVersion v{5, 4, 0, "kelb-tak", kVersion};
    const std::string sub = takproto::MarshalSubscription(me, "", &v);
    auto open = [&](std::string_view name) {
      return grpcx::ClientStream::Open(a->h2, addr, method(name), a->auth, a->max);
    };
    auto reading = [&](std::string_view name,
                       std::unique_ptr<grpcx::ClientStream>& out) -> net::awaitable<Status> {
      auto cs = open(name);
      if (!cs) co_return std::unexpected(cs.error());
      if (auto st = co_await (*cs)->Send(sub); !st) {
        (*cs)->Close();
        co_return st;
      }
      (void)co_await (*cs)->CloseSend();
      out = std::move(*cs);
      co_return Ok();
    };
    if (auto st = co_await reading("ServerFederateGroupsStream", groupsIn); !st) co_return st;
    auto g = open("ClientFederateGroupsStream");
    if (!g) co_return std::unexpected(g.error());
    a->groupsOut = std::move(*g);
    if (auto st =
            co_await a->groupsOut->Send(takproto::MarshalFederateGroups(0, false, policy->out, {}, 0, 0));
        !st)
      co_return st;
    if (auto st = co_await reading("ClientEventStream", eventsIn); !st) co_return st;
    if (auto st = co_await reading("ClientROLStream", rolsIn); !st) co_return st;
    auto ev = open("ServerEventStream");
    if (!ev) co_return std::unexpected(ev.error());
    a->events = std::move(*ev);
    auto ro = open("ServerROLStream");
    if (!ro) co_return std::unexpected(ro.error());
    a->rols = std::move(*ro);
    co_return Ok();
  };
  Status opened = co_await run();
  if (opened) {
    e->set("connected", "");
    d_.log.Info("federation link connected", {{"federate", pc.name}, {"version", "v2"}, {"remote", base}});
    Spawn(*d_.rt, ex, "federation v2 reader", d_.log,
          readStream(this, a, std::move(groupsIn), "ServerFederateGroupsStream"));
    Spawn(*d_.rt, ex, "federation v2 reader", d_.log,
          readStream(this, a, std::move(eventsIn), "ClientEventStream"));
    Spawn(*d_.rt, ex, "federation v2 reader", d_.log,
          readStream(this, a, std::move(rolsIn), "ClientROLStream"));
    if (!a->inOnly && d_.rolSnapshot) d_.rolSnapshot(k, policy->out, fl->rolOut, node);
    Spawn(*d_.rt, ex, "federation v2 sender", d_.log, sender(this, a, policy->out));
    Spawn(*d_.rt, ex, "federation v2 health", d_.log, healthTask(this, a));
    reason = co_await a->firstError();
  } else {
    reason = opened.error();
  }

  // The way out, once: streams, the link table, the registry, the hub, the
  // peer link's client, the seen record; the connection last.
  a->ended = true;
  for (auto* cs : {&a->rols, &a->events, &a->groupsOut}) {
    if (*cs) (*cs)->Close();
  }
  for (auto* cs : {&groupsIn, &eventsIn, &rolsIn}) {
    if (*cs) (*cs)->Close();
  }
  fl->done.store(true);
  fl->rolOut->Close();
  {
    std::lock_guard lk(mu_);
    if (auto it = fig2Out_.find(e.get()); it != fig2Out_.end() && it->second == fl) fig2Out_.erase(it);
  }
  k->Close();
  remove(k.get());
  d_.hub->Remove(k);
  {
    std::lock_guard lk(e->mu);
    if (e->client == k) e->client.reset();
  }
  noteFederate(*k->fedPol(), addr, "v2", "outbound", cert, false);
  // The link's context ends: its connection closes, which ends every task
  // of the attempt; they are waited for (within a bound, should one hang)
  // so that none of them is still at work when the next attempt starts.
  a->health.cancel();
  a->h2->Close();
  const auto until = std::chrono::steady_clock::now() + t_.write;
  while (a->running > 0 && std::chrono::steady_clock::now() < until) {
    a->idle.expires_at(until);
    co_await a->idle.async_wait(net::as_tuple(net::use_awaitable));
  }
  co_return std::unexpected(std::move(reason));
}

}  // namespace kelb::server
