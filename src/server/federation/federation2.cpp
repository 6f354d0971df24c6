/*
 * Serves the calls that federates make to this server. serve() answers the identity and token
 * requests on its own; other calls get a session from acquire(), run in method() and give their
 * reference back when the coroutine ends. The streams of a session share one hub client: what they
 * receive is passed to Federation, while outgoing events are drained from the client's queue and
 * ROL messages from a RolQueue, each of which wakes a stream parked in Wait(). A session ends
 * through its last release() or through the close of its hub client, and teardown() runs its steps
 * for whichever comes first.
 */
#include "server/federation/federation2.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/version.hpp"
#include "grpcx/grpc.hpp"
#include "pki/pki.hpp"
#include "server/federation/fed_rol.hpp"
#include "server/federation/fed_seen.hpp"
#include "server/federation/fed_token.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/rol_batch.hpp"
#include "server/hub/hub.hpp"
#include "server/runtime/runtime.hpp"
#include "takproto/fed_event.hpp"

namespace kelb::server {

namespace net = boost::asio;
using grpcx::ServerStream;

namespace {

// streamEvents looks for a closed client or a newer stream between batches and after a failed
// send, so this also limits how many messages go out between two such checks.
constexpr std::size_t kV2Batch = 64;

// The queue sink of a federate's current event stream.
class CallWaker final : public QueueSink {
 public:
  explicit CallWaker(std::weak_ptr<grpcx::H2Call> c) : c_(std::move(c)) {}
  void Wake() noexcept override {
    if (auto c = c_.lock()) c->Notify();
  }

 private:
  // Weak because the sink stays with the client's queue after the stream has ended: it must not
  // keep the finished call alive, and Wake() then does nothing.
  std::weak_ptr<grpcx::H2Call> c_;
};

}  // namespace

// ---- RolQueue

namespace {

// TryPut adds this count and Take subtracts it, so both must measure a message in the same way or
// bytes_ drifts. Payloads of 10 and 20 bytes count as 30; the other fields of the message are not
// counted.
std::size_t payloadBytes(const takproto::ROL& r) {
  std::size_t n = 0;
  for (const auto& b : r.Payload) n += b.bytes().size();
  return n;
}

}  // namespace

bool RolQueue::TryPut(takproto::ROL r) {
  std::function<void()> w;
  {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    const std::size_t n = payloadBytes(r);
    // With the default limit of 64 MiB and 60 MiB waiting, a message of 5 MiB is refused, while
    // one of 70 MiB still enters an empty queue; otherwise it could never be delivered.
    if (!q_.empty() && bytes_ + n > maxBytes_) return false;
    bytes_ += n;
    q_.push_back(std::move(r));
    // Copied under the lock and run after it: SetWaker may replace the function meanwhile, and a
    // waker that called back into the queue would deadlock on mu_.
    w = waker_;
  }
  if (w) w();
  return true;
}

std::optional<takproto::ROL> RolQueue::Take() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  takproto::ROL r = std::move(q_.front());
  q_.pop_front();
  // Measured on r, because the element in the queue has already been moved from.
  bytes_ -= payloadBytes(r);
  return r;
}

// Does not run the new waker for messages already queued or for a queue already closed, so a
// drainer has to check closed() and Take() before it waits, as streamROL does.
void RolQueue::SetWaker(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  waker_ = std::move(fn);
}

// Waiting messages are discarded, not flushed. The waker runs once the lock is released, so that a
// stream parked in Wait() comes back, sees closed() and ends.
void RolQueue::Close() {
  std::function<void()> w;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
    bytes_ = 0;
    w = std::move(waker_);
  }
  if (w) w();
}

bool RolQueue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// ---- sessions

takproto::Identity Fig2Server::identity() const {
  auto cfg = f_.deps().config();
  takproto::Identity id;
  id.Name = cfg->name;
  // The node id is stated both as UID and as ServerID; noteNode takes the ServerID of a peer's
  // subscription as that peer's node.
  id.UID = cfg->nodeId;
  id.Type = 2;
  id.ServerID = cfg->nodeId;
  return id;
}

// The copied pointers let the caller walk the list without mu_; a session in it may end in the
// meantime but stays a valid object.
std::vector<Fig2SessionPtr> Fig2Server::sessionsList() const {
  std::lock_guard lk(mu_);
  std::vector<Fig2SessionPtr> out;
  out.reserve(sessions_.size());
  for (const auto& [k, s] : sessions_) out.push_back(s);
  return out;
}

std::string Fig2Server::nodeOf(const Fig2Session& s) const {
  std::lock_guard lk(mu_);
  return s.node;
}

std::vector<std::string> Fig2Server::groupsOf(const Fig2Session& s) const {
  std::lock_guard lk(mu_);
  return s.groups;
}

// The pointer keeps the queue alive when a new ROL stream replaces it. A caller may thus hold a
// closed queue, on which TryPut returns false. Takes mu_, so it must not be called with that lock
// held.
std::shared_ptr<RolQueue> Fig2Server::rolQueueOf(const Fig2Session& s) const {
  std::lock_guard lk(mu_);
  return s.rolOut;
}

Result<Fig2SessionPtr> Fig2Server::acquire(const Fig2Peer& peer, const std::shared_ptr<grpcx::H2Call>& call) {
  const FederationDeps& d = f_.deps();
  // On the token port a bearer token takes precedence over a certificate; without one the caller
  // is identified by its certificate, as on the other port.
  if (peer.tokenPort) {
    if (std::string token = bearerOf(grpcx::HeaderValue(call->headers(), "authorization")); !token.empty())
      return tokenSession(peer, call, token);
  }
  if (peer.chain.empty())
    return std::unexpected(grpcx::StatusError(grpcx::Unauthenticated, "a client certificate is required"));
  const pki::Certificate& leaf = peer.chain.front();
  const std::string key = certFingerprint(&leaf);
  std::string name = federateLinkName(leaf);
  if (name.empty()) name = peer.remote;
  std::lock_guard lk(mu_);
  if (auto s = joinSession(key, call)) return s;
  auto cfg = d.config();
  // The last certificate of the chain stands for the CA: for leaf, intermediate and root it is the
  // hash of the root. A chain of the leaf alone gives an empty string.
  const std::string ca = peer.chain.size() > 1 ? pki::HashHex(peer.chain.back()) : std::string();
  FederationPolicy p = fedPolicyFor(*cfg, *d.dir, key, name, ca, {}, false);
  return newSession(peer, call, key, std::move(name), std::move(p), &leaf, false);
}

Fig2SessionPtr Fig2Server::joinSession(const std::string& key, const std::shared_ptr<grpcx::H2Call>& call) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  // A session whose hub client closed is gone already, even if its
  // teardown has not run yet: this stream makes a new one.
  if (it->second->c->IsClosed()) {
    // Only the table entry goes. Streams of the old session still hold it and release it
    // themselves, and closed() still tears it down.
    sessions_.erase(it);
    return nullptr;
  }
  // Each join is paid back by one release(). The entry in streams lets closed() find and interrupt
  // this call.
  ++it->second->refs;
  it->second->streams.push_back(call);
  return it->second;
}

Result<Fig2SessionPtr> Fig2Server::newSession(const Fig2Peer& peer,
                                              const std::shared_ptr<grpcx::H2Call>& call, std::string key,
                                              std::string name, FederationPolicy p,
                                              const pki::Certificate* leaf, bool token) {
  const FederationDeps& d = f_.deps();
  if (p.disabled || f_.hubDenies(p, name))
    return std::unexpected(grpcx::StatusError(grpcx::PermissionDenied, "this federate is disabled"));
  auto policy = std::make_shared<const FederationPolicy>(p);
  ClientPtr c = f_.fedClient("federation", name, peer.remote, policy);
  auto s = std::make_shared<Fig2Session>();
  s->key = std::move(key);
  s->name = name;
  s->remote = peer.remote;
  s->c = c;
  s->since = std::chrono::system_clock::now();
  // Counts the stream that creates the session, which does not go through joinSession.
  s->refs = 1;
  s->streams.push_back(call);
  // Weak pointers, since the session owns the client and the client owns this callback: a strong
  // one would form a cycle that never frees either.
  std::weak_ptr<Fig2Session> ws = s;
  std::weak_ptr<Fig2Server> self = weak_from_this();
  // Close may run on any thread and under the hub's locks: the rest is
  // done from the blocking pool, counted in the wait group (the end steps
  // write to the registries and the seen-federates store, so the stop waits
  // for them).
  c->SetOnClose([ws, self, rt = d.rt] {
    // Joined before the post, so there is no moment when the work is queued but not yet counted.
    auto tok = std::make_shared<TaskGroup::Token>(rt->tasks().Join());
    net::post(rt->blocking(), [ws, self, tok] {
      auto s = ws.lock();
      auto srv = self.lock();
      if (s && srv) srv->closed(s);
    });
  });
  if (!d.hub->Add(c)) {
    // The session is not in the table yet, so no other stream can have joined it. mu_ is held
    // here, which is one more reason for the close callback to post its work: closed() takes the
    // same lock.
    c->Close();
    return std::unexpected(
        grpcx::StatusError(grpcx::Unavailable, "the hub refused the federate: client limit reached"));
  }
  f_.noteFederate(p, peer.remote, "v2", "inbound", leaf, true);
  sessions_[s->key] = s;
  f_.add(FedConn{c, name, "inbound", s->since, token ? "v2 token" : "v2"});
  if (token) {
    d.log.Info("federate connected", {{"federate", name},
                                      {"direction", "inbound"},
                                      {"version", "v2"},
                                      {"auth", "token"},
                                      {"remote", peer.remote}});
  } else {
    d.log.Info("federate connected",
               {{"federate", name}, {"direction", "inbound"}, {"version", "v2"}, {"remote", peer.remote}});
  }
  return s;
}

void Fig2Server::release(const Fig2SessionPtr& s, const grpcx::H2Call* call) {
  {
    std::lock_guard lk(mu_);
    std::erase_if(s->streams, [&](const std::weak_ptr<grpcx::H2Call>& w) {
      auto p = w.lock();
      return !p || p.get() == call;
    });
    // With two streams, the first to end takes refs from 2 to 1 and the session stays; the second
    // takes it to 0 and goes on to the teardown, which runs after the lock is released because it
    // takes mu_ itself.
    if (--s->refs > 0) return;
    // The pointer is compared as well as the key, since a reconnected federate may already have a
    // newer session under the same key.
    if (auto it = sessions_.find(s->key); it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  teardown(s);
}

void Fig2Server::closed(const Fig2SessionPtr& s) {
  std::vector<std::shared_ptr<grpcx::H2Call>> streams;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(s->key); it != sessions_.end() && it->second == s) sessions_.erase(it);
    // Strong pointers are collected under the lock and interrupted after it. refs is left alone:
    // each interrupted stream still ends through its own release().
    for (auto& w : s->streams) {
      if (auto p = w.lock()) streams.push_back(std::move(p));
    }
  }
  for (auto& c : streams) c->Interrupt();
  teardown(s);
}

void Fig2Server::teardown(const Fig2SessionPtr& s) {
  // Closing the client below fires its close callback, which leads back here through closed(); the
  // flag turns that second pass, or a racing release(), into a no-op.
  if (s->ended.exchange(true)) return;
  const FederationDeps& d = f_.deps();
  rolQueueOf(*s)->Close();
  s->c->Close();
  if (auto p = s->c->fedPol()) f_.noteFederate(*p, s->remote, "v2", "inbound", nullptr, false);
  f_.remove(s->c.get());
  d.hub->Remove(s->c);
  d.log.Info("federate disconnected", {{"federate", s->name}, {"version", "v2"}});
}

Status Fig2Server::ended(const Fig2SessionPtr& s) const {
  if (s->c->IsClosed()) return std::unexpected(grpcx::StatusError(grpcx::Unavailable, "federate closed"));
  return Ok();
}

// ---- the methods

net::awaitable<void> Fig2Server::noteNode(const Fig2SessionPtr& s, ServerStream& st) {
  auto m = co_await st.Recv();
  if (!m) co_return;
  auto sub = takproto::UnmarshalSubscription(*m);
  // A missing or unreadable first message, or one without a ServerID, leaves the node as it was,
  // and the calling stream still goes on.
  if (!sub || sub->Identity.ServerID.empty()) co_return;
  std::lock_guard lk(mu_);
  s->node = sub->Identity.ServerID;
}

void Fig2Server::inbound(const Fig2SessionPtr& s, std::string_view bytes) {
  auto fe = takproto::UnmarshalFed(bytes);
  if (!fe) {
    f_.deps().log.Debug("bad federated message", {{"federate", s->name}, {"err", fe.error()}});
    return;
  }
  s->c->touch();
  f_.federatedIn(s->c, std::move(*fe));
}

net::awaitable<Status> Fig2Server::streamEvents(ServerStream& st, const Fig2SessionPtr& s) {
  const FederationDeps& d = f_.deps();
  grpcx::H2Call& call = st.call();
  std::shared_ptr<grpcx::H2Call> prev;
  {
    std::lock_guard lk(mu_);
    prev = std::move(s->evStream);
    s->evStream = st.callPtr();
  }
  // A federate receives events on its newest event stream only.
  if (prev && prev != st.callPtr()) prev->Interrupt();
  struct Leave {
    Fig2Server& srv;
    const Fig2SessionPtr& s;
    const std::shared_ptr<grpcx::H2Call>& me;
    ~Leave() {
      std::lock_guard lk(srv.mu_);
      // Cleared only if this stream is still the current one; a superseded stream would otherwise
      // wipe out its successor.
      if (s->evStream == me) s->evStream.reset();
    }
  } leave{*this, s, st.callPtr()};
  auto superseded = [&] {
    std::lock_guard lk(mu_);
    return s->evStream != st.callPtr();
  };
  s->c->Out().SetSink(std::make_shared<CallWaker>(st.callPtr()));
  // The groups are read from the current policy at each use: an
  // administrator's narrowing applies to the next stream at once.
  std::vector<std::string> out;
  if (auto p = s->c->fedPol()) out = p->out;
  for (const takproto::FedEvent& fe : f_.fedInitial(*s->c, out)) {
    if (auto r = co_await st.Send(takproto::MarshalFed(fe)); !r) co_return r;
  }
  auto cfg = d.config();
  d.hub->Replay(s->c, "sa", cfg->limits.replayLimit);
  std::vector<MessagePtr> batch;
  for (;;) {
    // Tested before the interruption, because closed() also interrupts the call: in the other
    // order a federate whose client closed would get Ok instead of Unavailable.
    if (s->c->IsClosed()) co_return ended(s);
    if (call.interrupted() || superseded()) co_return Ok();
    if (call.closed()) co_return Ok();
    batch.clear();
    if (s->c->Out().Drain(batch, kV2Batch) == 0) {
      co_await call.Wait();
      continue;
    }
    for (const MessagePtr& m : batch) {
      if (m->Event.Type == "b-f-t-r" && d.packageROL && d.packageROL(*s->c, *m, *s->rolOut)) continue;
      auto fe = f_.fedOutEvent(*s->c, *m);
      if (!fe) continue;
      std::string bytes = takproto::MarshalFed(*fe);
      const std::size_t n = bytes.size();
      if (auto r = co_await st.Send(bytes); !r) {
        // The reason for the failed send picks the status: Unavailable for a closed client, Ok for
        // a stream that was replaced or has gone, and the send error itself otherwise.
        if (s->c->IsClosed()) co_return ended(s);
        if (call.interrupted() || superseded() || call.closed()) co_return Ok();
        co_return r;
      }
      s->c->tx.fetch_add(1, std::memory_order_relaxed);
      d.hub->Bytes.fetch_add(n, std::memory_order_relaxed);
    }
  }
}

net::awaitable<Status> Fig2Server::streamROL(ServerStream& st, const Fig2SessionPtr& s) {
  const FederationDeps& d = f_.deps();
  grpcx::H2Call& call = st.call();
  // A federate has one ROL stream: a new one (a reconnect race, a retry)
  // ends the previous stream and its catch-up, which would otherwise split
  // the queue between two drainers, one of them perhaps a dead stream.
  std::shared_ptr<grpcx::H2Call> prev;
  std::shared_ptr<RolQueue> q, old;
  {
    std::lock_guard lk(mu_);
    prev = std::move(s->rolStream);
    s->rolStream = st.callPtr();
    // The first ROL stream takes the queue made with the session, and so delivers what was put
    // there before it opened. Later streams start with an empty queue.
    if (s->rolOpened) {
      old = std::move(s->rolOut);
      s->rolOut = std::make_shared<RolQueue>(256);
    }
    s->rolOpened = true;
    q = s->rolOut;
  }
  if (prev && prev != st.callPtr()) prev->Interrupt();
  if (old) old->Close();
  struct Leave {
    Fig2Server& srv;
    const Fig2SessionPtr& s;
    const std::shared_ptr<grpcx::H2Call>& me;
    ~Leave() {
      std::lock_guard lk(srv.mu_);
      if (s->rolStream == me) s->rolStream.reset();
    }
  } leave{*this, s, st.callPtr()};
  auto superseded = [&] {
    std::lock_guard lk(mu_);
    return s->rolStream != st.callPtr();
  };
  std::weak_ptr<grpcx::H2Call> w = st.callPtr();
  // In place before the snapshot is asked for, so that messages it puts from another thread wake
  // this stream. Weak, as the queue belongs to the session and can outlive the call.
  q->SetWaker([w] {
    if (auto c = w.lock()) c->Notify();
  });
  if (d.rolSnapshot) {
    std::vector<std::string> out;
    if (auto p = s->c->fedPol()) out = p->out;
    d.rolSnapshot(s->c, out, q, nodeOf(*s));
  }
  for (;;) {
    if (auto r = ended(s); !r) co_return r;
    if (call.closed() || call.interrupted() || superseded() || q->closed()) co_return Ok();
    // One message per pass, so that closing and replacement are checked again before each send.
    if (auto rol = q->Take()) {
      if (auto r = co_await st.Send(takproto::MarshalROL(*rol)); !r) co_return r;
      continue;
    }
    co_await call.Wait();
  }
}

net::awaitable<Status> Fig2Server::method(const std::string& name, ServerStream& st,
                                          const Fig2SessionPtr& s) {
  grpcx::H2Call& call = st.call();
  if (name == "HealthCheck") {
    (void)co_await st.Recv();
    if (auto r = ended(s); !r) co_return r;
    co_return co_await st.Send(takproto::MarshalHealth(1));
  }
  if (name == "SendOneBlob") {
    (void)co_await st.Recv();
    co_return co_await st.Send("");
  }
  if (name == "SendOneEvent") {
    auto m = co_await st.Recv();
    if (auto r = ended(s); !r) co_return r;
    if (!m) co_return std::unexpected(grpcx::StatusError(grpcx::InvalidArgument, m.error().message()));
    inbound(s, *m);
    co_return co_await st.Send("");
  }
  if (name == "ServerEventStream" || name == "ServerROLStream" || name == "BinaryMessageStream" ||
      name == "ClientFederateGroupsStream") {
    // ROL messages read together are stored and announced together, before
    // the stream waits (and at every way out of the loop).
    RolBatch rols;
    // Declared after rols and therefore destroyed before it, so the last commit still finds the
    // batch alive.
    struct Committed {
      Federation& f;
      RolBatch& b;
      ~Committed() { f.commitROL(b); }
    } committed{f_, rols};
    for (;;) {
      // Recv may wait, so the batch is committed once nothing more is buffered. If three messages
      // arrive together, the first two passes leave the batch open and it is committed after the
      // third, unless it fills up earlier.
      if (!rols.Empty() && (!st.Buffered() || rols.Full())) f_.commitROL(rols);
      auto m = co_await st.Recv();
      // Nothing more is taken from a federate whose hub client closed.
      if (auto r = ended(s); !r) co_return r;
      if (!m) {
        // ErrEnd is the peer's normal end of sending and leads to the reply below the loop. Other
        // errors end the call: as Cancelled for events, unchanged for the other streams.
        if (!m.error().Is(grpcx::ErrEnd)) {
          if (name == "ServerEventStream")
            co_return std::unexpected(grpcx::StatusError(grpcx::Cancelled, m.error().message()));
          co_return std::unexpected(m.error());
        }
        break;
      }
      if (name == "ServerEventStream") {
        inbound(s, *m);
      } else if (name == "ServerROLStream") {
        auto rol = takproto::UnmarshalROL(*m);
        if (!rol) continue;
        std::vector<std::string> in;
        if (auto p = s->c->fedPol()) in = p->in;
        f_.handleROL(s->c, in, nodeOf(*s), *rol, &rols);
      } else if (name == "ClientFederateGroupsStream") {
        auto g = takproto::UnmarshalFederateGroups(*m);
        // An unreadable or empty list is skipped, so the groups noted earlier stay in force.
        if (!g || g->Groups.empty()) continue;
        {
          std::lock_guard lk(mu_);
          s->groups = g->Groups;
        }
        if (auto p = s->c->fedPol()) f_.noteRemoteGroups(*p, g->Groups);
      }
    }
    if (name == "BinaryMessageStream") co_return co_await st.Send("");
    if (name == "ServerEventStream") {
      takproto::ServerVersion v{5, 4, 0, "kelb-tak", kVersion};
      co_return co_await st.Send(takproto::MarshalSubscription(identity(), "", &v));
    }
    co_return co_await st.Send(takproto::MarshalSubscription(identity(), "", nullptr));
  }
  if (name == "ServerFederateGroupsStream") {
    (void)co_await st.Recv();
    if (auto r = ended(s); !r) co_return r;
    std::vector<std::string> out;
    if (auto p = s->c->fedPol()) out = p->out;
    // The groups are sent once, as the policy has them now; the stream then stays open without
    // further messages until it is closed or interrupted.
    if (auto r = co_await st.Send(takproto::MarshalFederateGroups(0, false, out, {}, 0, 0)); !r) co_return r;
    while (!call.closed() && !call.interrupted()) co_await call.Wait();
    co_return ended(s);
  }
  if (name == "ClientEventStream") {
    co_await noteNode(s, st);
    co_return co_await streamEvents(st, s);
  }
  if (name == "ClientROLStream") {
    // Awaited first, because streamROL passes the node noted here to the snapshot.
    co_await noteNode(s, st);
    co_return co_await streamROL(st, s);
  }
  co_return std::unexpected(grpcx::Errorf(grpcx::Unimplemented, "unknown method {}", name));
}

net::awaitable<void> Fig2Server::serve(std::shared_ptr<const Fig2Peer> peer,
                                       std::shared_ptr<grpcx::H2Call> call) {
  const FederationDeps& d = f_.deps();
  auto token = d.rt->tasks().Join();
  if (!grpcx::IsGRPC(*call) || call->method() != "POST" || !call->path().starts_with(kFederatedChannel)) {
    if (call->Respond(415, {{"content-type", "text/plain; charset=utf-8"}})) {
      if (co_await call->Write(std::string(kOnlyGRPC))) (void)co_await call->End({});
    }
    co_return;
  }
  auto cfg = d.config();
  // A limit of zero or less in the configuration means 8388608 bytes (8 MiB), not unlimited.
  const std::int64_t max = cfg->limits.maxMessageBytes > 0 ? cfg->limits.maxMessageBytes : 8388608;
  ServerStream st(call, max);
  // The path "/com.atakmap.FederatedChannel/HealthCheck" gives "HealthCheck". An unknown name is
  // rejected only in method(), after a session has been acquired.
  const std::string name = call->path().substr(kFederatedChannel.size());
  if (name == "getIdentity") {
    (void)co_await st.Recv();
    Status r = co_await st.Send(takproto::MarshalIdentity(identity()));
    co_await st.Finish(r);
    co_return;
  }
  if (name == "GetAuthTokenByX509") {
    Status r = co_await issueTokenByX509(st, *peer);
    co_await st.Finish(r);
    co_return;
  }
  if (name == "Getx509Identity") {
    (void)co_await st.Recv();
    takproto::Blob b;
    b.Type = 1;
    // Without a PKI or a server leaf the blob is still sent, with its data left unset.
    if (d.pki) {
      if (pki::Certificate leaf = d.pki->ServerLeaf()) b.Data = leaf.DER();
    }
    Status r = co_await st.Send(takproto::MarshalBlob(b));
    co_await st.Finish(r);
    co_return;
  }
  auto s = acquire(*peer, call);
  if (!s) {
    co_await st.Finish(std::unexpected(s.error()));
    co_return;
  }
  // Releases on every way out of the coroutine, and holds its own pointer so that the session
  // lives until then.
  struct Release {
    Fig2Server& srv;
    Fig2SessionPtr s;
    const grpcx::H2Call* c;
    ~Release() { srv.release(s, c); }
  } rel{*this, *s, call.get()};
  // A session closed between the lookup and now ends this stream too.
  if ((*s)->c->IsClosed()) call->Interrupt();
  Status r = co_await method(name, st, *s);
  if (r) {
    co_await st.Finish(r);
  } else if (call->closed() && !grpcx::StatusOf(r.error())) {
    // The federate went away: nobody to answer.
  } else {
    co_await st.Finish(r);
  }
}

}  // namespace kelb::server
