// The delivery cross-check: a TLS stream client and a WebSocket CoT client
// each announce themselves as probes, then each sends one probe event that
// the server must deliver to the other. A fresh tag per run keeps two
// checks at the same time apart.
#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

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

net::awaitable<Status> bothWays(CheckConn& tls, std::string wsAddr, websocket::ConnPtr& ws) {
  auto ex = co_await net::this_coro::executor;
  websocket::DialOptions o;
  o.timeout = 15s;
  auto c = co_await websocket::Dial(ex, "ws://" + wsAddr + "/", std::move(o));
  if (!c) co_return std::unexpected(c.error().Wrap("WebSocket"));
  ws = *c;
  ws->SetReadDeadline(websocket::Conn::Clock::now() + 15s);

  std::string tag = server::NewSecret(6);
  if (auto st = tls.Write(probeEvent("probe-tls-" + tag, "t-x-kelb-probe-hello")); !st) co_return st;
  if (auto st = co_await ws->WriteText(probeEvent("probe-ws-" + tag, "t-x-kelb-probe-hello")); !st) co_return st;
  // Both hellos must be registered before the first probe goes out.
  net::steady_timer pause(ex, 300ms);
  co_await pause.async_wait(net::use_awaitable);
  if (auto st = co_await ws->WriteText(probeEvent("probe-ws-msg-" + tag, "t-x-kelb-probe")); !st) co_return st;
  if (auto st = readUntil(tls, "probe-ws-msg-" + tag); !st) {
    co_return Failf("WebSocket to SSL: {}", readErrorText(st.error()));
  }
  if (auto st = tls.Write(probeEvent("probe-tls-msg-" + tag, "t-x-kelb-probe")); !st) co_return st;
  std::string needle = "probe-tls-msg-" + tag;
  for (;;) {
    auto m = co_await ws->ReadMessage();
    if (!m) {
      if (m.error().Is(websocket::ErrTimeout)) co_return Fail("SSL to WebSocket: nothing arrived within 15 seconds");
      co_return std::unexpected(m.error().Wrap("SSL to WebSocket"));
    }
    if (m->data.find(needle) != std::string::npos) co_return Ok();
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
  Status result = Fail("the cross-check did not finish");
  net::co_spawn(io, crosscheck_detail::bothWays(conn, joinHostPort(wsHost, wsPort), ws),
                [&](std::exception_ptr ep, Status st) {
                  result = ep ? Status(Fail("the cross-check failed unexpectedly")) : std::move(st);
                  if (ws) ws->CloseNow();
                });
  io.run();
  if (ws) ws->CloseNow();
  ws.reset();
  io.restart();
  io.poll();
  conn.Close();
  return result;
}

}  // namespace kelb::cmd
