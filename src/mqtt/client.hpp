// The MQTT 3.1.1 client of the server: connects out to a broker over TCP or
// TLS, subscribes and publishes at QoS 0, acknowledges whatever QoS the
// broker sends with, pings, and never reconnects by itself (the owner dials
// a new client once one has ended).
//
//   mqtt::DialOptions o;                      // o.tls = ctx; o.clientID = "kelb-1234";
//   auto c = co_await mqtt::Dial(ex, "mqtts://u:p@broker.example:8883", o);
//   if (!c) ...;
//   co_await (*c)->Subscribe({"msh/2/#"});
//   while (auto m = co_await (*c)->Next()) handle(*m);   // nullopt: the client has ended
//   Error why = (*c)->Err();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "mqtt/packet.hpp"

struct ssl_ctx_st;

namespace kelb::mqtt {

inline constexpr ErrorId ErrClosed{"mqtt: closed"};
inline constexpr ErrorId ErrNoAck{"mqtt: no acknowledgement from the broker"};
// Fixed identities of errors whose texts carry a detail.
inline constexpr ErrorId ErrRefused{"mqtt: connection refused"};
inline constexpr ErrorId ErrBadURL{"mqtt: invalid broker URL"};

struct DialOptions {
  DialOptions() {}
  std::string clientID;
  // Empty: the URL's user information gives them. A password is sent only
  // with a user name.
  std::string user;
  std::string password;
  // TLS settings of mqtts, ssl and tls URLs (trust, client certificate,
  // versions). None: the system's trusted roots, the broker's certificate
  // verified, its name checked, TLS 1.2 at least.
  std::shared_ptr<ssl_ctx_st> tls;
  // The name sent in SNI and checked; the URL's host when empty.
  std::string serverName;
  // 0 or less: 60 seconds (the keep-alive sent in CONNECT; a PINGREQ every
  // half of it; twice of it without a packet from the broker ends the client).
  std::chrono::seconds keepAlive{0};
  // Each step of setting up (connecting with TLS, the CONNECT/CONNACK
  // exchange); 0 or less: 15 seconds.
  std::chrono::milliseconds timeout{0};
  // The whole set-up, as the owner bounds it; 0: no bound beyond the steps.
  std::chrono::milliseconds limit{0};
  // The largest remaining length accepted from the broker after the CONNACK.
  std::size_t maxPacket = kDefaultMaxPacket;
  // Messages waiting for the owner, by count and bytes; more are dropped.
  std::size_t queueMessages = 1024;
  std::size_t queueBytes = 16u << 20;
  std::chrono::milliseconds ackTimeout{20000};    // waiting for a SUBACK
  std::chrono::milliseconds writeTimeout{20000};  // one write
};

// Where a URL leads: scheme checked, default port filled in.
struct BrokerAddress {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
  bool hasUser = false, hasPassword = false;
  std::string user, password;
};
// "mqtt://" and "tcp://" (port 1883), "mqtts://", "ssl://" and "tls://"
// (port 8883). The errors quote the URL without its password.
Result<BrokerAddress> ParseBrokerURL(std::string_view url);
// The URL with the password of its user information removed.
std::string RedactURL(std::string_view url);

namespace detail {
struct ClientState;
}

class Client {
 public:
  explicit Client(std::shared_ptr<detail::ClientState> st);
  ~Client();  // closes, as Close does
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The next message from the broker; nullopt once the client has ended
  // and every message received before was taken. One reader at a time.
  boost::asio::awaitable<std::optional<Message>> Next();
  // Whether the client has ended.
  bool Done() const;
  // Waits until the client has ended; why it did.
  boost::asio::awaitable<Error> Wait();
  // Why the client ended; call after Done (or Wait).
  Error Err() const;
  // Subscribes at QoS 0 and waits for the SUBACK.
  boost::asio::awaitable<Status> Subscribe(std::vector<std::string> filters);
  // One PUBLISH at QoS 0, not retained; returns the write's error.
  boost::asio::awaitable<Status> Publish(std::string topic, std::string payload);
  // Sends DISCONNECT and ends the client ("mqtt: closed", or the write's
  // error when the DISCONNECT could not be written).
  boost::asio::awaitable<void> Close();
  // Messages dropped because the owner did not take them in time.
  uint64_t Dropped() const;

  // Packet identifiers: 1 ... 65,535, then 1 again; never 0.
  uint16_t nextID();

 private:
  std::shared_ptr<detail::ClientState> st_;
};

// Connects, sends CONNECT and waits for the CONNACK; the client runs on a
// strand of ex. Over-long client ids, user names and passwords (above
// 65,535 bytes) fail before anything is connected.
boost::asio::awaitable<Result<std::shared_ptr<Client>>> Dial(boost::asio::any_io_executor ex, std::string url,
                                                             DialOptions opts);

}  // namespace kelb::mqtt
