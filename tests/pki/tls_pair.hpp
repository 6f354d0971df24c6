// An in-memory TLS client and server joined by a BIO pair, driven in one thread.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace kelb::pki::ptest {

struct TLSPair {
  SSL* server = nullptr;
  SSL* client = nullptr;

  TLSPair(SSL_CTX* serverCtx, SSL_CTX* clientCtx) {
    server = SSL_new(serverCtx);
    client = SSL_new(clientCtx);
    BIO *a = nullptr, *b = nullptr;
    BIO_new_bio_pair(&a, 0, &b, 0);
    SSL_set_bio(server, a, a);
    SSL_set_bio(client, b, b);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
  }
  TLSPair(const TLSPair&) = delete;
  ~TLSPair() {
    // Without a close_notify OpenSSL marks the client's session as not resumable.
    if (SSL_is_init_finished(client)) SSL_shutdown(client);
    SSL_free(server);
    SSL_free(client);
  }

  // Runs both sides until each has finished its handshake or one has failed; then the
  // server sends a byte so that the client takes in TLS 1.3 session tickets.
  bool Handshake() {
    bool serverDone = false, clientDone = false;
    for (int round = 0; round < 100 && !(serverDone && clientDone); ++round) {
      if (!clientDone && !step(client, clientDone)) return false;
      if (!serverDone && !step(server, serverDone)) return false;
    }
    if (!(serverDone && clientDone)) return false;
    char c = 'x';
    if (SSL_write(server, &c, 1) != 1) return false;
    return SSL_read(client, &c, 1) == 1;
  }

 private:
  static bool step(SSL* s, bool& done) {
    int r = SSL_do_handshake(s);
    if (r == 1) {
      done = true;
      return true;
    }
    int err = SSL_get_error(s, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
    ERR_clear_error();
    return false;
  }
};

}  // namespace kelb::pki::ptest
