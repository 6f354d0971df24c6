// TLS handshakes of the stream listeners' settings with the server's RSA-2048
// certificate: in-process client and server over a memory BIO pair, one thread.
// "server_per_core" counts handshakes per second of CPU time spent on the server side
// alone (the client's work is left out); items_per_second counts both sides.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <memory>

#include "pki/pki.hpp"
#include "pki/tls.hpp"

namespace {

using namespace kelb::pki;

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<PKI> pki;
  SslContext server;
  SslContext plain;  // the same certificate set once, without any of our callbacks
  TLSCert client;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelb-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    pki = *OpenPKI(dir, {.keyBits = 2048}, {.address = "127.0.0.1"});
    server = std::move(*NewStreamTLSContext(
        pki, {.requireClientCert = false, .isRevoked = [](std::string_view) { return false; }}));
    client = *pki->SelfTestCert();
    plain = SslContext(SSL_CTX_new(TLS_server_method()));
    auto sc = pki->ServerCert();
    SSL_CTX_use_certificate(plain.native(), sc->leaf().native());
    SSL_CTX_use_PrivateKey(plain.native(), sc->key.native());
    SSL_CTX_add1_chain_cert(plain.native(), sc->chain[1].native());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(plain.native()), pki->CA().Cert.native());
    SSL_CTX_set_verify(plain.native(), SSL_VERIFY_PEER, nullptr);
    static const unsigned char sid[] = "bench";
    SSL_CTX_set_session_id_context(plain.native(), sid, sizeof sid - 1);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  SslContext clientCtx(int version, bool withCert) const {
    SslContext ctx(SSL_CTX_new(TLS_client_method()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.native()), pki->CA().Cert.native());
    SSL_CTX_set_verify(ctx.native(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(ctx.native(), version);
    SSL_CTX_set_max_proto_version(ctx.native(), version);
    if (withCert) {
      SSL_CTX_use_certificate(ctx.native(), client.leaf().native());
      SSL_CTX_use_PrivateKey(ctx.native(), client.key.native());
    }
    return ctx;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool step(SSL* s, bool& done) {
  int r = SSL_do_handshake(s);
  if (r == 1) return done = true;
  int err = SSL_get_error(s, r);
  return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

// One connection: handshake, then a byte from the server so that the client takes in
// TLS 1.3 tickets. Adds the server side's CPU time to serverTime. Returns the client's
// session when keep is set.
SSL_SESSION* connectOnce(SSL_CTX* sctx, SSL_CTX* cctx, SSL_SESSION* resume, bool keep, double& serverTime,
                         bool& reused) {
  SSL* srv = SSL_new(sctx);
  SSL* cli = SSL_new(cctx);
  BIO *a = nullptr, *b = nullptr;
  BIO_new_bio_pair(&a, 0, &b, 0);
  SSL_set_bio(srv, a, a);
  SSL_set_bio(cli, b, b);
  SSL_set_accept_state(srv);
  SSL_set_connect_state(cli);
  if (resume) SSL_set_session(cli, resume);
  bool sd = false, cd = false, ok = true;
  for (int i = 0; i < 100 && ok && !(sd && cd); ++i) {
    if (!cd) ok = step(cli, cd);
    if (ok && !sd) {
      double t = threadSeconds();
      ok = step(srv, sd);
      serverTime += threadSeconds() - t;
    }
  }
  char c = 'x';
  double t = threadSeconds();
  ok = ok && SSL_write(srv, &c, 1) == 1;
  serverTime += threadSeconds() - t;
  ok = ok && SSL_read(cli, &c, 1) == 1;
  reused = SSL_session_reused(srv) == 1;
  SSL_SESSION* session = ok && keep ? SSL_get1_session(cli) : nullptr;
  if (ok) SSL_shutdown(cli);
  SSL_free(srv);
  SSL_free(cli);
  ERR_clear_error();
  return session;
}

void report(benchmark::State& state, double serverTime, int64_t failures) {
  state.SetItemsProcessed(state.iterations());
  state.counters["server_per_core"] =
      serverTime > 0 ? static_cast<double>(state.iterations()) / serverTime : 0;
  state.counters["failures"] = static_cast<double>(failures);
}

void BM_FullHandshake(benchmark::State& state) {
  const int version = static_cast<int>(state.range(0));
  const bool withCert = state.range(1) != 0;
  SSL_CTX* sctx = state.range(2) ? fixture().plain.native() : fixture().server.native();
  SslContext cctx = fixture().clientCtx(version, withCert);
  // No session is offered: every connection is a full handshake.
  SSL_CTX_set_options(cctx.native(), SSL_OP_NO_TICKET);
  double serverTime = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    bool reused = false;
    connectOnce(sctx, cctx.native(), nullptr, false, serverTime, reused);
    failures += reused;
  }
  report(state, serverTime, failures);
}

void BM_ResumedHandshake(benchmark::State& state) {
  const int version = static_cast<int>(state.range(0));
  const bool withCert = state.range(1) != 0;
  SSL_CTX* sctx = state.range(2) ? fixture().plain.native() : fixture().server.native();
  SslContext cctx = fixture().clientCtx(version, withCert);
  double serverTime = 0, ignored = 0;
  bool reused = false;
  SSL_SESSION* session = connectOnce(sctx, cctx.native(), nullptr, true, ignored, reused);
  int64_t failures = 0;
  for (auto _ : state) {
    SSL_SESSION* next = connectOnce(sctx, cctx.native(), session, true, serverTime, reused);
    failures += !reused;
    if (next) {
      SSL_SESSION_free(session);
      session = next;
    }
  }
  SSL_SESSION_free(session);
  report(state, serverTime, failures);
}

// Arguments: protocol version (772 TLS 1.3, 771 TLS 1.2), client certificate
// presented, and 1 for the baseline context without our callbacks.
BENCHMARK(BM_FullHandshake)
    ->ArgNames({"tls", "clientCert", "baseline"})
    ->Args({TLS1_3_VERSION, 1, 0})
    ->Args({TLS1_3_VERSION, 1, 1})
    ->Args({TLS1_3_VERSION, 0, 0})
    ->Args({TLS1_2_VERSION, 1, 0})
    ->Args({TLS1_2_VERSION, 0, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResumedHandshake)
    ->ArgNames({"tls", "clientCert", "baseline"})
    ->Args({TLS1_3_VERSION, 1, 0})
    ->Args({TLS1_3_VERSION, 1, 1})
    ->Args({TLS1_3_VERSION, 0, 0})
    ->Args({TLS1_2_VERSION, 1, 0})
    ->Args({TLS1_2_VERSION, 0, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
