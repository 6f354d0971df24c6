/*
 * Configures server-side SSL_CTX objects whose callbacks ask the PKI for certificates during each
 * handshake and, for streams, verify client certificates and test them for revocation. The
 * settings live in one state object attached to the context, and the callbacks find it through the
 * connection's SSL_CTX. UseServerCert attaches that state, so the stream setup calls it before
 * anything else. After the handshake the verified client chain is read from the connection, or
 * built again for a resumed session.
 */
#include "pki/tls.hpp"

#include "pki/ossl.hpp"
#include "pki/pki.hpp"

namespace kelb::pki {

using namespace ossl;

namespace {

// Owned by the SSL_CTX and deleted by freeState. Its shared pointer keeps the PKI alive as long as
// the context.
struct CtxState {
  std::shared_ptr<const PKI> pki;
  CertChoice choice;
  StreamTLSOptions opts;
  bool verifyClients = false;
};

// OpenSSL also calls this for contexts that never got a state; ptr is then null and the delete
// does nothing.
void freeState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<CtxState*>(ptr);
}

int stateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeState);
  return index;
}

CtxState* stateOf(SSL_CTX* ctx) {
  return static_cast<CtxState*>(SSL_CTX_get_ex_data(ctx, stateIndex()));
}

// Each context carries one state; a second configuration replaces the first.
CtxState* attachState(SSL_CTX* ctx, std::shared_ptr<const PKI> pki) {
  auto* st = stateOf(ctx);
  if (!st) {
    st = new CtxState;
    if (SSL_CTX_set_ex_data(ctx, stateIndex(), st) != 1) {
      // The context did not take the state, so freeState will not delete it.
      delete st;
      return nullptr;
    }
  }
  st->pki = std::move(pki);
  return st;
}

// Without a state, a revocation function or a certificate, the answer is false.
bool revoked(const CtxState* st, X509* cert) {
  if (!st || !st->opts.isRevoked || !cert) return false;
  return st->opts.isRevoked(SerialHex(Certificate(Ref<X509>::Share(cert))));
}

// Returning 0 ends the handshake with an error; 1 lets it go on.
int certCallback(SSL* ssl, void*) {
  CtxState* st = stateOf(SSL_get_SSL_CTX(ssl));
  if (!st || !st->pki) return 0;
  auto sc = st->pki->ServerCert();
  if (st->choice) {
    // The PKI's own certificate stays in place when the client names no server or the choice
    // returns null.
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name && *name) {
      if (auto chosen = st->choice(name)) sc = std::move(chosen);
    }
  }
  if (!sc || sc->chain.empty() || !sc->key) return 0;
  X509Stack chain(sk_X509_new_null());
  if (!chain) return 0;
  // Starts at 1 because the leaf is passed separately: a chain of leaf and CA puts just the CA on
  // the stack.
  for (size_t i = 1; i < sc->chain.size(); ++i) sk_X509_push(chain.get(), sc->chain[i].native());
  // SSL_use_cert_and_key takes its own references; the stack holds borrowed ones.
  int ok = SSL_use_cert_and_key(ssl, sc->leaf().native(), sc->key.native(), chain.get(), 1);
  // Empties the stack without freeing its certificates, which still belong to sc.
  sk_X509_zero(chain.get());
  if (ok != 1) return 0;
  if (st->verifyClients) {
    // Fetched per connection, so a changed outside CA applies to the next handshake without a new
    // context.
    StoreRef store = st->pki->ClientStore();
    if (!store || SSL_set1_verify_cert_store(ssl, store.native()) != 1) return 0;
    // Named in the certificate request so that clients holding several certificates
    // pick one of ours.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    if (!names) return 0;
    for (const Certificate& c : st->pki->ClientPool()) {
      X509_NAME* n = X509_NAME_dup(X509_get_subject_name(c.native()));
      if (n && sk_X509_NAME_push(names, n) <= 0) X509_NAME_free(n);
    }
    // The connection takes over names and the copies in it, so they are not freed here.
    SSL_set_client_CA_list(ssl, names);
  }
  return 1;
}

// OpenSSL calls this along the chain, ending with the client's own certificate at depth 0. A
// failure it has already found stands, and the revocation test applies to depth 0 alone.
int verifyCallback(int preverified, X509_STORE_CTX* sctx) {
  if (!preverified) return 0;
  if (X509_STORE_CTX_get_error_depth(sctx) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return 1;
  if (revoked(stateOf(SSL_get_SSL_CTX(ssl)), X509_STORE_CTX_get_current_cert(sctx))) {
    // The error code decides the alert the client gets and the stored verify result.
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_REVOKED);
    return 0;
  }
  return 1;
}

SSL_TICKET_RETURN ticketCallback(SSL* ssl, SSL_SESSION* session, const unsigned char*, size_t,
                                 SSL_TICKET_STATUS status, void*) {
  switch (status) {
    case SSL_TICKET_FATAL_ERR_MALLOC:
    case SSL_TICKET_FATAL_ERR_OTHER:
      return SSL_TICKET_RETURN_ABORT;
    case SSL_TICKET_NONE:
    // No usable session came with these, so a full handshake follows and a new ticket is issued.
    case SSL_TICKET_EMPTY:
    case SSL_TICKET_NO_DECRYPT:
      return SSL_TICKET_RETURN_IGNORE_RENEW;
    default:
      break;
  }
  // Ignoring the ticket forces a full handshake, where verifyCallback judges the certificate
  // presented. A session without a client certificate has a null peer and passes this test.
  if (revoked(stateOf(SSL_get_SSL_CTX(ssl)), SSL_SESSION_get0_peer(session))) return SSL_TICKET_RETURN_IGNORE;
  return status == SSL_TICKET_SUCCESS_RENEW ? SSL_TICKET_RETURN_USE_RENEW : SSL_TICKET_RETURN_USE;
}

}  // namespace

Status UseServerCert(SSL_CTX* ctx, std::shared_ptr<const PKI> pki, CertChoice choice) {
  if (!ctx || !pki) return Fail("pki: tls: no context or no PKI");
  CtxState* st = attachState(ctx, std::move(pki));
  if (!st) return Failure("tls state");
  st->choice = std::move(choice);
  SSL_CTX_set_cert_cb(ctx, certCallback, nullptr);
  return Ok();
}

Status StreamTLSConfig(SSL_CTX* ctx, std::shared_ptr<const PKI> pki, StreamTLSOptions opts) {
  // Goes first because it attaches the state that stateOf returns next. It passes an empty choice,
  // which clears one set earlier on this context.
  if (auto s = UseServerCert(ctx, std::move(pki)); !s) return s;
  CtxState* st = stateOf(ctx);
  st->opts = std::move(opts);
  st->verifyClients = true;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return Failure("tls minimum version");
  int mode = SSL_VERIFY_PEER;
  if (st->opts.requireClientCert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(ctx, mode, verifyCallback);
  // Resumption through tickets alone: a server-side session cache would resume
  // without passing the ticket callback's revocation test.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  static const unsigned char sidContext[] = "kelb-tak-stream";
  // With client verification on, OpenSSL fails resumption when no session ID context is set. The -
  // 1 leaves out the terminating zero, giving 15 bytes.
  if (SSL_CTX_set_session_id_context(ctx, sidContext, sizeof sidContext - 1) != 1)
    return Failure("tls session context");
  if (SSL_CTX_set_session_ticket_cb(ctx, nullptr, ticketCallback, nullptr) != 1)
    return Failure("tls session tickets");
  return Ok();
}

Result<SslContext> NewStreamTLSContext(std::shared_ptr<const PKI> pki, StreamTLSOptions opts) {
  SslContext ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Failure("tls context");
  if (auto s = StreamTLSConfig(ctx.native(), std::move(pki), std::move(opts)); !s)
    return std::unexpected(s.error());
  return ctx;
}

std::vector<Certificate> VerifiedChain(const SSL* ssl) {
  std::vector<Certificate> out;
  if (!ssl) return out;
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  if (chain && sk_X509_num(chain) > 0) {
    for (int i = 0; i < sk_X509_num(chain); ++i) out.emplace_back(Ref<X509>::Share(sk_X509_value(chain, i)));
    return out;
  }
  // A resumed session keeps the peer's certificate but not the chain it was verified
  // with: build it again against the client pool.
  X509* peer = SSL_get0_peer_certificate(ssl);
  const CtxState* st = stateOf(SSL_get_SSL_CTX(ssl));
  // The verify result is also X509_V_OK when no certificate was sent, hence the separate test of
  // peer. Since the pool is the current one, a session whose issuer has left it gives an empty
  // chain.
  if (!peer || !st || !st->pki || SSL_get_verify_result(ssl) != X509_V_OK) return out;
  return VerifyClientChain(*st->pki, {Certificate(Ref<X509>::Share(peer))});
}

// Certificates after the first only help to build the path; trust comes from the client store. A
// leaf and an intermediate presented under a root in the store give three certificates.
std::vector<Certificate> VerifyClientChain(const PKI& pki, const std::vector<Certificate>& presented) {
  std::vector<Certificate> out;
  if (presented.empty() || !presented.front()) return out;
  StoreRef store = pki.ClientStore();
  StoreCtxPtr sctx(X509_STORE_CTX_new());
  X509Stack untrusted(sk_X509_new_null());
  if (!store || !sctx || !untrusted) return out;
  bool ok = true;
  for (size_t i = 1; ok && i < presented.size(); ++i) {
    if (presented[i] && sk_X509_push(untrusted.get(), presented[i].native()) <= 0) ok = false;
  }
  if (ok &&
      X509_STORE_CTX_init(sctx.get(), store.native(), presented.front().native(), untrusted.get()) == 1) {
    // Makes a certificate whose extended key usage allows server authentication alone fail.
    X509_STORE_CTX_set_purpose(sctx.get(), X509_PURPOSE_SSL_CLIENT);
    if (X509_verify_cert(sctx.get()) == 1) {
      // The built chain belongs to sctx, so its certificates are shared into out before sctx is
      // destroyed.
      STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(sctx.get());
      for (int i = 0; built && i < sk_X509_num(built); ++i)
        out.emplace_back(Ref<X509>::Share(sk_X509_value(built, i)));
    }
  }
  // The stack held borrowed references.
  sk_X509_zero(untrusted.get());
  // Errors left in the thread's queue could make a later SSL_get_error misreport an unrelated
  // connection.
  ERR_clear_error();
  return out;
}

}  // namespace kelb::pki
