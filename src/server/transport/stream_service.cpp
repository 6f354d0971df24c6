/*
 * Accepts stream connections, gives each one an identity and decides what becomes of the events it
 * sends. An accept task per listener hands every admitted socket to a connection object on its own
 * runtime loop, and that object runs as a coroutine until it ends. A registry of weak references
 * under one mutex lets shutdown reach the live connections without keeping them alive. Identities
 * come from a client certificate, a token or a password. Incoming events pass through an ordered
 * chain of checks: control traffic is answered or dropped first, and only what remains reaches the
 * hub or, for archive-only inputs, just the archive.
 */
#include "server/transport/stream_service.hpp"

#include <openssl/x509.h>

#include <array>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pki/pki.hpp"
#include "pki/tls.hpp"
#include "server/http/auth.hpp"
#include "server/inputs/stats.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "server/transport/listen.hpp"
#include "server/transport/relay.hpp"
#include "server/transport/stream_conn.hpp"

namespace kelb::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

bool unroutedControlType(std::string_view type) {
  for (auto t : unroutedControlTypes()) {
    if (type == t) return true;
  }
  return false;
}

// The version offered here has to agree with answerProtocol, which accepts "1" and nothing else.
cot::Event ProtocolSupportEvent(std::string_view uid) {
  cot::Event ev = cot::New(std::string(uid), "t-x-takp-v", "m-g", std::chrono::minutes(1));
  ev.Detail().AddNew("TakControl").AddNew("TakProtocolSupport", "version", "1");
  return ev;
}

cot::Event ProtocolResponseEvent(std::string_view uid, bool ok) {
  cot::Event ev = cot::New(std::string(uid), "t-x-takp-r", "m-g", std::chrono::minutes(1));
  ev.Detail().AddNew("TakControl").AddNew("TakResponse", "status", ok ? "true" : "false");
  return ev;
}

cot::Event PongEvent() {
  return cot::New("takPong", "t-x-c-t-r", "h-g-i-g-o", std::chrono::seconds(20));
}

// The stop hook captures this, so the destructor has to remove it before the service's members go
// away.
StreamService::StreamService(StreamDeps deps) : d_(std::move(deps)) {
  stopId_ = d_.rt->stop().OnStop([this] { CloseAll(); });
}

StreamService::~StreamService() {
  d_.rt->stop().Remove(stopId_);
}

Result<std::shared_ptr<pki::SslContext>> StreamService::streamTLSConfig(bool requireClientCert) const {
  pki::StreamTLSOptions o;
  o.requireClientCert = requireClientCert;
  Directory* dir = d_.dir;
  // Captures the directory pointer rather than this: the check does not depend on the service, but
  // the directory has to outlive every context built here.
  o.isRevoked = [dir](std::string_view serial) { return dir->IsRevoked(serial); };
  auto ctx = pki::NewStreamTLSContext(d_.pki, std::move(o));
  if (!ctx) return std::unexpected(ctx.error());
  return std::make_shared<pki::SslContext>(std::move(*ctx));
}

void StreamService::track(const std::shared_ptr<StreamConn>& c) {
  std::lock_guard lk(mu_);
  live_.emplace(c.get(), c);
}

// Keyed by the raw address, which is only compared and never dereferenced.
void StreamService::untrack(StreamConn* c) {
  std::lock_guard lk(mu_);
  live_.erase(c);
}

// True at most once per 10 seconds, so a flood of refusals yields few log lines. After a line at
// 50000 ms, calls up to 59999 return false and one at 60000 may log. When several threads get
// there together, the compare-exchange succeeds for one and the others stay quiet.
bool StreamService::logFlood() {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = floodLogged_.load();
  return (last == 0 || now - last >= 10000) && floodLogged_.compare_exchange_strong(last, now);
}

// Takes strong references under the lock and closes after releasing it, so mu_ is not held while
// connections shut down; untrack needs the same mutex. Entries whose connection is already gone
// fail to lock and are skipped.
void StreamService::CloseAll() {
  std::vector<std::shared_ptr<StreamConn>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [p, w] : live_) {
      if (auto c = w.lock()) all.push_back(std::move(c));
    }
  }
  for (auto& c : all) c->closeAsync();
}

namespace {

constexpr int kAcceptsPerTurn = 512;

// Waits until connections are ready, then takes every one waiting in one
// turn of its loop (the loop also serves connections of its own), each
// straight onto the loop it will live on.
net::awaitable<void> acceptTask(StreamService* s, std::shared_ptr<Listener> l, std::string kind,
                                std::shared_ptr<pki::SslContext> tls, std::shared_ptr<const StreamInput> in) {
  Runtime& rt = *s->deps().rt;
  auto backoff = std::chrono::milliseconds(0);
  net::steady_timer pause(l->acceptor.get_executor());
  error_code ec;
  // With a blocking acceptor, the accept below would stall the whole loop once the queue is empty;
  // non-blocking, it reports would_block and the task waits instead.
  l->acceptor.non_blocking(true, ec);
  std::size_t loop = rt.NextLoop();
  // The socket is created on the loop its connection will live on, before accepting, so it never
  // has to move between loops. That is why a fresh one is made after each handover.
  tcp::socket sock(rt.Loop(loop));
  int inTurn = 0;
  while (!rt.stop().Fired() && l->acceptor.is_open()) {
    // A flood of connections does not keep the loop from its other work,
    // nor waits behind it: a turn of this loop can be long while it makes
    // handshakes, and what the kernel's accept queue does not hold is
    // dropped (and dialled again by the client only after a second or more).
    if (++inTurn > kAcceptsPerTurn) {
      inTurn = 0;
      co_await net::post(l->acceptor.get_executor(), net::use_awaitable);
      continue;
    }
    l->acceptor.accept(sock, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      inTurn = 0;
      // A failed wait leaves its error in ec and falls through to the handling below, where a
      // cancelled wait or a closed acceptor ends the task.
      co_await l->acceptor.async_wait(tcp::acceptor::wait_read, net::redirect_error(net::use_awaitable, ec));
      if (!ec) continue;
    }
    if (ec) {
      if (ec == net::error::operation_aborted || !l->acceptor.is_open() || rt.stop().Fired()) break;
      // Out of descriptors and the like: back off instead of spinning.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
      if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
      s->deps().log.Warn("accept failed", {{"kind", kind}, {"err", ec.message()}, {"retry", backoff}});
      pause.expires_after(backoff);
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (InDescriptorReserve(sock.native_handle(), DescriptorUse::Clients)) {
      // What is left of the descriptors is kept for HTTP, so that the API
      // and the dashboard stay reachable, and below it for files and the
      // store: a connection taking it would make the next accept fail.
      if (s->refusedOne())
        s->deps().log.Warn("connection refused: open files near the limit",
                           {{"kind", kind}, {"limit", static_cast<int64_t>(OpenFileSoftLimit())}});
      // accept needs a socket that is not open, so it is closed before reuse. The loop is not
      // advanced: the next connection takes the place of the refused one.
      sock.close(ec);
      continue;
    }
    auto conn = std::make_shared<StreamConn>(*s, std::move(sock), loop, kind, tls, in);
    s->serveConn(conn);
    loop = rt.NextLoop();
    sock = tcp::socket(rt.Loop(loop));
  }
}

}  // namespace

net::awaitable<void> StreamService::serveTask(StreamService* s, std::shared_ptr<StreamConn> c,
                                              StreamConn* raw) {
  // A guard rather than a call after run(), so the entry also goes when run() throws. It is
  // destroyed before the coroutine's parameters, so c still holds the connection while its address
  // is erased.
  struct Untrack {
    StreamService* s;
    StreamConn* c;
    ~Untrack() { s->untrack(c); }
  } u{s, raw};
  co_await c->run();
}

void StreamService::serveConn(std::shared_ptr<StreamConn> c) {
  stats_.accepted++;
  track(c);
  // The executor and raw pointer are read before c is moved into the task, since the order in
  // which call arguments are evaluated is not fixed.
  auto ex = c->executor();
  StreamConn* raw = c.get();
  Spawn(*d_.rt, ex, "stream connection", d_.log, serveTask(this, std::move(c), raw));
}

void StreamService::acceptLoop(std::shared_ptr<Listener> l, std::string kind,
                               std::shared_ptr<pki::SslContext> tls, std::shared_ptr<const StreamInput> in) {
  auto ex = l->acceptor.get_executor();
  Spawn(*d_.rt, ex, "accept " + kind, d_.log,
        acceptTask(this, std::move(l), std::move(kind), std::move(tls), std::move(in)));
}

Result<IdentityPtr> StreamService::identityFromCert(const pki::Certificate& cert) const {
  std::string cn = cert.CommonName();
  if (cn.empty()) return Fail("certificate has no common name");
  // The handshake refuses a revoked serial, but a connection made before the
  // revocation still brings it.
  if (d_.dir->IsRevoked(pki::SerialHex(cert))) return Fail("the certificate has been revoked");
  X509* x = cert.native();
  // The identity may outlive cert, so it takes its own reference, which X509_free drops with the
  // last shared owner, including on the error returns below.
  X509_up_ref(x);
  std::shared_ptr<x509_st> shared(x, X509_free);
  // These names get no directory account: the identity keeps the certificate's name but can send
  // to and receive from the anonymous group only.
  if (cn == "kelb-tak-selftest" || !ValidUserName(cn)) {
    auto id = std::make_shared<Identity>();
    id->Name = cn;
    id->Via = "cert";
    GroupMask anon = d_.dir->Mask({d_.dir->AnonGroup()});
    id->In = anon;
    id->Out = anon;
    id->Cert = std::move(shared);
    return IdentityPtr(std::move(id));
  }
  if (auto u = d_.dir->EnsureExternalUser(cn); !u) return std::unexpected(u.error());
  auto base = d_.dir->Identity(cn, "cert");
  if (!base) return std::unexpected(base.error());
  // Copied because the directory hands out a shared identity, while the certificate belongs to
  // this one connection.
  auto id = std::make_shared<Identity>(**base);
  id->Cert = std::move(shared);
  return IdentityPtr(std::move(id));
}

Result<IdentityPtr> StreamService::handleAuth(std::string_view remoteHost, const xmltree::Node& auth) const {
  const xmltree::Node* c = auth.Child("cot");
  const std::string& user = xmltree::AttrOf(c, "username");
  const std::string& password = xmltree::AttrOf(c, "password");
  // Clients that sign in through an identity provider send its token as the
  // password; a token that does not pass falls back to the password check.
  if (d_.tokenIdentity && looksLikeJWT(password)) {
    if (auto id = d_.tokenIdentity(password)) return id;
  }
  // With no user name, the password field is tried as a token of the directory's own.
  if (user.empty()) {
    if (password.empty()) return Fail("sign-in without a user name");
    return d_.dir->CheckToken(remoteHost, password);
  }
  return d_.dir->CheckPassword(remoteHost, user, password, PasswordUse::SignIn);
}

// Goes straight to one client, past the hub, and is kept out of replay and history. The flags are
// set before Send, because the message is shared from then on.
void StreamService::sendTo(const ClientPtr& c, cot::Event ev, bool forceXML, bool switchProto) {
  MessagePtr m = NewMessage(std::move(ev), nullptr, GroupMask{});
  m->ForceXML = forceXML;
  m->SwitchProto = switchProto;
  m->NoReplay = true;
  m->NoHistory = true;
  c->Send(m);
}

void StreamService::answerProtocol(const ClientPtr& c, const cot::Event& ev) {
  const std::string& version = xmltree::AttrOf(ev.D("TakControl", "TakRequest"), "version");
  auto cfg = d_.config();
  // The switch flag follows the verdict: a request for version "2", or any request while protobuf
  // is off, is answered "false" and the connection stays on XML.
  bool ok = cfg->protobuf && version == "1";
  // The answer travels as XML; after it both sides speak frames.
  sendTo(c, ProtocolResponseEvent(d_.serverUID ? d_.serverUID() : "kelb-tak", ok), true, ok);
  d_.log.Debug("protocol negotiation", {{"remote", c->Remote}, {"version", version}, {"accepted", ok}});
}

// Returns true when the event was a probe and is used up, even if nobody received it. A hello
// marks the sender as a probe client; other probe events go to every marked client except the
// sender, all sharing one message.
bool StreamService::routeProbe(const ClientPtr& c, const cot::Event& ev) {
  if (!ev.Is("t-x-kelb-probe")) return false;
  if (ev.Type == "t-x-kelb-probe-hello") {
    c->probe.store(true);
    return true;
  }
  MessagePtr m = NewMessage(ev, nullptr, GroupMask{});
  m->NoReplay = true;
  m->NoHistory = true;
  for (const ClientPtr& o : d_.hub->Clients()) {
    if (o.get() != c.get() && o->probe.load()) o->Send(m);
  }
  return true;
}

// The order of the checks matters. The protocol request has to be answered before the t-x-takp
// test, which would otherwise drop it, and even events that are dropped further down have touched
// the client.
void StreamService::handleEvent(const ClientPtr& c, cot::Event ev) {
  c->touch();
  if (ev.IsPing()) {
    sendTo(c, PongEvent(), false, false);
    return;
  }
  if (ev.Type == "t-x-takp-q") {
    answerProtocol(c, ev);
    return;
  }
  if (unroutedControlType(ev.Type) || ev.Is("t-x-takp")) return;
  if (routeProbe(c, ev)) return;
  if (d_.serverUID && !ev.FlowTag(d_.serverUID()).empty()) return;  // our own event coming back
  // An incognito client's events without a destination are dropped, while addressed ones and t-x-
  // control types still pass.
  if (c->incognito.load(std::memory_order_relaxed) && !ev.Is("t-x-") && ev.Dests().empty()) return;
  MessagePtr m = NewMessage(std::move(ev), c, c->InMask());
  d_.hub->Identify(c, m);
  if (!d_.hub->allowRead(*c, *m)) return;
  if (const InputConfig* in = c->input.get()) {
    // Counted after allowRead, so events the hub turns away do not show in the input's statistics.
    if (c->istats) c->istats->messages.fetch_add(1, std::memory_order_relaxed);
    // Set before the archive-only branch, which honours it: an input with both options neither
    // stores nor publishes.
    if (in->noArchive) m->NoHistory = true;
    if (in->archiveOnly) {
      archiveOnly(m);
      return;
    }
  }
  d_.hub->Publish(m);
}

void StreamService::archiveOnly(const MessagePtr& m) const {
  if (m->NoHistory || !d_.archive) return;
  const std::string& t = m->Event.Type;
  // Control events are not stored, with t-x-d-d as the one exception.
  if (t.starts_with("t-x-") && t != "t-x-d-d") return;
  d_.archive(m);
}

}  // namespace kelb::server
