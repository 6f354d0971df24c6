/*
 * Serves CoT over WebSocket, one XML event per text message. An HTTP request passes route, which
 * applies the address limits and the sign-in, and after the upgrade serve makes the hub client and
 * spawns two coroutines: writer drains the client's queue to the peer, reader parses messages and
 * hands them to the StreamService. Either one closes both the connection and the client when it
 * ends, but only reader takes the client out of the hub and the connection out of live_. The flag
 * stopped_ and the map live_ share mu_, so Stop reaches every connection that serve let in.
 */
#include "server/transport/websocket_port.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "json/writer.hpp"
#include "server/frame/reply.hpp"
#include "server/http/auth.hpp"
#include "server/http/frame.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "server/transport/listen.hpp"
#include "server/transport/stream_service.hpp"
#include "websocket/accept.hpp"
#include "websocket/conn.hpp"

namespace kelb::server {

namespace net = boost::asio;
using websocket::Conn;
using websocket::ConnPtr;
using Clock = std::chrono::steady_clock;

namespace {

// Most messages taken from the queue in one drain; they are still written one by one, each as its
// own WebSocket message.
constexpr std::size_t kWSWriteBatch = 256;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// One admitted WebSocket: its hub client and the writer's wake-up. It lives
// on the loop that accepted it, so wakes from other loops come in one batch
// per loop.
struct WsSession : std::enable_shared_from_this<WsSession>, Runtime::LoopTask {
  WsSession(ConnPtr c, Runtime* rt)
      : conn(std::move(c)), timer(conn->executor()), rt(rt), loop(rt->CurrentLoop()) {}
  ConnPtr conn;
  ClientPtr client;
  net::steady_timer timer;
  Runtime* const rt;
  const int loop;  // -1: made off the network threads
  // Remembers a wake that came while the writer was busy and not waiting on the timer; without it
  // that wake would be lost.
  bool woken = false;
  std::chrono::seconds idle{600};

  void wake() {
    if (loop >= 0) {
      rt->Hand(static_cast<std::size_t>(loop), shared_from_this());
      return;
    }
    // Off the network threads there is no loop to hand the session to, so the wake is posted to
    // the connection's executor.
    net::post(conn->executor(), [self = shared_from_this()] { self->OnLoop(); });
  }
  void OnLoop() noexcept override {
    woken = true;
    // Cancelling ends the writer's wait if there is one and does nothing otherwise; woken covers
    // that second case.
    timer.cancel();
  }
};

// Holds the session weakly: the session owns the client, whose queue holds this sink, and a strong
// pointer back would keep all three alive for good.
class WSWaker final : public QueueSink {
 public:
  explicit WSWaker(std::weak_ptr<WsSession> s) : s_(std::move(s)) {}
  void Wake() noexcept override {
    if (auto s = s_.lock()) s->wake();
  }

 private:
  std::weak_ptr<WsSession> s_;
};

// Sends queued messages until the connection closes, a write fails, or the client is closed and
// its queue is empty. On an empty queue it sleeps until OnLoop wakes it, then drains again.
net::awaitable<void> writer(std::shared_ptr<WsSession> s, Hub* hub) {
  std::vector<MessagePtr> batch;
  const ClientPtr c = s->client;
  while (!s->conn->Closed()) {
    batch.clear();
    std::size_t n = c->Out().Drain(batch, kWSWriteBatch);
    if (n == 0) {
      if (c->IsClosed()) break;
      if (!s->woken) {
        // This expiry is never reached, so only a cancel ends the wait; as_tuple returns the
        // cancellation as a value instead of throwing it.
        s->timer.expires_at(Clock::time_point::max());
        co_await s->timer.async_wait(net::as_tuple(net::use_awaitable));
      }
      // Cleared before the next drain: if a wake came during a write, the loop skips one sleep and
      // looks at the queue again.
      s->woken = false;
      continue;
    }
    bool ok = true;
    for (std::size_t i = 0; i < n && ok; ++i) {
      std::string_view xml = batch[i]->XML();
      // A peer that takes nothing for the idle time is gone.
      s->conn->SetWriteDeadline(Clock::now() + s->idle);
      auto st = co_await s->conn->WriteText(xml);
      if (!st) {
        ok = false;
        break;
      }
      c->Sent();
      // Counts the XML alone, without the WebSocket framing, and only after the write succeeded.
      hub->Bytes.fetch_add(xml.size(), std::memory_order_relaxed);
    }
    if (!ok) break;
  }
  s->conn->CloseNow();
  c->Close();
}

// Reads until an error, a close or the idle deadline, then does the whole clean-up of the session.
// It holds the port, so untrack still has a live object at the end.
net::awaitable<void> reader(std::shared_ptr<WebSocketPort> port, std::shared_ptr<WsSession> s,
                            StreamService* streams) {
  const StreamDeps& d = streams->deps();
  const ClientPtr c = s->client;
  std::string why;
  for (;;) {
    // Renewed before each read, so any message restarts the idle time, even one that is skipped
    // below.
    s->conn->SetReadDeadline(Clock::now() + s->idle);
    auto m = co_await s->conn->ReadMessage();
    if (!m) {
      why = m.error().message();
      break;
    }
    if (m->type != websocket::Opcode::Text) continue;
    auto ev = cot::Parse(m->data);
    if (!ev) {
      // One message is one event: a bad one costs only itself.
      port->countBadInput();
      d.log.Debug("websocket message is no CoT event", {{"remote", c->Remote}, {"err", ev.error()}});
      continue;
    }
    // Protocol negotiation belongs to streams; a WebSocket speaks XML.
    if (ev->Is("t-x-takp")) continue;
    streams->handleEvent(c, std::move(*ev));
  }
  s->conn->CloseNow();
  c->Close();
  d.hub->Remove(c);
  port->untrack(s->conn.get());
  d.log.Info(
      "client disconnected",
      {{"kind", c->Kind}, {"remote", c->Remote}, {"user", c->User()}, {"uid", c->UID()}, {"why", why}});
}

}  // namespace

WebSocketPort::WebSocketPort(StreamService& streams) : streams_(streams) {}

WebSocketPort::~WebSocketPort() = default;

// Succeeds with a null pointer when the configured port is zero or less, meaning the input is off;
// callers must tell that apart from an error.
Result<std::shared_ptr<WebSocketPort>> WebSocketPort::Start(StreamService& streams, HttpFrame& frame) {
  const StreamDeps& d = streams.deps();
  auto cfg = d.config();
  const int64_t port = cfg->ports.websocket;
  if (port <= 0) return std::shared_ptr<WebSocketPort>();
  std::string host = cfg->websocketBind.empty() ? cfg->bind : cfg->websocketBind;
  // An IPv6 address may be configured in brackets: "[::1]" becomes "::1" for the listener.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string address = listenAddress(host, port);
  if (port > 65535) return Failf("cannot listen on {}/tcp: bad port", address);
  auto p = std::make_shared<WebSocketPort>(streams);
  auto table = std::make_shared<RouteTable>();
  // The route holds the port weakly, so the route table does not keep it alive; once it is gone,
  // requests get a 503.
  std::weak_ptr<WebSocketPort> weak = p;
  // Sign-in may run a password check: the route runs on the blocking pool.
  table->add(Access::Public, "GET /{$}",
             [weak](Request& r, Response& w) {
               if (auto self = weak.lock()) {
                 self->route(r, w);
               } else {
                 writeText(w, 503, "shutting down");
               }
             },
             {.name = "webSocketCoT", .summary = "CoT over WebSocket", .blocking = true});
  ListenerSpec spec;
  spec.name = "websocket";
  spec.host = host;
  spec.port = static_cast<int>(port);
  spec.routes = std::move(table);
  auto bound = frame.listen(spec);
  if (!bound) return std::unexpected(portError("tcp", address, bound.error()));
  p->port_ = *bound;
  d.log.Info("websocket listening", {{"address", listenAddress(host, *bound)}});
  return p;
}

// Tries the Authorization header, then the token parameter, then the session cookie. An error
// means a credential was given and refused; a null identity means none was given, and route then
// decides about anonymous access. A refused header does not fall back to the later ones.
Result<IdentityPtr> WebSocketPort::wsIdentity(const Request& r) const {
  Directory& dir = *streams_.deps().dir;
  std::string host(hostPart(r.remote));
  std::string_view auth = ascii::TrimBlanks(r.header("Authorization"));
  if (startsWithNoCase(auth, "basic ")) {
    std::string raw;
    if (!json::DecodeBase64(ascii::TrimBlanks(auth.substr(6)), raw))
      return Fail("malformed basic credentials");
    auto colon = raw.find(':');
    if (colon == std::string::npos) return Fail("malformed basic credentials");
    // Splits at the first colon only, so a password may contain colons: "ann:a:b" is user "ann"
    // with password "a:b".
    return dir.CheckPassword(host, raw.substr(0, colon), raw.substr(colon + 1), PasswordUse::SignIn);
  }
  if (startsWithNoCase(auth, "bearer ")) return dir.CheckToken(host, ascii::TrimBlanks(auth.substr(7)));
  if (auto t = r.query("token"); t && !t->empty()) return dir.CheckToken(host, *t);
  if (auto id = r.cookie(kSessionCookie); id && !id->empty()) {
    // A stale cookie of the dashboard is no credential at all.
    if (auto s = dir.SessionFor(*id)) return dir.Identity(s->User, "session");
  }
  return IdentityPtr();
}

void WebSocketPort::route(Request& r, Response& w) {
  if (!websocket::IsUpgrade(r)) {
    writeText(w, 200, kHelp);
    return;
  }
  stats_.upgrades++;
  const StreamDeps& d = streams_.deps();
  auto cfg = d.config();
  std::string host(hostPart(r.remote));
  Hub& hub = *d.hub;
  // Both address limits come before wsIdentity, so a refused address costs no password check.
  if (!hub.allowConnect(host)) {
    stats_.refused++;
    d.log.Warn("connection refused: too many new connections from address",
               {{"kind", "websocket"}, {"remote", r.remote}});
    writeText(w, 429, "too many new connections from your address");
    return;
  }
  // Zero or less turns this limit off. With a limit of 3, an address that already counts 3 is
  // refused.
  if (cfg->limits.maxPerIP > 0 && hub.CountFrom(host) >= cfg->limits.maxPerIP) {
    stats_.refused++;
    d.log.Warn("connection refused: too many connections from address",
               {{"kind", "websocket"}, {"remote", r.remote}});
    writeText(w, 429, "too many connections from your address");
    return;
  }
  auto id = wsIdentity(r);
  if (!id) {
    stats_.signInFailed++;
    d.log.Warn(
        "websocket sign-in failed",
        {{"user", basicUserName(r.header("Authorization"))}, {"remote", r.remote}, {"err", id.error()}});
    // An unreachable directory says nothing about the credentials, so it is answered as an outage
    // and not as a denial.
    if (id.error().Is(ErrDirectoryUnreachable)) {
      Authenticator::unavailable(w, r, id.error().message());
      return;
    }
    Authenticator::deny(w, r, id.error().message());
    return;
  }
  IdentityPtr ident = *id;
  // The dashboard's cookie goes with an upgrade that any page makes; a
  // password or token in the request was put there on purpose.
  if (ident && ident->Via == "session") {
    r.identity = ident;
    if (refuseCrossOrigin(r, w, d.log, "cross-origin WebSocket refused")) {
      stats_.refused++;
      return;
    }
  }
  if (!ident) {
    if (!cfg->allowAnonymous && !cfg->websocketAnonymous) {
      stats_.signInFailed++;
      Authenticator::deny(w, r, "sign-in required");
      return;
    }
    ident = d.dir->Anonymous();
  }
  {
    // Answers 503 while the request is still plain HTTP. serve checks again, because Stop can run
    // between here and the end of the upgrade.
    std::lock_guard lk(mu_);
    if (stopped_) {
      writeText(w, 503, "shutting down");
      return;
    }
  }
  websocket::AcceptOptions o;
  if (cfg->limits.maxMessageBytes > 0) o.maxMessage = static_cast<std::size_t>(cfg->limits.maxMessageBytes);
  std::weak_ptr<WebSocketPort> weak = weak_from_this();
  // The callback gets its own copies of the address and identity, so it does not depend on the
  // request still existing.
  std::string remote = r.remote;
  (void)websocket::Accept(w, r, o, [weak, ident, remote](ConnPtr c) {
    auto self = weak.lock();
    if (!self) {
      c->CloseNow();
      return;
    }
    self->serve(std::move(c), ident, remote);
  });
}

void WebSocketPort::serve(ConnPtr c, IdentityPtr ident, std::string remote) {
  const StreamDeps& d = streams_.deps();
  auto cfg = d.config();
  {
    // Check and insert share one lock: either this sees stopped_, or Stop finds the connection in
    // live_.
    std::lock_guard lk(mu_);
    if (stopped_) {
      c->CloseNow();
      return;
    }
    live_.emplace(c.get(), c);
  }
  auto s = std::make_shared<WsSession>(c, d.rt);
  s->idle = std::chrono::seconds(cfg->limits.idleTimeoutSec > 0 ? cfg->limits.idleTimeoutSec : 600);
  Hub& hub = *d.hub;
  s->client = hub.NewClient("websocket", remote, ident);
  s->client->Loop = s->loop;
  std::weak_ptr<WsSession> weak = s;
  s->client->SetOnClose([weak] {
    if (auto s = weak.lock()) s->conn->CloseNow();
  });
  // The close handler and the sink are set before Add, since the hub may queue messages for the
  // client as soon as it knows it.
  s->client->Out().SetSink(std::make_shared<WSWaker>(weak));
  if (!hub.Add(s->client)) {
    stats_.refused++;
    d.log.Warn("connection refused: client limit reached", {{"kind", "websocket"}, {"remote", remote}});
    s->client->Close();
    c->CloseNow();
    // No reader was started that would do it, so the entry in live_ is removed here.
    untrack(c.get());
    return;
  }
  s->client->authed.store(true);
  stats_.admitted++;
  d.log.Info("client connected",
             {{"kind", "websocket"}, {"remote", remote}, {"user", ident->Name}, {"via", ident->Via}});
  Spawn(*d.rt, c->executor(), "websocket writer", d.log, writer(s, &hub));
  hub.Replay(s->client, cfg->replay, cfg->limits.replayLimit);
  if (d.afterAuth) d.afterAuth(s->client);
  // Spawned last, so no event from the client is handled before the replay and afterAuth have
  // returned.
  Spawn(*d.rt, c->executor(), "websocket reader", d.log, reader(shared_from_this(), s, &streams_));
}

// Callers still hold the connection, so its address cannot yet belong to a newer entry.
void WebSocketPort::untrack(Conn* c) {
  std::lock_guard lk(mu_);
  live_.erase(c);
}

// Closes the open connections and makes route and serve turn new ones away; a second call does
// nothing. The listener itself is not closed here.
void WebSocketPort::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  std::vector<ConnPtr> open;
  {
    std::lock_guard lk(mu_);
    for (auto& [p, w] : live_) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
  }
  // Closed outside the lock and through owning pointers, as the clean-up that follows takes mu_ in
  // untrack.
  for (auto& c : open) c->CloseNow();
}

}  // namespace kelb::server
