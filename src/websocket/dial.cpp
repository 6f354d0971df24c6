/*
 * Opens the client side of a WebSocket: the URL is split into its parts, the host is resolved and
 * connected, TLS is set up when the scheme asks for it, and the stream then goes to
 * detail::openClient with the request fields. The coroutine and the timer that limits it share one
 * DialState and run on one strand, so its flags need no lock. The timer guards the steps up to
 * TLS; the same deadline travels on in Hello for the rest.
 */
#include "websocket/dial.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "json/writer.hpp"
#include "server/http/stream.hpp"
#include "websocket/detail.hpp"

namespace kelb::websocket {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The caller keeps its own reference; the one taken here belongs to the returned pointer, whose
// deleter gives it back. Null yields an empty pointer, for which a dial uses the default context.
std::shared_ptr<ssl_ctx_st> ShareContext(ssl_ctx_st* ctx) {
  if (!ctx) return nullptr;
  SSL_CTX_up_ref(ctx);
  return std::shared_ptr<ssl_ctx_st>(ctx, SSL_CTX_free);
}

namespace {

// Built on first use, under the language's guard for static locals, and kept for the life of the
// process. A failed SSL_CTX_new is remembered as null, which dialHere reports as an error.
SSL_CTX* defaultContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c) {
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_default_verify_paths(c);
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    }
    return c;
  }();
  return ctx;
}

struct Target {
  bool tls = false;
  std::string host;        // for resolving (no brackets)
  std::string port;        // decimal
  std::string hostHeader;  // as the Host field carries it
  std::string target;      // path and query
  // Kept apart from user because user information can be present and yet empty.
  bool hasUser = false;
  std::string user, password;
};

Result<Target> parseURL(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return Failf("websocket: bad URL: {}", u.error().message());
  Target t;
  std::string scheme(u->scheme());
  // Schemes compare without case, so "WSS" has to reach the tests below as "wss".
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "ws" || scheme == "http") {
    t.tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    t.tls = true;
  } else {
    return Failf("websocket: unsupported URL scheme {}", scheme);
  }
  // Without the brackets of an IPv6 literal.
  t.host = u->host_address();
  if (t.host.empty()) return Fail("websocket: URL without host");
  const char* def = t.tls ? "443" : "80";
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : def;
  t.hostHeader = std::string(u->encoded_host_and_port());
  if (u->has_port() && u->port() == def) t.hostHeader = std::string(u->encoded_host());
  t.target = std::string(u->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  if (u->has_userinfo()) {
    t.hasUser = true;
    // user() and password() undo percent-encoding, while path and query above stay encoded for the
    // request line.
    t.user = u->user();
    t.password = u->password();
  }
  return t;
}

// What the time limit of a dial closes when it strikes.
struct DialState {
  explicit DialState(const net::any_io_executor& ex) : resolver(ex), sock(ex), timer(ex) {}
  tcp::resolver resolver;
  tcp::socket sock;
  net::steady_timer timer;
  // Not owned. Set while the TLS stream holds the socket, when closing the moved-from sock would
  // stop nothing.
  server::Stream* stream = nullptr;
  bool done = false;
  bool expired = false;
};

net::awaitable<Result<ConnPtr>> dialHere(net::any_io_executor ex, std::string url, DialOptions opts,
                                         server::BeastResponse* response) {
  auto t = parseURL(url);
  if (!t) co_return std::unexpected(t.error());
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  auto st = std::make_shared<DialState>(ex);
  st->timer.expires_at(deadline);
  st->timer.async_wait([st](error_code ec) {
    // A cancel cannot recall a handler that is already queued with a clear ec, so done is tested
    // as well.
    if (ec || st->done) return;
    st->expired = true;
    st->resolver.cancel();
    error_code ignored;
    st->sock.close(ignored);
    if (st->stream) st->stream->close();
  });
  // Stops the timer on the early error returns too. The pending handler holds its own st, so the
  // state outlives this coroutine's frame if need be.
  struct Done {
    std::shared_ptr<DialState> st;
    ~Done() {
      st->done = true;
      st->stream = nullptr;
      st->timer.cancel();
    }
  } done{st};

  auto [rec, results] =
      co_await st->resolver.async_resolve(t->host, t->port, net::as_tuple(net::use_awaitable));
  // Tested before the error code: the timer's cancel also ends the lookup with an error, which
  // would otherwise be reported as a resolver failure.
  if (st->expired) co_return Fail(ErrTimeout);
  if (rec) co_return Failf("websocket: cannot resolve {}: {}", t->host, rec.message());
  auto [cec, ep] = co_await net::async_connect(st->sock, results, net::as_tuple(net::use_awaitable));
  if (st->expired) co_return Fail(ErrTimeout);
  if (cec) co_return Failf("websocket: cannot connect to {}:{}: {}", t->host, t->port, cec.message());
  {
    error_code ignored;
    st->sock.set_option(tcp::no_delay(true), ignored);
  }

  std::unique_ptr<server::Stream> stream;
  if (t->tls) {
    SSL_CTX* ctx = opts.tls ? opts.tls.get() : defaultContext();
    if (!ctx) co_return Fail("websocket: no TLS context");
    std::unique_ptr<server::TlsStream> tls = server::makeTlsStream(std::move(st->sock), ctx, true);
    st->stream = tls.get();
    SSL* ssl = tls->ssl();
    const std::string& name = opts.serverName.empty() ? t->host : opts.serverName;
    error_code aec;
    // Whether the name parses as an address decides how the certificate is matched. A host name is
    // sent in SNI and matched as a name; an address literal gets no SNI, which carries host names
    // only, and is matched as an IP address.
    net::ip::make_address(name, aec);
    if (aec) {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      SSL_set1_host(ssl, name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    }
    auto [hec, ignored] = co_await tls->async_handshake(net::as_tuple(net::use_awaitable));
    if (st->expired) co_return Fail(ErrTimeout);
    if (hec) co_return Failf("websocket: TLS handshake with {}: {}", t->hostHeader, hec.message());
    stream = std::move(tls);
  } else {
    stream = server::makeTcpStream(std::move(st->sock));
  }
  // From here the limit is kept through h.deadline. The pointer is cleared before the stream moves
  // on, so a late timer handler has nothing to close.
  st->stream = nullptr;
  st->done = true;
  st->timer.cancel();

  detail::Hello h;
  h.host = t->hostHeader;
  h.target = t->target;
  h.deadline = deadline;
  h.maxMessage = opts.maxMessage;
  h.subprotocols = opts.subprotocols;
  if (t->hasUser) {
    std::string cred;
    json::AppendBase64(cred, t->user + ":" + t->password);
    h.headers.emplace_back("Authorization", "Basic " + cred);
  }
  for (auto& kv : opts.headers) h.headers.push_back(kv);
  co_return co_await detail::openClient(std::move(stream), std::move(h), response);
}

}  // namespace

net::awaitable<Result<ConnPtr>> Dial(net::any_io_executor ex, std::string url, DialOptions opts,
                                     server::BeastResponse* response) {
  // The socket, resolver and timer are built on this strand, so the timer handler cannot run in
  // the middle of a coroutine step even when several threads run ex.
  net::any_io_executor strand = net::make_strand(ex);
  co_return co_await net::co_spawn(strand, dialHere(strand, std::move(url), std::move(opts), response),
                                   net::use_awaitable);
}

}  // namespace kelb::websocket
