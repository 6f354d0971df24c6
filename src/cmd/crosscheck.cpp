// The delivery cross-check: a TLS stream client and a WebSocket CoT client
// each announce themselves as probes, then each sends one probe event that
// the server must deliver to the other. A fresh tag per run keeps two
// checks at the same time apart.
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cmd/selftest.hpp"
#include "cot/event.hpp"
#include "server/identity/secrets.hpp"
#include "websocket/dial.hpp"

namespace kelb::cmd {

namespace net = boost::asio;
using namespace std::chrono_literals;

std::string probeEvent(const std::string& uid, const std::string& type) {
  return cot::New(uid, type, "m-g", 30s).XML();
}

Status readUntil(CheckConn& c, std::string_view needle) {
  static constexpr size_t kWindow = 4 << 20;
  std::string window;
  for (;;) {
    Status st = c.Read(window, 32 * 1024);
    if (window.find(needle) != std::string::npos) return Ok();
    if (!st) return st;
    if (window.size() > kWindow) window.erase(0, window.size() - needle.size());
  }
}

namespace crosscheck_detail {

std::string readErrorText(const Error& e) {
  if (e.Is(ErrStreamEnd)) return "EOF";
  if (e.Is(ErrStreamTimeout)) return "i/o timeout";
  return e.message();
}

// Runs one operation of the WebSocket client to its end on the command's
// own io_context; the connection's timers may stay queued behind it.
template <typename T>
T runOne(net::io_context& io, net::awaitable<T> op) {
  std::optional<T> out;
  net::co_spawn(io, std::move(op), [&](std::exception_ptr ep, T v) {
    if (ep) v = T(Fail("websocket: the operation failed"));
    out = std::move(v);
  });
  io.restart();
  while (!out && io.run_one() > 0) {
  }
  if (!out) return T(Fail("websocket: the operation did not finish"));
  return std::move(*out);
}

Status bothWays(net::io_context& io, CheckConn& tls, const std::string& wsAddr, websocket::ConnPtr& ws) {
  websocket::DialOptions o;
  o.timeout = 15s;
  auto c = runOne(io, websocket::Dial(io.get_executor(), "ws://" + wsAddr + "/", std::move(o)));
  if (!c) return std::unexpected(c.error().Wrap("WebSocket"));
  ws = *c;
  ws->SetReadDeadline(websocket::Conn::Clock::now() + 15s);

  std::string tag = server::NewSecret(6);
  if (auto st = tls.Write(probeEvent("probe-tls-" + tag, "t-x-kelb-probe-hello")); !st) return st;
  if (auto st = runOne(io, ws->WriteText(probeEvent("probe-ws-" + tag, "t-x-kelb-probe-hello"))); !st)
    return st;
  // A probe reaches the SSL client only once the server has taken in both
  // hellos, which a busy server does when it can: the probe goes again each
  // second until it arrives or the check's time is up.
  const auto end = CheckConn::Clock::now() + 15s;
  for (;;) {
    if (auto st = runOne(io, ws->WriteText(probeEvent("probe-ws-msg-" + tag, "t-x-kelb-probe"))); !st)
      return st;
    tls.SetDeadline(std::min(end, CheckConn::Clock::now() + 1s));
    Status st = readUntil(tls, "probe-ws-msg-" + tag);
    if (st) break;
    if (!st.error().Is(ErrStreamTimeout) || CheckConn::Clock::now() >= end) {
      return Failf("WebSocket to SSL: {}", readErrorText(st.error()));
    }
  }
  tls.SetDeadline(CheckConn::Clock::now() + 15s);
  ws->SetReadDeadline(websocket::Conn::Clock::now() + 15s);
  if (auto st = tls.Write(probeEvent("probe-tls-msg-" + tag, "t-x-kelb-probe")); !st) return st;
  std::string needle = "probe-tls-msg-" + tag;
  for (;;) {
    auto m = runOne(io, ws->ReadMessage());
    if (!m) {
      if (m.error().Is(websocket::ErrTimeout))
        return Fail("SSL to WebSocket: nothing arrived within 15 seconds");
      return std::unexpected(m.error().Wrap("SSL to WebSocket"));
    }
    if (m->data.find(needle) != std::string::npos) return Ok();
  }
}

}  // namespace crosscheck_detail

Status crossCheck(const std::string& tlsHost, int tlsPort, const SelfTestTLS& tls, const std::string& wsHost,
                  int wsPort) {
  auto t = CheckConn::Open(tlsHost, tlsPort, tls.ctx.get(), tls.serverName, 5s);
  if (!t) return std::unexpected(t.error().Wrap("SSL"));
  CheckConn& conn = **t;
  conn.SetDeadline(CheckConn::Clock::now() + 15s);
  net::io_context io;
  websocket::ConnPtr ws;
  Status result = crosscheck_detail::bothWays(io, conn, joinHostPort(wsHost, wsPort), ws);
  if (ws) ws->CloseNow();
  ws.reset();
  io.restart();
  io.poll();
  conn.Close();
  return result;
}

}  // namespace kelb::cmd
