// Internal to the WebSocket layer: how Accept and Dial hand a stream to the
// one translation unit that instantiates Beast's websocket stream.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "server/http/request.hpp"
#include "websocket/conn.hpp"

namespace kelb::websocket::detail {

// What the server side needs of the upgrade request once the frame has
// answered it with 101.
struct Upgrade {
  Upgrade() {}
  std::string target, host, key, subprotocol;
  std::size_t maxMessage = 0;
};

// Completes the server side of the handshake over a taken-over stream.
boost::asio::awaitable<Result<ConnPtr>> openServer(std::unique_ptr<server::Stream> s, std::string leftover,
                                                   Upgrade up);

struct Hello {
  Hello() {}
  std::string host;    // the Host header ("name" or "name:port")
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> subprotocols;
  std::size_t maxMessage = 0;
  std::chrono::steady_clock::time_point deadline;
};

// Runs the client side of the handshake over a connected (and, for TLS,
// shaken-hands) stream; the HTTP answer goes to *response when given.
boost::asio::awaitable<Result<ConnPtr>> openClient(std::unique_ptr<server::Stream> s, Hello h,
                                                   server::BeastResponse* response);

// The Sec-WebSocket-Accept value of a key.
std::string acceptKey(std::string_view key);

}  // namespace kelb::websocket::detail
