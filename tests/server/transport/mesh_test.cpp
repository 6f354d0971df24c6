// The multicast mesh of a running server, inside a network namespace that
// each test makes for itself (its only interface is its own loopback, with
// multicast turned on), so that no datagram reaches a real network. Tests
// skip when the namespace cannot be made (not root, no ip command).
#include <fcntl.h>
#include <netinet/ip.h>
#include <sched.h>

#include <atomic>
#include <thread>

#include "server/hub/hub.hpp"
#include "server/transport/mesh.hpp"
#include "server/transport/netns.hpp"
#include "server/transport/server_fixture.hpp"
#include "server/transport/tak_client.hpp"
#include "takproto/codec.hpp"
#include "takproto/frame.hpp"

namespace kelb::server::test {
namespace {

using namespace std::chrono_literals;
using kelb::testing::Received;
using kelb::testing::TakClient;

// A member of a group that reports the hop limit of what it receives.
class GroupMember {
 public:
  GroupMember(const char* group, int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, group, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ip_mreq m{};
    m.imr_multiaddr = a.sin_addr;
    ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
  }
  ~GroupMember() { ::close(fd_); }
  bool ok() const { return ok_; }
  // The next datagram that contains needle, with its hop limit; none within limit.
  std::optional<std::pair<std::string, int>> next(std::string_view needle,
                                                  std::chrono::milliseconds limit = 3s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536], ctl[256];
      iovec iov{buf, sizeof buf};
      msghdr h{};
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = ctl;
      h.msg_controllen = sizeof ctl;
      ssize_t n = ::recvmsg(fd_, &h, 0);
      if (n < 0) return std::nullopt;
      int ttl = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
          std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
      }
      std::string data(buf, static_cast<std::size_t>(n));
      if (data.find(needle) != std::string::npos) return std::make_pair(data, ttl);
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class MeshTest : public ServerFixture {
 protected:
  // Enters a fresh namespace and starts a server whose mesh section is mesh.
  void Start(const std::string& mesh, bool multicast = true) {
    ns_ = std::make_unique<NetNs>(multicast);
    ASSERT_TRUE(ns_->ok()) << ns_->why();
    tcp_ = kelb::testing::FreePort();
    StartWith(fmt::format(R"("address": "127.0.0.1", "allowAnonymous": true, "mesh": {}, {})", mesh,
                          Ports(tcp_, 0, 0)));
    if (srv_) meshStarted_ = srv_->startMesh();
  }
  void TearDown() override {
    ServerFixture::TearDown();
    ns_.reset();
  }
  std::unique_ptr<TakClient> tcpClient() {
    auto c = std::make_unique<TakClient>();
    EXPECT_TRUE(c->Connect(tcp_, false));
    EXPECT_TRUE(c->WaitType("t-x-takp-v"));
    return c;
  }
  int count(TakClient& c, const std::string& uid, std::chrono::milliseconds wait) {
    int n = 0;
    for (const Received& r : c.Drain(wait)) n += r.ev.UID == uid;
    return n;
  }

  std::unique_ptr<NetNs> ns_;
  int tcp_ = 0;
  Status meshStarted_;
};

TEST_F(MeshTest, JoinsTheGroupsAndRoutesWhatArrives) {
  Start(R"({"enabled": true, "groups": ["239.2.3.1:6969", "224.10.10.1:17012", "not-a-group", "10.0.0.1:5",
            "239.2.3.1:0"]})");
  if (IsSkipped()) return;
  ASSERT_TRUE(meshStarted_) << meshStarted_.error().message();
  auto mesh = srv_->MeshBridge();
  ASSERT_TRUE(mesh);
  ASSERT_EQ(mesh->Groups().size(), 2u);
  EXPECT_EQ(mesh->Interfaces(), std::vector<std::string>{"lo"});
  EXPECT_TRUE(Logged("ignoring invalid mesh group"));
  int invalid = 0;
  for (const auto& l : srv_->Logs().Tail())
    invalid += l.find("ignoring invalid mesh group") != std::string::npos;
  EXPECT_EQ(invalid, 3);

  auto c = tcpClient();
  ASSERT_TRUE(SendUDP("239.2.3.1", 6969, sa("mesh-xml", "MX")));
  auto ev = cot::Parse(sa("mesh-pb", "MP"));
  ASSERT_TRUE(SendUDP("224.10.10.1", 17012, takproto::MeshFrame(takproto::Marshal(*ev))));
  ASSERT_TRUE(SendUDP("239.2.3.1", 6969, "garbage"));
  // Two groups, two sockets: either may be read first.
  for (auto end = std::chrono::steady_clock::now() + 5s;
       (!count(*c, "mesh-xml", 0ms) || !count(*c, "mesh-pb", 0ms)) && std::chrono::steady_clock::now() < end;)
    c->Drain(50ms);
  EXPECT_EQ(count(*c, "mesh-xml", 0ms), 1);
  EXPECT_EQ(count(*c, "mesh-pb", 0ms), 1);
  ClientPtr relay = srv_->Hub().ByUID("mesh-pb");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->Kind, "mesh");
  EXPECT_TRUE(relay->Internal());
  EXPECT_EQ(mesh->stats().unreadable.load(), 1u);
  EXPECT_EQ(mesh->stats().sent.load(), 0u) << "send is off";
}

TEST_F(MeshTest, UnknownInterfaceFallsBackToTheDefault) {
  Start(R"({"enabled": true, "groups": ["239.2.3.1:6969"], "interface": "nosuch0"})");
  if (IsSkipped()) return;
  EXPECT_TRUE(Logged("mesh interface not found; using the default"));
  ASSERT_TRUE(srv_->MeshBridge());
  EXPECT_EQ(srv_->MeshBridge()->Interfaces(), std::vector<std::string>{"default"});
  auto c = tcpClient();
  ASSERT_TRUE(SendUDP("239.2.3.1", 6969, sa("via-default", "D")));
  EXPECT_TRUE(c->WaitFor([](const Received& r) { return r.ev.UID == "via-default"; }));
}

TEST_F(MeshTest, SendsServerTrafficWithTheHopLimitAndIgnoresItsOwnEcho) {
  Start(R"({"enabled": true, "send": true, "ttl": 3, "groups": ["239.2.3.1:6969"], "interface": "lo"})");
  if (IsSkipped()) return;
  GroupMember member("239.2.3.1", 6969);
  ASSERT_TRUE(member.ok());
  auto sender = tcpClient();
  auto other = tcpClient();
  ASSERT_TRUE(sender->Send(sa("from-stream", "STREAM")));
  auto got = member.next("from-stream");
  ASSERT_TRUE(got) << "the event went out into the group";
  EXPECT_TRUE(got->first.starts_with("<event")) << "XML unless mesh.protobuf";
  EXPECT_EQ(got->second, 3);
  // The server hears its own datagram through the loop and drops it: the
  // other client gets the event once, from the stream.
  EXPECT_EQ(count(*other, "from-stream", 500ms), 1);
  auto mesh = srv_->MeshBridge();
  EXPECT_GE(mesh->stats().own.load(), 1u);
  EXPECT_EQ(mesh->stats().events.load(), 0u);

  // What arrives from the mesh does not go back into it.
  ASSERT_TRUE(SendUDP("239.2.3.1", 6969, sa("from-mesh", "MESH")));
  EXPECT_TRUE(sender->WaitFor([](const Received& r) { return r.ev.UID == "from-mesh"; }));
  EXPECT_TRUE(member.next("from-mesh"));  // the test's own datagram
  EXPECT_FALSE(member.next("from-mesh", 300ms)) << "echoed back into the group";
}

TEST_F(MeshTest, SendsTAKProtocolDatagrams) {
  Start(R"({"enabled": true, "send": true, "protobuf": true, "groups": ["239.2.3.1:6969"]})");
  if (IsSkipped()) return;
  GroupMember member("239.2.3.1", 6969);
  ASSERT_TRUE(member.ok());
  auto sender = tcpClient();
  ASSERT_TRUE(sender->Send(sa("pb-out", "PB")));
  auto got = member.next("pb-out");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, 1) << "the default hop limit";
  auto body = takproto::ParseMesh(got->first);
  ASSERT_TRUE(body) << "a mesh frame";
  auto ev = takproto::UnmarshalEvent(*body);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Callsign(), "PB");
}

TEST_F(MeshTest, NoGroupJoinedIsAFailure) {
  // No multicast on the namespace's loopback and no route: joining fails.
  Start(R"({"enabled": true, "groups": ["239.2.3.1:6969"]})", false);
  if (IsSkipped()) return;
  ASSERT_FALSE(meshStarted_);
  EXPECT_TRUE(meshStarted_.error().message().starts_with("mesh: no group could be joined: "))
      << meshStarted_.error().message();
  EXPECT_TRUE(Logged("mesh group could not be joined"));
  EXPECT_FALSE(srv_->MeshBridge());
  EXPECT_TRUE(tcpClient()) << "the rest of the server runs";
}

}  // namespace
}  // namespace kelb::server::test
