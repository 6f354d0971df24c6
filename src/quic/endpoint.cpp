// The QUIC server endpoint: one read task per UDP socket, connections found
// by their connection IDs, new ones admitted within the handshake limits.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/internal.hpp"

namespace kelb::quic {

namespace net = boost::asio;
using udp = net::ip::udp;
using boost::system::error_code;

namespace {

constexpr std::size_t kCidLen = 18;
constexpr std::size_t kPacket = 1500;  // one datagram out
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kHandshakeTimeout = 10 * NGTCP2_SECONDS;

ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void randomBytes(uint8_t* p, std::size_t n) {
  gnutls_rnd(GNUTLS_RND_RANDOM, p, n);
}

std::string key(const uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

void toSockaddr(const udp::endpoint& e, ngtcp2_sockaddr_union& u, ngtcp2_socklen& len) {
  len = static_cast<ngtcp2_socklen>(std::min<std::size_t>(e.size(), sizeof u));
  std::memcpy(&u, e.data(), len);
}

Conn* connOf(void* userData) {
  return static_cast<Conn*>(userData);
}

Conn* connOf(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return ref ? static_cast<Conn*>(ref->user_data) : nullptr;
}

ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Conn*>(ref->user_data)->conn;
}

// --- ngtcp2 callbacks ---

void cbRand(uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randomBytes(dest, len);
}

int cbNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, std::size_t cidlen, void* ud) {
  Conn* c = connOf(ud);
  cid->datalen = cidlen;
  randomBytes(cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->secret.data(), c->ep->secret.size(), cid) !=
      0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->ep->addCid(cid->data, cid->datalen, c->shared_from_this());
  c->myCids.push_back(key(cid->data, cid->datalen));
  return 0;
}

int cbRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  Conn* c = connOf(ud);
  std::string k = key(cid->data, cid->datalen);
  c->ep->removeCid(k);
  std::erase(c->myCids, k);
  return 0;
}

int cbStreamOpen(ngtcp2_conn*, int64_t sid, void* ud) {
  Conn* c = connOf(ud);
  // The transport parameters allow the peer one bidirectional stream and no
  // unidirectional one: anything else is refused by the library.
  if (c->sid < 0) c->sid = sid;
  return 0;
}

int cbStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, std::size_t len,
                 void* ud, void*) {
  connOf(ud)->onStreamData(flags, sid, data, len);
  return 0;
}

int cbAcked(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t len, void* ud, void*) {
  Conn* c = connOf(ud);
  if (sid == c->sid) c->onAcked(len);
  return 0;
}

int cbStreamClose(ngtcp2_conn*, uint32_t, int64_t sid, uint64_t, void* ud, void*) {
  Conn* c = connOf(ud);
  if (sid == c->sid) c->endAfterRead = true;
  return 0;
}

int cbStreamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* ud, void*) {
  Conn* c = connOf(ud);
  if (sid == c->sid) c->endAfterRead = true;
  return 0;
}

int cbHandshakeCompleted(ngtcp2_conn*, void* ud) {
  return connOf(ud)->onHandshakeCompleted();
}

int cbExtendStreamData(ngtcp2_conn*, int64_t, uint64_t, void* ud, void*) {
  connOf(ud)->wakeWriter();
  return 0;
}

const ngtcp2_callbacks& callbacks() {
  static const ngtcp2_callbacks cb = [] {
    ngtcp2_callbacks c{};
    c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    c.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    c.encrypt = ngtcp2_crypto_encrypt_cb;
    c.decrypt = ngtcp2_crypto_decrypt_cb;
    c.hp_mask = ngtcp2_crypto_hp_mask_cb;
    c.update_key = ngtcp2_crypto_update_key_cb;
    c.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    c.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    c.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    c.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    c.rand = cbRand;
    c.get_new_connection_id = cbNewCid;
    c.remove_connection_id = cbRemoveCid;
    c.stream_open = cbStreamOpen;
    c.recv_stream_data = cbStreamData;
    c.acked_stream_data_offset = cbAcked;
    c.stream_close = cbStreamClose;
    c.stream_reset = cbStreamReset;
    c.handshake_completed = cbHandshakeCompleted;
    c.extend_max_stream_data = cbExtendStreamData;
    return c;
  }();
  return cb;
}

// --- GnuTLS callbacks ---

const char kALPN[] = "takstream";

// A client that offered no ALPN at all is refused as one that offered
// another: the TLS alert no_application_protocol.
int alpnHook(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(s, &p) != 0 || p.size != sizeof kALPN - 1 ||
      std::memcmp(p.data, kALPN, p.size) != 0)
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

int verifyPeer(gnutls_session_t s) {
  Conn* c = connOf(s);
  if (!c) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n == 0) return c->ep->tls.requireClientCert ? GNUTLS_E_CERTIFICATE_REQUIRED : 0;
  std::vector<std::string> der;
  der.reserve(n);
  for (unsigned i = 0; i < n; ++i)
    der.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  if (!c->ep->tls.verifyClient || !c->ep->tls.verifyClient(der)) return GNUTLS_E_CERTIFICATE_ERROR;
  c->peerCerts = std::move(der);
  return 0;
}

// TLS 1.3 only, with the ciphers QUIC allows; no middlebox compatibility
// records, which QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

Creds::~Creds() {
  if (c) gnutls_certificate_free_credentials(c);
}

// ---------------- Endpoint ----------------

Endpoint::Endpoint(udp::socket s, TLSConfig t, std::chrono::milliseconds idleTimeout)
    : sock(std::move(s)),
      ex(sock.get_executor()),
      tls(std::move(t)),
      idle(static_cast<ngtcp2_duration>(idleTimeout.count()) * NGTCP2_MILLISECONDS),
      acceptWake(ex) {
  randomBytes(secret.data(), secret.size());
}

Endpoint::~Endpoint() = default;

void Endpoint::start() {
  error_code ec;
  sock.non_blocking(true, ec);
  auto le = sock.local_endpoint(ec);
  toSockaddr(le, local, localLen);
  net::co_spawn(
      ex, [self = shared_from_this()]() -> net::awaitable<void> { co_await self->readLoop(); },
      net::detached);
}

net::awaitable<void> Endpoint::readLoop() {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(65536);
  udp::endpoint from;
  while (!closed) {
    auto [ec, n] =
        co_await sock.async_receive_from(net::buffer(buf), from, net::as_tuple(net::use_awaitable));
    if (closed) break;
    if (ec) {
      if (ec == net::error::operation_aborted || !sock.is_open()) break;
      continue;  // an ICMP error of an earlier send, and the like
    }
    try {
      onDatagram(buf.data(), n, from);
    } catch (...) {
      // Out of memory inside one connection: that datagram is lost.
      stats.dropped++;
    }
  }
}

void Endpoint::onDatagram(const uint8_t* data, std::size_t n, const udp::endpoint& from) {
  if (n == 0) {  // the library must not see an empty datagram
    stats.dropped++;
    return;
  }
  ngtcp2_version_cid vc{};
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    sendVersionNegotiation(vc, from);
    return;
  }
  if (rv != 0) {
    stats.dropped++;
    return;
  }
  auto it = cids.find(key(vc.dcid, vc.dcidlen));
  if (it != cids.end()) {
    std::shared_ptr<Conn> c = it->second;
    c->onPacket(data, n);
    return;
  }
  if ((data[0] & 0x80) == 0) {  // a short header of no connection of ours
    stats.dropped++;
    return;
  }
  newConnection(data, n, from);
}

void Endpoint::newConnection(const uint8_t* data, std::size_t n, const udp::endpoint& from) {
  ngtcp2_pkt_hd hd{};
  // Only a whole Initial of a version we speak, padded to the minimum size,
  // opens a connection; anything else is dropped before any state exists.
  if (ngtcp2_accept(&hd, data, n) != 0 || hd.type != NGTCP2_PKT_INITIAL) {
    stats.dropped++;
    return;
  }
  const int64_t max = maxConns.load(std::memory_order_relaxed);
  if (max > 0 && handshaking + established >= static_cast<std::size_t>(max)) {
    stats.refused++;
    return;
  }
  std::string host = from.address().to_string();
  auto hf = handshakingFrom.find(host);
  if (handshaking >= kMaxHandshaking ||
      (hf != handshakingFrom.end() && hf->second >= kMaxHandshakingPerAddress)) {
    stats.refused++;
    return;
  }
  ngtcp2_cid odcid{};
  bool retried = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_sockaddr_union ra{};
    ngtcp2_socklen rl = 0;
    toSockaddr(from, ra, rl);
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret.data(), secret.size(),
                                         hd.version, &ra.sa, rl, &hd.dcid, kRetryTokenLife, now()) != 0) {
      stats.dropped++;
      return;
    }
    retried = true;
  } else if (handshaking >= kRetryAbove) {
    sendRetry(hd, from);
    return;
  }
  auto creds = currentCreds();
  if (!creds) {
    stats.refused++;
    return;
  }
  auto c = std::make_shared<Conn>(shared_from_this(), from);
  if (!c->init(hd, retried ? &odcid : nullptr, std::move(creds))) {
    stats.refused++;
    return;
  }
  // The client keeps addressing its first Initials to the ID it chose.
  addCid(hd.dcid.data, hd.dcid.datalen, c);
  c->myCids.push_back(key(hd.dcid.data, hd.dcid.datalen));
  c->counted = true;
  handshaking++;
  handshakingFrom[c->host]++;
  stats.handshaking.store(handshaking, std::memory_order_relaxed);
  c->onPacket(data, n);
}

void Endpoint::sendVersionNegotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to) {
  uint8_t buf[kPacket];
  uint8_t unused = 0;
  randomBytes(&unused, 1);
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen,
                                                              vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) sendTo(buf, static_cast<std::size_t>(n), to);
}

void Endpoint::sendRetry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_sockaddr_union ra{};
  ngtcp2_socklen rl = 0;
  toSockaddr(to, ra, rl);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const ngtcp2_ssize tl = ngtcp2_crypto_generate_retry_token(token, secret.data(), secret.size(), hd.version,
                                                             &ra.sa, rl, &scid, &hd.dcid, now());
  if (tl < 0) return;
  uint8_t buf[kPacket];
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid,
                                                   token, static_cast<std::size_t>(tl));
  if (n < 0) return;
  stats.retries++;
  sendTo(buf, static_cast<std::size_t>(n), to);
}

void Endpoint::sendTo(const uint8_t* data, std::size_t n, const udp::endpoint& to) {
  if (!sock.is_open()) return;
  error_code ec;
  // A full socket buffer loses the datagram; QUIC sends it again.
  sock.send_to(net::buffer(data, n), to, 0, ec);
}

std::shared_ptr<Creds> Endpoint::currentCreds() {
  std::shared_ptr<const Certificate> cert = tls.certificate ? tls.certificate() : nullptr;
  if (!cert) return nullptr;
  if (cert == certSrc_ && creds_) return creds_;
  auto cr = std::make_shared<Creds>();
  if (gnutls_certificate_allocate_credentials(&cr->c) != 0) return nullptr;
  gnutls_datum_t chain{reinterpret_cast<unsigned char*>(const_cast<char*>(cert->chainPEM.data())),
                       static_cast<unsigned>(cert->chainPEM.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(cert->keyPEM.data())),
                     static_cast<unsigned>(cert->keyPEM.size())};
  if (gnutls_certificate_set_x509_key_mem(cr->c, &chain, &key, GNUTLS_X509_FMT_PEM) < 0) return nullptr;
  // Client chains are judged by verifyClient alone (the same pool and
  // revocation list as the TLS ports).
  gnutls_certificate_set_verify_function(cr->c, verifyPeer);
  certSrc_ = std::move(cert);
  creds_ = cr;
  return cr;
}

void Endpoint::addCid(const uint8_t* cid, std::size_t len, const std::shared_ptr<Conn>& c) {
  cids[key(cid, len)] = c;
}

void Endpoint::removeCid(const std::string& k) {
  cids.erase(k);
}

void Endpoint::handOver(std::shared_ptr<Stream> s) {
  queue.push_back(std::move(s));
  acceptWake.cancel();
}

void Endpoint::close() {
  if (closeCalled.exchange(true)) return;
  net::dispatch(ex, [self = shared_from_this()] { self->closeNow(); });
}

void Endpoint::closeNow() {
  closed = true;
  std::vector<std::shared_ptr<Conn>> all;
  all.reserve(cids.size());
  for (auto& [k, c] : cids) all.push_back(c);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  for (auto& c : all) c->closeApp();
  cids.clear();
  queue.clear();
  error_code ec;
  sock.close(ec);
  done = true;
  acceptWake.cancel();
}

// ---------------- Conn ----------------

Conn::Conn(std::shared_ptr<Endpoint> e, const udp::endpoint& r)
    : ep(std::move(e)), remote(r), timer(ep->ex), readWake(ep->ex), writeWake(ep->ex) {
  host = remote.address().to_string();
  remoteText = remote.address().is_v6() ? "[" + host + "]:" + std::to_string(remote.port())
                                        : host + ":" + std::to_string(remote.port());
  toSockaddr(remote, remoteAddr, remoteLen);
  ref.get_conn = getConn;
  ref.user_data = this;
}

Conn::~Conn() {
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
}

bool Conn::init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, std::shared_ptr<Creds> cr) {
  creds = std::move(cr);
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  randomBytes(scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  // The windows stay where they start: what a peer can make us hold is
  // bounded, and the reader's pace is what opens them again.
  settings.max_window = kStreamWindow;
  settings.max_stream_window = kStreamWindow;
  settings.handshake_timeout = kHandshakeTimeout;
  if (odcid) settings.token = hd.token;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 1;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_bidi_local = 0;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = kStreamWindow;
  params.max_idle_timeout = ep->idle;
  params.disable_active_migration = 1;
  params.original_dcid = odcid ? *odcid : hd.dcid;
  if (odcid) {
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  }
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep->secret.data(),
                                                   ep->secret.size(), &scid) != 0)
    return false;
  params.stateless_reset_token_present = 1;

  ngtcp2_path path{};
  path.local.addr = &ep->local.sa;
  path.local.addrlen = ep->localLen;
  path.remote.addr = &remoteAddr.sa;
  path.remote.addrlen = remoteLen;
  if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &callbacks(), &settings, &params,
                             nullptr, this) != 0) {
    conn = nullptr;
    return false;
  }

  // No session tickets, so no resumption and no 0-RTT: replayed early data
  // could repeat a sign-in or an event.
  if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    session = nullptr;
    return false;
  }
  if (gnutls_priority_set_direct(session, kPriority, nullptr) != 0) return false;
  if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) return false;
  gnutls_session_set_ptr(session, &ref);
  if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds->c) != 0) return false;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kALPN)), sizeof kALPN - 1};
  if (gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, alpnHook);
  gnutls_certificate_server_set_request(
      session, ep->tls.requireClientCert ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
  ngtcp2_conn_set_tls_native_handle(conn, session);

  ep->addCid(scid.data, scid.datalen, shared_from_this());
  myCids.push_back(key(scid.data, scid.datalen));
  return true;
}

int Conn::onHandshakeCompleted() {
  // The ALPN hook refuses others during the handshake; this is the last word.
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(session, &p) != 0 || p.size != sizeof kALPN - 1 ||
      std::memcmp(p.data, kALPN, p.size) != 0) {
    refuseAlert = GNUTLS_A_NO_APPLICATION_PROTOCOL;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  handshakeDone = true;
  if (counted) {
    ep->handshaking--;
    if (auto it = ep->handshakingFrom.find(host); it != ep->handshakingFrom.end() && --it->second == 0)
      ep->handshakingFrom.erase(it);
    ep->established++;
    ep->stats.handshaking.store(ep->handshaking, std::memory_order_relaxed);
    ep->stats.established.store(ep->established, std::memory_order_relaxed);
  }
  return 0;
}

void Conn::onPacket(const uint8_t* data, std::size_t n) {
  if (closed) return;
  auto self = shared_from_this();
  ngtcp2_path path{};
  path.local.addr = &ep->local.sa;
  path.local.addrlen = ep->localLen;
  path.remote.addr = &remoteAddr.sa;
  path.remote.addrlen = remoteLen;
  const int rv = ngtcp2_conn_read_pkt(conn, &path, nullptr, data, n, now());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      drop(net::error::connection_reset);
    } else if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
      drop(net::error::connection_aborted);
    } else if (rv == NGTCP2_ERR_CRYPTO || refuseAlert != 0) {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      const uint8_t alert = refuseAlert != 0 ? refuseAlert : ngtcp2_conn_get_tls_alert(conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      closeWith(cc);
    } else {
      closeLibErr(rv);
    }
    return;
  }
  if (handshakeDone && sid >= 0 && !handedOver) {
    handedOver = true;
    if (ep->closed || ep->queue.size() >= kAcceptQueue) {
      closeApp();
      return;
    }
    ep->handOver(std::make_shared<Stream>(self));
  }
  if (!in.empty() || fin) wakeReader();
  if (endAfterRead) {
    // The peer reset or ended the stream: the connection has nothing else to carry.
    if (!fin && !err) err = net::error::connection_reset;
    closeApp();
    return;
  }
  flush();
}

void Conn::flush() {
  if (closed || !conn) return;
  uint8_t buf[kPacket];
  const ngtcp2_tstamp ts = now();
  bool blocked = false;
  for (int i = 0; i < 1024; ++i) {
    ngtcp2_vec v[16];
    std::size_t nv = 0;
    int64_t stream = -1;
    if (sid >= 0 && !blocked && sendIdx < out.size()) {
      std::size_t off = sendOff;
      for (std::size_t j = sendIdx; j < out.size() && nv < 16; ++j) {
        v[nv].base = reinterpret_cast<uint8_t*>(out[j].data()) + off;
        v[nv].len = out[j].size() - off;
        ++nv;
        off = 0;
      }
      stream = sid;
    }
    ngtcp2_ssize datalen = -1;
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn, nullptr, &pi, buf, sizeof buf, &datalen,
                                  NGTCP2_WRITE_STREAM_FLAG_NONE, stream, nv ? v : nullptr, nv, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        blocked = true;
        continue;
      }
      closeLibErr(static_cast<int>(n));
      return;
    }
    if (datalen > 0) {
      auto left = static_cast<std::size_t>(datalen);
      while (left > 0 && sendIdx < out.size()) {
        const std::size_t room = out[sendIdx].size() - sendOff;
        if (left < room) {
          sendOff += left;
          left = 0;
        } else {
          left -= room;
          ++sendIdx;
          sendOff = 0;
        }
      }
    }
    if (n == 0) break;
    ep->sendTo(buf, static_cast<std::size_t>(n), remote);
  }
  armTimer();
}

void Conn::postFlush() {
  if (flushPosted || closed) return;
  flushPosted = true;
  net::post(ep->ex, [self = shared_from_this()] {
    self->flushPosted = false;
    self->flush();
  });
}

void Conn::armTimer() {
  if (closed) return;
  const ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  if (exp == armedAt) return;
  armedAt = exp;
  if (exp == UINT64_MAX) {
    timer.cancel();
    return;
  }
  timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp)));
  timer.async_wait([w = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto c = w.lock()) c->onTimer();
  });
}

void Conn::onTimer() {
  if (closed) return;
  armedAt = UINT64_MAX;
  const int rv = ngtcp2_conn_handle_expiry(conn, now());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    drop(net::error::timed_out);  // an idle connection ends without a word
    return;
  }
  if (rv != 0) {
    closeLibErr(rv);
    return;
  }
  if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) {
    drop(net::error::connection_reset);
    return;
  }
  flush();
}

void Conn::closeWith(const ngtcp2_connection_close_error& cc) {
  if (closed) return;
  if (conn && !ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    uint8_t buf[kPacket];
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn, nullptr, &pi, buf, sizeof buf, &cc, now());
    if (n > 0) ep->sendTo(buf, static_cast<std::size_t>(n), remote);
  }
  drop(err ? err : net::error::operation_aborted);
}

void Conn::closeApp() {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  // Before the handshake ends only a transport close may be sent.
  if (handshakeDone) {
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_NO_ERROR, nullptr, 0);
  }
  closeWith(cc);
}

void Conn::closeLibErr(int liberr) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  if (!err) err = net::error::connection_aborted;
  closeWith(cc);
}

void Conn::drop(error_code why) {
  if (closed) return;
  closed = true;
  if (!err) err = why;
  for (const std::string& k : myCids) {
    auto it = ep->cids.find(k);
    if (it != ep->cids.end() && it->second.get() == this) ep->cids.erase(it);
  }
  myCids.clear();
  if (counted) {
    counted = false;
    if (handshakeDone) {
      ep->established--;
    } else {
      ep->handshaking--;
      if (auto it = ep->handshakingFrom.find(host); it != ep->handshakingFrom.end() && --it->second == 0)
        ep->handshakingFrom.erase(it);
    }
    ep->stats.handshaking.store(ep->handshaking, std::memory_order_relaxed);
    ep->stats.established.store(ep->established, std::memory_order_relaxed);
  }
  timer.cancel();
  readWake.cancel();
  writeWake.cancel();
  // Nothing more goes out: what waits to be sent is let go.
  out.clear();
  unacked = 0;
}

void Conn::onStreamData(uint32_t flags, int64_t s, const uint8_t* data, std::size_t len) {
  if (s != sid) return;
  if (inPos > 0 && inPos == in.size()) {
    in.clear();
    inPos = 0;
  }
  in.append(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) fin = true;
}

void Conn::onAcked(uint64_t len) {
  auto left = static_cast<std::size_t>(len);
  unacked -= std::min(unacked, left);
  ackedFront += left;
  while (!out.empty() && ackedFront >= out.front().size() && sendIdx > 0) {
    ackedFront -= out.front().size();
    out.pop_front();
    --sendIdx;
  }
  if (unacked < kSendLimit) wakeWriter();
}

void Conn::consumed(std::size_t n) {
  if (closed || sid < 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn, sid, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  postFlush();
}

void Conn::wakeReader() {
  readWake.cancel();
}

void Conn::wakeWriter() {
  writeWake.cancel();
}

// ---------------- Stream ----------------

Stream::Stream(std::shared_ptr<Conn> c) : c_(std::move(c)) {}

Stream::~Stream() {
  // A stream nobody holds any more cannot be served: its connection ends.
  c_->closeApp();
}

Stream::IoResult Stream::readSome(net::mutable_buffer b) {
  Conn& c = *c_;
  if (c.inPos < c.in.size()) {
    const std::size_t n = std::min(b.size(), c.in.size() - c.inPos);
    std::memcpy(b.data(), c.in.data() + c.inPos, n);
    c.inPos += n;
    if (c.inPos == c.in.size()) {
      // An idle connection keeps no buffer.
      std::string().swap(c.in);
      c.inPos = 0;
    }
    c.consumed(n);
    return {error_code{}, n};
  }
  if (c.fin) return {net::error::eof, 0};
  if (c.closed) return {c.err ? c.err : net::error::operation_aborted, 0};
  return {net::error::would_block, 0};
}

net::awaitable<error_code> Stream::waitReadable() {
  Conn& c = *c_;
  auto keep = c_;
  if (c.inPos < c.in.size() || c.fin) co_return error_code{};
  if (c.closed) co_return c.err ? c.err : net::error::operation_aborted;
  c.readWake.expires_at(std::chrono::steady_clock::time_point::max());
  error_code ec;
  co_await c.readWake.async_wait(net::redirect_error(net::use_awaitable, ec));
  if (c.inPos < c.in.size() || c.fin) co_return error_code{};
  if (c.closed) co_return c.err ? c.err : net::error::operation_aborted;
  co_return error_code{};
}

net::awaitable<Stream::IoResult> Stream::write(std::span<const net::const_buffer> bufs) {
  Conn& c = *c_;
  auto keep = c_;
  std::size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  while (!c.closed && c.unacked >= kSendLimit) {
    c.writeWake.expires_at(std::chrono::steady_clock::time_point::max());
    error_code ec;
    co_await c.writeWake.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  if (c.closed) co_return IoResult{c.err ? c.err : net::error::operation_aborted, 0};
  if (total == 0) co_return IoResult{error_code{}, 0};
  std::string chunk;
  chunk.reserve(total);
  for (const auto& b : bufs) chunk.append(static_cast<const char*>(b.data()), b.size());
  c.out.push_back(std::move(chunk));
  c.unacked += total;
  c.flush();
  co_return IoResult{error_code{}, total};
}

Stream::IoResult Stream::tryWrite(std::string_view bytes) {
  Conn& c = *c_;
  if (c.closed) return {c.err ? c.err : net::error::operation_aborted, 0};
  if (c.unacked >= kSendLimit) return {net::error::would_block, 0};
  if (bytes.empty()) return {error_code{}, 0};
  c.out.emplace_back(bytes);
  c.unacked += bytes.size();
  c.flush();
  return {error_code{}, bytes.size()};
}

void Stream::Close() {
  net::dispatch(c_->ep->ex, [c = c_] { c->closeApp(); });
}

bool Stream::IsOpen() const {
  return !c_->closed;
}

const std::vector<std::string>& Stream::PeerCertificates() const {
  return c_->peerCerts;
}

std::string Stream::Remote() const {
  return c_->remoteText;
}

const net::any_io_executor& Stream::executor() const {
  return c_->ep->ex;
}

// ---------------- Listener ----------------

Listener::Listener(std::shared_ptr<Endpoint> ep) : MaxConns(ep->maxConns), ep_(std::move(ep)) {}

Listener::~Listener() {
  ep_->close();
}

net::awaitable<std::shared_ptr<Stream>> Listener::Accept() {
  auto ep = ep_;
  for (;;) {
    while (!ep->queue.empty()) {
      auto s = std::move(ep->queue.front());
      ep->queue.pop_front();
      if (s->IsOpen()) co_return s;
    }
    if (ep->closed) co_return nullptr;
    ep->acceptWake.expires_at(std::chrono::steady_clock::time_point::max());
    error_code ec;
    co_await ep->acceptWake.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

void Listener::Close() {
  ep_->close();
}

bool Listener::Done() const {
  return ep_->done.load();
}

uint16_t Listener::Port() const {
  error_code ec;
  auto le = ep_->sock.local_endpoint(ec);
  return ec ? 0 : le.port();
}

const net::any_io_executor& Listener::executor() const {
  return ep_->ex;
}

const Listener::Stats& Listener::stats() const {
  return ep_->stats;
}

Result<std::shared_ptr<Listener>> Listen(udp::socket sock, TLSConfig tls,
                                         std::chrono::milliseconds idleTimeout) {
  if (!sock.is_open()) return Fail("quic: the socket is not open");
  if (!tls.certificate) return Fail("quic: no server certificate");
  if (idleTimeout.count() <= 0) return Fail("quic: the idle timeout must be positive");
  auto ep = std::make_shared<Endpoint>(std::move(sock), std::move(tls), idleTimeout);
  ep->start();
  return std::make_shared<Listener>(std::move(ep));
}

}  // namespace kelb::quic
