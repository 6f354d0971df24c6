/*
 * Wraps a connected socket, plain or under TLS, in one stream interface, so that code above it
 * need not know which it holds. The factories at the end build the streams, and each offers reads
 * and writes both as callbacks and as coroutines. A TLS stream needs its handshake completed
 * before data can pass, and for a client the server name belongs before that handshake. The peer's
 * address is taken once, at construction.
 */
#include "server/http/stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelb::server {

namespace net = boost::asio;
using boost::system::error_code;

// The brackets set the colons of an IPv6 address apart from the one before the port. The is_v6
// test must come first, because to_v6 throws for an IPv4 address.
std::string endpointText(const net::ip::address& addr, unsigned short port) {
  auto a = addr;
  // A dual-stack socket sees IPv4 peers as ::ffff:a.b.c.d; name them as IPv4.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

// The query fails when the socket is no longer connected, for instance after an early reset by the
// peer; the text is then empty.
std::string remoteText(const net::ip::tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  return endpointText(ep.address(), ep.port());
}

namespace {

// The same number of seconds serves as the idle time before the first probe and as the gap between
// probes: with 30, a silent peer is probed after 30 seconds and every 30 after that. The probe
// count stays at the system's setting. False can leave some of the options applied.
bool setKeepAlive(net::ip::tcp::socket& s, int idle) {
  error_code ec;
  s.set_option(net::socket_base::keep_alive(true), ec);
  if (ec) return false;
  const int fd = s.native_handle();
  return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle) == 0;
}

class Tcp final : public Stream {
 public:
  // Reads the address from s_, since the parameter has been moved from by then.
  explicit Tcp(net::ip::tcp::socket s) : s_(std::move(s)) { remote_ = remoteText(s_); }
  executor_type get_executor() override { return s_.get_executor(); }
  void readSome(net::mutable_buffer b, IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void writeSome(const Buffers& b, IoHandler h) override { s_.async_write_some(b, std::move(h)); }
  // The tuple form returns an error as part of the result instead of throwing it. Fewer bytes than
  // the buffer holds may arrive, so a caller that needs an exact amount has to loop.
  net::awaitable<IoResult> read(net::mutable_buffer b) override {
    co_return co_await s_.async_read_some(b, net::as_tuple(net::use_awaitable));
  }
  // The coroutine holds b by reference, so the buffer list and the memory it points to must live
  // until the await ends.
  net::awaitable<IoResult> write(const Buffers& b) override {
    co_return co_await s_.async_write_some(b, net::as_tuple(net::use_awaitable));
  }
  // Errors are ignored because shutdown fails on a connection that is already gone, and the
  // descriptor must be closed anyway. Operations still pending complete with an error.
  void close() override {
    error_code ec;
    s_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    s_.close(ec);
  }
  void shutdownSend() override {
    error_code ec;
    s_.shutdown(net::ip::tcp::socket::shutdown_send, ec);
  }
  bool keepAlive(int idle) override { return setKeepAlive(s_, idle); }

 private:
  net::ip::tcp::socket s_;
};

// The Asio context frees its SSL_CTX when destroyed; the extra reference keeps the caller's own
// one valid.
SSL_CTX* addRef(SSL_CTX* c) {
  SSL_CTX_up_ref(c);
  return c;
}

class Tls final : public TlsStream {
 public:
  // The Asio context owns one reference of the listener's SSL_CTX.
  Tls(net::ip::tcp::socket s, SSL_CTX* ctx, bool client)
      : ctx_(addRef(ctx)), s_(std::move(s), ctx_), client_(client) {
    remote_ = remoteText(s_.next_layer());
  }
  executor_type get_executor() override { return s_.get_executor(); }
  void readSome(net::mutable_buffer b, IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void writeSome(const Buffers& b, IoHandler h) override { s_.async_write_some(b, std::move(h)); }
  net::awaitable<IoResult> read(net::mutable_buffer b) override {
    co_return co_await s_.async_read_some(b, net::as_tuple(net::use_awaitable));
  }
  net::awaitable<IoResult> write(const Buffers& b) override {
    co_return co_await s_.async_write_some(b, net::as_tuple(net::use_awaitable));
  }
  // Asio reports only an error code here, so a byte count of 0 is added to fit IoHandler. The
  // lambda is mutable because the handler is moved out when called.
  void handshake(IoHandler h) override {
    s_.async_handshake(client_ ? net::ssl::stream_base::client : net::ssl::stream_base::server,
                       [h = std::move(h)](error_code ec) mutable { std::move(h)(ec, 0); });
  }
  // Acts on the socket below TLS, so it sends no TLS close message and does not wait for the peer.
  void close() override {
    error_code ec;
    s_.next_layer().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    s_.next_layer().close(ec);
  }
  void shutdownSend() override {
    error_code ec;
    s_.next_layer().shutdown(net::ip::tcp::socket::shutdown_send, ec);
  }
  ssl_st* ssl() override { return s_.native_handle(); }
  bool keepAlive(int idle) override { return setKeepAlive(s_.next_layer(), idle); }

 private:
  // Must stay declared before s_, which is constructed from it.
  net::ssl::context ctx_;
  net::ssl::stream<net::ip::tcp::socket> s_;
  bool client_;
};

}  // namespace

std::unique_ptr<Stream> makeTcpStream(net::ip::tcp::socket socket) {
  return std::make_unique<Tcp>(std::move(socket));
}

std::unique_ptr<TlsStream> makeTlsStream(net::ip::tcp::socket socket, ssl_ctx_st* ctx, bool client) {
  return std::make_unique<Tls>(std::move(socket), ctx, client);
}

// Call it before the handshake. A name is sent as SNI and set as the name the certificate must
// carry; an IP address is not allowed in SNI, so it is only set for the comparison with the
// certificate's IP entries. Whether a mismatch ends the handshake depends on the verify mode,
// which is not set here.
void tlsServerName(ssl_st* ssl, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (ec) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
}

}  // namespace kelb::server
