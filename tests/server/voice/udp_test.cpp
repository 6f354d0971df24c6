// Voice over UDP and inside the TLS connection: pings, address learning,
// routing to members, listeners and whisper targets, the speaker's budget,
// and rights that follow the directory.
#include <arpa/inet.h>

#include <random>

#include <boost/asio/ip/v6_only.hpp>

#include "mumble/crypt.hpp"
#include "server/voice/fixture.hpp"

namespace kelb::server::voice::test {
namespace {

using mumble::pbBuf;

// One client's UDP side: its own socket on 127.0.0.1 and the crypt state
// made from the server's CryptSetup.
class Udp {
 public:
  explicit Udp(int serverPort, uint16_t localPort = 0) : server_(serverPort) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(localPort);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Udp() { ::close(fd_); }
  bool ok() const { return bound_; }

  void keys(const std::vector<Msg>& signIn) {
    for (auto& m : signIn) {
      if (m.type != msg::CryptSetup) continue;
      auto p = m.m();
      auto block = [](std::string_view s) {
        mumble::Block b{};
        std::copy(s.begin(), s.end(), b.begin());
        return b;
      };
      // The server's decrypt nonce is this side's encrypt nonce.
      cs = std::make_unique<mumble::cryptState>(block(p.bytes(1)), block(p.bytes(2)), block(p.bytes(3)));
    }
  }
  void raw(std::string_view d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(server_));
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void voice(std::string_view plain) { raw(cs->encrypt(plain)); }
  std::optional<std::string> recvRaw(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char b[4096];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n < 0) return std::nullopt;
    return std::string(b, static_cast<std::size_t>(n));
  }
  // The next datagram that decrypts.
  std::optional<std::string> recv(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto d = recvRaw(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!d) return std::nullopt;
      if (auto p = cs->decrypt(*d)) return *p;
    }
    return std::nullopt;
  }

  uint16_t port = 0;
  std::unique_ptr<mumble::cryptState> cs;

 private:
  int server_;
  int fd_ = -1;
  bool bound_ = false;
};

// An audio packet (Opus, type 4) to target t: a sequence byte and a marker.
std::string audio(uint8_t t, std::string_view marker) {
  std::string p(1, static_cast<char>(0x80 | t));
  p += '\x05';
  p += marker;
  return p;
}

// What a listener receives of it: the flag, the speaker's session, the rest.
std::string heard(uint8_t flag, uint32_t session, std::string_view marker) {
  std::string p(1, static_cast<char>(0x80 | flag));
  mumble::appendVarint(p, session);
  p += '\x05';
  p += marker;
  return p;
}

class VoiceUdpTest : public VoiceTest {
 protected:
  int udpPort = 0;
  struct Member {
    std::unique_ptr<Client> c;
    std::vector<Msg> signIn;
  };

  void SetUp() override {
    VoiceTest::SetUp();
    boost::asio::ip::udp::socket s(rt.io());
    if (dualStack()) {
      // As kelb-tak opens it without a bind address: IPv4 clients arrive
      // IPv4-mapped.
      s.open(boost::asio::ip::udp::v6());
      s.set_option(boost::asio::ip::v6_only(false));
      s.bind({boost::asio::ip::address_v6::any(), 0});
    } else {
      s.open(boost::asio::ip::udp::v4());
      s.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    }
    udpPort = s.local_endpoint().port();
    srv->ListenUDP(std::move(s));
    setGroups();
  }
  virtual bool dualStack() const { return false; }
  Member join(std::string_view name, std::string_view channel = {}) {
    Member m;
    m.c = connect();
    m.signIn = m.c->SignIn(name);
    if (!channel.empty()) {
      const uint32_t id = channelID(std::string(channel));
      m.c->Send(msg::UserState, pbBuf().Uint(5, id).take());
      EXPECT_TRUE(eventually([&] {
        for (auto& u : srv->Users())
          if (u.Name == name) return u.Channel == channel;
        return false;
      }));
    }
    return m;
  }
  // The next tunnelled voice packet a client receives.
  static std::string tunnel(Client& c) {
    auto m = c.Expect(msg::UDPTunnel);
    return m ? m->body : std::string("(none)");
  }
};

TEST_F(VoiceUdpTest, PingsAnsweredAndJunkIgnored) {
  auto alice = join("alice", "A");
  auto carol = join("carol", "A");
  Udp u(udpPort);
  ASSERT_TRUE(u.ok());
  u.keys(carol.signIn);

  const std::string ping("\0\0\0\0ABCDEFGH", 12);
  auto checkPing = [&] {
    u.raw(ping);
    auto r = u.recvRaw();
    ASSERT_TRUE(r);
    EXPECT_EQ(hex(*r), hex(std::string("\x00\x01\x04\x00"
                                       "ABCDEFGH"
                                       "\x00\x00\x00\x02"
                                       "\x00\x00\x00\xC8"
                                       "\x00\x08\x83\xB0",
                                       24)));
  };
  checkPing();

  // Junk from the client's own address and from many others: nothing binds,
  // nothing is routed.
  std::mt19937 rng(7);
  u.raw("");
  u.raw("abc");
  u.raw(std::string("\x01\0\0\0ABCDEFGH", 12));
  u.raw(std::string(2049, '\0'));
  u.raw(std::string(4000, 'x'));
  for (int i = 0; i < 200; ++i) {
    Udp other(udpPort);
    std::string junk(4 + rng() % 100, '\0');
    for (auto& ch : junk) ch = static_cast<char>(rng());
    other.raw(junk);
  }
  alice.c->Send(msg::UDPTunnel, audio(0, "before"));
  EXPECT_EQ(tunnel(*carol.c), heard(0, alice.c->session, "before")) << "carol has no UDP path yet";

  // A 4-byte datagram (empty plaintext) binds; from then on voice comes by UDP.
  u.voice("");
  ASSERT_TRUE(eventually([&] {
    alice.c->Send(msg::UDPTunnel, audio(0, "after"));
    auto got = u.recv(200ms);
    return got && *got == heard(0, alice.c->session, "after");
  }));
  // A bound address still gets ping answers.
  checkPing();

  // A captured datagram replayed from another port binds nothing there.
  const std::string captured = u.cs->encrypt(audio(31, "replay"));
  u.raw(captured);
  EXPECT_EQ(u.recv(), heard(0, carol.c->session, "replay"));
  Udp thief(udpPort);
  thief.raw(captured);
  alice.c->Send(msg::UDPTunnel, audio(0, "still"));
  EXPECT_EQ(u.recv(), heard(0, alice.c->session, "still"));
  EXPECT_FALSE(thief.recvRaw(300ms));
  EXPECT_EQ(srv->VoiceDropped(), 0);
}

TEST_F(VoiceUdpTest, Routing) {
  // alice speaks in A; carol sits in B and listens to A; bob sits in B;
  // admin sits in A, self-deafened.
  auto alice = join("alice", "A");
  auto carol = join("carol", "B");
  auto bob = join("bob", "B");
  auto admin = join("admin", "A");
  const uint32_t A = channelID("A"), B = channelID("B");
  carol.c->Send(msg::UserState, pbBuf().Uint(21, A).take());
  admin.c->Send(msg::UserState, pbBuf().Bool(10, true).take());
  ASSERT_TRUE(eventually([&] {
    for (auto& u : srv->Users())
      if (u.Name == "admin") return u.Deafened;
    return false;
  }));
  auto target = [](Client& c, uint32_t id, std::vector<uint32_t> sessions, std::optional<uint32_t> channel,
                   bool children) {
    pbBuf t;
    for (uint32_t s : sessions) t.Uint(1, s);
    if (channel) t.Uint(2, *channel).Bool(5, children);
    c.Send(msg::VoiceTarget, pbBuf().Uint(1, id).Bytes(2, t.data()).take());
  };
  target(*alice.c, 1, {bob.c->session}, std::nullopt, false);
  target(*alice.c, 2, {}, 0, true);                   // the root and below, as alice may enter
  target(*carol.c, 1, {alice.c->session}, A, false);  // alice named and in A
  target(*carol.c, 2, {}, 0, true);                   // every channel carol may enter
  target(*carol.c, 3, {}, A, false);                  // A: its members, not its listeners
  ASSERT_TRUE(eventually([&] { return srv->Targets(carol.c->session).size() == 3; }));
  ASSERT_TRUE(eventually([&] { return srv->Targets(alice.c->session).size() == 2; }));

  // Each marker a client must get next; absence shows as the next marker
  // arriving first.
  alice.c->Send(msg::UDPTunnel, audio(0, "normal"));
  EXPECT_EQ(tunnel(*carol.c), heard(0, alice.c->session, "normal"));
  alice.c->Send(msg::UDPTunnel, audio(31, "loop"));
  EXPECT_EQ(tunnel(*alice.c), heard(0, alice.c->session, "loop"));
  alice.c->Send(msg::UDPTunnel, audio(1, "to bob"));
  EXPECT_EQ(tunnel(*bob.c), heard(2, alice.c->session, "to bob"));
  alice.c->Send(msg::UDPTunnel, audio(2, "tree from alice"));  // reaches nobody: bob's B does not admit her
  alice.c->Send(msg::UDPTunnel, audio(9, "no such target"));
  carol.c->Send(msg::UDPTunnel, audio(1, "named and member"));
  EXPECT_EQ(tunnel(*alice.c), heard(2, carol.c->session, "named and member"));
  carol.c->Send(msg::UDPTunnel, audio(2, "tree from carol"));
  EXPECT_EQ(tunnel(*alice.c), heard(1, carol.c->session, "tree from carol"));
  EXPECT_EQ(tunnel(*bob.c), heard(1, carol.c->session, "tree from carol"));
  alice.c->Send(msg::UDPTunnel, audio(0, "listener"));
  EXPECT_EQ(tunnel(*carol.c), heard(0, alice.c->session, "listener"));
  carol.c->Send(msg::UDPTunnel, audio(3, "whisper to A"));
  EXPECT_EQ(tunnel(*alice.c), heard(1, carol.c->session, "whisper to A"));
  // carol, a listener of A, did not get the whisper: her next packet is bob's.
  bob.c->Send(msg::UDPTunnel, audio(0, "bob in B"));
  EXPECT_EQ(tunnel(*carol.c), heard(0, bob.c->session, "bob in B"));
  EXPECT_EQ(srv->VoicePackets(), 8);

  // Muted: no audio reaches anybody, a voice ping still comes back unchanged.
  alice.c->Send(msg::UserState, pbBuf().Bool(9, true).take());
  ASSERT_TRUE(eventually([&] {
    for (auto& u : srv->Users())
      if (u.Name == "alice") return u.Muted;
    return false;
  }));
  alice.c->Send(msg::UDPTunnel, audio(0, "muted"));
  alice.c->Send(msg::UDPTunnel, audio(31, "muted loop"));
  const std::string vping("\x20\x07pong", 6);
  alice.c->Send(msg::UDPTunnel, vping);
  EXPECT_EQ(tunnel(*alice.c), vping);
  alice.c->Send(msg::UDPTunnel, "\x80");
  alice.c->Send(msg::UserState, pbBuf().Bool(9, false).take());
  bob.c->Send(msg::UDPTunnel, audio(0, "after mute"));
  EXPECT_EQ(tunnel(*carol.c), heard(0, bob.c->session, "after mute"));
  EXPECT_EQ(srv->VoicePackets(), 9);

  // The admin, deaf, got none of it: its first voice is its own loopback
  // after undeafening.
  admin.c->Send(msg::UserState, pbBuf().Bool(10, false).Bool(9, false).take());
  ASSERT_TRUE(eventually([&] {
    for (auto& u : srv->Users())
      if (u.Name == "admin") return !u.Deafened;
    return false;
  }));
  admin.c->Send(msg::UDPTunnel, audio(31, "admin loop"));
  EXPECT_EQ(tunnel(*admin.c), heard(0, admin.c->session, "admin loop"));
  (void)B;
}

TEST_F(VoiceUdpTest, MovedPortIsFoundAndItsOldAddressFreed) {
  auto alice = join("alice", "A");
  auto carol = join("carol", "A");
  auto first = std::make_unique<Udp>(udpPort);
  first->keys(carol.signIn);
  const uint16_t oldPort = first->port;
  first->voice("");
  ASSERT_TRUE(eventually([&] {
    alice.c->Send(msg::UDPTunnel, audio(0, "one"));
    auto got = first->recv(200ms);
    return got && *got == heard(0, alice.c->session, "one");
  }));
  // carol's phone changes port; the new one is found by IP.
  Udp second(udpPort);
  second.cs = std::move(first->cs);
  first.reset();
  second.voice("");
  ASSERT_TRUE(eventually([&] {
    alice.c->Send(msg::UDPTunnel, audio(0, "two"));
    auto got = second.recv(200ms);
    return got && *got == heard(0, alice.c->session, "two");
  }));
  // Another client now sends from carol's old address: it binds there.
  auto bob = join("bob", "B");
  Udp reused(udpPort, oldPort);
  ASSERT_TRUE(reused.ok());
  reused.keys(bob.signIn);
  reused.voice("");
  ASSERT_TRUE(eventually([&] {
    bob.c->Send(msg::UDPTunnel, audio(31, "mine"));
    auto got = reused.recv(200ms);
    return got && *got == heard(0, bob.c->session, "mine");
  }));
}

TEST_F(VoiceUdpTest, SpeakerBeyondTheBandwidthIsDropped) {
  auto alice = join("alice", "A");
  auto carol = join("carol", "A");
  const std::string big = audio(0, std::string(1000, 'v'));
  for (int i = 0; i < 400; ++i) alice.c->Send(msg::UDPTunnel, big);
  ASSERT_TRUE(eventually([&] { return srv->VoicePackets() + srv->VoiceDropped() == 400; }));
  // About 87 KB a second pass; a window may turn over while they arrive.
  EXPECT_GE(srv->VoiceDropped(), 200);
  EXPECT_GE(srv->VoicePackets(), 80);
}

TEST_F(VoiceUdpTest, RightsFollowTheDirectory) {
  auto alice = join("alice", "A");
  auto bob = join("bob", "B");
  const uint32_t A = channelID("A");
  alice.c->Send(msg::UserState, pbBuf().Uint(21, A).take());
  for (;;) {
    auto st = bob.c->Expect(msg::UserState);
    ASSERT_TRUE(st);
    if (st->m().has(21)) break;
  }
  // Moved out of A: alice goes to the root, stops listening, and A is shut
  // to her.
  Identity id;
  id.Name = "alice";
  id.Groups = {"B"};
  srv->Refresh("alice", id);
  auto moved = bob.c->Expect(msg::UserState);
  ASSERT_TRUE(moved);
  EXPECT_EQ(hex(moved->body), hex(pbBuf().Uint(1, alice.c->session).Uint(5, 0).take()));
  auto left = bob.c->Expect(msg::UserState);
  ASSERT_TRUE(left);
  EXPECT_EQ(hex(left->body), hex(pbBuf().Uint(1, alice.c->session).Uint(22, A).take()));
  alice.c->Send(msg::UserState, pbBuf().Uint(5, A).take());
  auto denied = alice.c->Expect(msg::PermissionDenied);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->m().uint(1), 4u);
  // Another account's refresh, or an anonymous user of that name, is left alone.
  srv->Refresh("bob2", std::nullopt);
  // Gone from the directory: closed with the reason.
  srv->Refresh("alice", std::nullopt);
  auto removed = alice.c->Expect(msg::UserRemove);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->m().str(3), "your account is no longer valid");
  EXPECT_TRUE(alice.c->Closed());
  ASSERT_TRUE(eventually([&] { return srv->Users().size() == 1; }));
}

class VoiceDualStackTest : public VoiceUdpTest {
  bool dualStack() const override { return true; }
};

TEST_F(VoiceDualStackTest, IPv4ClientBinds) {
  auto alice = join("alice", "A");
  auto carol = join("carol", "A");
  Udp u(udpPort);
  u.keys(carol.signIn);
  u.voice("");
  ASSERT_TRUE(eventually([&] {
    alice.c->Send(msg::UDPTunnel, audio(0, "mapped"));
    auto got = u.recv(200ms);
    return got && *got == heard(0, alice.c->session, "mapped");
  }));
}

}  // namespace
}  // namespace kelb::server::voice::test
