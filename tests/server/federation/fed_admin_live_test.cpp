// The federation administration API against live links: two servers on
// loopback, the outgoing connection made through the API, and edits on
// the other side that act on the connected federate at once.
#include <fmt/ranges.h>

#include "pki/pki.hpp"
#include "server/federation/fed_admin_fixture.hpp"
#include "server/hub/hub.hpp"

namespace kelb::server::test {
namespace {

// The connectionInfoSummary of the connection with this display name. The object is empty both
// when the call gives no list and when the name is not in it, so callers test with contains before
// at.
bj::object summaryOf(const ApiNode& a, const std::string& name) {
  auto list = a.get("/Marti/api/outgoingconnections");
  if (!data(list).is_array()) return {};
  for (const auto& e : arrayOf(list)) {
    const auto& o = e.as_object();
    if (o.at("outgoingConnection").as_object().at("displayName").as_string() == name)
      return o.at("connectionInfoSummary").as_object();
  }
  return {};
}

// An empty string when there is no status yet, so a polling wait simply sees no match and tries
// again.
std::string statusValue(const ApiNode& a, const std::string& name) {
  auto s = summaryOf(a, name);
  return s.contains("connectionStatusValue") ? std::string(s.at("connectionStatusValue").as_string()) : "";
}

// One pair of linked servers carries the whole test, and each part starts from the link state the
// previous part left, so the order of the parts matters.
TEST(FedAdminLive, OutgoingConnectionAndEditsOfTheConnectedFederate) {
  const int bPort = kelb::testing::FreePort();
  auto b = apiNode("bravo", bPort);
  ASSERT_TRUE(b->n->srv);
  auto a = apiNode("alpha");
  ASSERT_TRUE(a->n->srv);
  // Each side must trust the other's CA before the connection is added. It dials at once, and a
  // first handshake without that trust would fail.
  change(*a->n, [&](Config& c) { c.federation.trustedCAs = {caPath(*b->n)}; });
  change(*b->n, [&](Config& c) { c.federation.trustedCAs = {caPath(*a->n)}; });

  // The connection dials at once.
  auto add = a->call("POST", "/Marti/api/outgoingconnections",
                     fmt::format(R"({{"displayName": "to-bravo", "address": "127.0.0.1", "port": {},
                                     "protocolVersion": 1}})",
                                 bPort));
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(a->n->srv->Config()->peers.back().url, fmt::format("fed://127.0.0.1:{}", bPort));
  // The answer is built before the handshake is through, so it reports CONNECTING; the wait below
  // sees the link come up.
  EXPECT_EQ(
      data(add).as_object().at("connectionInfoSummary").as_object().at("connectionStatusValue").as_string(),
      "CONNECTING");
  ASSERT_TRUE(waitFor([&] { return statusValue(*a, "to-bravo") == "CONNECTED"; }, 20s)) << a->n->logs();
  auto connected = summaryOf(*a, "to-bravo");
  EXPECT_TRUE(connected.contains("messagesSent"));
  EXPECT_FALSE(connected.contains("lastError"));
  EXPECT_EQ(data(a->get("/Marti/api/outgoingconnectionstatus/to-bravo")), bj::value("CONNECTED"));
  EXPECT_EQ(data(b->get("/Marti/api/fednum")), bj::value(1));

  // One to a closed port waits for its next attempt.
  const int closed = kelb::testing::FreePort();
  ASSERT_EQ(
      a->call("POST", "/Marti/api/outgoingconnections",
              fmt::format(
                  R"({{"displayName": "dead", "address": "127.0.0.1", "port": {}, "protocolVersion": 1}})",
                  closed))
          .status,
      200);
  ASSERT_TRUE(waitFor([&] { return statusValue(*a, "dead") == "RETRY_SCHEDULED"; }, 20s)) << a->n->logs();
  auto dead = summaryOf(*a, "dead");
  EXPECT_FALSE(std::string(dead.at("lastError").as_string()).empty());
  // The two endpoints use different words for the same state: RETRY_SCHEDULED in the list, WAITING
  // here.
  EXPECT_EQ(data(a->get("/Marti/api/outgoingconnectionstatus/dead")), bj::value("WAITING"));

  // The contacts bravo has through the link.
  const std::string aFP = pki::HashHex(a->n->srv->PKI()->ServerLeaf());
  auto ac = a->n->client();
  auto bc = b->n->client();
  ac->Send(saEvent("A-1", "alpha-one"));
  // Asked with the colon form of the fingerprint here and with the plain form below: both must
  // name the same federate.
  ASSERT_TRUE(waitFor([&] {
    auto r = b->get("/Marti/api/federatecontacts/" + colonFingerprint(aFP));
    return r.body.find("A-1") != std::string::npos;
  })) << b->n->logs();
  auto contacts = data(b->get("/Marti/api/federatecontacts/" + aFP));
  ASSERT_EQ(contacts.as_array().size(), 1u);
  // Compared as text, so the order of the members counts as well.
  EXPECT_EQ(bj::serialize(contacts.as_array()[0]),
            fmt::format(R"({{"uid":"A-1","callsign":"alpha-one","federateId":"{}"}})", aFP));
  // An unknown federate gives an empty list, not an error.
  EXPECT_TRUE(data(b->get("/Marti/api/federatecontacts/someone-else")).as_array().empty());

  // Bravo's outbound groups decide what alpha receives, without a reconnect.
  const auto attempts = a->n->row("to-bravo")->attempts;
  // Bravo now sends alpha only what is in the group Nobody, which leaves out the event of its
  // client.
  ASSERT_EQ(b->call("PUT", "/Marti/api/federatedetails",
                    fmt::format(R"({{"id": "{}", "outboundGroup": ["Nobody"]}})", aFP))
                .status,
            200);
  bc->Send(saEvent("B-1", "bravo-one"));
  // Absence can only be shown by waiting for a fixed time, here 1.5 seconds.
  EXPECT_FALSE(ac->WaitFor([](const kelb::testing::Received& r) { return r.ev.UID == "B-1"; }, 1500ms));
  // Adding __ANON__ to the outbound groups opens the way again: B-2 arrives over the same link
  // that held back B-1.
  auto grp =
      b->call("POST", "/Marti/api/federategroups",
              fmt::format(R"({{"federateId": "{}", "group": "__ANON__", "direction": "OUTBOUND"}})", aFP));
  ASSERT_EQ(grp.status, 200) << grp.body;
  bc->Send(saEvent("B-2", "bravo-two"));
  EXPECT_TRUE(sawUID(*ac, "B-2")) << b->n->logs();
  EXPECT_EQ(a->n->row("to-bravo")->attempts, attempts);
  EXPECT_EQ(b->n->srv->Federation().clients().size(), 1u);

  // Disabling the federate closes its link.
  ASSERT_EQ(
      b->call("PUT", "/Marti/api/federatedetails", fmt::format(R"({{"id": "{}", "enabled": false}})", aFP))
          .status,
      200);
  // The call may return before the link is down, so its end is awaited.
  EXPECT_TRUE(waitFor([&] { return b->n->srv->Federation().clients().empty(); })) << b->n->logs();

  // Switching off and deleting stop the links.
  auto off = a->call("POST", "/Marti/api/outgoingconnectionstatus/dead?newStatus=false");
  EXPECT_EQ(data(off), bj::value("DISABLED"));
  // "dead" was added last, so back() is its entry.
  EXPECT_FALSE(a->n->srv->Config()->peers.back().enabled);
  // The value is written with a capital here and in lower case above; both are understood.
  auto on = a->call("POST", "/Marti/api/outgoingconnectionstatus/dead?newStatus=True");
  EXPECT_TRUE(a->n->srv->Config()->peers.back().enabled);
  // Once enabled the link may be dialling or already waiting, so only DISABLED is ruled out.
  EXPECT_NE(data(on), bj::value("DISABLED"));
  ASSERT_EQ(a->call("DELETE", "/Marti/api/outgoingconnections/to-bravo").status, 200);
  EXPECT_TRUE(waitFor([&] { return !a->n->row("to-bravo"); }));
  // The deleted connection is unknown to the API too, not merely shown as disabled.
  EXPECT_EQ(a->get("/Marti/api/outgoingconnectionstatus/to-bravo").status, 404);
}

// reconnectInterval is the wait the link itself is in: it grows with each
// failed attempt (1, 2, 4 s here) and stays at its bound.
TEST(FedAdminLive, TheReconnectIntervalIsTheLinksOwnWait) {
  PeerTimings t = fastTimings();
  // The wait starts at 1 s and grows while it is below 4 s: 1, 2, 4, and then no further.
  t.firstWait = std::chrono::seconds(1);
  t.growBelow = std::chrono::seconds(4);
  auto a = apiNode("alpha", 0, {}, t);
  ASSERT_TRUE(a->n->srv);
  const int closed = kelb::testing::FreePort();
  ASSERT_EQ(a->call("POST", "/Marti/api/outgoingconnections",
                    fmt::format(R"({{"displayName": "dead", "address": "127.0.0.1", "port": {},
                                    "protocolVersion": 1}})",
                                closed))
                .status,
            200);
  // The interval as the API reports it, or -1 when the connection is not listed. A -1 would fail
  // the check of the values below.
  auto interval = [&]() -> std::int64_t {
    for (const auto& e : arrayOf(a->get("/Marti/api/outgoingconnections"))) {
      const auto& c = e.as_object().at("outgoingConnection").as_object();
      if (c.at("displayName").as_string() == "dead") return c.at("reconnectInterval").as_int64();
    }
    return -1;
  };
  std::vector<std::int64_t> seen;
  EXPECT_TRUE(waitFor(
      [&] {
        const std::int64_t v = interval();
        // Only changes are recorded, so many polls during one wait leave a single entry.
        if (seen.empty() || seen.back() != v) seen.push_back(v);
        return v == 4;
      },
      20s))
      << fmt::format("{}", fmt::join(seen, ","));
  // A poll may miss a short wait, so the test does not ask for exactly 1, 2, 4. It asks that the
  // values never fall and that each is one of the three.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << fmt::format("{}", fmt::join(seen, ","));
  for (std::int64_t v : seen) EXPECT_TRUE(v == 1 || v == 2 || v == 4) << v;
  // The row tells the same wait the answer rounds.
  EXPECT_EQ(a->n->row("dead")->wait, std::chrono::seconds(4));
}

TEST(FedAdminLive, UntrustingACAClosesTheLinksItAdmitted) {
  const int bPort = kelb::testing::FreePort();
  auto b = apiNode("bravo", bPort);
  ASSERT_TRUE(b->n->srv);
  // Alpha gets bravo's CA at the start, but bravo does not know alpha's yet, so the link can come
  // up only after the upload below.
  auto a = fedDialer("alpha", bPort, caPath(*b->n));
  ASSERT_TRUE(a->srv);
  const std::string aCA = readFile(caPath(*a));
  auto up = b->call("POST", "/Marti/api/federatecertificates", aCA);
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_TRUE(waitFor([&] { return b->n->srv->Federation().clients().size() == 1; }, 20s)) << b->n->logs();
  // The upload answers with a list of fingerprints; the first one names the CA in the deletion.
  const std::string fp = std::string(data(up).as_array()[0].as_string());
  auto del = b->call("DELETE", "/Marti/api/federatecertificates/" + fp);
  ASSERT_EQ(del.status, 200) << del.body;
  // Removing the CA must end the link that is already up, not only stop later ones.
  EXPECT_TRUE(waitFor([&] { return b->n->srv->Federation().clients().empty(); })) << b->n->logs();
  // Alpha keeps dialling after the link is closed, so a failed handshake must appear in bravo's
  // log.
  EXPECT_TRUE(b->n->logged("federate handshake failed", 10s)) << "refused at the next attempt";
}

}  // namespace
}  // namespace kelb::server::test
