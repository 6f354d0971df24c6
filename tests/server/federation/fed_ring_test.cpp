// Three kelb-tak servers in a ring (alpha dials bravo, bravo dials charlie,
// charlie dials alpha), over federation version 1 and version 2: a client
// of alpha is listed once by each of the others, reaches their clients
// once, and its departure reaches each of them once and takes it off
// their contact lists.
#include <boost/json/parse.hpp>

#include "server/federation/federation.hpp"
#include "server/federation/peer_fixture.hpp"
#include "server/hub/hub.hpp"

namespace kelb::server::test {
namespace {

using kelb::testing::Received;

struct FedRing {
  std::unique_ptr<Node> n[3];
};

FedRing fedRing(int version) {
  FedRing r;
  const std::string names[3] = {"alpha", "bravo", "charlie"};
  int ports[3];
  for (int& p : ports) p = kelb::testing::FreePort();
  for (int i = 0; i < 3; ++i) {
    r.n[i] = startNode(names[i], "", [&](Server& s) {
      s.SetFedTimings(fastFed());
      auto [c, st] = s.UpdateConfig([&](Config& c) {
        c.federation.enabled = true;
        (version == 1 ? c.ports.federation : c.ports.federationV2) = ports[i];
        PeerConfig p;
        p.name = "to-" + names[(i + 1) % 3];
        p.url = fmt::format("{}://127.0.0.1:{}", version == 1 ? "fed" : "fed2", ports[(i + 1) % 3]);
        p.enabled = true;
        c.peers = {p};
        return Ok();
      });
      ASSERT_TRUE(st) << st.error().message();
    });
    if (!r.n[i]->srv) return r;
  }
  for (int i = 0; i < 3; ++i) {
    change(*r.n[i], [&](Config& c) {
      c.federation.trustedCAs = {caPath(*r.n[(i + 1) % 3]), caPath(*r.n[(i + 2) % 3])};
    });
  }
  // Each holds its own link and the one dialled to it.
  for (auto& n : r.n) {
    EXPECT_TRUE(waitFor([&] { return n->srv->Federation().clients().size() == 2; }, 30s)) << n->logs();
  }
  return r;
}

// How often the contact list of n names uid.
std::size_t listed(Node& n, const std::string& uid) {
  auto reply = n.srv->LocalRequest("GET", "/Marti/api/contacts/all", "");
  EXPECT_EQ(reply.status, 200) << reply.body;
  return count(reply.body, fmt::format(R"("uid":"{}")", uid));
}

bool departureOf(const Received& r, const std::string& uid) {
  if (r.ev.Type != "t-x-d-d") return false;
  auto links = r.ev.Links();
  return !links.empty() && links.front().UID == uid;
}

std::size_t departures(const kelb::testing::TakClient& c, const std::string& uid) {
  return static_cast<std::size_t>(
      std::count_if(c.got.begin(), c.got.end(), [&](const Received& r) { return departureOf(r, uid); }));
}

std::size_t reports(const kelb::testing::TakClient& c, const std::string& uid) {
  return static_cast<std::size_t>(std::count_if(c.got.begin(), c.got.end(), [&](const Received& r) {
    return r.ev.UID == uid && r.ev.Type != "t-x-d-d";
  }));
}

void contactsAndDeparturesCrossTheRingOnce(int version) {
  FedRing r = fedRing(version);
  for (auto& n : r.n) ASSERT_TRUE(n && n->srv);
  Node& a = *r.n[0];
  Node& b = *r.n[1];
  Node& c = *r.n[2];
  auto bc = b.client();
  auto cc = c.client();
  int mark = 0;
  // Whatever bravo and charlie pass on to each other ahead of a marker
  // report has arrived once the marker has: the two copies of a report
  // that go round the ring are both in.
  auto settle = [&] {
    const std::string mb = fmt::format("MARK-B-{}", ++mark), mc = fmt::format("MARK-C-{}", mark);
    bc->Send(saEvent(mb, "mark-b"));
    cc->Send(saEvent(mc, "mark-c"));
    ASSERT_TRUE(sawUID(*cc, mb)) << b.logs() << c.logs();
    ASSERT_TRUE(sawUID(*bc, mc)) << b.logs() << c.logs();
  };
  for (int i = 0; i < 20; ++i) {
    const std::string uid = fmt::format("RING-{}-{}", version, i);
    auto x = a.client();
    x->Send(saEvent(uid, fmt::format("ring-{}", i)));
    ASSERT_TRUE(sawUID(*bc, uid)) << a.logs() << b.logs();
    ASSERT_TRUE(sawUID(*cc, uid)) << a.logs() << c.logs();
    settle();
    EXPECT_EQ(reports(*bc, uid), 1u) << i;
    EXPECT_EQ(reports(*cc, uid), 1u) << i;
    EXPECT_EQ(listed(b, uid), 1u) << i;
    EXPECT_EQ(listed(c, uid), 1u) << i;

    x->Close();
    ASSERT_TRUE(bc->WaitFor([&](const Received& m) { return departureOf(m, uid); }, 8s)) << a.logs();
    ASSERT_TRUE(cc->WaitFor([&](const Received& m) { return departureOf(m, uid); }, 8s)) << a.logs();
    settle();
    EXPECT_EQ(departures(*bc, uid), 1u) << i;
    EXPECT_EQ(departures(*cc, uid), 1u) << i;
    EXPECT_TRUE(waitFor([&] { return listed(b, uid) == 0 && listed(c, uid) == 0; }))
        << i << ": bravo lists it " << listed(b, uid) << " times, charlie " << listed(c, uid);
  }
}

TEST(FederationRing, ContactsAndDeparturesCrossTheRingOnceOverVersion1) {
  contactsAndDeparturesCrossTheRingOnce(1);
}

TEST(FederationRing, ContactsAndDeparturesCrossTheRingOnceOverVersion2) {
  contactsAndDeparturesCrossTheRingOnce(2);
}

}  // namespace
}  // namespace kelb::server::test
