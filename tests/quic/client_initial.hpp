// A minimal QUIC client of our own, on ngtcp2 and GnuTLS, for what other
// clients cannot do: its first datagram is a real Initial holding a
// ClientHello with the ALPN given (or none), after which it may read the
// server's answer or simply go away, leaving the server a connection that
// never finishes its handshake.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>

namespace kelb::quic::test {

inline ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// A client connection that got as far as its first datagram.
struct Client {
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  std::string first;  // the Initial to send
  sockaddr_storage local{}, remote{};
  socklen_t localLen = 0, remoteLen = 0;
  Client() = default;
  Client(const Client&) = delete;
  ~Client() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  // Reads a datagram of the server; the transport error code the server
  // closed the connection with, or -1 while it has not.
  int64_t Read(const std::string& pkt) {
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<sockaddr*>(&local);
    path.local.addrlen = localLen;
    path.remote.addr = reinterpret_cast<sockaddr*>(&remote);
    path.remote.addrlen = remoteLen;
    ngtcp2_conn_read_pkt(conn, &path, nullptr, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(),
                         Now());
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    if (cc.type != NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT || cc.error_code == 0) return -1;
    return static_cast<int64_t>(cc.error_code);
  }
};

// Sets up c and makes its first datagram (empty on failure); no ALPN is
// offered when alpn is empty.
inline void Start(Client& c, const sockaddr* local, socklen_t localLen, const sockaddr* remote,
                  socklen_t remoteLen, const std::string& alpn = "takstream") {
  std::memcpy(&c.local, local, localLen);
  std::memcpy(&c.remote, remote, remoteLen);
  c.localLen = localLen;
  c.remoteLen = remoteLen;
  c.ref.user_data = &c;
  c.ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Client*>(r->user_data)->conn; };
  auto rnd = [](uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); };

  if (gnutls_init(&c.session, GNUTLS_CLIENT) != 0) return;
  gnutls_priority_set_direct(c.session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
  ngtcp2_crypto_gnutls_configure_client_session(c.session);
  gnutls_session_set_ptr(c.session, &c.ref);
  gnutls_certificate_allocate_credentials(&c.cred);
  gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, c.cred);
  gnutls_datum_t p{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                   static_cast<unsigned>(alpn.size())};
  if (!alpn.empty()) gnutls_alpn_set_protocols(c.session, &p, 1, 0);

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* d, size_t n, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, d, n); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
    cid->datalen = len;
    gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  scid.datalen = 18;
  rnd(dcid.data, dcid.datalen);
  rnd(scid.data, scid.datalen);
  auto now = static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 1;
  params.initial_max_stream_data_bidi_local = 65536;
  params.initial_max_data = 65536;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<sockaddr*>(&c.local);
  path.local.addrlen = localLen;
  path.remote.addr = reinterpret_cast<sockaddr*>(&c.remote);
  path.remote.addrlen = remoteLen;
  if (ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                             nullptr, &c) != 0) {
    c.conn = nullptr;
    return;
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.session);
  uint8_t buf[1500];
  ngtcp2_ssize n = ngtcp2_conn_write_pkt(c.conn, nullptr, nullptr, buf, sizeof buf, now);
  if (n > 0) c.first.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// The first datagram of a client that goes away at once.
inline std::string ClientInitial(const sockaddr* local, socklen_t localLen, const sockaddr* remote,
                                 socklen_t remoteLen, const std::string& alpn = "takstream") {
  Client c;
  Start(c, local, localLen, remote, remoteLen, alpn);
  return c.first;
}

}  // namespace kelb::quic::test
