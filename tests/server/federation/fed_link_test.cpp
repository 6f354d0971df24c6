// Federation version 1 from outside: two servers on loopback joined by a
// fed:// peer entry, openssl s_client for the handshake refusals, and a
// scripted federate that sends crafted frames.
#include <cstdlib>
#include <fstream>

#include <boost/json/parse.hpp>

#include "pki/crl_fixture.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "server/federation/fed_seen.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/peer_fixture.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/missions/mission.hpp"
#include "server/missions/missions.hpp"
#include "takproto/fed_event.hpp"
#include "zip/zip.hpp"

namespace kelb::server::test {
namespace {

std::vector<takproto::FedEvent> framesOf(std::string_view raw) {
  std::vector<takproto::FedEvent> out;
  while (raw.size() >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    const std::size_t len =
        (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (raw.size() < 4 + len) break;
    if (auto fe = takproto::UnmarshalFed(raw.substr(4, len))) out.push_back(std::move(*fe));
    raw.remove_prefix(4 + len);
  }
  return out;
}

TEST(FederationLink, TwoServersExchangeContactsEventsAndDepartures) {
  int bPort = 0;
  auto b = fedNode("bravo", bPort);
  ASSERT_TRUE(b->srv);
  EXPECT_TRUE(b->logged("federation listening"));
  auto bc = b->client();
  bc->Send(saEvent("B-1", "bravo-one"));
  ASSERT_TRUE(waitFor([&] { return b->srv->Hub().ByUID("B-1") != nullptr; }));

  const std::string bCA = caPath(*b);
  // Trusted CAs are read with surrounding white space trimmed.
  auto a = fedDialer("alpha", bPort, "  " + bCA + "  ");
  ASSERT_TRUE(a->srv);
  auto ac = a->client();

  // Bravo does not know alpha's authority yet: refused at the handshake.
  EXPECT_TRUE(b->logged("federate handshake failed", 8s)) << b->logs();
  EXPECT_TRUE(b->srv->Federation().clients().empty());
  // Trusting it while both run lets alpha in at its next attempt.
  change(*b, [&](Config& c) { c.federation.trustedCAs = {caPath(*a)}; });
  ASSERT_TRUE(a->waitState("to-bravo", "connected", 10s)) << a->logs() << b->logs();
  EXPECT_TRUE(a->logged("federation link connected"));
  EXPECT_TRUE(b->logged("federate connected"));

  // Bravo's client reaches alpha through the replay of its cache, and
  // alpha's new client reaches bravo.
  EXPECT_TRUE(sawUID(*ac, "B-1")) << a->logs();
  ac->Send(saEvent("A-1", "alpha-one"));
  EXPECT_TRUE(sawUID(*bc, "A-1")) << b->logs();
  // Alpha knows B-1 as a contact of its link.
  ASSERT_TRUE(waitFor([&] {
    auto c = a->srv->Hub().ByUID("B-1");
    return c && c->Kind == "federation";
  }));

  // The status route and the seen record.
  auto reply = b->srv->LocalRequest("GET", "/api/federation", "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto v = boost::json::parse(reply.body).as_object();
  EXPECT_EQ(v.at("enabled").as_bool(), true);
  EXPECT_EQ(v.at("port").as_int64(), bPort);
  ASSERT_EQ(v.at("federates").as_array().size(), 1u);
  auto row = v.at("federates").as_array()[0].as_object();
  EXPECT_EQ(row.at("direction").as_string(), "inbound");
  EXPECT_EQ(row.at("version").as_string(), "v1");
  // The dashboard's status shows the same live federate.
  auto dash = b->srv->LocalRequest("GET", "/api/status", "");
  ASSERT_EQ(dash.status, 200) << dash.body;
  auto fedRows = boost::json::parse(dash.body).at("federation").at("federates").as_array();
  ASSERT_EQ(fedRows.size(), 1u) << dash.body;
  EXPECT_EQ(fedRows[0].at("name"), row.at("name"));
  EXPECT_EQ(fedRows[0].at("direction").as_string(), "inbound");
  EXPECT_EQ(fedRows[0].at("version").as_string(), "v1");
  const std::string aFP = pki::HashHex(a->srv->PKI()->ServerLeaf());
  std::optional<SeenFederate> seen;
  ASSERT_TRUE(waitFor([&] { return (seen = b->srv->FederatesSeen()->Get(aFP)).has_value(); }));
  EXPECT_EQ(seen->version, "v1");
  EXPECT_EQ(seen->direction, "inbound");
  EXPECT_FALSE(seen->subject.empty());
  EXPECT_EQ(seen->name, std::string(row.at("name").as_string()));

  // A departing bravo client reaches alpha as a delete notice naming it.
  bc->Close();
  auto gone = ac->WaitFor(
      [](const kelb::testing::Received& r) {
        if (r.ev.Type != "t-x-d-d") return false;
        auto links = r.ev.Links();
        return !links.empty() && links.front().UID == "B-1";
      },
      8s);
  EXPECT_TRUE(gone) << a->logs();

  // Disabling the federate closes the live link at once and refuses it.
  change(*b, [&](Config& c) {
    FederateConfig f;
    f.id = colonFingerprint(aFP);
    f.disabled = true;
    c.federation.federates = {f};
  });
  EXPECT_TRUE(b->logged("this federate is disabled", 8s)) << b->logs();
  EXPECT_TRUE(waitFor([&] { return b->srv->Federation().clients().empty(); }));
  change(*b, [&](Config& c) { c.federation.federates.clear(); });
  EXPECT_TRUE(waitFor([&] { return b->srv->Federation().clients().size() == 1; }, 10s)) << b->logs();
  EXPECT_TRUE(waitFor([&] {
    seen = b->srv->FederatesSeen()->Get(aFP);
    return seen && seen->lastDisconnected != cot::Time{};
  }));
}

// The link checks that the federate's certificate names the address it
// dials: bravo's certificate names 127.0.0.1 (and its other names), so a
// dial of 127.0.0.2, the same loopback listener, is refused however much
// the chain is trusted. insecure keeps its meaning: no check at all.
TEST(FederationLink, TheFederatesCertificateMustNameTheHostDialled) {
  int bPort = 0;
  auto b = fedNode("bravo", bPort);
  ASSERT_TRUE(b->srv);
  auto a = fedDialer("alpha", bPort, caPath(*b), "127.0.0.2");
  ASSERT_TRUE(a->srv);
  change(*b, [&](Config& c) { c.federation.trustedCAs = {caPath(*a)}; });
  const std::string refused = "the federation server's certificate does not name 127.0.0.2";
  EXPECT_TRUE(a->waitRow(
      "to-bravo", [&](const PeerStatus& r) { return r.error == refused; }, 10s))
      << (a->row("to-bravo") ? a->row("to-bravo")->error : "") << a->logs();
  EXPECT_TRUE(b->srv->Federation().clients().empty());
  EXPECT_TRUE(a->logged(refused)) << a->logs();

  for (const auto& [target, insecure] : {std::pair{fmt::format("fed://127.0.0.1:{}", bPort), false},
                                         std::pair{fmt::format("fed://127.0.0.2:{}", bPort), true}}) {
    const std::string url = target;
    const bool unchecked = insecure;
    change(*a, [&](Config& c) {
      c.peers[0].url = url;
      c.peers[0].insecure = unchecked;
    });
    a->srv->reloadPeers();
    EXPECT_TRUE(a->waitRow(
        "to-bravo", [&](const PeerStatus& r) { return r.url == url && r.state == "connected"; }, 10s))
        << url << a->logs();
  }
}

// openssl s_client on the federation port; true when the command ran.
void sClient(int port, const std::string& extra) {
  std::string cmd = fmt::format(
      "timeout 10 openssl s_client -connect 127.0.0.1:{} {} </dev/null >/dev/null 2>&1", port, extra);
  (void)std::system(cmd.c_str());
}

std::size_t countLogged(const Node& n, std::string_view text) {
  return count(n.logs(), text);
}

TEST(FederationLink, HandshakeRefusals) {
  int port = 0;
  auto b = fedNode("bravo", port);
  ASSERT_TRUE(b->srv);
  auto other = startNode("other", "");
  ASSERT_TRUE(other->srv);
  const std::string dir = b->root + "/certs/";

  // No certificate at all.
  sClient(port, "");
  EXPECT_TRUE(waitFor([&] { return countLogged(*b, "federate handshake failed") >= 1; })) << b->logs();
  // TLS 1.1.
  sClient(port, "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_TRUE(waitFor([&] { return countLogged(*b, "federate handshake failed") >= 2; })) << b->logs();
  // A certificate from an authority bravo does not trust.
  const std::string oc = other->root + "/certs/server.pem", ok = other->root + "/certs/server.key";
  sClient(port, fmt::format("-cert {} -key {}", oc, ok));
  EXPECT_TRUE(waitFor([&] { return countLogged(*b, "federate handshake failed") >= 3; })) << b->logs();
  // The self-test certificate is a user's, not a federate's.
  ASSERT_TRUE(b->srv->PKI()->SelfTestCert());
  sClient(port, fmt::format("-cert {}selftest.pem -key {}selftest.key", dir, dir));
  EXPECT_TRUE(b->logged("certificate belongs to a user", 8s)) << b->logs();
  EXPECT_TRUE(b->srv->Federation().clients().empty());
}

// A scripted federate: a TLS client with a certificate of bravo's own CA.
struct ScriptedFederate {
  kelb::testing::TakClient c;
  bool connect(Node& n, int port) {
    auto p12 = n.srv->PKI()->NewClientP12("scripted-fed", 30);
    if (!p12) return false;
    auto d = pki::DecodePKCS12(p12->p12, n.srv->Config()->certificates.password);
    if (!d) return false;
    return c.Connect(port, true, &d->Cert, &d->Key);
  }
  void send(const takproto::FedEvent& fe) { c.Send(takproto::FedFrame(takproto::MarshalFed(fe))); }
  std::vector<takproto::FedEvent> frames(std::chrono::milliseconds wait = 200ms) {
    c.Drain(wait);
    return framesOf(c.raw);
  }
};

takproto::FedEvent eventFrom(const std::string& uid, const std::string& callsign) {
  auto ev = cot::Parse(saEvent(uid, callsign));
  takproto::FedEvent fe;
  fe.Event = std::make_shared<cot::Event>(std::move(*ev));
  fe.Groups = {"__ANON__"};
  fe.CurrentHops = 1;
  fe.MaxHops = 4;
  fe.Provenance = {{"remote-node", "remote"}};
  return fe;
}

// The revocation check runs after the handshake: a federate whose
// certificate a configured CRL lists never joins; another one does.
TEST(FederationLink, FederateOnTheCRLIsRefused) {
  int port = 0;
  auto b = fedNode("bravo", port);
  ASSERT_TRUE(b->srv);
  auto p12 = b->srv->PKI()->NewClientP12("revoked-fed", 30);
  ASSERT_TRUE(p12);
  auto gone = pki::DecodePKCS12(p12->p12, b->srv->Config()->certificates.password);
  ASSERT_TRUE(gone);
  std::ofstream(std::filesystem::path(b->root) / "revoked.crl")
      << kelb::testing::crlOf(b->srv->PKI()->CA(), {&gone->Cert});
  change(*b, [](Config& c) { c.certificates.revocation.crlFiles = {"revoked.crl"}; });

  kelb::testing::TakClient revoked;
  if (revoked.Connect(port, true, &gone->Cert, &gone->Key)) EXPECT_TRUE(revoked.WaitClosed(8s));
  EXPECT_TRUE(b->logged("federate handshake failed", 8s)) << b->logs();
  EXPECT_TRUE(b->srv->Federation().clients().empty());

  ScriptedFederate f;
  ASSERT_TRUE(f.connect(*b, port));
  EXPECT_TRUE(waitFor([&] { return b->srv->Federation().clients().size() == 1; })) << b->logs();
}

TEST(FederationLink, ScriptedFederateFramesAndLoopGuards) {
  int port = 0;
  auto b = fedNode("bravo", port);
  ASSERT_TRUE(b->srv);
  auto bc = b->client();
  bc->Send(saEvent("B-1", "bravo-one"));
  ASSERT_TRUE(waitFor([&] { return b->srv->Hub().ByUID("B-1") != nullptr; }));

  ScriptedFederate f;
  ASSERT_TRUE(f.connect(*b, port));
  ASSERT_TRUE(waitFor([&] { return b->srv->Federation().clients().size() == 1; })) << b->logs();

  // The opening list names B-1, then the replayed report follows with
  // bravo's provenance and one hop.
  std::vector<takproto::FedEvent> got;
  ASSERT_TRUE(waitFor([&] {
    got = f.frames();
    return got.size() >= 2;
  })) << b->logs();
  ASSERT_TRUE(got[0].Contact);
  EXPECT_EQ(got[0].Contact->Operation, 1);
  EXPECT_EQ(got[0].Contact->UID, "B-1");
  EXPECT_EQ(got[0].Contact->Callsign, "bravo-one");
  ASSERT_TRUE(got[1].Event);
  EXPECT_EQ(got[1].Event->UID, "B-1");
  EXPECT_EQ(got[1].CurrentHops, 1);
  ASSERT_EQ(got[1].Provenance.size(), 1u);
  EXPECT_EQ(got[1].Provenance[0].ServerID, b->srv->Config()->nodeId);
  EXPECT_FALSE(got[1].Event->FlowTag(b->uid()).empty());

  // What must be dropped: this server's provenance, its flow tag, its own
  // UID; an operation 4 for a local user is not the federate's to send.
  auto own = eventFrom("LOOP-1", "loop");
  own.Provenance.push_back({b->srv->Config()->nodeId, "bravo"});
  f.send(own);
  auto tagged = eventFrom("LOOP-2", "loop");
  auto ev = std::make_shared<cot::Event>(tagged.Event->Clone());
  ev->AddFlowTag(b->uid(), cot::Time::Now());
  tagged.Event = ev;
  f.send(tagged);
  f.send(eventFrom(b->uid(), "me"));
  takproto::FedEvent bye;
  bye.Contact = takproto::ContactEntry{4, "B-1", "a-f-G-U-C", {}, {}, {}};
  f.send(bye);
  // An empty frame, an undecodable one of exactly the limit, and extreme hops.
  f.c.Send(std::string("\0\0\0\0", 4));
  const std::size_t limit = static_cast<std::size_t>(b->srv->Config()->limits.maxMessageBytes);
  f.c.Send(takproto::FedFrame(std::string(limit, '\xff')));
  auto far = eventFrom("FAR-1", "far");
  far.CurrentHops = INT64_MAX;
  f.send(far);
  f.send(eventFrom("MARK-1", "mark"));

  ASSERT_TRUE(bc->WaitFor([](const kelb::testing::Received& r) { return r.ev.UID == "MARK-1"; }, 8s))
      << b->logs();
  for (const auto& r : bc->got) {
    EXPECT_NE(r.ev.UID, "LOOP-1");
    EXPECT_NE(r.ev.UID, "LOOP-2");
    EXPECT_FALSE(r.ev.UID == b->uid() && r.ev.Type == "a-f-G-U-C");
    EXPECT_NE(r.ev.Type, "t-x-d-d");
  }
  EXPECT_TRUE(std::any_of(bc->got.begin(), bc->got.end(), [](const auto& r) { return r.ev.UID == "FAR-1"; }));
  auto holder = b->srv->Hub().ByUID("B-1");
  ASSERT_TRUE(holder);
  EXPECT_FALSE(holder->Relay);

  // One byte over the limit ends the link.
  f.c.Send(takproto::FedFrame(std::string(limit + 1, '\xff')).substr(0, 4));
  EXPECT_TRUE(b->logged(fmt::format("federated message of {} bytes exceeds the limit", limit + 1), 8s))
      << b->logs();
  EXPECT_TRUE(waitFor([&] { return b->srv->Federation().clients().empty(); }));
}

TEST(FederationFiles, FileFilterByNameAndArchiveEntries) {
  FederationFileFilter f;
  EXPECT_FALSE(fileBlocked(f, "settings.pref", ""));
  f.enabled = true;
  auto zip = zip::buildZip({{"prefs/a.PREF", "x"}});
  ASSERT_TRUE(zip);
  auto plain = zip::buildZip({{"readme.txt", "x"}});
  ASSERT_TRUE(plain);
  struct Case {
    std::string name, bytes;
    bool blocked;
  } cases[] = {
      {"settings.pref", "", true},     {"SETTINGS.Pref", "", true}, {"a.pref.txt", "", false},
      {"dir.pref/readme", "", false},  {"pkg.zip", *zip, true},     {"pkg.zip", *plain, false},
      {"pkg.zip", "not a zip", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fileBlocked(f, c.name, c.bytes), c.blocked) << c.name;
  f.extensions = {".TXT"};
  EXPECT_TRUE(fileBlocked(f, "a.pref.txt", ""));
  EXPECT_FALSE(fileBlocked(f, "settings.pref", ""));
  EXPECT_EQ(zipEntryNames(*zip), std::vector<std::string>{"prefs/a.PREF"});
  EXPECT_FALSE(zipEntryNames("garbage"));
}

}  // namespace
}  // namespace kelb::server::test

namespace kelb::server::test {
namespace {

TEST(FederationExchange, OutgoingEventsHopsSwitchesAndGroups) {
  auto n = startNode("solo", "");
  ASSERT_TRUE(n->srv);
  Federation& fed = n->srv->Federation();
  Directory& dir = n->srv->Directory();
  ASSERT_TRUE(dir.EnsureGroup("Blue", "", false));
  ASSERT_TRUE(dir.EnsureGroup("Red", "", false));
  auto linkWith = [&](const std::function<void(FederationPolicy&)>& edit) {
    FederationPolicy p;
    p.in = p.out = {"Blue", "Red"};
    p.maxHops = 3;
    edit(p);
    return fed.fedClient("federation", "k", "127.0.0.1:1", std::make_shared<const FederationPolicy>(p));
  };
  auto message = [&](std::string type, std::vector<std::string> groups, std::int64_t hops) {
    auto ev = cot::Parse(saEvent("U-1", "u"));
    ev->Type = std::move(type);
    MessagePtr m = NewMessage(std::move(*ev), nullptr, dir.Mask(groups));
    m->Hops = hops;
    return m;
  };
  auto plain = linkWith([](FederationPolicy&) {});
  auto sent = fed.fedOutEvent(*plain, *message("a-f-G", {"Blue"}, 0));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->CurrentHops, 1);
  EXPECT_EQ(sent->MaxHops, 3);
  EXPECT_EQ(sent->Groups, std::vector<std::string>{"Blue"});
  EXPECT_FALSE(sent->Event->FlowTag(n->uid()).empty());
  // Links share one tagged copy and one encoding of each message.
  MessagePtr once = message("a-f-G", {"Blue"}, 0);
  auto a1 = fed.fedOutEvent(*plain, *once);
  auto a2 = fed.fedOutEvent(*linkWith([](FederationPolicy& p) { p.maxHops = 7; }), *once);
  ASSERT_TRUE(a1 && a2 && a1->EventField);
  EXPECT_EQ(a1->EventField, a2->EventField);
  EXPECT_EQ(a1->Event, a2->Event);
  EXPECT_EQ(a2->MaxHops, 7);
  takproto::FedEvent encodedAgain = *a1;
  encodedAgain.EventField.reset();
  EXPECT_EQ(takproto::MarshalFed(*a1), takproto::MarshalFed(encodedAgain));
  // Received with 3 hops, over a link allowing 3: it would be the fourth.
  EXPECT_FALSE(fed.fedOutEvent(*plain, *message("a-f-G", {"Blue"}, 3)));
  auto four = linkWith([](FederationPolicy& p) { p.maxHops = 4; });
  sent = fed.fedOutEvent(*four, *message("a-f-G", {"Blue"}, 3));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->CurrentHops, 4);
  // Hop counts far beyond the clamp never overflow.
  EXPECT_FALSE(fed.fedOutEvent(*four, *message("a-f-G", {"Blue"}, INT64_MAX)));

  // No alerts: the alert stays home, departures and contacts do not.
  auto quiet = linkWith([](FederationPolicy& p) { p.noAlerts = true; });
  EXPECT_FALSE(fed.fedOutEvent(*quiet, *message("b-a-o-tbl", {"Blue"}, 0)));
  MessagePtr gone = NewMessage(cot::DeleteFor("U-9", "a-f-G-U-C"), nullptr, dir.Mask({"Blue"}));
  gone->Disconnect = true;
  sent = fed.fedOutEvent(*quiet, *gone);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(sent->Contact);
  EXPECT_EQ(sent->Contact->Operation, 4);
  EXPECT_EQ(sent->Contact->UID, "U-9");
  EXPECT_EQ(sent->Contact->Callsign, "a-f-G-U-C");
  MessagePtr hello = message("a-f-G-U-C", {"Blue"}, 0);
  hello->Announce = "uu";
  sent = fed.fedOutEvent(*quiet, *hello);
  ASSERT_TRUE(sent && sent->Contact);
  EXPECT_EQ(sent->Contact->Operation, 1);
  EXPECT_EQ(sent->Contact->Callsign, "uu");
  // A contact heard from another federate is that federate's to announce;
  // this server's own mission notices stay home.
  hello->Source = quiet;
  EXPECT_FALSE(fed.fedOutEvent(*plain, *hello));
  EXPECT_FALSE(fed.fedOutEvent(*plain, *message("t-x-m-n", {"Blue"}, 0)));
  MessagePtr told = message("t-x-d-d", {"Blue"}, 0);
  told->NoFederate = true;
  EXPECT_FALSE(fed.fedOutEvent(*plain, *told));
  // A departure without a link element says nothing.
  MessagePtr bare = message("t-x-d-d", {"Blue"}, 0);
  bare->Disconnect = true;
  EXPECT_FALSE(fed.fedOutEvent(*quiet, *bare));
  MessagePtr local = message("a-f-G", {"Blue"}, 0);
  local->ForceXML = true;
  EXPECT_FALSE(fed.fedOutEvent(*plain, *local));

  // Per-group hop limits.
  auto limited = linkWith([](FederationPolicy& p) {
    p.maxHops = 5;
    p.hopLimits = {{"Blue", 1}};
  });
  sent = fed.fedOutEvent(*limited, *message("a-f-G", {"Blue", "Red"}, 1));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Groups, std::vector<std::string>{"Red"});
  EXPECT_FALSE(fed.fedOutEvent(*limited, *message("a-f-G", {"Blue"}, 1)));
  sent = fed.fedOutEvent(*limited, *message("a-f-G", {"Blue"}, 0));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Groups, std::vector<std::string>{"Blue"});
}

}  // namespace
}  // namespace kelb::server::test

namespace kelb::server::test {
namespace {

// A dials bravo; the scripted federate stands for a third server behind it.
TEST(FederationLink, HopsThroughAMiddleServerAndLivePolicyChanges) {
  int bPort = 0;
  auto b = fedNode("bravo", bPort);
  ASSERT_TRUE(b->srv);
  const std::string bCA = caPath(*b);
  auto a = fedDialer("alpha", bPort, bCA);
  ASSERT_TRUE(a->srv);
  change(*b, [&](Config& c) { c.federation.trustedCAs = {caPath(*a)}; });
  ASSERT_TRUE(waitFor([&] { return b->srv->Federation().clients().size() == 1; }, 10s)) << b->logs();

  ScriptedFederate far;
  ASSERT_TRUE(far.connect(*b, bPort));
  ASSERT_TRUE(waitFor([&] { return b->srv->Federation().clients().size() == 2; })) << b->logs();
  auto ac = a->client();
  auto bc = b->client();
  auto hopsOf = [&](const std::string& uid) -> std::optional<std::int64_t> {
    for (const auto& fe : far.frames(50ms)) {
      if (fe.Event && fe.Event->UID == uid) return fe.CurrentHops;
    }
    return std::nullopt;
  };
  ac->Send(saEvent("A-1", "alpha-one"));
  ASSERT_TRUE(waitFor([&] { return hopsOf("A-1").has_value(); })) << b->logs();
  EXPECT_EQ(*hopsOf("A-1"), 2);
  bc->Send(saEvent("B-1", "bravo-one"));
  ASSERT_TRUE(waitFor([&] { return hopsOf("B-1").has_value(); }));
  EXPECT_EQ(*hopsOf("B-1"), 1);

  // One hop for the far federate: alpha's events stop at bravo, bravo's own
  // still go on; the change reaches the live link without a reconnect.
  std::string farFP;
  for (const FedConn& fc : b->srv->Federation().clients()) {
    if (auto p = fc.c->fedPol(); p && fc.dir == "inbound" && fc.name.starts_with("scripted-fed"))
      farFP = p->id;
  }
  ASSERT_FALSE(farFP.empty());
  change(*b, [&](Config& c) {
    FederateConfig f;
    f.id = farFP;
    f.maxHops = 1;
    c.federation.federates = {f};
  });
  ac->Send(saEvent("A-2", "alpha-two"));
  ASSERT_TRUE(sawUID(*bc, "A-2"));
  bc->Send(saEvent("B-2", "bravo-two"));
  ASSERT_TRUE(waitFor([&] { return hopsOf("B-2").has_value(); }));
  EXPECT_FALSE(hopsOf("A-2"));
  EXPECT_EQ(b->srv->Federation().clients().size(), 2u);

  // Groups taken from the federates leave them with the anonymous group
  // at once.
  change(*b, [&](Config& c) { c.federation.groups = {"no such group!"}; });
  for (const FedConn& fc : b->srv->Federation().clients()) {
    EXPECT_EQ(fc.c->Identity()->Via, "anonymous");
    EXPECT_EQ(fc.c->OutMask(), b->srv->Directory().Mask({b->srv->Directory().AnonGroup()}));
  }
  change(*b, [&](Config& c) { c.federation.groups = {"Blue"}; });
  for (const FedConn& fc : b->srv->Federation().clients()) {
    EXPECT_EQ(fc.c->Identity()->Via, "federation");
    EXPECT_EQ(fc.c->OutMask(), b->srv->Directory().Mask({"Blue"}));
  }
}

TEST(FederationLink, HubPolicyRefusesUnlistedFederatesAndSilentPeersTimeOut) {
  int port = 0;
  FedTimings t = fastFed();
  t.handshake = 2s;
  auto b = fedNode(
      "bravo", port,
      [](Config& c) {
        c.federationHub.enabled = true;
        c.federationHub.denyUnlisted = true;
        HubNode n;
        n.id = "hq";
        n.type = "federate";
        n.federate = "hq";
        c.federationHub.nodes = {n};
      },
      t);
  ASSERT_TRUE(b->srv);
  // Refused right after the handshake: the connect may already see it.
  ScriptedFederate f;
  (void)f.connect(*b, port);
  EXPECT_TRUE(b->logged("federation hub refused a federate that is not in the policy", 8s)) << b->logs();
  EXPECT_TRUE(b->logged("this federate is disabled"));
  EXPECT_TRUE(b->srv->Federation().clients().empty());

  // A connection that never starts its handshake is closed at the deadline.
  kelb::testing::TakClient silent;
  ASSERT_TRUE(silent.Connect(port, false));
  EXPECT_TRUE(silent.WaitClosed(10s));
  EXPECT_TRUE(b->logged("TLS handshake timed out"));
}

TEST(FederationLink, SilentFederateIsDroppedAfterTheReadLimit) {
  int port = 0;
  FedTimings t = fastFed();
  t.readIdle = 2s;
  auto b = fedNode("bravo", port, {}, t);
  ASSERT_TRUE(b->srv);
  ScriptedFederate f;
  ASSERT_TRUE(f.connect(*b, port));
  ASSERT_TRUE(waitFor([&] { return b->srv->Federation().clients().size() == 1; })) << b->logs();
  EXPECT_TRUE(f.c.WaitClosed(15s));
  EXPECT_TRUE(b->logged("read timed out")) << b->logs();
  EXPECT_TRUE(waitFor([&] { return b->srv->Federation().clients().empty(); }));
}

}  // namespace
}  // namespace kelb::server::test

namespace kelb::server::test {
namespace {

TEST(FederationExchange, IncomingEventsGroupsArchiveAndDepartures) {
  auto n = startNode("solo", "");
  ASSERT_TRUE(n->srv);
  kelb::server::Federation& fed = n->srv->Federation();
  kelb::server::Directory& dir = n->srv->Directory();
  Hub& hub = n->srv->Hub();
  ASSERT_TRUE(dir.EnsureGroup("Blue", "", false));
  FederationPolicy p;
  p.in = p.out = {"Blue"};
  p.groupMap = {{"Azure", {"Blue"}}};
  p.noArchive = true;
  ClientPtr k = fed.fedClient("federation", "k", "127.0.0.1:1", std::make_shared<const FederationPolicy>(p));
  ASSERT_TRUE(hub.Add(k));
  auto sub = hub.Subscribe(64, std::function<bool(const Message&)>{});
  // Nothing published shows as a quiet moment; what is published comes
  // long before the limit.
  auto next = [&](std::chrono::milliseconds limit = 3s) -> MessagePtr {
    std::vector<MessagePtr> got;
    waitFor([&] { return sub->C.Drain(got, 1) > 0; }, limit);
    return got.empty() ? nullptr : got.front();
  };

  // Mapped groups, the archive switch and clamped hops.
  auto fe = eventFrom("R-1", "remote");
  fe.Groups = {"Azure", "Azure"};
  fe.CurrentHops = -5;
  fed.federatedIn(k, fe);
  MessagePtr m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Event.UID, "R-1");
  EXPECT_EQ(m->Groups, dir.Mask({"Blue"}));
  EXPECT_TRUE(m->NoHistory);
  EXPECT_EQ(m->Hops, 0);
  // Unknown groups with a group map and neither switch: refused.
  fe = eventFrom("R-2", "remote");
  fe.Groups = {"Crimson"};
  fed.federatedIn(k, fe);
  EXPECT_FALSE(next(300ms));

  // A departure for a contact the link announced is published; one for a
  // UID it never announced is not.
  takproto::FedEvent hello;
  hello.Contact = takproto::ContactEntry{1, "R-9", "nine", {}, {}, {}};
  fed.federatedIn(k, hello);
  EXPECT_TRUE(k->HasRemote("R-9"));
  takproto::FedEvent bye;
  bye.Contact = takproto::ContactEntry{4, "STRANGER", "a-f-G", {}, {}, {}};
  fed.federatedIn(k, bye);
  EXPECT_FALSE(next(300ms));
  bye.Contact->UID = "R-9";
  fed.federatedIn(k, bye);
  m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Event.Type, "t-x-d-d");
  ASSERT_FALSE(m->Event.Links().empty());
  EXPECT_EQ(m->Event.Links().front().UID, "R-9");
  EXPECT_EQ(m->Event.Links().front().Type, "a-f-G");
  EXPECT_FALSE(k->HasRemote("R-9"));
  hub.Unsubscribe(sub);
  hub.Remove(k);
}

}  // namespace
}  // namespace kelb::server::test

namespace kelb::server::test {
namespace {

// Reports of a data feed keep the feed's UID across version 1 when both
// servers know the feed; not when the receiver does not, nor when the
// sender keeps its feeds to itself.
TEST(FederationExchange, DataFeedUIDsCrossVersion1) {
  int bPort = 0;
  auto b = fedNode("bravo", bPort, [](Config& c) {
    DataFeedConfig shared;
    shared.uuid = "shared-feed";
    shared.name = "shared";
    shared.protocol = "tcp";
    c.dataFeeds = {shared};
  });
  ASSERT_TRUE(b->srv);
  const int sharedPort = kelb::testing::FreePort(), ownPort = kelb::testing::FreePort();
  auto a = startNode("alpha", "", [&](Server& s) {
    s.SetFedTimings(fastFed());
    auto [c, st] = s.UpdateConfig([&](Config& c) {
      c.federation.trustedCAs = {caPath(*b)};
      PeerConfig p;
      p.name = "to-bravo";
      p.url = fmt::format("fed://127.0.0.1:{}", bPort);
      p.enabled = true;
      c.peers = {p};
      auto feed = [](std::string uuid, int port) {
        DataFeedConfig f;
        f.uuid = f.name = std::move(uuid);
        f.protocol = "tcp";
        f.port = port;
        f.enabled = true;
        return f;
      };
      c.dataFeeds = {feed("shared-feed", sharedPort), feed("alpha-feed", ownPort)};
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  });
  ASSERT_TRUE(a->srv);
  change(*b, [&](Config& c) { c.federation.trustedCAs = {caPath(*a)}; });
  ASSERT_TRUE(waitFor([&] { return b->srv->Federation().clients().size() == 1; }, 15s)) << b->logs();
  ASSERT_TRUE(a->waitState("to-bravo", "connected", 15s)) << a->logs();

  auto sub = b->srv->Hub().Subscribe(256, std::function<bool(const Message&)>{});
  std::vector<MessagePtr> got;
  auto feedOf = [&](const std::string& uid) -> std::optional<std::string> {
    std::optional<std::string> feed;
    waitFor([&] {
      sub->C.Drain(got, 256);
      for (const MessagePtr& m : got) {
        if (m->Event.UID == uid) feed = m->Feed;
      }
      return feed.has_value();
    });
    return feed;
  };
  auto send = [&](int port, const std::string& uid) {
    const std::string file = (std::filesystem::path(a->root) / (uid + ".xml")).string();
    std::ofstream(file) << saEvent(uid, uid);
    EXPECT_EQ(std::system(fmt::format("timeout 10 socat -u - TCP:127.0.0.1:{} < {}", port, file).c_str()), 0);
  };
  send(sharedPort, "FEED-1");
  send(ownPort, "FEED-2");
  EXPECT_EQ(feedOf("FEED-1"), std::optional<std::string>("shared-feed")) << a->logs() << b->logs();
  EXPECT_EQ(feedOf("FEED-2"), std::optional<std::string>("")) << b->logs();
  change(*a, [](Config& c) { c.federation.disableDataFeedFederation = true; });
  send(sharedPort, "FEED-3");
  EXPECT_EQ(feedOf("FEED-3"), std::optional<std::string>("")) << b->logs();
  b->srv->Hub().Unsubscribe(sub);
}

// Three servers in a ring: a report of A reaches C directly and through B;
// C delivers it once. Reports that never passed a server are not judged.
TEST(FederationExchange, CopiesOverTwoPathsAreDeliveredOnce) {
  auto n = startNode("solo", "");
  ASSERT_TRUE(n->srv);
  kelb::server::Federation& fed = n->srv->Federation();
  Hub& hub = n->srv->Hub();
  FederationPolicy p;
  p.in = p.out = {"__ANON__"};
  auto pol = std::make_shared<const FederationPolicy>(p);
  ClientPtr fromA = fed.fedClient("federation", "a", "127.0.0.1:1", pol);
  ClientPtr fromB = fed.fedClient("federation", "b", "127.0.0.1:2", pol);
  ASSERT_TRUE(hub.Add(fromA));
  ASSERT_TRUE(hub.Add(fromB));
  auto sub = hub.Subscribe(64, std::function<bool(const Message&)>{});
  auto count = [&](const std::string& uid) {
    std::vector<MessagePtr> got;
    // What is published comes long before this.
    std::this_thread::sleep_for(300ms);
    sub->C.Drain(got, 64);
    return std::count_if(got.begin(), got.end(), [&](const MessagePtr& m) { return m->Event.UID == uid; });
  };
  auto viaA = eventFrom("RING-1", "ring");
  auto tagged = std::make_shared<cot::Event>(viaA.Event->Clone());
  tagged->AddFlowTag("kelb-tak-alpha", cot::Time::FromUnix(1'800'000'000));
  viaA.Event = tagged;
  auto viaB = viaA;
  auto twice = std::make_shared<cot::Event>(tagged->Clone());
  twice->AddFlowTag("kelb-tak-bravo", cot::Time::FromUnix(1'800'000'001));
  viaB.Event = twice;
  fed.federatedIn(fromA, viaA);
  fed.federatedIn(fromB, viaB);
  EXPECT_EQ(count("RING-1"), 1);
  // The same position reported anew at the origin is a new report.
  auto again = viaA;
  auto fresh = std::make_shared<cot::Event>(viaA.Event->Clone());
  fresh->AddFlowTag("kelb-tak-alpha", cot::Time::FromUnix(1'800'000'005));
  again.Event = fresh;
  fed.federatedIn(fromB, again);
  EXPECT_EQ(count("RING-1"), 1);
  auto bare = eventFrom("BARE-1", "bare");
  fed.federatedIn(fromA, bare);
  fed.federatedIn(fromB, bare);
  EXPECT_EQ(count("BARE-1"), 2);
  hub.Unsubscribe(sub);
  hub.Remove(fromA);
  hub.Remove(fromB);
}

// Mission destinations travel as the missions' GUIDs and come back as the
// receiving server's missions of those GUIDs.
TEST(FederationExchange, MissionGUIDsBothWays) {
  auto n = startNode("solo", "");
  ASSERT_TRUE(n->srv);
  kelb::server::Federation& fed = n->srv->Federation();
  kelb::server::Directory& dir = n->srv->Directory();
  Missions* ms = n->srv->MissionStore();
  ASSERT_TRUE(ms);
  ASSERT_TRUE(dir.EnsureGroup("Blue", "", false));
  for (const char* name : {"Alpha", "Bravo"}) {
    ASSERT_TRUE(ms->Upsert(name, [&](Mission& m, bool) {
      m.Name = name;
      m.GUID = std::string(name) + "-guid";
      return Ok();
    }));
  }
  FederationPolicy p;
  p.in = p.out = {"Blue"};
  ClientPtr k = fed.fedClient("federation", "k", "127.0.0.1:1", std::make_shared<const FederationPolicy>(p));

  auto addressed = [](std::vector<cot::Dest> dests) {
    auto ev = cot::Parse(saEvent("U-1", "u"));
    ev->SetDests(dests);
    return std::move(*ev);
  };
  auto mission = [](std::string name) {
    cot::Dest d;
    d.Mission = std::move(name);
    return d;
  };
  cot::Dest person;
  person.Callsign = "someone";
  auto sent = fed.fedOutEvent(
      *k, *NewMessage(addressed({mission("ALPHA"), person, mission("Nowhere"), mission("Bravo")}), nullptr,
                      dir.Mask({"Blue"})));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->MissionGUIDs, (std::vector<std::string>{"Alpha-guid", "Bravo-guid"}));

  auto missionsOf = [](const cot::Event& ev) {
    std::vector<std::string> out;
    for (const cot::Dest& d : ev.Dests()) out.push_back(d.Mission.empty() ? "@" + d.Callsign : d.Mission);
    return out;
  };
  struct Row {
    std::vector<cot::Dest> dests;
    std::vector<std::string> guids, want;
  };
  const std::vector<Row> rows = {
      {{}, {"Bravo-guid", "unknown", "Alpha-guid"}, {"Bravo", "Alpha"}},
      {{person}, {"Alpha-guid"}, {"@someone", "Alpha"}},
      // Destinations that name a mission are kept as they are.
      {{mission("Bravo")}, {"Alpha-guid"}, {"Bravo"}},
      {{}, {"unknown"}, {}},
  };
  for (const Row& row : rows) {
    cot::Event ev = addressed(row.dests);
    fed.addMissionDests(ev, row.guids);
    EXPECT_EQ(missionsOf(ev), row.want);
  }
  cot::Event flood = addressed({});
  fed.addMissionDests(flood, std::vector<std::string>(5000, "Alpha-guid"));
  EXPECT_EQ(flood.Dests().size(), kMaxMissionDests);
}

TEST(FederationTrust, EntriesOfEveryFormAndTheCache) {
  auto n = startNode("solo", "");
  auto other = startNode("other", "");
  ASSERT_TRUE(n->srv && other->srv);
  kelb::server::Federation& fed = n->srv->Federation();
  const std::string password = n->srv->Config()->certificates.password;
  const std::string otherCA = caPath(*other);
  auto p12 = pki::EncodeTrustStore(std::vector<pki::Certificate>{other->srv->PKI()->ServerLeaf()}, password);
  ASSERT_TRUE(p12);
  const std::string p12Path = n->root + "/partner.p12";
  std::ofstream(p12Path, std::ios::binary) << *p12;
  auto wrong = pki::EncodeTrustStore(std::vector<pki::Certificate>{other->srv->PKI()->ServerLeaf()}, "wrong");
  ASSERT_TRUE(wrong);
  const std::string wrongPath = n->root + "/wrong.p12";
  std::ofstream(wrongPath, std::ios::binary) << *wrong;
  std::ifstream pemIn(otherCA);
  const std::string pem((std::istreambuf_iterator<char>(pemIn)), std::istreambuf_iterator<char>());

  const std::size_t own = fed.federationTrust()->certs.size();
  change(*n, [&](Config& c) {
    c.federation.trustedCAs = {"-----BEGIN garbage", " " + otherCA + "\n", p12Path, wrongPath, n->root, pem};
  });
  auto pool = fed.federationTrust();
  // The CA file, the PKCS#12 file and the PEM text; garbage and the wrong
  // password are passed over, the directory is warned about.
  EXPECT_EQ(pool->certs.size(), own + 3);
  EXPECT_TRUE(n->logged("federation trust file unreadable"));
  const auto builds = fed.trustCache().builds();
  EXPECT_EQ(fed.federationTrust(), pool);
  EXPECT_EQ(fed.trustCache().builds(), builds);
  // A listed file that changes is read again at the next handshake.
  std::filesystem::remove(p12Path);
  EXPECT_EQ(fed.federationTrust()->certs.size(), own + 2);
}

}  // namespace
}  // namespace kelb::server::test

namespace kelb::server::test {
namespace {

// Whether one log line holds every one of the texts.
bool loggedTogether(const Node& n, std::initializer_list<std::string_view> texts,
                    std::chrono::milliseconds limit = 8s) {
  return waitFor(
      [&] {
        for (const std::string& l : n.srv->Logs().Tail()) {
          if (std::all_of(texts.begin(), texts.end(),
                          [&](std::string_view t) { return l.find(t) != l.npos; }))
            return true;
        }
        return false;
      },
      limit);
}

// Every kind of bad input on the version 1 port ends (or skips) only what
// it came on; a federate linked throughout carries on.
TEST(FederationLink, BadInputEndsOnlyItsOwnLink) {
  int port = 0;
  auto b = fedNode("bravo", port);
  ASSERT_TRUE(b->srv);
  auto bc = b->client();
  ScriptedFederate good;
  ASSERT_TRUE(good.connect(*b, port));
  ASSERT_TRUE(waitFor([&] { return b->srv->Federation().clients().size() == 1; })) << b->logs();
  auto links = [&] { return b->srv->Federation().clients().size(); };

  // Bytes that are no TLS at all.
  {
    kelb::testing::TakClient raw;
    ASSERT_TRUE(raw.Connect(port, false));
    raw.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(512, '\x16'));
    EXPECT_TRUE(raw.WaitClosed(10s));
    EXPECT_TRUE(loggedTogether(*b, {"WARN  federate handshake failed"})) << b->logs();
  }
  // A length prefix of 0xFFFFFFFF: refused on the prefix alone.
  {
    ScriptedFederate f;
    ASSERT_TRUE(f.connect(*b, port));
    ASSERT_TRUE(waitFor([&] { return links() == 2; })) << b->logs();
    f.c.Send(std::string("\xff\xff\xff\xff", 4));
    EXPECT_TRUE(f.c.WaitClosed(10s));
    EXPECT_TRUE(loggedTogether(
        *b, {"federate disconnected", "federated message of 4294967295 bytes exceeds the limit"}))
        << b->logs();
    EXPECT_TRUE(waitFor([&] { return links() == 1; }));
  }
  // A frame cut off in its body, then the connection closed.
  {
    ScriptedFederate f;
    ASSERT_TRUE(f.connect(*b, port));
    ASSERT_TRUE(waitFor([&] { return links() == 2; })) << b->logs();
    const std::string frame = takproto::FedFrame(takproto::MarshalFed(eventFrom("CUT-1", "cut")));
    f.c.Send(frame.substr(0, frame.size() / 2));
    f.c.Close();
    EXPECT_TRUE(waitFor([&] { return links() == 1; })) << b->logs();
  }
  // Undecodable frames without end: each is skipped, the next one read.
  {
    ScriptedFederate f;
    ASSERT_TRUE(f.connect(*b, port));
    ASSERT_TRUE(waitFor([&] { return links() == 2; })) << b->logs();
    std::string junk;
    for (int i = 0; i < 500; ++i) junk += takproto::FedFrame(std::string(64, '\xff'));
    f.c.Send(junk);
    f.send(eventFrom("AFTER-1", "after"));
    EXPECT_TRUE(sawUID(*bc, "AFTER-1")) << b->logs();
    EXPECT_EQ(links(), 2u);
    // The federate hangs up: the accept side says so.
    f.c.Close();
    EXPECT_TRUE(loggedTogether(*b, {"federate disconnected", "err=\"federate closed the connection\""}))
        << b->logs();
    EXPECT_TRUE(waitFor([&] { return links() == 1; }));
  }
  good.send(eventFrom("GOOD-1", "good"));
  EXPECT_TRUE(sawUID(*bc, "GOOD-1")) << b->logs();
  EXPECT_EQ(links(), 1u);
}

// An outgoing link whose direction is "in" (in any case) receives the
// other server's events and sends none of its own after the opening.
TEST(FederationLink, AnOutgoingLinkWithDirectionInOnlyReceives) {
  int bPort = 0;
  auto b = fedNode("bravo", bPort);
  ASSERT_TRUE(b->srv);
  auto a = fedDialer("alpha", bPort, caPath(*b));
  ASSERT_TRUE(a->srv);
  change(*a, [](Config& c) { c.peers[0].direction = "In"; });
  a->srv->reloadPeers();
  change(*b, [&](Config& c) { c.federation.trustedCAs = {caPath(*a)}; });
  ASSERT_TRUE(a->waitState("to-bravo", "connected", 15s)) << a->logs() << b->logs();
  ASSERT_TRUE(waitFor([&] { return b->srv->Federation().clients().size() == 1; })) << b->logs();
  auto ac = a->client();
  auto bc = b->client();
  ac->Send(saEvent("A-1", "alpha-one"));
  ASSERT_TRUE(waitFor([&] { return a->srv->Hub().ByUID("A-1") != nullptr; }));
  bc->Send(saEvent("B-1", "bravo-one"));
  EXPECT_TRUE(sawUID(*ac, "B-1")) << a->logs();
  // Alpha's report came before bravo's reached alpha over the same link;
  // bravo, with a moment more, still has none of it.
  bc->Drain(500ms);
  for (const auto& r : bc->got) EXPECT_NE(r.ev.UID, "A-1");
  EXPECT_EQ(b->srv->Hub().ByUID("A-1"), nullptr);
}

// The link name of a federate whose issuer has no common name is the
// subject's common name alone.
TEST(FederationLink, FederateNameWithoutAnIssuerCommonName) {
  const std::string dir = kelb::testing::TempDir("kelb-fedname");
  const std::string cmd = fmt::format(
      "cd {0} && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj '/O=No Name Authority' >/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=leaf-fed/O=X' "
      ">/dev/null 2>&1 && "
      "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 "
      ">/dev/null 2>&1 && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout named.key -out named.pem -days 2 "
      "-subj '/CN=named-ca' >/dev/null 2>&1",
      dir);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto read = [&](const std::string& f) {
    std::ifstream in(dir + "/" + f);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto certs = pki::ParseCertPEM(pem);
    EXPECT_TRUE(certs && !certs->empty()) << f;
    return certs && !certs->empty() ? certs->front() : pki::Certificate();
  };
  EXPECT_EQ(federateLinkName(read("leaf.pem")), "leaf-fed");
  EXPECT_EQ(federateLinkName(read("named.pem")), "named-ca (named-ca)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelb::server::test
