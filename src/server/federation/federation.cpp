/*
 * Runs this server's federation listeners and its version 1 links. An accepted connection goes
 * from acceptTask through admitFederate to serveFederate (version 1) or to an HTTP/2 server
 * (version 2 and token port); connectFederation dials out and joins at serveFederate too. There a
 * reader and a writer task share the link's executor until the first error, and then everything
 * registered is undone. The registry, the listeners and fig2_ are guarded by mu_, while a Link
 * relies on its executor instead of a lock. StartV2 has to run before StartToken, which opens
 * nothing without fig2_.
 */
#include "server/federation/federation.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include "grpcx/h2.hpp"
#include "pki/pki.hpp"
#include "pki/tls.hpp"
#include "revocation/checker.hpp"
#include "server/federation/fed_hub.hpp"
#include "server/federation/fed_hub_edits.hpp"
#include "server/federation/fed_rol.hpp"
#include "server/federation/fed_seen.hpp"
#include "server/federation/federation2.hpp"
#include "server/federation/peer_certs.hpp"
#include "server/federation/peer_link.hpp"
#include "server/filter/checks.hpp"
#include "server/frame/admission.hpp"
#include "server/http/stream.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/runtime/revocation_wait.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "server/transport/listen.hpp"

namespace kelb::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// The most queued messages fedWriter joins into one write; between batches it looks again at
// whether the link has ended.
constexpr std::size_t kV1Batch = 64;
constexpr std::size_t kBuffer = 64 * 1024;

// Takes the first common name (a search from -1 begins at the first entry) and converts it to
// UTF-8. A missing name, a missing entry and a failed conversion all give an empty string.
std::string cnOf(X509_NAME* n) {
  if (!n) return {};
  const int i = X509_NAME_get_index_by_NID(n, NID_commonName, -1);
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates utf8 and leaves freeing it to the caller. The string is built with the
  // returned length, so a zero byte inside the name does not cut it short.
  const int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// The fingerprint of the root of the first verified chain that has one
// besides the leaf; empty for a federate trusted directly.
std::string chainCA(const std::vector<pki::Certificate>& chain) {
  // Leaf, intermediate and root give the root's fingerprint; a leaf alone gives an empty string.
  return chain.size() > 1 ? pki::HashHex(chain.back()) : std::string();
}

// Resolving and connecting of an outgoing link, cancelled as a whole by
// its deadline or the end of the entry.
struct DialState {
  DialState(const net::any_io_executor& ex, std::shared_ptr<void> link)
      : resolver(ex), sock(ex), timer(ex), link(std::move(link)) {}
  tcp::resolver resolver;
  tcp::socket sock;
  net::steady_timer timer;
  // Keeps the Link alive as long as this state, because closeLink holds a plain pointer to it.
  std::shared_ptr<void> link;
  std::function<void()> closeLink;
  // Set by the deadline alone, so connectFederation can tell a timeout from a stop, which cancels
  // the same operations.
  bool expired = false;
  // Covers each phase of a dial: cancel ends the resolving, closing sock ends the connecting, and
  // closeLink ends the handshake, by which time the socket has moved into the TLS stream.
  void abort() {
    resolver.cancel();
    error_code ignored;
    sock.close(ignored);
    if (closeLink) closeLink();
  }
};

// The errors that count as the peer hanging up; stream_truncated is a TCP close without the TLS
// closing alert. admitFederate logs them quietly, and fedReader words them as a normal end between
// frames.
bool closedByPeer(const error_code& ec) {
  return ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
         ec == net::error::connection_reset;
}

}  // namespace

std::string issuerCommonName(const pki::Certificate& cert) {
  return cert ? cnOf(X509_get_issuer_name(cert.native())) : std::string();
}

// Subject "alpha" with issuer "Root CA" gives "alpha (Root CA)"; without an issuer name it stays
// "alpha". The issuer keeps apart federates whose different CAs gave them the same common name.
std::string federateLinkName(const pki::Certificate& cert) {
  std::string name = cert.CommonName();
  std::string issuer = issuerCommonName(cert);
  if (!issuer.empty()) name += " (" + issuer + ")";
  return name;
}

// One version 1 connection, from the handshake to the clean-up. Every
// member is used on ex only.
struct Federation::Link : LinkAttempt {
  explicit Link(net::any_io_executor ex) : LinkAttempt(ex), readTimer(ex), writeTimer(ex) {}
  std::unique_ptr<Stream> stream;
  // Points to the object that stream owns; serveIncomingV2 clears it before it gives the stream
  // away.
  TlsStream* tls = nullptr;
  std::string remote;
  net::steady_timer readTimer, writeTimer;
  std::uint64_t readGen = 0, writeGen = 0;
  bool readTimedOut = false, writeTimedOut = false;
  // Stays set after close, so admitFederate can notice a close that came while it was waiting for
  // something else.
  bool shut = false;
  // The frame reader's buffer.
  std::vector<char> in = std::vector<char>(kBuffer);
  // Unread bytes are in[at, end). They outlast a call of readExact, since one read from the stream
  // may bring several frames.
  std::size_t at = 0, end = 0;

  // Closing the stream makes a pending read or write fail, which is how timers and stops reach the
  // reader and writer. Once the stream has been handed on, this just sets shut.
  void close() {
    shut = true;
    if (stream) stream->close();
  }
  // Starts a deadline that sets flag and closes the link. gen and flag are held by reference: gen
  // belongs to the Link, which self keeps alive, but flag may be a local of the caller, as in
  // admitFederate and refuseHTTP1. Such a caller must disarm before that local goes away.
  void arm(net::steady_timer& t, std::uint64_t& gen, bool& flag, std::chrono::milliseconds limit) {
    const std::uint64_t g = ++gen;
    t.expires_after(limit);
    t.async_wait([self = std::static_pointer_cast<Link>(shared_from_this()), g, &gen, &flag](error_code ec) {
      if (ec || g != gen) return;
      flag = true;
      self->close();
    });
  }
  // Raises the counter as well as cancelling, because cancel cannot recall a handler already
  // queued as expired. Without the new number, an operation that finished just in time could still
  // have its link closed.
  void disarm(net::steady_timer& t, std::uint64_t& gen) {
    ++gen;
    t.cancel();
  }
  // The reader's idle limit, counted from lastRead: one timer that is set
  // again only when it fires early, since setting it for every frame costs
  // a system call per frame.
  std::chrono::steady_clock::time_point lastRead;
  // With a limit of 60 s and frames awaited from 0 s and then from 45 s, the timer fires at 60 s,
  // finds 15 s passed and is set for 105 s. A disarm changes readGen and so ends the series.
  void watchIdle(std::chrono::milliseconds limit) {
    const std::uint64_t g = readGen;
    readTimer.expires_at(lastRead + limit);
    readTimer.async_wait(
        [self = std::static_pointer_cast<Link>(shared_from_this()), g, limit](error_code ec) {
          if (ec || g != self->readGen) return;
          if (std::chrono::steady_clock::now() - self->lastRead < limit) {
            self->watchIdle(limit);
            return;
          }
          self->readTimedOut = true;
          self->close();
        });
  }
};

namespace {

// Reads exactly n bytes onto out (which grows as they arrive, so a peer
// that announces a large frame and trickles pins no more than it sent).
net::awaitable<error_code> readExact(Federation::Link& l, std::string& out, std::size_t n) {
  // Uses up the buffer before it reads from the stream: with 4 bytes wanted and 3 buffered, it
  // appends 3, refills and appends the fourth.
  while (n > 0) {
    if (l.at == l.end) {
      auto [ec, got] = co_await l.stream->read(net::buffer(l.in.data(), l.in.size()));
      l.at = 0;
      l.end = got;
      // A read of nothing without an error counts as the end of the stream, or this loop would
      // spin. An error that comes along with bytes is put off: the bytes are used first, and a
      // further read has to report it.
      if (got == 0 && !ec) ec = net::error::eof;
      if (ec && got == 0) co_return ec;
      continue;
    }
    const std::size_t take = std::min(n, l.end - l.at);
    out.append(l.in.data() + l.at, take);
    l.at += take;
    n -= take;
  }
  co_return error_code{};
}

// Loops over partial writes until all bytes are out; limit covers the whole, not each piece. The
// caller keeps the memory behind bytes alive until this returns and starts no second write
// meanwhile, as the link has a single write timer.
net::awaitable<Status> writeFrames(std::shared_ptr<Federation::Link> l, std::string_view bytes,
                                   std::chrono::milliseconds limit) {
  l->arm(l->writeTimer, l->writeGen, l->writeTimedOut, limit);
  Stream::Buffers b;
  std::size_t done = 0;
  error_code ec;
  while (done < bytes.size() && !ec) {
    b.b[0] = net::const_buffer(bytes.data() + done, bytes.size() - done);
    b.n = 1;
    auto [e, n] = co_await l->stream->write(b);
    ec = e;
    done += n;
  }
  l->disarm(l->writeTimer, l->writeGen);
  // Asked before ec: the timer's close makes the write fail with an error that would hide the real
  // cause.
  if (l->writeTimedOut) co_return Fail("write timed out");
  if (ec) co_return Failf("write: {}", ec.message());
  co_return Ok();
}

}  // namespace

// Members are initialized in the order of their declaration, so d_ must stay declared ahead of
// trust_ and notes_, which read it after deps has been moved from.
Federation::Federation(FederationDeps deps, FedTimings t)
    : d_(std::move(deps)),
      t_(t),
      trust_(d_.log),
      notes_(std::make_unique<SeenNotes>(d_.rt, d_.seen, d_.log)) {}

Federation::~Federation() = default;

// ---- registry

void Federation::add(FedConn c) {
  std::lock_guard lk(mu_);
  // Read before the call below, whose arguments are evaluated in no fixed order and one of which
  // moves c. The entry holds the client, so its address cannot pass to another client while it is
  // listed.
  const Client* key = c.c.get();
  conns_.insert_or_assign(key, std::move(c));
}

void Federation::remove(const Client* c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
}

// Returns a copy, so callers can close clients or ask the hub without holding mu_. A link may end
// meanwhile; the copy still keeps its client object alive.
std::vector<FedConn> Federation::clients() const {
  std::lock_guard lk(mu_);
  std::vector<FedConn> out;
  out.reserve(conns_.size());
  for (const auto& [k, v] : conns_) out.push_back(v);
  return out;
}

// ---- policies

std::shared_ptr<const FedTrustPool> Federation::federationTrust() {
  // Asked for each incoming handshake and each dial without a trust file of its own, so changed
  // settings count from the next link on.
  auto cfg = d_.config();
  std::vector<pki::Certificate> pool = d_.pki ? d_.pki->ClientPool() : std::vector<pki::Certificate>{};
  return trust_.Get(pool, cfg->federation.trustedCAs, cfg->certificates.password);
}

// Makes the hub client of a link with the groups its policy allows, but does not add it to the
// hub: the caller first sets the close hook, the sink and any filter.
ClientPtr Federation::fedClient(std::string kind, std::string name, std::string remote,
                                std::shared_ptr<const FederationPolicy> p) const {
  FedMasks m = fedMasks(*p, *d_.dir);
  auto id = std::make_shared<Identity>();
  // Has to come before NewClient, which takes kind by move.
  id->Via = m.anonymous ? "anonymous" : kind;
  id->In = m.in;
  id->Out = m.out;
  id->Anon = true;
  ClientPtr c = d_.hub->NewClient(std::move(kind), std::move(remote), std::move(id));
  c->Name = std::move(name);
  c->authed.store(true);
  c->SetFedPol(std::move(p));
  return c;
}

// Works out the policy of each live link again from the current settings, using what the old
// policy keeps of the connect: fingerprint, name, CA, link groups and direction. Clients without a
// policy are passed over.
void Federation::refreshFedPolicies() {
  auto cfg = d_.config();
  for (const FedConn& fc : clients()) {
    auto p = fc.c->fedPol();
    if (!p) continue;
    FederationPolicy q = fedPolicyFor(*cfg, *d_.dir, p->id, p->name, p->caFP, p->link, p->outbound);
    q.name = p->name;
    // The token's group and ID belong to the session, not to the settings. If they were lost here,
    // enforceHubAdmission would skip the link's token check, since it passes over an empty
    // tokenGroup.
    q.tokenGroup = p->tokenGroup;
    q.tokenID = p->tokenID;
    // Read now, because q is moved into the client's new policy below.
    const bool disabled = q.disabled;
    FedMasks m = fedMasks(q, *d_.dir);
    fc.c->SetFedPol(std::make_shared<const FederationPolicy>(std::move(q)));
    // Groups an administrator took away (or renamed to names that cannot
    // exist) leave the link with the anonymous group, as a new link gets.
    auto id = std::make_shared<Identity>();
    id->Via = m.anonymous ? "anonymous" : "federation";
    id->In = m.in;
    id->Out = m.out;
    id->Anon = true;
    fc.c->SetIdentity(std::move(id));
    // Closed after the new policy is set, so the link's way out records the policy that disabled
    // it.
    if (disabled) fc.c->Close();
  }
}

// Without a policy source or a loaded policy nobody is refused. A refusal is logged here, so
// callers need not log it again.
bool Federation::hubDenies(const FederationPolicy& p, std::string_view name) const {
  if (!d_.hubPolicy) return false;
  auto h = d_.hubPolicy->Get();
  if (!h || !hubRefuses(*h, &p, name)) return false;
  d_.log.Warn("federation hub refused a federate that is not in the policy", {{"federate", name}});
  return true;
}

// Applies the hub policy to links that are already up. Links this server dialled are left alone,
// just as serveFederate asks hubDenies for inbound links only.
void Federation::enforceHubAdmission() {
  auto h = d_.hubPolicy ? d_.hubPolicy->Get() : nullptr;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (const FedConn& fc : clients()) {
    auto p = fc.c->fedPol();
    if (!p || p->outbound || fc.c->Kind != "federation") continue;
    if (hubDenies(*p, fc.c->Name)) {
      fc.c->Close();
    } else if (h && !p->tokenGroup.empty() && !hubTokenListed(*h, p->tokenGroup, p->tokenID, now)) {
      // A hub token that the policy no longer lists (or that ran out) ends
      // its sessions, as revoking it one by one does.
      d_.log.Info("federation hub token no longer valid, link closed", {{"federate", fc.c->Name}});
      fc.c->Close();
    }
  }
}

// Gives the reason why a leaf may not act as a federate, or nothing when it may. The trust pool
// includes the CA of this server's own clients, so a verified chain alone does not tell a federate
// from a user.
std::optional<std::string> Federation::userCertificate(const pki::Certificate& leaf,
                                                       const Config& cfg) const {
  const std::string fp = pki::HashHex(leaf);
  // A federates entry written for this very certificate makes it a federate.
  for (const FederateConfig& e : cfg.federation.federates) {
    if (normFingerprint(e.id) == fp) return std::nullopt;
  }
  bool user = false;
  if (!d_.selfTestFile.empty()) {
    // Read again for each federate, so a replaced self-test certificate counts at once. A file
    // that cannot be opened leaves this check out.
    std::ifstream in(d_.selfTestFile, std::ios::binary);
    if (in) {
      std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto certs = pki::ParseCertPEM(pem); certs && !certs->empty() && pki::HashHex(certs->front()) == fp)
        user = true;
    }
  }
  if (!user && d_.dir) {
    for (const User& u : d_.dir->Users()) {
      for (const CertRecord& r : u.certs) {
        // The stored hash goes through normFingerprint to be comparable with what HashHex writes.
        if (normFingerprint(r.hash) == fp) {
          user = true;
          break;
        }
      }
      if (user) break;
    }
  }
  if (!user) return std::nullopt;
  return std::string("certificate belongs to a user");
}

// ---- status

std::vector<FederateStatus> Federation::statusRows() const {
  // Joins two sources: name, direction, start and version come from the registry, the counters
  // from the hub's view of the client.
  std::vector<FederateStatus> rows;
  for (const FedConn& fc : clients()) {
    ClientView v = d_.hub->View(fc.c);
    FederateStatus s;
    s.name = fc.name;
    s.remote = fc.c->Remote;
    s.direction = fc.dir;
    s.since = fc.since;
    s.contacts = v.Contacts;
    s.rx = v.Rx;
    s.tx = v.Tx;
    s.version = fc.version;
    rows.push_back(std::move(s));
  }
  return rows;
}

boost::json::object Federation::federationStatus() const {
  auto cfg = d_.config();
  boost::json::object o;
  o["enabled"] = cfg->federation.enabled;
  o["port"] = cfg->ports.federation;
  o["portV2"] = cfg->ports.federationV2;
  boost::json::array groups;
  for (const std::string& g : cfg->federation.groups) groups.emplace_back(g);
  o["groups"] = std::move(groups);
  // Counts configured entries, not the certificates in them: one file with three certificates
  // counts as 1.
  o["trusted"] = static_cast<std::int64_t>(cfg->federation.trustedCAs.size());
  o["federates"] = federatesJSON();
  return o;
}

boost::json::array Federation::federatesJSON() const {
  boost::json::array rows;
  for (const FederateStatus& s : statusRows()) {
    boost::json::object r;
    r["name"] = s.name;
    r["remote"] = s.remote;
    r["direction"] = s.direction;
    r["since"] = statusTime(s.since);
    r["contacts"] = s.contacts;
    r["rx"] = s.rx;
    r["tx"] = s.tx;
    r["version"] = s.version;
    rows.push_back(std::move(r));
  }
  return rows;
}

// ---- the listener

namespace {

// The listener's TLS settings: TLS 1.2 at least, a verified client
// certificate required, no resumption. A resumed session would skip the
// trust and user-certificate checks of a handshake after trust was taken
// away: every link shakes hands in full.
Result<std::shared_ptr<SSL_CTX>> listenerContext(const std::shared_ptr<const pki::PKI>& p) {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return Fail("federation: cannot make a TLS context");
  // ctx owns raw from here on, so an early return frees it.
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  if (auto st = pki::UseServerCert(raw, p); !st) return std::unexpected(st.error());
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Resumption has several ways in: the cache serves session IDs, NO_TICKET turns off the
  // stateless tickets, and TLS 1.3 would still send stateful ones unless their number is zero.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(raw, 0);
  return ctx;
}

// "h2" when the client offers it; otherwise no protocol, and the
// connection is answered over HTTP/1.1 with the refusal text.
int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void*) {
  // The offer is a list of names, each after a length byte. For 8 "http/1.1" 2 "h2" (12 bytes), i
  // goes from 0 to 9, where n is 2 and the name matches. A length that runs past the end stops the
  // search.
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (n == 2 && in[i + 1] == 'h' && in[i + 2] == '2') {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  // NOACK lets the handshake go on without a protocol; a fatal alert would leave serveIncomingV2
  // no connection to answer on.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// Federation turned off or a port of 0 is no error: it returns Ok without a listener. The TLS
// settings are made before the port is opened, so an unusable certificate leaves no open port
// behind.
Status Federation::Start() {
  auto cfg = d_.config();
  if (!cfg->federation.enabled || cfg->ports.federation <= 0) return Ok();
  auto ctx = listenerContext(d_.pki);
  if (!ctx) return std::unexpected(ctx.error());
  auto l = d_.listen(cfg->ports.federation);
  if (!l) return std::unexpected(l.error());
  tlsCtx_ = *ctx;
  {
    std::lock_guard lk(mu_);
    listener_ = *l;
  }
  Spawn(*d_.rt, (*l)->acceptor.get_executor(), "federation listener", d_.log,
        acceptTask(*l, tlsCtx_, PortKind::V1));
  d_.log.Info("federation listening", {{"port", static_cast<std::int64_t>((*l)->port())}});
  return Ok();
}

// Works like Start, but picks h2 by ALPN and makes fig2_ before the accept task is started, since
// serveIncomingV2 drops a connection when there is none.
Status Federation::StartV2() {
  auto cfg = d_.config();
  if (!cfg->federation.enabled || cfg->ports.federationV2 <= 0) return Ok();
  auto ctx = listenerContext(d_.pki);
  if (!ctx) return std::unexpected(ctx.error());
  SSL_CTX_set_alpn_select_cb(ctx->get(), &selectH2, nullptr);
  auto l = d_.listen(cfg->ports.federationV2);
  if (!l) return std::unexpected(l.error());
  tlsCtxV2_ = *ctx;
  {
    std::lock_guard lk(mu_);
    listenerV2_ = *l;
    fig2_ = std::make_shared<Fig2Server>(*this);
  }
  Spawn(*d_.rt, (*l)->acceptor.get_executor(), "federation v2 listener", d_.log,
        acceptTask(*l, tlsCtxV2_, PortKind::V2));
  d_.log.Info("federation v2 listening", {{"port", static_cast<std::int64_t>((*l)->port())}});
  return Ok();
}

// Without the fig2_ that StartV2 makes, this returns Ok and opens no port. A token port that is
// not set becomes 9002.
Status Federation::StartToken() {
  auto cfg = d_.config();
  const FederationTokenAuth& ta = cfg->federation.tokenAuth;
  if (!cfg->federation.enabled || !ta.enabled || !fig2()) return Ok();
  auto ctx = listenerContext(d_.pki);
  if (!ctx) return std::unexpected(ctx.error());
  // A certificate is optional here (a bearer token stands in for it), but
  // one that is presented is verified.
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx->get(), &selectH2, nullptr);
  auto l = d_.listen(ta.port > 0 ? ta.port : 9002);
  if (!l) return std::unexpected(l.error());
  tlsCtxToken_ = *ctx;
  {
    std::lock_guard lk(mu_);
    listenerToken_ = *l;
  }
  Spawn(*d_.rt, (*l)->acceptor.get_executor(), "federation token listener", d_.log,
        acceptTask(*l, tlsCtxToken_, PortKind::Token));
  d_.log.Info("federation token port listening", {{"port", static_cast<std::int64_t>((*l)->port())}});
  if (ta.allowWithoutTlsCertificate)
    d_.log.Warn(
        "federation tokens are issued for certificates not shown on the connection: anyone holding a "
        "federate's certificate (which is public) can get a token in its name",
        {{"setting", "federation.tokenAuth.allowWithoutTlsCertificate"}});
  return Ok();
}

void Federation::ReleaseListeners() {
  // Moved out under the lock and released when these locals go, so no listener is destroyed while
  // mu_ is held. acceptTask has its own reference, so a listener can live on until that task ends.
  std::shared_ptr<Listener> v1, v2, token;
  {
    std::lock_guard lk(mu_);
    v1 = std::move(listener_);
    v2 = std::move(listenerV2_);
    token = std::move(listenerToken_);
  }
}

// Gives 0 while there is no listener: before the start, and again after ReleaseListeners.
int Federation::portToken() const {
  std::lock_guard lk(mu_);
  return listenerToken_ ? listenerToken_->port() : 0;
}

int Federation::portV2() const {
  std::lock_guard lk(mu_);
  return listenerV2_ ? listenerV2_->port() : 0;
}

std::shared_ptr<Fig2Server> Federation::fig2() const {
  std::lock_guard lk(mu_);
  return fig2_;
}

int Federation::port() const {
  std::lock_guard lk(mu_);
  return listener_ ? listener_->port() : 0;
}

net::awaitable<void> Federation::acceptTask(std::shared_ptr<Listener> l, std::shared_ptr<void> keep,
                                            PortKind kind) {
  Runtime& rt = *d_.rt;
  net::steady_timer pause(l->acceptor.get_executor());
  // A plain view of the context; keep owns it for as long as this task runs.
  SSL_CTX* ctx = static_cast<SSL_CTX*>(keep.get());
  while (!rt.stop().Fired() && l->acceptor.is_open()) {
    // The socket gets its event loop before the accept. The Link takes its executor from the
    // socket, so the connection's work stays on that loop while accepting goes on here.
    tcp::socket sock(rt.Loop(rt.NextLoop()));
    auto [ec] = co_await l->acceptor.async_accept(sock, net::as_tuple(net::use_awaitable));
    if (ec) {
      if (ec == net::error::operation_aborted || !l->acceptor.is_open() || rt.stop().Fired()) break;
      // Other errors, such as running out of file descriptors, can come back at once; the pause
      // keeps the loop from spinning on them.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    if (RefuseNearFileLimit(sock.native_handle(), d_.log, "federation")) {
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    // Frames are small and sent as events come: without this, Nagle's
    // algorithm and the peer's delayed acknowledgements hold them for tens
    // of milliseconds when traffic is light.
    boost::system::error_code nec;
    sock.set_option(tcp::no_delay(true), nec);
    auto link = std::make_shared<Link>(sock.get_executor());
    auto tls = makeTlsStream(std::move(sock), ctx, false);
    // Taken before tls is moved: the object stays in place when its owner changes, so the pointer
    // remains valid.
    link->tls = tls.get();
    link->remote = tls->remote();
    link->stream = std::move(tls);
    if (kind != PortKind::V1) {
      Spawn(rt, link->ex, "federation v2 connection", d_.log, serveIncomingV2(link, kind == PortKind::Token));
    } else {
      Spawn(rt, link->ex, "federation connection", d_.log, serveIncoming(link));
    }
  }
}

namespace {

// Ends a connection's life with the server's: the stop closes it, and the
// end of the task closes it too.
struct StopEnd {
  // The hook holds a weak pointer so that it does not prolong the link's life. It posts the close
  // because a stop may fire on another thread, and a Link may be touched on its own executor only.
  StopEnd(Runtime& rt, std::shared_ptr<Federation::Link> link) : rt(rt), link(std::move(link)) {
    std::weak_ptr<Federation::Link> weak = this->link;
    id = rt.stop().OnStop([weak] {
      if (auto l = weak.lock()) net::post(l->ex, [l] { l->close(); });
    });
  }
  ~StopEnd() {
    rt.stop().Remove(id);
    link->close();
  }
  Runtime& rt;
  std::shared_ptr<Federation::Link> link;
  StopSignal::Id id = 0;
};

}  // namespace

// Takes an incoming connection through the handshake and the certificate checks. No value means
// refused; an empty chain, possible with certOptional alone, means a peer without a certificate;
// otherwise the verified chain comes back, leaf first.
net::awaitable<std::optional<std::vector<pki::Certificate>>> Federation::admitFederate(
    std::shared_ptr<Link> link, bool certOptional) {
  Runtime& rt = *d_.rt;
  auto trust = federationTrust();
  SSL* ssl = link->tls->ssl();
  // The store is set per connection, not on the shared context, so changed trust counts from the
  // next handshake. set1 takes its own reference, so a pool rebuilt meanwhile does not pull the
  // store away.
  if (!ssl || !trust->store || SSL_set1_verify_cert_store(ssl, trust->store.native()) != 1)
    co_return std::nullopt;
  bool expired = false;
  link->arm(link->readTimer, link->readGen, expired, t_.handshake);
  auto [hec, ignored] = co_await link->tls->async_handshake(net::as_tuple(net::use_awaitable));
  link->disarm(link->readTimer, link->readGen);
  auto refuse = [&](std::string_view err, bool quiet) {
    d_.log.Log(quiet ? Level::Debug : Level::Warn, "federate handshake failed",
               {{"remote", link->remote}, {"err", err}});
  };
  // expired counts even without an error: the timer may fire just as the handshake completes, and
  // by then it has closed the link.
  if (hec || expired) {
    std::string why = expired ? std::string("TLS handshake timed out") : hec.message();
    // The verify result, such as an expired certificate, says more than the general TLS error. A
    // peer that merely hung up is logged at debug level.
    const long vr = SSL_get_verify_result(ssl);
    if (!expired && vr != X509_V_OK) why = X509_verify_cert_error_string(vr);
    refuse(why, !expired && closedByPeer(hec));
    co_return std::nullopt;
  }
  std::vector<pki::Certificate> chain = pki::VerifiedChain(ssl);
  // A peer that showed a certificate without a verified chain does not pass here; it is refused
  // below.
  if (chain.empty() && certOptional && !SSL_get0_peer_certificate(ssl)) {
    if (link->shut) co_return std::nullopt;
    co_return chain;
  }
  if (chain.empty()) {
    refuse("no client certificate", false);
    co_return std::nullopt;
  }
  // The server's own list is asked first, so a serial refused there does not wait for the
  // revocation check that follows.
  if (d_.dir && d_.dir->IsRevoked(pki::SerialHex(chain.front()))) {
    refuse("certificate revoked", false);
    co_return std::nullopt;
  }
  if (Status st = co_await revocationOffLoop(d_.revocation, rt, chain); !st) {
    refuse(st.error().message(), false);
    co_return std::nullopt;
  }
  auto cfg = d_.config();
  if (auto why = userCertificate(chain.front(), *cfg)) {
    refuse(*why, false);
    co_return std::nullopt;
  }
  // The server's stop may have closed the link during the awaited check.
  if (link->shut) co_return std::nullopt;
  co_return chain;
}

net::awaitable<void> Federation::serveIncoming(std::shared_ptr<Link> link) {
  StopEnd stopEnd(*d_.rt, link);
  auto chain = co_await admitFederate(link);
  if (!chain) co_return;
  std::string name = federateLinkName(chain->front());
  // Needed when the certificate has neither a subject nor an issuer common name.
  if (name.empty()) name = link->remote;
  std::string ca = chainCA(*chain);
  pki::Certificate leaf = chain->front();
  Status st = co_await serveFederate(link, name, "inbound", nullptr, std::move(leaf), std::move(ca));
  d_.log.Info("federate disconnected",
              {{"federate", name}, {"err", st ? std::string() : st.error().message()}});
}

namespace {

// A client that did not choose HTTP/2: its request head is read (within the
// header limits) and answered with the refusal text.
net::awaitable<void> refuseHTTP1(std::shared_ptr<Federation::Link> l, std::chrono::milliseconds limit) {
  bool expired = false;
  l->arm(l->readTimer, l->readGen, expired, limit);
  std::string head;
  std::vector<char> buf(16 * 1024);
  // Ends at the blank line or once the head has passed 1 MiB. The size is tested before each read,
  // so the head can end up to 16 KiB above that.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() <= (1u << 20)) {
    auto [ec, n] = co_await l->stream->read(net::buffer(buf.data(), buf.size()));
    head.append(buf.data(), n);
    if (ec || n == 0) break;
  }
  l->disarm(l->readTimer, l->readGen);
  // An incomplete head gets no answer; when the caller returns, its StopEnd closes the link.
  if (expired || head.find("\r\n\r\n") == std::string::npos) co_return;
  std::string reply = fmt::format(
      "HTTP/1.1 415 Unsupported Media Type\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      kOnlyGRPC.size(), kOnlyGRPC);
  Stream::Buffers b;
  std::size_t done = 0;
  while (done < reply.size()) {
    b.b[0] = net::const_buffer(reply.data() + done, reply.size() - done);
    b.n = 1;
    auto [ec, n] = co_await l->stream->write(b);
    if (ec) co_return;
    done += n;
  }
  l->stream->shutdownSend();
}

}  // namespace

net::awaitable<void> Federation::serveIncomingV2(std::shared_ptr<Link> link, bool tokenPort) {
  StopEnd stopEnd(*d_.rt, link);
  auto chain = co_await admitFederate(link, tokenPort);
  if (!chain) co_return;
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  // Without an agreed protocol proto is null and len is 0, so the length is tested before any byte
  // is looked at.
  SSL_get0_alpn_selected(link->tls->ssl(), &proto, &len);
  if (len != 2 || proto[0] != 'h' || proto[1] != '2') {
    co_await refuseHTTP1(link, std::chrono::milliseconds(20000));
    co_return;
  }
  std::shared_ptr<Fig2Server> srv = fig2();
  if (!srv) co_return;
  auto peer = std::make_shared<Fig2Peer>();
  peer->chain = std::move(*chain);
  peer->remote = link->remote;
  peer->tokenPort = tokenPort;
  std::shared_ptr<const Fig2Peer> cpeer = peer;
  // The calls on this connection share one peer record with the chain verified above, and the
  // handler keeps the server object alive for them.
  grpcx::H2Handler h = [srv, cpeer](std::shared_ptr<grpcx::H2Call> c) {
    return srv->serve(cpeer, std::move(c));
  };
  // The stream leaves the link here, so StopEnd's close no longer reaches it. The hook below lets
  // a stop close the HTTP/2 server instead.
  link->tls = nullptr;
  auto h2 = grpcx::H2Server::Make(std::move(link->stream), std::move(h));
  StopSignal::Id id = d_.rt->stop().OnStop([w = std::weak_ptr<grpcx::H2Server>(h2)] {
    if (auto s = w.lock()) s->Close();
  });
  co_await h2->Run();
  d_.rt->stop().Remove(id);
}

void Federation::commitROL(RolBatch& batch) {
  if (d_.commitROL) d_.commitROL(batch);
}

// When a full handler is set, it gets the ROL whole, batch included. Without one, "package"
// commands go to rolPackage with the groups rolLocalGroups allows, and other ROLs are logged and
// dropped.
void Federation::handleROL(const ClientPtr& c, const std::vector<std::string>& in, const std::string& node,
                           const takproto::ROL& rol, RolBatch* batch) {
  if (d_.handleROL) {
    d_.handleROL(c, in, node, rol, batch);
    return;
  }
  if (ROLCommand cmd = parseROL(rol.Program); cmd.noun == "package" && d_.rolPackage) {
    d_.rolPackage(c, cmd.verb, cmd.body, rol.Payload, rolLocalGroups(rol.Groups, in));
    return;
  }
  d_.log.Debug("federated ROL not handled", {{"federate", c->Name}, {"noun", parseROL(rol.Program).noun}});
}

// ---- one link

namespace {

// Reads frames, each a 4-byte length and a body, until something fails, and reports the cause
// through fail, for which serveFederate is waiting.
net::awaitable<void> fedReader(Federation* f, std::shared_ptr<Federation::Link> l, std::int64_t limit,
                               std::string name) {
  std::string head, body;
  l->lastRead = std::chrono::steady_clock::now();
  // The handshake timer used the same counter; a new number keeps a handler left over from it from
  // matching.
  ++l->readGen;
  l->watchIdle(f->timings().readIdle);
  for (;;) {
    // Set once per frame, before its header is read. The limit thus covers the wait and the whole
    // frame: a body that trickles in must be complete in time as well.
    l->lastRead = std::chrono::steady_clock::now();
    head.clear();
    error_code ec = co_await readExact(*l, head, 4);
    if (!ec) {
      const auto* p = reinterpret_cast<const unsigned char*>(head.data());
      // The length is big-endian: bytes 00 00 01 02 give 258. They are read as unsigned, because a
      // negative char would spoil the result.
      const std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
      // Tested before any of the body is taken in. The link ends here, since the next header could
      // be reached only by reading through the oversized body.
      if (static_cast<std::uint64_t>(len) > static_cast<std::uint64_t>(limit)) {
        l->fail(Error(fmt::format("federated message of {} bytes exceeds the limit", len)));
        break;
      }
      body.clear();
      ec = co_await readExact(*l, body, len);
      if (!ec) {
        auto fe = takproto::UnmarshalFed(body);
        // The body has been read in full, so the next header follows in place and a message that
        // does not parse does not cost the link.
        if (!fe) {
          f->deps().log.Debug("bad federated message", {{"federate", name}, {"err", fe.error()}});
          continue;
        }
        l->client->touch();
        f->federatedIn(l->client, std::move(*fe));
        continue;
      }
    }
    // The timers close the stream, and the read then fails with an error that does not tell why;
    // the flags do. A write timeout ends up here as well, as both directions share the stream.
    if (l->readTimedOut) {
      l->fail(Error("read timed out"));
    } else if (l->writeTimedOut) {
      l->fail(Error("write timed out"));
    } else if (head.empty() && closedByPeer(ec)) {
      l->fail(Error("federate closed the connection"));
    } else {
      l->fail(Error(fmt::format("read: {}", ec.message())));
    }
    break;
  }
  l->disarm(l->readTimer, l->readGen);
}

// Empties the client's queue batch by batch and sleeps when it is empty. The frames of a batch are
// joined into one write, and tx grows by the frames written, not by the messages drained.
net::awaitable<void> fedWriter(Federation* f, std::shared_ptr<Federation::Link> l) {
  std::vector<MessagePtr> batch;
  std::string buf;
  Hub& hub = *f->deps().hub;
  while (!l->first) {
    if (l->client->IsClosed()) {
      l->fail(Error("federate closed"));
      break;
    }
    batch.clear();
    const std::size_t n = l->client->Out().Drain(batch, kV1Batch);
    if (n > 0) {
      buf.clear();
      std::uint64_t count = 0;
      for (std::size_t i = 0; i < n; ++i) {
        // A data package offer waits for its file to reach the federate.
        if (batch[i]->Event.Type == "b-f-t-r" && f->deps().pushPackage &&
            f->deps().pushPackage(l->client, batch[i]))
          continue;
        auto fe = f->fedOutEvent(*l->client, *batch[i]);
        if (!fe) continue;
        buf += takproto::FedFrame(takproto::MarshalFed(*fe));
        ++count;
      }
      if (!buf.empty()) {
        Status st = co_await writeFrames(l, buf, f->timings().write);
        if (!st) {
          l->fail(st.error());
          break;
        }
        l->client->tx.fetch_add(count, std::memory_order_relaxed);
        hub.Bytes.fetch_add(buf.size(), std::memory_order_relaxed);
      }
      // Drains again before any sleep, as more may have been queued during the write.
      continue;
    }
    // woken records a wake that came while this task was busy; the wait is then skipped, so a
    // message queued meanwhile is not left lying. The timer has no deadline of its own and serves
    // as a signal.
    if (!l->woken) {
      l->wake.expires_at(net::steady_timer::time_point::max());
      co_await l->wake.async_wait(net::as_tuple(net::use_awaitable));
    }
    l->woken = false;
  }
}

}  // namespace

// Runs a version 1 link from its policy to the clean-up, and returns an error in every case, since
// the end of a link has a reason. e is null for accepted links and gives the peer's settings for
// dialled ones.
net::awaitable<Status> Federation::serveFederate(std::shared_ptr<Link> link, std::string name,
                                                 std::string dir, PeerLinkPtr e, pki::Certificate x,
                                                 std::string caFP) {
  auto cfg = d_.config();
  const bool outbound = dir == "outbound";
  FederationPolicy p = fedPolicyFor(
      *cfg, *d_.dir, certFingerprint(x ? &x : nullptr), name, caFP,
      e ? std::vector<std::string>(e->cfg.groups.begin(), e->cfg.groups.end()) : std::vector<std::string>{},
      outbound);
  if (e) p.name = e->cfg.name;
  if (p.disabled || (!outbound && hubDenies(p, name))) co_return Fail("this federate is disabled");
  auto policy = std::make_shared<const FederationPolicy>(p);
  ClientPtr k = fedClient("federation", name, link->remote, policy);
  link->client = k;
  std::weak_ptr<LinkAttempt> weak = link;
  // The link holds the client and the client holds this hook, so a strong pointer here would keep
  // both alive for good.
  k->SetOnClose([weak] {
    if (auto a = weak.lock()) a->failLater(Error("federate closed"));
  });
  k->Out().SetSink(std::make_shared<AttemptWaker>(weak));
  if (e) {
    if (receiveOnly(e->cfg)) k->SetFilter([](const Message&) { return false; });
    // The client is not registered yet, so leaving here needs no clean-up.
    if (auto st = applyLinkArea(*k, e->cfg.area, d_.log); !st) co_return st;
  }
  const pki::Certificate* cert = x ? &x : nullptr;
  noteFederate(p, link->remote, "v1", dir, cert, true);
  // Filter, area, close hook and sink are in place before the hub knows the client. What the hub
  // queues while the opening is sent waits for fedWriter.
  d_.hub->Add(k);
  add(FedConn{k, name, dir, std::chrono::system_clock::now(), "v1"});
  StopSignal::Id lifeId = 0;
  if (e) {
    std::lock_guard lk(e->mu);
    e->client = k;
    lifeId = e->life.OnStop([weak] {
      if (auto a = weak.lock()) a->failLater(Error("peer link stopped"));
    });
  }
  StopSignal::Id stopId = d_.rt->stop().OnStop([weak] {
    if (auto a = weak.lock()) a->failLater(Error("server stopped"));
  });
  d_.log.Info("federate connected", {{"federate", name}, {"direction", dir}, {"remote", link->remote}});

  Error reason("federate closed");
  {
    std::string opening;
    // Sent before the writer task exists, so the stream has one writer at a time and the opening
    // events go ahead of the queue.
    for (const takproto::FedEvent& fe : fedInitial(*k, policy->out)) {
      opening += takproto::FedFrame(takproto::MarshalFed(fe));
    }
    Status st = opening.empty() ? Ok() : co_await writeFrames(link, opening, t_.write);
    if (!st) {
      reason = st.error();
    } else {
      d_.hub->Replay(k, "sa", cfg->limits.replayLimit);
      // Zero or less stands for 8 MiB (8 * 1024 * 1024 = 8388608). fedReader compares as unsigned,
      // where a negative limit would become a huge one.
      std::int64_t limit = cfg->limits.maxMessageBytes > 0 ? cfg->limits.maxMessageBytes : 8388608;
      Spawn(*d_.rt, link->ex, "federation writer", d_.log, fedWriter(this, link));
      Spawn(*d_.rt, link->ex, "federation reader", d_.log, fedReader(this, link, limit, name));
      reason = co_await link->firstError();
    }
  }
  // Reached after a failed opening too. The link's own close comes last and makes any read or
  // write still pending fail.
  k->Close();
  d_.rt->stop().Remove(stopId);
  if (e) e->life.Remove(lifeId);
  remove(k.get());
  d_.hub->Remove(k);
  if (e) {
    std::lock_guard lk(e->mu);
    // Another link of the same entry may have put its client here by now; that one must stay.
    if (e->client == k) e->client.reset();
  }
  // Uses the client's present policy, which refreshFedPolicies may have exchanged since the
  // connect.
  noteFederate(*k->fedPol(), link->remote, "v1", dir, cert, false);
  link->close();
  co_return std::unexpected(std::move(reason));
}

// ---- the outgoing dial

Result<std::shared_ptr<SSL_CTX>> Federation::outgoingTLS(const PeerConfig& pc, const Config& cfg,
                                                         bool serverCert, pki::Certificate* own) {
  // The certificate to show is the entry's own file, else the server certificate if serverCert
  // asks for it, else none. own, when given, receives the leaf in use and is otherwise left
  // untouched.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Fail("cannot make a TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  const std::string password = pc.certPassword.empty() ? cfg.certificates.password : pc.certPassword;
  auto useCert = [&](const pki::Certificate& leaf, const pki::PrivateKey& key,
                     const std::vector<pki::Certificate>& chain) {
    if (SSL_CTX_use_certificate(ctx.get(), leaf.native()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.native()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
      return false;
    // Starts at 1 because entry 0 is the leaf, which has been set above. add1 takes its own
    // reference.
    for (std::size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx.get(), chain[i].native());
    if (own) *own = leaf;
    return true;
  };
  if (!pc.certFile.empty()) {
    auto f = loadCertFile(pc.certFile, password);
    if (!f) return Failf("client certificate {}: {}", pc.certFile, f.error().message());
    if (f->cert && !useCert(f->cert->chain.front(), f->cert->key, f->cert->chain))
      return Failf("client certificate {}: the key does not belong to the certificate", pc.certFile);
  } else if (auto sc = serverCert && d_.pki ? d_.pki->ServerCert() : nullptr; sc && !sc->chain.empty()) {
    if (!useCert(sc->leaf(), sc->key, sc->chain)) return Fail("the server certificate cannot be used");
  }
  // An entry's trust file replaces the federation pool instead of adding to it. If the pool has no
  // store, the context keeps its empty one and no server certificate verifies.
  if (!pc.trustFile.empty()) {
    auto t = loadTrust(pc.trustFile, password);
    if (!t) return Failf("trust store {}: {}", pc.trustFile, t.error().message());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (const auto& c : *t) X509_STORE_add_cert(store, c.native());
  } else {
    auto trust = federationTrust();
    if (trust->store) SSL_CTX_set1_cert_store(ctx.get(), trust->store.native());
  }
  SSL_CTX_set_verify(ctx.get(), pc.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Dials the target and hands the finished TLS stream to serveFederate, so it returns when the link
// has ended, not when it is up.
net::awaitable<Status> Federation::connectFederation(PeerLinkPtr e, PeerTarget target) {
  auto ex = co_await net::this_coro::executor;
  auto cfg = d_.config();
  const PeerConfig& pc = e->cfg;
  auto made = outgoingTLS(pc, *cfg, true);
  if (!made) co_return std::unexpected(made.error());
  std::shared_ptr<SSL_CTX> ctx = std::move(*made);

  // The dial: resolving, connecting and the handshake within the limit;
  // the end of the entry's life cancels it.
  auto link = std::make_shared<Link>(ex);
  auto ds = std::make_shared<DialState>(ex, link);
  ds->closeLink = [l = link.get()] { l->close(); };
  ds->timer.expires_after(t_.dial);
  // The handler holds ds, so the state lives at least until the timer fires or is cancelled.
  ds->timer.async_wait([ds](error_code ec) {
    if (ec) return;
    ds->expired = true;
    ds->abort();
  });
  // Posted because a stop may fire on another thread, while the resolver and the sockets are not
  // made for use from two threads at once.
  StopSignal::Id stopId = e->life.OnStop([ds, ex] { net::post(ex, [ds] { ds->abort(); }); });
  // Ends the dial phase whenever its block is left, on success too. Without it the dial deadline
  // would later fire on a running link and close it.
  struct DialEnd {
    PeerLink& l;
    StopSignal::Id id;
    std::shared_ptr<DialState> ds;
    ~DialEnd() {
      l.life.Remove(id);
      ds->timer.cancel();
    }
  };
  const std::string addr = target.address();
  {
    DialEnd end{*e, stopId, ds};
    auto [rec, results] =
        co_await ds->resolver.async_resolve(target.host, target.port, net::as_tuple(net::use_awaitable));
    // The deadline and the stop are asked first after each wait: both cancel the operation, whose
    // own error would merely say that it was aborted.
    if (ds->expired) co_return Failf("dial {}: timed out", addr);
    if (e->life.Fired()) co_return Fail("peer link stopped");
    if (rec) co_return Failf("dial {}: {}", addr, rec.message());
    auto [cec, ep] = co_await net::async_connect(ds->sock, results, net::as_tuple(net::use_awaitable));
    if (ds->expired) co_return Failf("dial {}: timed out", addr);
    if (e->life.Fired()) co_return Fail("peer link stopped");
    if (cec) co_return Failf("dial {}: {}", addr, cec.message());
    SetKeepAlive(ds->sock);
    boost::system::error_code nec;
    ds->sock.set_option(tcp::no_delay(true), nec);  // as on the accepting side
    auto tls = makeTlsStream(std::move(ds->sock), ctx.get(), true);
    if (!pc.insecure) tlsServerName(tls->ssl(), target.host);
    link->tls = tls.get();
    link->remote = tls->remote();
    link->stream = std::move(tls);
    auto [hec, ignored] = co_await link->tls->async_handshake(net::as_tuple(net::use_awaitable));
    if (ds->expired) co_return Failf("TLS handshake with {}: timed out", addr);
    if (e->life.Fired()) co_return Fail("peer link stopped");
    if (hec) {
      std::string why = hec.message();
      const long vr = SSL_get_verify_result(link->tls->ssl());
      // These two results mean that the certificate is for another host or address, so the message
      // gives the name that was dialled.
      if (vr == X509_V_ERR_HOSTNAME_MISMATCH || vr == X509_V_ERR_IP_ADDRESS_MISMATCH)
        co_return Failf("the federation server's certificate does not name {}", target.host);
      if (vr != X509_V_OK) why = X509_verify_cert_error_string(vr);
      co_return Failf("TLS handshake with {}: {}", addr, why);
    }
  }
  SSL* ssl = link->tls->ssl();
  std::vector<pki::Certificate> chain = pki::VerifiedChain(ssl);
  if (Status st = co_await revocationOffLoop(d_.revocation, *d_.rt, chain); !st)
    co_return Failf("TLS handshake with {}: {}", addr, st.error().message());
  pki::Certificate peer;
  // The leaf is taken from the connection, not from the chain, which may be empty when insecure is
  // set. get0 gives no ownership, so Share takes a reference.
  if (X509* p = SSL_get0_peer_certificate(ssl)) peer = pki::Certificate(pki::Ref<X509>::Share(p));
  e->set("connected", "");
  d_.log.Info("federation link connected", {{"federate", pc.name}, {"remote", link->remote}});
  std::string name = pc.name;
  co_return co_await serveFederate(link, std::move(name), "outbound", e, std::move(peer), chainCA(chain));
}

// Policy and groups are copied into the note, which may run after the caller's references are
// gone.
void Federation::noteRemoteGroups(const FederationPolicy& p, const std::vector<std::string>& groups) {
  notes_->Post([p, groups](SeenFederates& s) { return s.NoteRemoteGroups(p, groups); });
}

void Federation::noteFederate(const FederationPolicy& p, std::string remote, std::string version,
                              std::string direction, const pki::Certificate* cert, bool connected) {
  // The time is the event's, not the moment the note gets its turn.
  const cot::Time now = cot::Time::Now();
  // Copied for the same reason: cert may point to a local of the caller. A null pointer and an
  // empty certificate both become no certificate.
  std::optional<pki::Certificate> x;
  if (cert && *cert) x = *cert;
  notes_->Post([p, remote = std::move(remote), version = std::move(version), direction = std::move(direction),
                x = std::move(x), connected, now](SeenFederates& s) {
    return s.Note(p, remote, version, direction, x ? &*x : nullptr, connected, now);
  });
}

cot::Time Federation::federateLastSeen(const FederationPolicy& p) const {
  // Without a record of seen federates, the answer is a default time.
  return d_.seen ? d_.seen->LastSeen(p) : cot::Time{};
}

}  // namespace kelb::server
