// The relay against clients it was not written with: coturn's test tools
// (stunclient, uclient with its echo peer) and aioice, each started as a
// child process on loopback ports.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/proc.hpp"
#include "turn/harness.hpp"
#include "support/paths.hpp"

namespace kelb::turn::test {
namespace {

using kelb::testing::Proc;

bool have(const char* path) {
  return std::filesystem::exists(path);
}

#define NEED(path) \
  if (!have(path)) GTEST_FAIL() << path << " is missing (scripts/setup installs it)"

constexpr const char* kStunClient = "/usr/bin/turnutils_stunclient";
constexpr const char* kUClient = "/usr/bin/turnutils_uclient";
constexpr const char* kPeer = "/usr/bin/turnutils_peer";
constexpr const char* kPython = "/usr/bin/python3";

std::string script(const char* name) {
  return ::kelb::testing::SourceDir() + "/tests/turn/" + name;
}

TEST(TURNTools, StunClientSeesItsOwnAddress) {
  NEED(kStunClient);
  Relay r;
  Proc p(kStunClient, {"-p", std::to_string(r.addr().port()), "127.0.0.1"});
  int st = p.Wait(20s);
  EXPECT_EQ(st, 0) << p.out << p.err;
  // The port is the tool's own ephemeral one (the raw client's test checks
  // the exact port).
  std::smatch m;
  std::string out = p.out + p.err;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(reflexive addr: 127\.0\.0\.1:(\d+))"))) << out;
  int port = std::stoi(m[1]);
  EXPECT_GT(port, 0);
  EXPECT_NE(port, r.addr().port());
}

// coturn's echo peer on a free loopback port.
struct EchoPeer {
  int port = 0;
  std::unique_ptr<Proc> proc;
  EchoPeer() {
    for (int attempt = 0; attempt < 5 && !proc; ++attempt) {
      port = freeRange(1).first;
      proc = std::make_unique<Proc>(kPeer,
                                    std::vector<std::string>{"-L", "127.0.0.1", "-p", std::to_string(port)});
      // Ready once its port is taken.
      if (!eventually([&] { return Bindable(port, port) == 0; }, 5s)) proc.reset();
    }
  }
};

struct Summary {
  int sent = -1, received = -1, lost = -1;
};

// The totals of uclient's last summary lines.
Summary summary(const std::string& out) {
  Summary s;
  std::smatch m;
  std::string last;
  static const std::regex totals(R"(tot_send_msgs=(\d+), tot_recv_msgs=(\d+)\s*$)");
  static const std::regex lost(R"(Total lost packets (\d+))");
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, totals)) {
      s.sent = std::stoi(m[1]);
      s.received = std::stoi(m[2]);
    }
    if (std::regex_search(line, m, lost)) s.lost = std::stoi(m[1]);
  }
  return s;
}

// uclient with the time-limited credentials of the secret (-W), 100
// messages of 200 bytes on each of its allocations (RTP and RTCP, and with
// -y both of a second client too).
void runUClient(Relay& r, const EchoPeer& peer, std::vector<std::string> flags, int messages = 200) {
  std::vector<std::string> args{"-p", std::to_string(r.addr().port()),
                                "-W", std::string(kSecret),
                                "-u", "alice",
                                "-e", "127.0.0.1",
                                "-r", std::to_string(peer.port),
                                "-n", "100",
                                "-l", "200",
                                "-z", "5"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back("127.0.0.1");
  Proc p(kUClient, args);
  int st = p.Wait(60s);
  ASSERT_EQ(st, 0) << p.out << p.err;
  Summary s = summary(p.out + p.err);
  EXPECT_EQ(s.sent, messages) << p.out << p.err;
  EXPECT_EQ(s.received, messages) << p.out << p.err;
  EXPECT_EQ(s.lost, 0) << p.out << p.err;
  // Both ways, every message counted for the user.
  EXPECT_GE(r.server->RelayedBytes()["alice"], 2u * 200 * static_cast<unsigned>(messages));
}

TEST(TURNTools, UClientEchoesThroughChannels) {
  NEED(kUClient);
  NEED(kPeer);
  Relay r;
  EchoPeer peer;
  ASSERT_TRUE(peer.proc);
  runUClient(r, peer, {});
}

TEST(TURNTools, UClientEchoesThroughSendAndDataIndications) {
  NEED(kUClient);
  NEED(kPeer);
  Relay r;
  EchoPeer peer;
  ASSERT_TRUE(peer.proc);
  runUClient(r, peer, {"-s"});
}

TEST(TURNTools, UClientTalksClientToClient) {
  NEED(kUClient);
  NEED(kPeer);
  Relay r;
  EchoPeer peer;
  ASSERT_TRUE(peer.proc);
  runUClient(r, peer, {"-y"}, 400);
}

// The relay's port on 127.0.0.1 and its relayed addresses on 127.0.0.2:
// two clients reach each other's relayed address, which only arrives when
// the relay sockets listen where the allocations say they are.
TEST(TURNTools, UClientTalksClientToClientThroughAnotherRelayAddress) {
  NEED(kUClient);
  NEED(kPeer);
  const auto second = ip::make_address("127.0.0.2");
  Relay::Options o;
  o.relayAt = second;
  o.policy = [second](const ip::address& a) { return a == ip::make_address("127.0.0.1") || a == second; };
  for (const char* mode : {"channels", "send indications"}) {
    SCOPED_TRACE(mode);
    Relay r(o);
    EchoPeer peer;
    ASSERT_TRUE(peer.proc);
    std::vector<std::string> flags{"-y"};
    if (std::string_view(mode) == "send indications") flags.push_back("-s");
    runUClient(r, peer, flags, 400);
    auto c = r.client();
    auto a = c->allocate();
    ASSERT_TRUE(a && a->m.klass == ClassSuccess);
    EXPECT_EQ(c->relayed.address(), second);
  }
}

TEST(TURNTools, AioiceIsASecondCompleteClient) {
  NEED(kPython);
  // The allocation's lifetime runs on real time here: aioice refreshes it.
  Relay r;
  Login l = Credentials(kSecret, "carol", std::chrono::hours(1));
  Proc p(kPython,
         {script("aioice_client.py"), "127.0.0.1", std::to_string(r.addr().port()), l.Username, l.Password});
  int st = p.Wait(60s);
  if (p.err.find("No module named 'aioice'") != std::string::npos)
    GTEST_FAIL() << "python3-aioice is missing";
  ASSERT_EQ(st, 0) << p.out << p.err;
  for (const char* step : {"allocated 127.0.0.1", "permitted", "echoed", "refreshed", "deleted"}) {
    EXPECT_NE(p.out.find(step), std::string::npos) << step << "\n" << p.out;
  }
  EXPECT_TRUE(eventually([&] { return r.server->Allocations() == 0; }));
  EXPECT_GT(r.server->RelayedBytes()["carol"], 0u);
}

std::string toHex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

TEST(TURNTools, AioiceVerifiesEveryAuthenticatedAnswer) {
  NEED(kPython);
  Relay r;
  auto c = r.client();
  auto other = r.client("bob");
  std::vector<std::pair<std::unique_ptr<Reply>, std::string>> answers;
  auto keep = [&](std::unique_ptr<Reply> a, const Client& by) {
    ASSERT_TRUE(a);
    answers.emplace_back(std::move(a), by.key());
  };
  UDP peer;
  keep(c->allocate(), *c);                                                                         // success
  keep(c->refresh(300), *c);                                                                       // success
  keep(c->permit({peer.ep()}), *c);                                                                // success
  keep(c->bind(0x4000, peer.ep()), *c);                                                            // success
  keep(c->request(MethodAllocate, {{AttrRequestedTransport, std::string("\x11\0\0\0", 4)}}), *c);  // 437
  keep(c->bind(0x3FFF, peer.ep()), *c);                                                            // 400
  other->request(MethodAllocate, {}, false);
  keep(other->request(MethodAllocate, {}), *other);  // 442
  keep(c->refresh(0), *c);                           // success, LIFETIME 0

  std::string dir = kelb::testing::TempDir("kelb-turn");
  std::string file = dir + "/answers.txt";
  {
    std::ofstream f(file);
    for (const auto& [a, key] : answers) f << toHex(a->bytes) << " " << toHex(key) << "\n";
  }
  Proc p(kPython, {script("aioice_check.py"), file});
  int st = p.Wait(30s);
  if (p.err.find("No module named 'aioice'") != std::string::npos)
    GTEST_FAIL() << "python3-aioice is missing";
  EXPECT_EQ(st, 0) << p.out << p.err;
  EXPECT_EQ(std::count(p.out.begin(), p.out.end(), '\n'), static_cast<long>(answers.size())) << p.out;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelb::turn::test
