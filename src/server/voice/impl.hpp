// Internal to the voice server: the server state, one user per accepted
// connection, and the builders of the messages they exchange.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mumble/crypt.hpp"
#include "mumble/proto.hpp"
#include "server/http/stream.hpp"
#include "server/runtime/runtime.hpp"
#include "server/voice/voice.hpp"

namespace kelb::server::voice {

using SteadyClock = std::chrono::steady_clock;
using Frame = std::shared_ptr<const std::string>;

struct User;
using UserPtr = std::shared_ptr<User>;

// Rate of UserState and TextMessage a user may cause: a burst, then a
// steady rate.
inline constexpr double kBudgetBurst = 10;
inline constexpr double kBudgetPerSecond = 2;
inline constexpr std::size_t kCommentMax = 5000;
inline constexpr std::size_t kTextMax = 5000;
inline constexpr std::size_t kImageTextMax = 131072;
inline constexpr std::size_t kMaxListening = 32;
inline constexpr std::size_t kMaxTargets = 30;
inline constexpr std::size_t kTargetSessions = 256;
inline constexpr std::size_t kTargetChannels = 32;
// Before sign-in no frame may be larger.
inline constexpr uint32_t kMaxEarlyFrame = 65536;
inline constexpr std::size_t kReadBuf = 65536;

// The bandwidth announced to clients.
inline constexpr uint64_t kBandwidth = 558000;
// Datagrams longer than this are dropped unread.
inline constexpr std::size_t kDatagramMax = 2048;

inline constexpr uint32_t kPermAdmin = 0x10B3F;
inline constexpr uint32_t kPermUser = 0xB0E;
inline constexpr uint32_t kPermTraverse = 0x2;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Server& s, Runtime& rt, std::string name) : srv(s), rt(rt), name(std::move(name)) {}

  Server& srv;
  Runtime& rt;
  const std::string name;
  TaskGroup wg;

  // The server lock: the channel table, the users and their guarded
  // fields. Frames are offered to queues while it is held (offering never
  // waits), so every client sees changes in the order they were applied.
  mutable std::mutex mu;
  std::map<uint32_t, Channel> channels;
  uint32_t nextChannel = 1;
  std::map<uint32_t, UserPtr> users;
  uint32_t nextSession = 1;
  bool closed = false;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> listeners;
  std::set<UserPtr> conns;  // every accepted connection
  std::map<std::string, int> pendingByIP;
  int pending = 0;

  // The voice datagram socket, set once by ListenUDP. Senders write on its
  // descriptor under the shared lock; Close closes it under the exclusive one.
  mutable std::shared_mutex udpMu;
  std::shared_ptr<boost::asio::ip::udp::socket> udp;
  std::atomic<bool> udpOn{false};
  std::atomic<int64_t> voicePackets{0}, voiceDropped{0};

  std::chrono::system_clock::time_point now() const {
    return srv.Now ? srv.Now() : std::chrono::system_clock::now();
  }
  std::string welcome() const { return srv.Welcome.empty() ? "Welcome to " + name + " voice." : srv.Welcome; }

  boost::asio::awaitable<void> acceptLoop(std::shared_ptr<boost::asio::ip::tcp::acceptor> l,
                                          std::shared_ptr<pki::SslContext> tls);

  // Under mu.
  bool canEnter(const User& u, const Channel& c) const;
  uint32_t perms(const User& u, const Channel& c) const;
  std::string channelState(const Channel& c, const User& u) const;
  void channelTree(uint32_t id, std::set<uint32_t>& out) const;
  void broadcastLocked(uint16_t type, std::string_view payload);
  // Takes a signed-in user out of the table and tells the others.
  bool detachLocked(const UserPtr& u);
  uint32_t takeSession();

  // Sessions.
  boost::asio::awaitable<bool> authenticate(const UserPtr& u, std::string_view payload);
  void remove(const UserPtr& u);

  // After sign-in, on the user's reader.
  void handle(const UserPtr& u, uint16_t type, std::string_view payload);
  void userState(const UserPtr& actor, std::string_view body);
  void textMessage(const UserPtr& sender, std::string_view body);
  void voiceTarget(const UserPtr& u, std::string_view body);
  void requestBlob(const UserPtr& u, std::string_view body);

  // Voice (udp.cpp): one packet of a speaker to its listeners, and one
  // outgoing packet to one user, by UDP once its address is known.
  void voice(const UserPtr& speaker, std::string_view packet);
  void sendVoice(User& u, std::string_view packet);
  void sendDatagram(const boost::asio::ip::udp::endpoint& to, std::string_view data);
  boost::asio::awaitable<void> receive(std::shared_ptr<boost::asio::ip::udp::socket> sock);
};

struct User : std::enable_shared_from_this<User> {
  User(std::shared_ptr<Server::Impl> s, std::unique_ptr<Stream> nc);

  std::shared_ptr<Server::Impl> s;
  std::unique_ptr<Stream> nc;
  boost::asio::any_io_executor ex;
  std::string remote, ip;
  std::string certDigest;  // SHA-256 of the client certificate, or empty

  // Set before the user enters the table, fixed afterwards.
  uint32_t session = 0;
  std::string name, folded;
  bool anon = false;
  bool opus = false;
  std::unique_ptr<mumble::cryptState> crypt;
  std::chrono::system_clock::time_point since;
  std::atomic<int64_t> lastSeen{0};  // ns since the epoch of Impl::now()
  bool pendingCounted = false;       // under s->mu

  // Guarded by the server lock; the rights follow the directory (Refresh).
  std::vector<std::string> groups;
  bool admin = false;
  uint32_t channel = 0;
  bool selfMute = false, selfDeaf = false, mute = false, deaf = false;
  std::string comment;
  std::set<uint32_t> listening;
  std::map<uint32_t, Target> targets;
  double budget = kBudgetBurst;
  std::chrono::system_clock::time_point budgetAt{};
  SteadyClock::time_point voiceWindow{};
  int64_t voiceBytes = 0;

  // The learned UDP address, written by the receive task, read by senders.
  std::atomic<std::shared_ptr<const boost::asio::ip::udp::endpoint>> udpAddr;
  std::atomic<bool> gone{false};  // removed: its address no longer binds

  // The outgoing queue, offered to from any thread.
  std::mutex qmu;
  std::deque<Frame> q;
  std::string finalFrame;
  bool hasFinal = false;
  bool ended = false;  // no more frames are taken
  bool wakePosted = false;

  // On the connection's loop only.
  boost::asio::steady_timer writeWake, dog;
  bool woken = false;
  bool closed = false;
  SteadyClock::time_point readDeadline = SteadyClock::time_point::max();
  SteadyClock::time_point writeDeadline = SteadyClock::time_point::max();

  // Offers a frame without waiting: a voice frame to a full queue is
  // dropped, any other frame to a full queue ends the user.
  void send(uint16_t type, std::string_view payload) {
    offer(type, std::make_shared<const std::string>(mumble::frame(type, payload)));
  }
  void offer(uint16_t type, const Frame& f);
  // The last frame: it goes past a full queue, the writer writes it within
  // 5 seconds and then closes the connection.
  void sendFinal(uint16_t type, std::string_view payload);
  // From any thread.
  void close();
  // Under the server lock.
  std::string state(bool complete) const;
  bool spend(std::chrono::system_clock::time_point now);
  bool hasBudget(std::chrono::system_clock::time_point now);

  // On the loop.
  void closeNow();
  void setDeadline(SteadyClock::time_point& which, SteadyClock::time_point t);
  boost::asio::awaitable<void> writer();
  boost::asio::awaitable<void> watchdog();
  boost::asio::awaitable<void> run(bool tls);

 private:
  void wakeLocked();
  // Read side: a 64 KiB buffer.
  boost::asio::awaitable<bool> fill();
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

// Message bodies.
std::string versionBody();
std::string codecVersionBody();
std::string denyBody(uint32_t session);  // the refusal of managed requests
std::string userRemoveBody(uint32_t session, std::string_view reason);
std::string sessionOnly(uint32_t session);

}  // namespace kelb::server::voice
