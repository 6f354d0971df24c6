// The voice server: stock Mumble clients hold a TLS control connection,
// sign in through Auth, and see one channel per group below the root.
//
//   voice::Server srv(rt, "Alpha");
//   srv.Auth = signIn;            // on the blocking pool
//   srv.Log = log;
//   srv.SetChannels(channels);    // at start and whenever the groups change
//   srv.Serve(std::move(acceptor), tls);
//   ...
//   srv.Close();                  // not from a network thread
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"
#include "server/frame/log.hpp"

namespace kelb::pki {
class PKI;
class SslContext;
}  // namespace kelb::pki
namespace kelb::server {
class Runtime;
}

namespace kelb::server::voice {

inline constexpr ErrorId ErrServerClosed{"voice: use of closed network connection"};

// Who a sign-in acts as. Name is the name shown from then on; Anon marks a
// sign-in without an account, which can only replace a session of its own
// client certificate.
struct Identity {
  std::string Name;
  std::vector<std::string> Groups;
  bool Admin = false;
  bool Anon = false;
};

// name (trimmed), password (as received), remote (host:port). Any error
// refuses the sign-in. Runs on the blocking pool.
using AuthFunc = std::function<Result<Identity>(std::string_view name, std::string_view password,
                                                std::string_view remote)>;

struct Channel {
  uint32_t ID = 0;
  uint32_t Parent = 0;
  std::string Name;
  std::string Description;
  std::string Group;  // empty: open to everyone
  int64_t Position = 0;
};

struct UserInfo {
  uint32_t Session = 0;
  std::string Name;
  std::string Channel;  // empty when the channel is gone
  std::string Remote;
  bool Muted = false;
  bool Deafened = false;
  std::chrono::system_clock::time_point Since;
};

// One whisper target as voice routing reads it.
struct Target {
  std::vector<uint32_t> sessions;
  std::vector<uint32_t> channels;
  bool children = false;
};

// A context for voice listeners: TLS 1.2 or later, the PKI's server
// certificate, a client certificate asked for and accepted unverified
// (every Mumble client makes its own) or left out.
Result<std::shared_ptr<pki::SslContext>> NewTLSContext(std::shared_ptr<const pki::PKI> pki);

class Server {
 public:
  static constexpr std::size_t kQueue = 1024;
  static constexpr int kMaxPendingPerIP = 16;
  static constexpr int kMaxPending = 1024;

  Server(Runtime& rt, std::string name);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before the first Serve and left alone afterwards.
  AuthFunc Auth;
  Logger Log;
  std::string Welcome;  // empty: "Welcome to <Name> voice."
  int MaxUsers = 200;   // 0 or less: no limit
  // The clock of sessions and message budgets; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> Now;
  // Handshake and sign-in deadlines.
  std::chrono::milliseconds HandshakeTimeout{std::chrono::seconds(15)};
  std::chrono::milliseconds SignInTimeout{std::chrono::seconds(45)};
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(45)};
  // What one speaker may send per second, in packet bytes: the announced
  // 558000 bit/s and a quarter more for headers. 0: no limit (benchmarks).
  int64_t VoiceBudget = 558000 * 5 / 4 / 8;

  const std::string& Name() const;

  // Accepts on a listening acceptor until it is closed; returns at once.
  // After Close the acceptor is closed and ErrServerClosed returned.
  Status Serve(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<pki::SslContext> tls);
  // Voice datagrams on the same port: pings, learning each user's address,
  // routing. Once; voice goes inside the TLS connections without it.
  void ListenUDP(boost::asio::ip::udp::socket sock);
  // Closes listeners, the UDP socket and every accepted connection, signed
  // in or not, and waits for their tasks.
  void Close();

  // Packets routed to at least one user, and packets dropped because their
  // speaker sent more than the announced bandwidth.
  int64_t VoicePackets() const;
  int64_t VoiceDropped() const;
  // The directory's present word on an account: its sessions take the new
  // groups and administrator flag, leave channels they may no longer enter,
  // and are closed when id is empty. Anonymous sessions are left alone.
  void Refresh(std::string_view account, const std::optional<Identity>& id);

  // Signed-in users sorted by name.
  std::vector<UserInfo> Users() const;
  // False, and nothing sent, for an unknown session.
  bool Kick(uint32_t session, std::string_view reason);
  // Replaces the non-root channels; the IDs of list are ignored.
  void SetChannels(const std::vector<Channel>& list);
  // The channel table by id, the root included.
  std::map<uint32_t, Channel> Channels() const;
  // A signed-in user's whisper targets by id.
  std::map<uint32_t, Target> Targets(uint32_t session) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelb::server::voice
