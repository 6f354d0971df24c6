// GET /api/calls, the ICE server list, and the relay the hub starts: its
// port and range settings, the announced address, its log lines, and the
// credentials checked by aioice against the running relay and refused by
// the relay of the next server object.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <sstream>

#include "fixture.hpp"
#include "server/transport/netns.hpp"
#include "turn/auth.hpp"
#include "turn/relay.hpp"

namespace kelb::server::test {
namespace {

TEST(RelayRangeTest, ReadsTwoPortsOrFallsBack) {
  struct Case {
    std::string text;
    std::pair<int, int> want;
  } cases[] = {
      {"50000-50010", {50000, 50010}}, {" 50000 - 50010 ", {50000, 50010}},
      {"50000-50000", {50000, 50000}}, {"1024-65535", {1024, 65535}},
      {"1023-2000", {49160, 49200}},   {"60000-70000", {49160, 49200}},
      {"50010-50000", {49160, 49200}}, {"50000", {49160, 49200}},
      {"a-b", {49160, 49200}},         {"", {49160, 49200}},
      {"50000-", {49160, 49200}},      {"+50000-50001", {49160, 49200}},
  };
  for (const auto& c : cases) EXPECT_EQ(RelayRange(c.text), c.want) << '"' << c.text << '"';
}

// A UDP socket on 0.0.0.0:port, or -1 when the port cannot be bound.
int bindUDP(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Aioice {
  int status = -1;
  std::string out, err;
};

class CallRelayTest : public CallsTest {
 protected:
  // aioice against the relay on 127.0.0.1 with the credentials of an ICE list.
  Aioice allocate(const std::string& user, const std::string& password) {
    kelb::testing::Proc p(kPython,
                          {script("aioice_calls.py"), "127.0.0.1", std::to_string(turn_), user, password});
    Aioice r;
    r.status = p.Wait(40s);
    r.out = p.out;
    r.err = p.err;
    return r;
  }
  js::object info(const std::string& user, const std::string& host) {
    auto r = fetch(user, "/api/calls", {"-H", "Host: " + host});
    EXPECT_EQ(r.status, 200) << r.body;
    js::value v = parseText(r.body);
    return v.is_object() ? v.as_object() : js::object{};
  }
  std::string ice(const std::string& host) { return srv_->Calls().iceServers(host, "alice"); }
  void setAddresses(const std::string& relayAddress, const std::string& address) {
    auto [cfg, st] = srv_->UpdateConfig([&](Config& c) {
      c.calls.relayAddress = relayAddress;
      c.address = address;
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(cfg->address, address);
  }
};

TEST_F(CallRelayTest, InfoCarriesTheRelayAndItsCredentials) {
  StartCalls();
  EXPECT_EQ(fetch("", "/api/calls").status, 401);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  js::object o = info("alice", "calls.example:8080");
  EXPECT_EQ(o.at("enabled"), true);
  EXPECT_EQ(o.at("relay"), true);
  const js::array& list = o.at("ice").as_array();
  ASSERT_EQ(list.size(), 2u) << js::serialize(o);
  EXPECT_EQ(list[0], (js::object{{"urls", js::array{fmt::format("stun:calls.example:{}", turn_)}}}));
  const js::object& t = list[1].as_object();
  EXPECT_EQ(t.at("urls"), (js::array{fmt::format("turn:calls.example:{}?transport=udp", turn_)}));
  const std::string user(t.at("username").as_string());
  ASSERT_TRUE(user.ends_with(":alice")) << user;
  const int64_t expiry = std::stoll(user.substr(0, user.find(':')));
  EXPECT_NEAR(expiry, now + 12 * 3600, 60);
  auto pass = turn::password(srv_->Calls().secret(), user, now);
  ASSERT_TRUE(pass);
  EXPECT_EQ(str(t.at("credential")), *pass);

  // The relay takes them; a peer on loopback is refused by its own policy,
  // for a permission and for a channel alike.
  Aioice a = allocate(user, std::string(t.at("credential").as_string()));
  ASSERT_EQ(a.err.find("No module named 'aioice'"), std::string::npos)
      << "python3-aioice is missing (scripts/setup installs it)";
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_NE(a.out.find("allocated 127.0.0.1 " + std::to_string(relayPort_)), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("permission 403"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("channel 403"), std::string::npos) << a.out;

  // A new server object has a new secret: the same credentials are refused.
  srv_->Stop();
  srv_.reset();
  auto s = Server::New(root_);
  ASSERT_TRUE(s) << s.error().message();
  srv_ = std::move(*s);
  ASSERT_TRUE(srv_->Start());
  a = allocate(user, std::string(t.at("credential").as_string()));
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_NE(a.out.find("refused 401"), std::string::npos) << a.out;
}

// The relayed ports follow "bind" like every other listener: on loopback
// only when bound there, on every address by default (ss shows where the
// allocation's port listens while it is held).
TEST_F(CallRelayTest, RelayPortsFollowBind) {
  for (const bool loopback : {true, false}) {
    SCOPED_TRACE(loopback ? "bind 127.0.0.1" : "no bind");
    TearDown();
    turn_ = kelb::testing::FreePort();
    relayPort_ = kelb::testing::FreePort();
    Start(fmt::format(R"({}, "calls": {{"turnPort": {}, "relayPorts": "{}-{}"}})",
                      loopback ? R"(, "bind": "127.0.0.1")" : "", turn_, relayPort_, relayPort_));
    const std::string user = fmt::format("{}:alice", std::time(nullptr) + 3600);
    auto pass = turn::password(srv_->Calls().secret(), user, std::time(nullptr));
    ASSERT_TRUE(pass);
    const std::string release = root_ + "/release";
    kelb::testing::Proc p(
        kPython, {script("aioice_calls.py"), "127.0.0.1", std::to_string(turn_), user, *pass, release});
    ASSERT_TRUE(p.WaitFor("allocated", 40s)) << p.out << p.err;
    auto ss = kelb::testing::Proc("/usr/bin/ss", {"-Hlun", fmt::format("sport = :{}", relayPort_)});
    ASSERT_EQ(ss.Wait(10s), 0) << ss.err;
    std::istringstream rows(ss.out);
    std::vector<std::string> where;
    for (std::string state, recv, send, local; rows >> state >> recv >> send >> local;) {
      where.push_back(local);
      rows.ignore(1 << 16, '\n');
    }
    const std::string port = std::to_string(relayPort_);
    if (loopback) {
      EXPECT_EQ(where, std::vector<std::string>{"127.0.0.1:" + port}) << ss.out;
    } else {
      ASSERT_EQ(where.size(), 1u) << ss.out;
      EXPECT_TRUE(where[0] == "*:" + port || where[0] == "0.0.0.0:" + port || where[0] == "[::]:" + port)
          << ss.out;
    }
    std::ofstream(release) << "";
    EXPECT_EQ(p.Wait(40s), 0) << p.out << p.err;
  }
}

// Where the relay listens, as a URL host: loopback when it listens on every
// address.
std::string relayHost(const callHub& calls) {
  auto a = calls.relay()->Addr().address();
  if (a.is_unspecified()) return a.is_v6() ? "[::1]" : "127.0.0.1";
  return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

TEST_F(CallRelayTest, IceHostsAreTakenFromHostRelayAddressAndAddress) {
  StartCalls();
  const std::string p = std::to_string(turn_);
  // Nothing but loopback names: the relay's own address.
  const std::string own = relayHost(srv_->Calls());
  struct Case {
    std::string relayAddress, address, host;
    std::vector<std::string> hosts;  // of the STUN URLs, in order; the TURN ones follow them
  } cases[] = {
      {"", "", "localhost:8080", {own}},
      {"", "", "LocalHost", {own}},
      {"", "", "", {own}},
      {"", "", "[2001:db8::1]:8080", {"[2001:db8::1]"}},
      {"", "", "2001:db8::2", {"[2001:db8::2]"}},
      {"relay.example", "", "relay.example:8080", {"relay.example"}},
      {"", "127.0.0.1", "127.0.0.2:80", {own}},
      {"", "", "[::1]:80", {own}},
      {" 10.1.2.3 ", "calls.example", "calls.example", {"calls.example", "10.1.2.3"}},
      {"[2001:db8::3]", "", "::ffff:192.0.2.9", {"192.0.2.9", "[2001:db8::3]"}},
  };
  for (const auto& c : cases) {
    setAddresses(c.relayAddress, c.address);
    js::value v = parseText(ice(c.host));
    ASSERT_TRUE(v.is_array()) << c.host;
    js::array stun, turnURLs;
    for (const auto& h : c.hosts) {
      stun.push_back(js::string(fmt::format("stun:{}:{}", h, p)));
      turnURLs.push_back(js::string(fmt::format("turn:{}:{}?transport=udp", h, p)));
    }
    ASSERT_EQ(v.as_array().size(), 2u) << c.host;
    EXPECT_EQ(v.as_array()[0].at("urls"), stun) << c.host;
    EXPECT_EQ(v.as_array()[1].at("urls"), turnURLs) << c.host;
  }
}

// A dashboard opened as localhost on a server whose address is loopback:
// the relay is on, so the browser gets URLs it can reach and credentials
// the relay takes there.
TEST_F(CallRelayTest, ALocalBrowserGetsTheRelaysOwnAddress) {
  StartCalls();
  js::object o = info("alice", "localhost:8080");
  EXPECT_EQ(o.at("relay"), true);
  EXPECT_FALSE(o.contains("reason"));
  const js::array& list = o.at("ice").as_array();
  ASSERT_EQ(list.size(), 2u) << js::serialize(o);
  const std::string host = relayHost(srv_->Calls());
  EXPECT_EQ(list[0].at("urls"), (js::array{fmt::format("stun:{}:{}", host, turn_)}));
  const js::object& t = list[1].as_object();
  ASSERT_EQ(t.at("urls"), (js::array{fmt::format("turn:{}:{}?transport=udp", host, turn_)}));
  const std::string bare = host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
  kelb::testing::Proc p(
      kPython, {script("aioice_calls.py"), bare, std::to_string(turn_),
                std::string(t.at("username").as_string()), std::string(t.at("credential").as_string())});
  ASSERT_EQ(p.Wait(40s), 0) << p.out << p.err;
  EXPECT_NE(p.out.find("allocated "), std::string::npos) << p.out << p.err;
}

TEST_F(CallRelayTest, RelayStartIsLoggedAndATakenPortIsNoFailure) {
  StartCalls();
  EXPECT_TRUE(until(
      [&] {
        return logged("call relay (STUN/TURN) listening") &&
               logged(fmt::format("{}-{}", relayPort_, relayPort_));
      },
      15s));
  srv_->Stop();
  srv_.reset();
  fs::remove_all(root_);

  // Another program holds the relay's port: the server runs without one.
  const int port = kelb::testing::FreePort();
  int fd = bindUDP(port);
  ASSERT_GE(fd, 0);
  StartCalls(fmt::format(R"("turnPort": {})", port));
  EXPECT_TRUE(logged("call relay (TURN) not started"));
  js::object o = info("alice", "calls.example");
  EXPECT_EQ(o.at("relay"), false);
  EXPECT_EQ(o.at("ice"), js::array());
  ::close(fd);
}

TEST_F(CallRelayTest, RelayOffKeepsSignalling) {
  StartCalls(R"("turnPort": -1)");
  js::object o = info("alice", "calls.example");
  EXPECT_EQ(o, (js::object{{"enabled", true}, {"ice", js::array()}, {"relay", false}}));
  Seen s = run({openAs("alice", "alice"), openAs("bob", "bob"),
                sendTo("alice", {{"t", "ring"}, {"room", "no-relay"}, {"to", js::array{"bob"}}}),
                waitFor("bob", {{"t", "ring"}}), sendTo("alice", {{"t", "join"}, {"room", "no-relay"}}),
                waitFor("alice", {{"t", "peers"}}), sendTo("bob", {{"t", "join"}, {"room", "no-relay"}}),
                waitFor("alice", {{"t", "joined"}}),
                sendTo("bob", {{"t", "signal"}, {"to", "$id:alice$"}, {"data", "offer"}}),
                waitFor("alice", {{"t", "signal"}})});
  EXPECT_EQ(s.of("alice")[0].at("ice"), js::array());
  ASSERT_EQ(s.of("alice", "signal").size(), 1u);
  EXPECT_EQ(str(s.of("alice", "signal")[0].at("data")), "offer");
}

TEST_F(CallRelayTest, DisabledCallsRefuseSocketsButStillAnswerInfo) {
  StartCalls(fmt::format(R"("disabled": true, "turnPort": {})", kelb::testing::FreePort()));
  EXPECT_EQ(info("alice", "calls.example"),
            (js::object{{"enabled", false}, {"ice", js::array()}, {"relay", false}}));
  auto r = fetch("alice", "/api/calls/ws");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(parseText(r.body), (js::object{{"error", "calls are turned off under Settings, Calls"}}));
  EXPECT_FALSE(logged("call relay (STUN/TURN) listening"));
}

TEST_F(CallRelayTest, AnnouncedAddressIsRelayAddress) {
  struct Case {
    std::string relayAddress;
    std::vector<std::string> want;  // any of these
  } cases[] = {{"127.0.0.2", {"127.0.0.2"}}, {"localhost", {"127.0.0.1", "::1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relayAddress);
    StartCalls();
    setAddresses(c.relayAddress, "calls.example");
    // The relay reads its settings when it starts.
    srv_->Stop();
    srv_.reset();
    auto s = Server::New(root_);
    ASSERT_TRUE(s);
    srv_ = std::move(*s);
    ASSERT_TRUE(srv_->Start());
    js::value v = parseText(ice("calls.example"));
    ASSERT_EQ(v.as_array().size(), 2u);
    const auto& t = v.as_array()[1].as_object();
    Aioice a =
        allocate(std::string(t.at("username").as_string()), std::string(t.at("credential").as_string()));
    ASSERT_EQ(a.err.find("No module named 'aioice'"), std::string::npos)
        << "python3-aioice is missing (scripts/setup installs it)";
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    bool found = false;
    for (const auto& w : c.want) found = found || a.out.find("allocated " + w + " ") != std::string::npos;
    EXPECT_TRUE(found) << a.out;
    srv_->Stop();
    srv_.reset();
    fs::remove_all(root_);
  }
}

// Where each socket listens, from ss: the local addresses of the UDP
// sockets on port.
std::vector<std::string> udpListeners(int port) {
  kelb::testing::Proc ss("/usr/bin/ss", {"-Hlun", fmt::format("sport = :{}", port)});
  EXPECT_EQ(ss.Wait(10s), 0) << ss.err;
  std::istringstream rows(ss.out);
  std::vector<std::string> where;
  for (std::string state, recv, send, local; rows >> state >> recv >> send >> local;) {
    where.push_back(local);
    rows.ignore(1 << 16, '\n');
  }
  return where;
}

// With bind 127.0.0.1 and calls.relayAddress another loopback address, the
// relay's own port stays on 127.0.0.1 and the relayed ports listen on the
// address the allocations announce: a peer that answers at that address
// reaches the client. The peer is an address of a network namespace of the
// test's own (the relay refuses loopback peers), on a relay port as its
// policy asks of the machine's own addresses.
TEST_F(CallRelayTest, RelayedPortsListenOnTheRelayAddress) {
  NetNs ns(false);
  ASSERT_TRUE(ns.ok()) << ns.why();
  ASSERT_EQ(std::system("ip addr add 198.18.0.1/32 dev lo"), 0);
  turn_ = kelb::testing::FreePort();
  relayPort_ = kelb::testing::FreePort();
  Start(fmt::format(
      R"(, "bind": "127.0.0.1", "calls": {{"turnPort": {}, "relayPorts": "{}-{}", "relayAddress": "127.0.0.2"}})",
      turn_, relayPort_, relayPort_));
  EXPECT_TRUE(until([&] { return logged("call relay (STUN/TURN) listening") && logged("127.0.0.2"); }, 15s));
  EXPECT_EQ(udpListeners(turn_), std::vector<std::string>{fmt::format("127.0.0.1:{}", turn_)});
  const std::string user = fmt::format("{}:alice", std::time(nullptr) + 3600);
  auto pass = turn::password(srv_->Calls().secret(), user, std::time(nullptr));
  ASSERT_TRUE(pass);
  kelb::testing::Proc p(kPython, {script("aioice_relay.py"), "127.0.0.1", std::to_string(turn_), user, *pass,
                                  "198.18.0.1", std::to_string(relayPort_)});
  const int st = p.Wait(60s);
  ASSERT_EQ(p.err.find("No module named 'aioice'"), std::string::npos)
      << "python3-aioice is missing (scripts/setup installs it)";
  const std::string port = std::to_string(relayPort_);
  EXPECT_NE(p.out.find("allocated 127.0.0.2 " + port), std::string::npos) << p.out << p.err;
  EXPECT_NE(p.out.find("peer got ping from 127.0.0.2 " + port), std::string::npos) << p.out << p.err;
  EXPECT_NE(p.out.find("client got pong from 198.18.0.1 " + port), std::string::npos) << p.out << p.err;
  EXPECT_EQ(st, 0) << p.out << p.err;
}

// A relay address the server cannot listen on stops the relay, and the
// warning names the setting; everything else runs.
TEST_F(CallRelayTest, ARelayAddressThatCannotBeListenedOnStopsTheRelay) {
  // No network here: a name is looked up at once, and fails.
  NetNs ns(false);
  ASSERT_TRUE(ns.ok()) << ns.why();
  struct Case {
    std::string relayAddress, bind, err;
  } cases[] = {
      {"192.0.2.1", "127.0.0.1",
       "calls.relayAddress 192.0.2.1 is not an address of this machine, and bind 127.0.0.1 keeps the relay "
       "ports "
       "on loopback"},
      {"relay.invalid", "",
       "calls.relayAddress relay.invalid is neither an IP address nor a name that resolves"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relayAddress);
    TearDown();
    const int relay = kelb::testing::FreePort();
    Start(fmt::format(
        R"(, "bind": "{}", "calls": {{"turnPort": {}, "relayPorts": "{}-{}", "relayAddress": "{}"}})", c.bind,
        kelb::testing::FreePort(), relay, relay, c.relayAddress));
    EXPECT_TRUE(until([&] { return logged("call relay (TURN) not started") && logged(c.err); }, 15s));
    EXPECT_FALSE(logged("call relay (STUN/TURN) listening"));
    js::object o = info("alice", "calls.example");
    EXPECT_EQ(o.at("relay"), false);
    EXPECT_EQ(o.at("ice"), js::array());
  }
}

// Behind a 1:1 NAT the public address is no address of this machine: it is
// announced, and the relay ports listen where bind says, which the NAT
// forwards to.
TEST_F(CallRelayTest, ARelayAddressBehindANatIsAnnouncedAndThePortsFollowBind) {
  NetNs ns(false);
  ASSERT_TRUE(ns.ok()) << ns.why();
  turn_ = kelb::testing::FreePort();
  relayPort_ = kelb::testing::FreePort();
  Start(fmt::format(R"(, "calls": {{"turnPort": {}, "relayPorts": "{}-{}", "relayAddress": "192.0.2.1"}})",
                    turn_, relayPort_, relayPort_));
  EXPECT_TRUE(until([&] { return logged("call relay (STUN/TURN) listening"); }, 15s));
  EXPECT_TRUE(logged("announced as the public address of a NAT"));
  EXPECT_FALSE(logged("call relay (TURN) not started"));
  js::object o = info("alice", "calls.example");
  EXPECT_EQ(o.at("relay"), true);
  js::value v = parseText(ice("calls.example"));
  ASSERT_EQ(v.as_array().size(), 2u);
  const auto& t = v.as_array()[1].as_object();
  Aioice a = allocate(std::string(t.at("username").as_string()), std::string(t.at("credential").as_string()));
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_NE(a.out.find("allocated 192.0.2.1 "), std::string::npos) << a.out;
}

TEST_F(CallRelayTest, TurnPortZeroIsTheStandardPort) {
  // A network namespace of its own, where UDP 3478 is free whatever else
  // runs on the machine.
  NetNs ns(false);
  ASSERT_TRUE(ns.ok()) << ns.why();
  const int fd = bindUDP(3478);
  ASSERT_GE(fd, 0);
  ::close(fd);
  StartCalls(R"("turnPort": 0)");
  EXPECT_FALSE(logged("call relay (TURN) not started"));
  js::value v = parseText(ice("calls.example"));
  ASSERT_EQ(v.as_array().size(), 2u);
  EXPECT_EQ(v.as_array()[0].at("urls"), (js::array{"stun:calls.example:3478"}));
  EXPECT_EQ(v.as_array()[1].at("urls"), (js::array{"turn:calls.example:3478?transport=udp"}));
  // The relay holds it.
  const int probe = bindUDP(3478);
  EXPECT_LT(probe, 0);
  if (probe >= 0) ::close(probe);
}

}  // namespace
}  // namespace kelb::server::test
