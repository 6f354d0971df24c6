/*
 * Answers a WebSocket upgrade request and arranges the handover of its connection. Accept
 * validates the handshake headers, writes either an error or the 101 response, and stores a
 * takeover callback in it. When that callback receives the stream, it starts a coroutine that
 * opens the server side and passes the result to onOpen. A successful Accept therefore means the
 * response is ready, not that the socket is open.
 */
#include "websocket/accept.hpp"

#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "json/writer.hpp"
#include "server/http/stream.hpp"
#include "server/frame/reply.hpp"
#include "websocket/detail.hpp"

namespace kelb::websocket {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

inline constexpr ErrorId ErrUpgradeRequired{"websocket upgrade required"};
inline constexpr ErrorId ErrVersion{"unsupported websocket version"};
inline constexpr ErrorId ErrKey{"bad websocket key"};
inline constexpr ErrorId ErrNoTakeover{"websocket not supported on this connection"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which a plain char may hold for
    // bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Whether a comma list header holds token (any letter case).
bool hasToken(std::string_view list, std::string_view token) {
  // Whole items are compared, so "keep-alive, Upgrade" holds "upgrade" but "upgrades" does not.
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::vector<std::string_view> tokens(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Takes its arguments by value because the coroutine outlives the callback that starts it. If
// opening fails it ends without calling onOpen.
net::awaitable<void> open(std::unique_ptr<server::Stream> s, std::string leftover, detail::Upgrade up,
                          OnOpen onOpen) {
  auto c = co_await detail::openServer(std::move(s), std::move(leftover), std::move(up));
  if (c && onOpen) onOpen(std::move(*c));
}

}  // namespace

bool IsUpgrade(const server::Request& r) {
  return r.method() == http::verb::get && hasToken(r.header("Connection"), "upgrade") &&
         hasToken(r.header("Upgrade"), "websocket");
}

Status Accept(server::Response& w, const server::Request& r, const AcceptOptions& opts, OnOpen onOpen) {
  // Version 11 is HTTP/1.1 in Beast's numbering.
  if (!IsUpgrade(r) || r.version() < 11) {
    w.set(http::field::upgrade, "websocket");
    server::writeText(w, 426, ErrUpgradeRequired.text);
    return Fail(ErrUpgradeRequired);
  }
  if (trim(r.header("Sec-WebSocket-Version")) != "13") {
    w.set(http::field::sec_websocket_version, "13");
    server::writeText(w, 426, ErrVersion.text);
    return Fail(ErrVersion);
  }
  std::string key(trim(r.header("Sec-WebSocket-Key")));
  std::string raw;
  // A 16-byte key is 24 Base64 characters: six groups of four give 18 bytes, less two for the "=="
  // padding.
  if (key.size() != 24 || key.find_first_of("\r\n") != std::string::npos || !json::DecodeBase64(key, raw) ||
      raw.size() != 16) {
    server::writeText(w, 400, ErrKey.text);
    return Fail(ErrKey);
  }
  // Only requests read from a listener of the frame come with a connection
  // the frame hands over (an in-process request has none).
  if (!r.upgradable) {
    server::writeText(w, 500, ErrNoTakeover.text);
    return Fail(ErrNoTakeover);
  }

  detail::Upgrade up;
  up.target = std::string(r.target());
  up.host = std::string(r.header("Host"));
  up.key = key;
  up.maxMessage = opts.maxMessage;
  std::vector<std::string_view> offered = tokens(r.header("Sec-WebSocket-Protocol"));
  // The server's order decides: with "b", "a" configured and "a, b" offered, "b" is chosen.
  // Without a match the connection is still accepted, and the response names no subprotocol.
  for (const auto& mine : opts.subprotocols) {
    bool found = false;
    for (auto o : offered) found = found || o == mine;
    if (found) {
      up.subprotocol = mine;
      break;
    }
  }

  w.result(http::status::switching_protocols);
  w.body().clear();
  w.erase(http::field::content_type);
  w.set(http::field::upgrade, "websocket");
  w.set(http::field::connection, "Upgrade");
  w.set(http::field::sec_websocket_accept, detail::acceptKey(key));
  if (!up.subprotocol.empty()) w.set(http::field::sec_websocket_protocol, up.subprotocol);
  w.headerOnly = true;
  w.takeover = [up, onOpen = std::move(onOpen)](std::unique_ptr<server::Stream> s, std::string leftover) {
    // Fetched before the stream is moved into open, as the order in which call arguments are
    // evaluated is not fixed.
    auto ex = s->get_executor();
    // The lambda is not mutable, so its captured up is const and cannot be moved from; the copy
    // can.
    detail::Upgrade copy = up;
    net::co_spawn(ex, open(std::move(s), std::move(leftover), std::move(copy), onOpen), net::detached);
  };
  return Ok();
}

}  // namespace kelb::websocket
