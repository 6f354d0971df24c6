// The server side of the WebSocket handshake inside a route of the HTTP
// frame. Accept checks the upgrade request and either answers the refusal
// itself or answers 101 and takes the connection over once the frame has
// written that answer; onOpen then gets the connection, on its executor:
//
//   add.pub("GET /api/stream", [&](Request& r, Response& w) {
//     auto st = websocket::Accept(w, r, {}, [&](websocket::ConnPtr c) {
//       Spawn(rt, c->executor(), "dashboard stream", log, stream(std::move(c)));
//     });
//     if (!st) return;  // w holds the refusal
//   });
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/http/request.hpp"
#include "websocket/conn.hpp"

namespace kelb::websocket {

struct AcceptOptions {
  AcceptOptions() {}
  // Offered subprotocols the server agrees to, in its order of preference;
  // none agreed leaves the header out.
  std::vector<std::string> subprotocols;
  // Conn::MaxMessage of the connection; 0 keeps the default.
  std::size_t maxMessage = 0;
};

using OnOpen = std::function<void(ConnPtr)>;

// Refusals, each answered in w with a text body: 426 "websocket upgrade
// required" (not a GET with the upgrade headers over HTTP/1.1), 426
// "unsupported websocket version" with Sec-WebSocket-Version: 13, 400 "bad
// websocket key" (not 16 bytes in base64), 500 "websocket not supported on
// this connection" (a request that did not come over a connection the frame
// can hand over). The error names the refusal.
Status Accept(server::Response& w, const server::Request& r, const AcceptOptions& opts, OnOpen onOpen);

// Whether a request asks for a WebSocket (a GET whose Connection and Upgrade
// headers name the upgrade), so that a route can serve both kinds.
bool IsUpgrade(const server::Request& r);

}  // namespace kelb::websocket
