// The reconcile of the inputs after configuration changes, start failures,
// and the datagram inputs (UDP, multicast in a network namespace).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "input_server.hpp"
#include "server/transport/netns.hpp"

namespace kelb::server::test {
namespace {

using namespace inputtest;

InputConfig tcpInput(const std::string& name, int port) {
  InputConfig in;
  in.name = name;
  in.protocol = "tcp";
  in.port = port;
  in.filterGroups = {"blue"};
  return in;
}

// Inputs are known by name: a save that leaves an input's settings alone leaves its listener
// running, a changed setting restarts that input, and a new name counts as one input gone and
// another added. Most checks after changeInputs look at the state at once, without polling, so
// they rely on the reconcile being done when it returns.
TEST_F(InputServer, ReconcileKeepsRestartsAndStops) {
  const int a = kelb::testing::FreePort(), b = kelb::testing::FreePort();
  StartInputs(fmt::format(R"([{{"name": "a", "protocol": "tcp", "port": {}, "filterGroups": ["blue"]}},
                        {{"name": "b", "protocol": "tcp", "port": {}, "filterGroups": ["blue"]}}])",
                          a, b));
  ASSERT_TRUE(eventually([&] { return running("a") && running("b"); }));
  TakClient ca, cb;
  ASSERT_TRUE(ca.Connect(a, false));
  ASSERT_TRUE(cb.Connect(b, false));
  ASSERT_TRUE(ca.Send(event("A-1")));
  ASSERT_TRUE(cb.Send(event("B-1")));
  // Both counters must stand at 1 before the change: afterwards a still showing 1 means it was
  // kept, and b showing 0 means it was started anew.
  ASSERT_TRUE(eventually([&] { return counts("a").messages == 1 && counts("b").messages == 1; }));

  // An unchanged save keeps connections and counters; only the area of b changes.
  changeInputs([&](Config& c) { c.inputs[1].area = "-10,-10,10,10"; });
  EXPECT_EQ(counts("a").messages, 1u);
  EXPECT_TRUE(cb.WaitClosed(15s));
  // Asked after b's connection was seen to close, so a close of this one by the same change would
  // have had time to show.
  EXPECT_FALSE(ca.WaitClosed(200ms));
  EXPECT_TRUE(running("b"));
  EXPECT_EQ(counts("b").messages, 0u);
  ASSERT_TRUE(ca.Send(event("A-2")));
  EXPECT_TRUE(eventually([&] { return counts("a").messages == 2; }));

  // Disabled: the listener and its connections close; enabled again: zero counters.
  changeInputs([&](Config& c) { c.inputs[0].disabled = true; });
  EXPECT_FALSE(running("a"));
  EXPECT_TRUE(ca.WaitClosed(15s));
  TakClient refused;
  // Either outcome will do: the connection is refused, or it is accepted and then closed.
  EXPECT_TRUE(!refused.Connect(a, false) || refused.WaitClosed(15s));
  changeInputs([&](Config& c) { c.inputs[0].disabled = false; });
  EXPECT_TRUE(running("a"));
  EXPECT_EQ(counts("a").messages, 0u);

  // A rename stops the old name and starts the new one.
  changeInputs([&](Config& c) { c.inputs[0].name = "a2"; });
  EXPECT_FALSE(running("a"));
  EXPECT_TRUE(running("a2"));

  // Ports change hands in one change: b takes a2's port, a2 moves away.
  const int c2 = kelb::testing::FreePort();
  // The old listener on port a has to be closed before b can bind it. Starting b while a2 still
  // listened there would fail with the port in use.
  changeInputs([&](Config& c) {
    c.inputs[0].port = c2;
    c.inputs[1].port = a;
  });
  EXPECT_TRUE(running("a2"));
  EXPECT_TRUE(running("b"));
  TakClient moved;
  ASSERT_TRUE(moved.Connect(a, false));
  ASSERT_TRUE(moved.Send(event("B-2")));
  // B-2 went to port a, yet it is b's counter that rises. It rises to 1 and not 2, because B-1 was
  // counted before b was restarted.
  EXPECT_TRUE(eventually([&] { return counts("b").messages == 1; }));

  // Removed: gone.
  changeInputs([&](Config& c) { c.inputs.erase(c.inputs.begin()); });
  // The rename and the port swap kept the list order, so the erased first element is a2.
  EXPECT_FALSE(running("a2"));
}

// Three inputs fail for different reasons (a held TCP port, a held UDP port, an address outside
// the multicast range), and the fourth must start all the same.
TEST_F(InputServer, StartFailuresLeaveTheInputStopped) {
  const int taken = kelb::testing::FreePort();
  // Another program holds this port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(taken));
  // FreePort gives a number; this bound and listening socket is what keeps it taken until the
  // close at the end of the test.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const int good = kelb::testing::FreePort(), quic = kelb::testing::FreePort(),
            mc = kelb::testing::FreePort();
  // And this UDP port, which the QUIC input wants.
  int ufd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ua{};
  ua.sin_family = AF_INET;
  ua.sin_addr.s_addr = htonl(INADDR_ANY);
  ua.sin_port = htons(static_cast<uint16_t>(quic));
  // QUIC runs over UDP, and TCP and UDP ports are separate, so a TCP listener on this number would
  // not get in its way.
  ASSERT_EQ(::bind(ufd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
  StartInputs(fmt::format(R"([{{"name": "busy", "protocol": "tcp", "port": {}}},
                        {{"name": "quic", "protocol": "quic", "port": {}}},
                        {{"name": "unicast", "protocol": "mcast", "port": {}, "group": "10.1.2.3"}},
                        {{"name": "good", "protocol": "tcp", "port": {}}}])",
                          taken, quic, mc, good));
  EXPECT_TRUE(Logged("input could not start"));
  EXPECT_TRUE(Logged("already in use"));
  // The quotes within the message may be escaped in the log, so both spellings are accepted.
  EXPECT_TRUE(Logged(R"(multicast inputs need a multicast group address, not \"10.1.2.3\")") ||
              Logged(R"(multicast inputs need a multicast group address, not "10.1.2.3")"));
  EXPECT_FALSE(running("busy"));
  EXPECT_FALSE(running("quic"));
  EXPECT_FALSE(running("unicast"));
  EXPECT_TRUE(running("good"));

  // A port that stays taken ends the retries with the same message.
  changeInputs([&](Config& c) {
    // The two TCP inputs trade ports: good, at index 3, moves to the held one and busy, at index
    // 0, gets the port that good gives up. The roles turn round, so busy runs and good stops.
    c.inputs[3].port = taken;
    c.inputs[0].port = good;
  });
  EXPECT_TRUE(running("busy"));
  EXPECT_FALSE(running("good"));
  ::close(fd);
  ::close(ufd);
}

TEST_F(InputServer, UdpInputCountsDatagramsAndReceivesNothing) {
  const int port = kelb::testing::FreePort();
  StartInputs(
      fmt::format(R"([{{"name": "dgram", "protocol": "UDP", "port": {}, "filterGroups": ["blue"]}}])", port));
  ASSERT_TRUE(eventually([&] { return running("dgram"); }));
  auto alice = client("alice");
  auto bob = client("bob");
  const std::string three = event("U-1") + event("U-2") + event("U-3");
  ASSERT_EQ(sendUDP(port, three), 0);
  EXPECT_TRUE(alice->WaitFor([](const Received& r) { return r.ev.UID == "U-3"; }));
  ASSERT_TRUE(eventually([&] { return counts("dgram").messages == 3; }));
  Counts n = counts("dgram");
  // Three events travelled in a single datagram: one read, three messages, and the bytes of the
  // whole datagram. A sender of datagrams has no connection and does not count as a client.
  EXPECT_EQ(n.reads, 1u);
  EXPECT_EQ(n.bytes, three.size());
  EXPECT_EQ(n.clients, 0u);
  EXPECT_FALSE(got(*bob, "U-1", 200ms));

  // Not CoT: a read, nothing published.
  ASSERT_EQ(sendUDP(port, "hello, not cot"), 0);
  // Waiting for the second read shows that the datagram has arrived; otherwise the count of 3
  // could hold merely because nothing had come yet.
  ASSERT_TRUE(eventually([&] { return counts("dgram").reads == 2; }));
  EXPECT_EQ(counts("dgram").messages, 3u);

  // Alice writes into blue, the input's group: another blue client gets
  // it, the input's client takes nothing.
  auto alice2 = client("alice");
  ASSERT_TRUE(alice->Send(event("ALICE-1")));
  // Once alice2 has the event it has been routed, so the empty queue checked below is not just a
  // matter of looking too early.
  EXPECT_TRUE(alice2->WaitFor([](const Received& r) { return r.ev.UID == "ALICE-1"; }));
  ClientPtr input;
  for (const ClientPtr& c : srv_->Hub().Clients()) {
    if (c->Name == "dgram") input = c;
  }
  ASSERT_TRUE(input);
  EXPECT_EQ(input->Kind, "udp");
  EXPECT_EQ(input->Identity()->Via, "input");
  std::vector<MessagePtr> queued;
  EXPECT_EQ(input->Out().Drain(queued, 64), 0u);
}

TEST_F(InputServer, MulticastInputInANetworkNamespace) {
  // Comes before the server starts, because a socket belongs to the network namespace of the
  // thread that opens it, and new threads inherit that namespace.
  NetNs ns(true);
  ASSERT_TRUE(ns.ok()) << ns.why();
  const int port = kelb::testing::FreePort();
  StartInputs(fmt::format(R"([{{"name": "mc", "protocol": "multicast", "port": {}, "group": "239.2.3.4",
                          "iface": "lo", "filterGroups": ["blue"]}}])",
                          port));
  ASSERT_TRUE(eventually([&] { return running("mc"); }));
  auto alice = client("alice");
  ASSERT_EQ(socat(event("MC-1"), fmt::format("UDP-DATAGRAM:239.2.3.4:{}", port)), 0);
  EXPECT_TRUE(alice->WaitFor([](const Received& r) { return r.ev.UID == "MC-1"; }));
  EXPECT_EQ(counts("mc").messages, 1u);
}

}  // namespace
}  // namespace kelb::server::test
