// The WebSocket CoT port (ports.websocket, bound to websocketBind or else
// bind): a plain GET of "/" answers a one-line help text; a WebSocket on "/"
// carries one CoT XML event per text message in both directions, for a hub
// client of kind "websocket". Credentials come with the upgrade request
// (wsIdentity); without any, the client is admitted anonymously only when
// allowAnonymous or websocketAnonymous is on.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "server/http/request.hpp"
#include "server/identity/identity.hpp"

namespace kelb::websocket {
class Conn;
}

namespace kelb::server {

class StreamService;
class HttpFrame;

class WebSocketPort : public std::enable_shared_from_this<WebSocketPort> {
 public:
  static constexpr std::string_view kHelp =
      "KELB TAK WebSocket CoT port: open a WebSocket on / and send one CoT event per text message\n";

  // Adds the listener "websocket" to the server's HTTP frame, with routes of
  // its own, on the configured address; null for a port of 0 or less. The
  // frame's Stop closes the listener.
  static Result<std::shared_ptr<WebSocketPort>> Start(StreamService& streams, HttpFrame& frame);
  explicit WebSocketPort(StreamService& streams);
  ~WebSocketPort();
  WebSocketPort(const WebSocketPort&) = delete;
  WebSocketPort& operator=(const WebSocketPort&) = delete;

  // No new connections taken over; the open ones closed.
  void Stop();
  int port() const { return port_; }

  // The identity of an upgrade request: Basic credentials (CheckPassword),
  // a Bearer token or a "token" query value (CheckToken), or the dashboard
  // session cookie (SessionFor), the client address as the limiter key.
  // Null when the request presents none; an error when they are refused.
  Result<IdentityPtr> wsIdentity(const Request& r) const;

  struct Stats {
    std::atomic<uint64_t> upgrades{0}, refused{0}, signInFailed{0}, admitted{0}, badInput{0};
  };
  const Stats& stats() const { return stats_; }

  // Internal: the route and one admitted connection.
  void route(Request& r, Response& w);
  void serve(std::shared_ptr<websocket::Conn> c, IdentityPtr id, std::string remote);
  void untrack(websocket::Conn* c);
  void countBadInput() { stats_.badInput++; }

 private:
  StreamService& streams_;
  int port_ = 0;
  std::mutex mu_;
  bool stopped_ = false;
  std::unordered_map<websocket::Conn*, std::weak_ptr<websocket::Conn>> live_;
  Stats stats_;
};

}  // namespace kelb::server
