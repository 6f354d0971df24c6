// The built-in MQTT 3.1 / 3.1.1 broker. Sessions live as long as their
// connection; subscribers receive QoS 0; nothing is retained; will messages
// are read and dropped; every accepted publication goes to one hook.
//
//   mqtt::Broker b;
//   b.Auth = [](std::string_view id, std::string_view user, std::string_view pw,
//               std::string_view remote) { return check(user, pw); };
//   b.AuthExecutor = blockingPool.get_executor();
//   b.OnPublish = [](const mqtt::Message& m) { ... };
//   b.Log = log;  b.MaxPacket = 262144;
//   co_spawn(ex, b.Serve(listener->acceptor), detached);
//   b.Publish("msh/2/e/x", bytes);
//   ... listener->Close(); b.Close();
//
// The fields are read when Serve starts; set them before.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "mqtt/packet.hpp"
#include "server/frame/log.hpp"

namespace kelb::mqtt {

namespace detail {
struct BrokerState;
}

class Broker {
 public:
  // The sign-in check of every CONNECT: client id, user name, password
  // (empty when not sent) and the remote address; absent admits everyone.
  using AuthFn = std::function<bool(std::string_view clientID, std::string_view user,
                                    std::string_view password, std::string_view remote)>;
  AuthFn Auth;
  // Where Auth runs (a blocking pool, since a password check is slow); the
  // connection waits for its answer there. Empty: on the connection itself.
  boost::asio::any_io_executor AuthExecutor;
  // Called once for every PUBLISH accepted from a client, in that client's
  // connection task (its next packet is read when the hook returns).
  std::function<void(const Message&)> OnPublish;
  // A default-constructed logger discards the broker's lines.
  server::Logger Log;
  // The largest remaining length accepted from clients; 0 or less: 1 MiB.
  int64_t MaxPacket = 0;
  // Connections open at once, in total and from one address (waiting for
  // their CONNECT or signed in); 0 is no cap. One over a cap is closed at
  // once, before anything is read.
  int MaxClients = 0;
  int MaxPerAddress = 0;
  // Filters one session may hold; further ones are refused (code 0x80).
  std::size_t MaxFilters = 256;
  // A session's outgoing queue: packets and bytes; a packet over either is
  // dropped for that session.
  std::size_t QueuePackets = 512;
  std::size_t QueueBytes = 8u << 20;
  // Time limits.
  std::chrono::milliseconds ConnectTimeout{20000};  // for the CONNECT after accept
  std::chrono::milliseconds IdleTimeout{30 * 60 * 1000};  // silence allowed at keep-alive 0
  std::chrono::milliseconds WriteTimeout{20000};  // one write to a client
  std::chrono::milliseconds AckTimeout{5000};  // room for an acknowledgement in the queue

  Broker();
  ~Broker();  // closes, as Close does
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The accept loop on a listener the owner opened; ends without error when
  // the listener is closed, with any other accept error otherwise. Run it
  // in a task of its own; connections run on strands of its executor.
  boost::asio::awaitable<Status> Serve(boost::asio::ip::tcp::acceptor& acceptor);
  // Ends every connection and waits until each task of them has ended.
  // The owner closes the listener. Not to be called from a thread that
  // runs the broker's connections.
  void Close();
  // Signed-in sessions (not connections still waiting for their CONNECT).
  std::size_t Clients() const;
  // Hands a message of the server's own to every subscribed session
  // (publishers included); OnPublish is not called. The topic must be
  // valid. Before Serve it reaches nobody.
  void Publish(std::string_view topic, std::string_view payload);
  // Ends every session that signed in with this user name.
  void CloseUser(std::string_view user);

  // Packets dropped at full queues since the start.
  uint64_t Dropped() const;

 private:
  std::shared_ptr<detail::BrokerState> st_;
};

}  // namespace kelb::mqtt
