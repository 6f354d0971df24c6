/*
 * Opens a connection to a host, over TLS when a context is given, and starts an HTTP/2 client on
 * it. One timer covers name lookup, connect and handshake together. The timer and the coroutine
 * share a state object: on expiry the timer sets a flag and cancels or closes what is in progress,
 * and the coroutine looks at that flag before the error code to tell a timeout from another
 * failure.
 */
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "grpcx/h2.hpp"
#include "server/http/stream.hpp"

namespace kelb::grpcx {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

net::awaitable<Result<std::shared_ptr<H2Client>>> DialH2(net::any_io_executor ex, std::string host,
                                                         std::string port, ssl_ctx_st* ctx,
                                                         std::chrono::milliseconds limit, H2Limits lim) {
  struct State {
    explicit State(const net::any_io_executor& ex) : resolver(ex), sock(ex), timer(ex) {}
    tcp::resolver resolver;
    tcp::socket sock;
    net::steady_timer timer;
    server::Stream* stream = nullptr;
    bool expired = false;
  };
  auto st = std::make_shared<State>(ex);
  st->timer.expires_after(limit);
  // The handler has its own reference to the state, so it may run after this coroutine is gone. An
  // error code means the timer was cancelled.
  st->timer.async_wait([st](error_code ec) {
    if (ec) return;
    st->expired = true;
    st->resolver.cancel();
    error_code ignored;
    st->sock.close(ignored);
    if (st->stream) st->stream->close();
  });
  struct Disarm {
    std::shared_ptr<State> st;
    // The stream pointer is cleared as well as the timer cancelled, because an expiry that is
    // already queued still runs its handler, which must not reach a stream that was destroyed or
    // handed on.
    ~Disarm() {
      st->stream = nullptr;
      st->timer.cancel();
    }
  } disarm{st};
  // An IPv6 address gets brackets in messages: ::1 and 443 give [::1]:443.
  const std::string addr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  auto [rec, results] = co_await st->resolver.async_resolve(host, port, net::as_tuple(net::use_awaitable));
  if (st->expired) co_return Failf("dial {}: timed out", addr);
  if (rec) co_return Failf("dial {}: {}", addr, rec.message());
  auto [cec, ep] = co_await net::async_connect(st->sock, results, net::as_tuple(net::use_awaitable));
  if (st->expired) co_return Failf("dial {}: timed out", addr);
  if (cec) co_return Failf("dial {}: {}", addr, cec.message());
  if (!ctx) co_return H2Client::Start(server::makeTcpStream(std::move(st->sock)), lim);
  auto tls = server::makeTlsStream(std::move(st->sock), ctx, true);
  SSL* ssl = tls->ssl();
  // http/1.1 is offered too, so that a server without HTTP/2 says so
  // rather than failing the handshake.
  static const unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
  // A context that verifies the server's chain verifies its name too: any
  // certificate of a trusted authority would otherwise pass for any host.
  if (SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER) {
    server::tlsServerName(ssl, host);
  } else if (!host.empty() && host.find(':') == std::string::npos) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  // The socket has moved into the TLS stream, so the timer needs this pointer to stop a stalled
  // handshake.
  st->stream = tls.get();
  auto [hec, ignored] = co_await tls->async_handshake(net::as_tuple(net::use_awaitable));
  st->stream = nullptr;
  if (st->expired) co_return Failf("TLS handshake with {}: timed out", addr);
  if (hec) {
    std::string why = hec.message();
    const long vr = SSL_get_verify_result(ssl);
    if (vr == X509_V_ERR_HOSTNAME_MISMATCH || vr == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      co_return Fail(Error(fmt::format("TLS handshake with {}: the certificate does not name {}", addr, host),
                           ErrNameMismatch));
    }
    // The verification result names the certificate problem, so it replaces the general handshake
    // error.
    if (vr != X509_V_OK) why = X509_verify_cert_error_string(vr);
    co_return Failf("TLS handshake with {}: {}", addr, why);
  }
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  // With no protocol agreed, len is 0 and proto null; testing the length first keeps proto from
  // being read.
  if (len != 2 || proto[0] != 'h' || proto[1] != '2') {
    tls->close();
    co_return Fail("the server did not answer over HTTP/2");
  }
  co_return H2Client::Start(std::move(tls), lim);
}

}  // namespace kelb::grpcx
