// The client side: a WebSocket to a ws, wss, http or https URL.
//
//   websocket::DialOptions o;
//   o.tls = myContext;                        // wss: trust and client certificate
//   o.headers = {{"X-Node", id}};
//   server::BeastResponse answer;             // optional: the HTTP answer, also on refusals
//   auto c = co_await websocket::Dial(io.get_executor(), "wss://user:pw@host:8443/api/cluster/ws", o,
//   &answer); if (!c) ...; co_spawn((*c)->executor(), reader(*c), ...);
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "server/http/request.hpp"
#include "websocket/conn.hpp"

struct ssl_ctx_st;

namespace kelb::websocket {

struct DialOptions {
  DialOptions() {}
  // TLS settings of wss and https URLs (trust, client certificate, versions).
  // None: the system's trusted roots, the server's certificate verified and
  // its name checked, TLS 1.2 at least.
  std::shared_ptr<ssl_ctx_st> tls;
  // The name sent in SNI and checked against the certificate; the URL's host
  // when empty.
  std::string serverName;
  // Extra request header fields (set after the handshake's own).
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> subprotocols;
  // Bounds the whole dial: resolving, connecting, TLS and the handshake.
  std::chrono::milliseconds timeout{30000};
  // Conn::MaxMessage of the connection; 0 keeps the default.
  std::size_t maxMessage = 0;
};

// Opens the connection on a strand of ex. The URL's user information, when
// present, goes as Basic authorization. The 101 answer and its accept key are
// checked; *response, when given, receives the HTTP answer whatever it was.
boost::asio::awaitable<Result<ConnPtr>> Dial(boost::asio::any_io_executor ex, std::string url,
                                             DialOptions opts, server::BeastResponse* response = nullptr);

// Shares an SSL_CTX (one reference taken) for DialOptions::tls.
std::shared_ptr<ssl_ctx_st> ShareContext(ssl_ctx_st* ctx);

}  // namespace kelb::websocket
