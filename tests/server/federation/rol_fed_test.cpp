// Mission federation from outside: kelb-tak servers joined over federation
// version 2 carry missions, files, log entries, hierarchy, expiration and
// map layers to each other, and a python3-grpcio federate reads the exact
// ROL texts a server sends and feeds it hand-made and hostile ones.
#include <boost/json.hpp>

#include "json/writer.hpp"
#include "server/federation/fed_policy.hpp"
#include "server/federation/fed_seen.hpp"
#include "server/federation/fed_v2_fixture.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/federation2.hpp"
#include "server/federation/peer_fixture.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/files/resources.hpp"
#include "server/identity/crypto.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/password.hpp"
#include "server/missions/missions.hpp"
#include "store/blobs.hpp"
#include "xmltree/node.hpp"

namespace kelb::server::test {
namespace {

constexpr int64_t kMessageBytes = 1 << 20;

void missionSettings(Config& c) {
  c.federation.enabled = true;
  c.limits.maxMessageBytes = kMessageBytes;
  c.logLevel = "debug";
}

// bravo listens on the version 2 port; alpha dials it with a "fed2" entry;
// each trusts the other's CA.
struct Linked {
  std::unique_ptr<Node> a, b;
};

Linked linked(const std::function<void(Config&)>& moreB = {}) {
  Linked l;
  int port = kelb::testing::FreePort();
  l.b = startNode("bravo", "", [&](Server& s) {
    s.SetFedTimings(fastFed());
    auto [c, st] = s.UpdateConfig([&](Config& c) {
      missionSettings(c);
      c.ports.federationV2 = port;
      if (moreB) moreB(c);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  });
  if (!l.b->srv) return l;
  const std::string bCA = caPath(*l.b);
  l.a = startNode("alpha", "", [&](Server& s) {
    s.SetFedTimings(fastFed());
    auto [c, st] = s.UpdateConfig([&](Config& c) {
      missionSettings(c);
      c.federation.trustedCAs = {bCA};
      PeerConfig p;
      p.name = "partner";
      p.url = fmt::format("fed2://127.0.0.1:{}", port);
      p.enabled = true;
      c.peers = {p};
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  });
  if (!l.a->srv) return l;
  change(*l.b, [&](Config& c) { c.federation.trustedCAs = {caPath(*l.a)}; });
  EXPECT_TRUE(l.a->waitState("partner", "connected", 20s)) << l.a->logs() << l.b->logs();
  return l;
}

MissionPtr mission(Node& n, std::string_view name) {
  return n.srv->MissionStore()->Find(name);
}

bool waitMission(Node& n, std::string_view name, const std::function<bool(const Mission&)>& pred = {}) {
  return waitFor(
      [&] {
        MissionPtr m = mission(n, name);
        return m && (!pred || pred(*m));
      },
      20s);
}

int status(Node& n, std::string_view method, const std::string& path, const std::string& body = {}) {
  auto r = n.srv->LocalRequest(method, path, body);
  EXPECT_LT(r.status, 300) << method << " " << path << ": " << r.body;
  return r.status;
}

std::string base64(std::string_view bytes) {
  std::string out;
  kelb::json::AppendBase64(out, bytes);
  return out;
}

std::string hexHash(std::string_view bytes) {
  return kelb::testing::hexOf(sha256Raw(bytes));
}

// A stored file of the node, as an upload leaves it.
Resource storeFile(Node& n, const std::string& name, const std::string& bytes) {
  Resources* files = n.srv->Res();
  EXPECT_TRUE(files->Blobs().PutBytes(bytes));
  Resource f;
  f.UID = cot::NewUID();
  f.Hash = hexHash(bytes);
  f.Name = name;
  f.MIMEType = "text/plain";
  f.Size = static_cast<int64_t>(bytes.size());
  f.Submitter = "admin";
  f.Submitted = cot::Now();
  f.Expiration = -1;
  EXPECT_TRUE(files->Put(f));
  return f;
}

TEST(MissionFederation, ChangesTravelBetweenTwoServers) {
  auto l = linked();
  ASSERT_TRUE(l.a && l.a->srv && l.b && l.b->srv);
  Node& a = *l.a;
  Node& b = *l.b;

  status(a, "PUT",
         "/Marti/api/missions/alpha?creatorUid=ANDROID-A&description=x%3Cy%26z&chatRoom=room&bbox=1,2,3,4"
         "&classification=U&defaultRole=MISSION_READONLY_SUBSCRIBER");
  ASSERT_TRUE(waitMission(b, "alpha")) << a.logs() << b.logs();
  MissionPtr ma = mission(a, "alpha"), mb = mission(b, "alpha");
  EXPECT_EQ(mb->GUID, ma->GUID);
  EXPECT_EQ(mb->Description, "x<y&z");
  EXPECT_EQ(mb->ChatRoom, "room");
  EXPECT_EQ(mb->BBox, "1,2,3,4");
  EXPECT_EQ(mb->Classification, "U");
  EXPECT_EQ(mb->Tool, "public");
  EXPECT_EQ(mb->Expiration, -1);
  EXPECT_EQ(mb->DefaultRole, "MISSION_READONLY_SUBSCRIBER");
  EXPECT_EQ(mb->Origin, a.srv->Config()->nodeId);
  EXPECT_TRUE(b.logged("federated mission created"));

  // A checklist never leaves; what follows it still does, in order.
  status(a, "PUT", "/Marti/api/missions/checks?tool=ExCheck");
  status(a, "PUT", "/Marti/api/missions/bravo?creatorUid=ANDROID-A");
  ASSERT_TRUE(waitMission(b, "bravo"));
  EXPECT_FALSE(mission(b, "checks"));

  // A file added to the mission goes first, then the content update.
  const std::string bytes = "federated <bytes> & more";
  Resource f = storeFile(a, "notes.txt", bytes);
  status(a, "PUT", "/Marti/api/missions/alpha/contents?creatorUid=ANDROID-A",
         fmt::format(R"({{"hashes":["{}"]}})", f.Hash));
  ASSERT_TRUE(waitMission(b, "alpha", [&](const Mission& m) { return !m.Contents.empty(); })) << b.logs();
  EXPECT_EQ(mission(b, "alpha")->Contents[0].Hash, f.Hash);
  auto got = b.srv->Res()->Get(f.Hash);
  ASSERT_TRUE(got) << b.logs();
  EXPECT_EQ(got->Name, "notes.txt");
  EXPECT_EQ(got->UID, f.UID);
  EXPECT_EQ(*b.srv->Res()->Blobs().Read(f.Hash), bytes);
  EXPECT_TRUE(b.logged("federated file received"));

  // Over the payload limit the content is recorded by hash, without bytes.
  const std::string big(kMessageBytes - 65536 + 1, 'x');
  Resource g = storeFile(a, "big.bin", big);
  status(a, "PUT", "/Marti/api/missions/alpha/contents?creatorUid=ANDROID-A",
         fmt::format(R"({{"hashes":["{}"]}})", g.Hash));
  ASSERT_TRUE(waitMission(b, "alpha", [&](const Mission& m) { return m.Contents.size() == 2; }));
  EXPECT_EQ(mission(b, "alpha")->Contents[1].Hash, g.Hash);
  EXPECT_FALSE(b.srv->Res()->HashInUse(g.Hash));

  // Log entries: written, then rewritten on a new keyword order (the
  // deletion comes further down).
  auto made = a.srv->LocalRequest(
      "POST", "/Marti/api/missions/logs/entries",
      R"({"content":"note <1>","creatorUid":"ANDROID-A","missionNames":["alpha"],"keywords":["k1","k2"]})");
  ASSERT_LT(made.status, 300) << made.body;
  ASSERT_TRUE(waitMission(b, "alpha", [](const Mission& m) { return m.Logs.size() == 1; })) << b.logs();
  const std::string logId = mission(a, "alpha")->Logs.at(0).ID;
  EXPECT_EQ(mission(b, "alpha")->Logs[0].ID, logId);
  EXPECT_EQ(mission(b, "alpha")->Logs[0].Content, "note <1>");
  EXPECT_EQ(mission(b, "alpha")->Logs[0].Keywords, (std::vector<std::string>{"k1", "k2"}));
  const size_t changesBefore = mission(b, "alpha")->Changes.size();
  status(a, "PUT", "/Marti/api/missions/logs/entries",
         fmt::format(R"({{"id":"{}","content":"note <1>","creatorUid":"ANDROID-A","missionNames":["alpha"],)"
                     R"("keywords":["k2","k1"]}})",
                     logId));
  ASSERT_TRUE(waitMission(b, "alpha", [](const Mission& m) {
    return m.Logs.size() == 1 && m.Logs[0].Keywords == std::vector<std::string>{"k2", "k1"};
  })) << b.logs();
  EXPECT_EQ(mission(b, "alpha")->Logs[0].ID, logId);
  EXPECT_EQ(mission(b, "alpha")->Changes.size(), changesBefore + 1);

  // Map layers, parent and expiration.
  status(a, "POST", "/Marti/api/missions/alpha/maplayers?creatorUid=ANDROID-A",
         R"({"name":"tiles","url":"https://tiles.example/{z}/{x}/{y}.png","type":"MapTile"})");
  ASSERT_TRUE(waitMission(b, "alpha", [](const Mission& m) { return m.MapLayers.size() == 1; }));
  EXPECT_EQ(mission(b, "alpha")->MapLayers[0].UID, mission(a, "alpha")->MapLayers.at(0).UID);
  status(a, "PUT", "/Marti/api/missions/alpha/parent/bravo");
  ASSERT_TRUE(waitMission(b, "alpha", [](const Mission& m) { return m.Parent == "bravo"; }));
  status(a, "PUT", "/Marti/api/missions/alpha/expiration?expiration=4102444800");
  ASSERT_TRUE(waitMission(b, "alpha", [](const Mission& m) { return m.Expiration == 4102444800; }));

  // A change made on bravo comes back to alpha over the same link.
  status(b, "POST", "/Marti/api/missions/logs/entries",
         R"({"content":"from bravo","creatorUid":"ANDROID-B","missionNames":["alpha"]})");
  ASSERT_TRUE(waitMission(a, "alpha", [](const Mission& m) { return m.Logs.size() == 2; })) << a.logs();

  // A mission's deletion needs federated deletion on the receiving side,
  // a log entry's does not; a marker sent after the deletions shows they
  // were handled.
  status(a, "DELETE", "/Marti/api/missions/logs/entries/" + logId);
  status(a, "DELETE", "/Marti/api/missions/bravo?creatorUid=ANDROID-A");
  status(a, "PUT", "/Marti/api/missions/marker1");
  ASSERT_TRUE(waitMission(b, "marker1"));
  EXPECT_TRUE(mission(b, "bravo"));
  ASSERT_EQ(mission(b, "alpha")->Logs.size(), 1u) << b.logs();
  EXPECT_EQ(mission(b, "alpha")->Logs[0].Content, "from bravo");
  change(b, [](Config& c) { c.federation.allowFederatedDelete = true; });
  status(a, "DELETE", "/Marti/api/missions/marker1");
  EXPECT_TRUE(waitFor([&] { return !mission(b, "marker1"); }, 20s)) << b.logs();
  EXPECT_TRUE(b.logged("federated mission deleted"));
}

// A mission made and deleted on alpha gives each side's clients one notice
// each time: bravo's own, from the change it applied, and none of alpha's
// over the event link.
TEST(MissionFederation, EachServerTellsItsOwnClientsOfAMissionOnce) {
  auto l = linked([](Config& c) { c.federation.allowFederatedDelete = true; });
  ASSERT_TRUE(l.a && l.a->srv && l.b && l.b->srv);
  Node& a = *l.a;
  Node& b = *l.b;
  ASSERT_TRUE(waitFor([&] { return b.srv->Federation().clients().size() == 1; })) << b.logs();
  auto ac = a.client();
  auto bc = b.client();
  const std::string alphaTag = "kelb-tak-" + a.srv->Config()->nodeId;
  auto notices = [](kelb::testing::TakClient& c, const std::string& type) {
    std::vector<kelb::testing::Received> out;
    for (const auto& r : c.Drain(std::chrono::milliseconds(10))) {
      if (r.ev.Type == type && xmltree::AttrOf(r.ev.D("mission"), "name") == "noticed") out.push_back(r);
    }
    return out;
  };
  int mark = 0;
  auto step = [&](const std::string& type) {
    ASSERT_TRUE(waitFor([&] { return !notices(*bc, type).empty() && !notices(*ac, type).empty(); }, 20s))
        << type << "\n"
        << a.logs() << b.logs();
    // What alpha sent on the event link before its marker has come once
    // the marker has, and the same the other way.
    const std::string ma = fmt::format("MARK-A-{}", ++mark), mb = fmt::format("MARK-B-{}", mark);
    ac->Send(saEvent(ma, "mark-a"));
    bc->Send(saEvent(mb, "mark-b"));
    ASSERT_TRUE(sawUID(*bc, ma));
    ASSERT_TRUE(sawUID(*ac, mb));
    auto atB = notices(*bc, type);
    ASSERT_EQ(atB.size(), 1u) << type;
    EXPECT_TRUE(atB[0].ev.FlowTag(alphaTag).empty())
        << "bravo's client got alpha's own notice: " << atB[0].data;
    EXPECT_EQ(notices(*ac, type).size(), 1u) << type;
  };
  status(a, "PUT", "/Marti/api/missions/noticed?creatorUid=ANDROID-A");
  ASSERT_TRUE(waitMission(b, "noticed")) << b.logs();
  step("t-x-m-n");
  status(a, "DELETE", "/Marti/api/missions/noticed?creatorUid=ANDROID-A");
  ASSERT_TRUE(waitFor([&] { return !mission(b, "noticed"); }, 20s)) << b.logs();
  step("t-x-m-d");
}

// A server with a version 2 port (when port is not 0) and a "fed2" entry
// "partner" to dial (when dial is not 0), trusting the CA given.
std::unique_ptr<Node> chainNode(const std::string& name, int port, int dial, const std::string& trusted) {
  return startNode(name, "", [&](Server& s) {
    s.SetFedTimings(fastFed());
    auto [c, st] = s.UpdateConfig([&](Config& c) {
      missionSettings(c);
      c.ports.federationV2 = port;
      if (!trusted.empty()) c.federation.trustedCAs = {trusted};
      if (dial) {
        PeerConfig p;
        p.name = "partner";
        p.url = fmt::format("fed2://127.0.0.1:{}", dial);
        p.enabled = true;
        c.peers = {p};
      }
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  });
}

TEST(MissionFederation, ChangesAreRelayedAlongAChain) {
  // alpha dials bravo, bravo dials charlie.
  const int cPort = kelb::testing::FreePort(), bPort = kelb::testing::FreePort();
  auto c = chainNode("charlie", cPort, 0, "");
  ASSERT_TRUE(c->srv);
  auto b = chainNode("bravo", bPort, cPort, caPath(*c));
  ASSERT_TRUE(b->srv);
  auto a = chainNode("alpha", 0, bPort, caPath(*b));
  ASSERT_TRUE(a->srv);
  change(*c, [&](Config& x) { x.federation.trustedCAs = {caPath(*b)}; });
  change(*b, [&](Config& x) { x.federation.trustedCAs = {caPath(*c), caPath(*a)}; });
  ASSERT_TRUE(a->waitState("partner", "connected", 20s)) << a->logs() << b->logs();
  ASSERT_TRUE(b->waitState("partner", "connected", 20s)) << b->logs() << c->logs();

  // What bravo takes in from alpha goes on to charlie with alpha as origin.
  status(*a, "PUT", "/Marti/api/missions/relayed?creatorUid=ANDROID-A&description=far");
  ASSERT_TRUE(waitMission(*c, "relayed")) << b->logs() << c->logs();
  EXPECT_EQ(mission(*c, "relayed")->Origin, a->srv->Config()->nodeId);
  EXPECT_EQ(mission(*c, "relayed")->Description, "far");
  EXPECT_EQ(mission(*b, "relayed")->Origin, a->srv->Config()->nodeId);
  // Contents travel on as well; charlie's copy is not sent back to alpha.
  status(*a, "POST", "/Marti/api/missions/logs/entries",
         R"({"content":"two hops","creatorUid":"ANDROID-A","missionNames":["relayed"]})");
  ASSERT_TRUE(waitMission(*c, "relayed", [](const Mission& m) { return m.Logs.size() == 1; })) << c->logs();
  EXPECT_EQ(mission(*a, "relayed")->Logs.size(), 1u);
}

TEST(MissionFederation, AConnectingFederateIsCaughtUp) {
  // Missions made before the link stand reach the peer at connection, in
  // name order, with their files, log entries and layers.
  int port = kelb::testing::FreePort();
  auto b = startNode("bravo", "", [&](Server& s) {
    s.SetFedTimings(fastFed());
    auto [c, st] = s.UpdateConfig([&](Config& c) {
      missionSettings(c);
      c.ports.federationV2 = port;
      return Ok();
    });
    ASSERT_TRUE(st);
  });
  ASSERT_TRUE(b->srv);
  status(*b, "PUT", "/Marti/api/missions/zulu?creatorUid=ANDROID-B");
  status(*b, "PUT", "/Marti/api/missions/yankee?creatorUid=ANDROID-B");
  Resource f = storeFile(*b, "early.txt", "early bytes");
  status(*b, "PUT", "/Marti/api/missions/zulu/contents?creatorUid=ANDROID-B",
         fmt::format(R"({{"hashes":["{}"],"uids":["ITEM-1"]}})", f.Hash));
  status(*b, "POST", "/Marti/api/missions/logs/entries",
         R"({"content":"before","creatorUid":"ANDROID-B","missionNames":["zulu"]})");
  status(*b, "PUT", "/Marti/api/missions/zulu/parent/yankee");
  status(*b, "PUT", "/Marti/api/missions/checks?tool=ExCheck");

  auto cert = federateCert(*b, "python-fed");
  auto p = federate(*cert, port);
  open(*p, "ev", "ClientEventStream");
  sendPB(*p, "ev", "Subscription", subscription("PY-NODE"));
  open(*p, "rol", "ClientROLStream");
  sendPB(*p, "rol", "Subscription", subscription("PY-NODE"));
  std::vector<std::string> programs;
  for (int i = 0; i < 30 && programs.size() < 6; ++i) {
    auto r = recv(*p, "rol", "ROL");
    ASSERT_TRUE(isMsg(r)) << bjson::serialize(r) << b->logs() << p->errors();
    const auto& j = r.at("json").as_object();
    std::string program(j.at("program").as_string());
    // The server's own template mission may federate too; it is not looked at here.
    if (program.find("exchecktemplates") != std::string::npos) continue;
    programs.push_back(std::move(program));
    if (programs.size() == 1) {
      // Hops and provenance of a change made here.
      const auto& prov = j.at("provenance").as_array();
      ASSERT_EQ(prov.size(), 1u);
      EXPECT_EQ(prov[0].at("server_id").as_string(), b->srv->Config()->nodeId);
      const auto& hops = j.at("hops").as_object();
      EXPECT_EQ(hops.at("max_hops").as_string(), "4");
      EXPECT_EQ(hops.at("current_hops").as_string(), "1");
    }
    if (programs.back().starts_with("create resource")) {
      ASSERT_EQ(j.at("payload").as_array().size(), 1u);
      EXPECT_EQ(j.at("payload").as_array().at(0).as_object().at("filename").as_string(), "early.txt");
    }
  }
  auto head = [](const std::string& s) { return s.substr(0, s.find('\n')); };
  ASSERT_EQ(programs.size(), 6u);
  EXPECT_EQ(head(programs[0]), "create mission");
  EXPECT_NE(programs[0].find(R"("name":"yankee")"), std::string::npos) << programs[0];
  EXPECT_EQ(head(programs[1]), "create mission");
  EXPECT_NE(programs[1].find(R"("name":"zulu")"), std::string::npos);
  EXPECT_EQ(head(programs[2]), "create resource");
  EXPECT_EQ(head(programs[3]), "update mission");
  EXPECT_NE(programs[3].find(fmt::format(R"("content":{{"hashes":["{}"],"uids":["ITEM-1"]}})", f.Hash)),
            std::string::npos)
      << programs[3];
  EXPECT_NE(programs[4].find(R"("missionUpdateDetailsForLogEntryType":"ADD_UPDATE_LOG_ENTRY")"),
            std::string::npos);
  EXPECT_EQ(programs[5], "assign mission\n{\"missionName\":\"zulu\",\"parentMissionName\":\"yankee\"};");
  // Then live changes, the checklist never.
  status(*b, "PUT", "/Marti/api/missions/live%20%3C%26%3E?creatorUid=ANDROID-B&description=a%3Eb");
  auto r = recv(*p, "rol", "ROL");
  ASSERT_TRUE(isMsg(r));
  const std::string live(r.at("json").as_object().at("program").as_string());
  const std::string guid = mission(*b, "live <&>")->GUID;
  EXPECT_EQ(live,
            "create mission\n"
            R"({"type":"MissionMetadata","name":"live <&>","creatorUid":"ANDROID-B","description":"a>b",)"
            R"("chatRoom":"","tool":"public","boundingPolygon":"","bbox":"","passwordHash":"","path":"",)"
            R"("classification":"","baseLayer":"","parentMissionId":0,"defaultRoleId":2,"expiration":-1,)"
            R"("inviteOnly":false,"guid":")" +
                guid + R"("};)");
  for (const std::string& s : programs) EXPECT_EQ(s.find("checks"), std::string::npos) << s;
}

// The names of the missions a federate's catch-up creates, read until the
// stream stays quiet.
std::vector<std::string> caughtUp(GrpcPeer& p, const std::string& id) {
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) {
    auto r = recv(p, id, "ROL", 3);
    if (!isMsg(r)) break;
    const std::string program(r.at("json").as_object().at("program").as_string());
    if (!program.starts_with("create mission\n")) continue;
    auto meta = boost::json::parse(program.substr(15, program.size() - 16)).as_object();
    names.emplace_back(meta.at("name").as_string());
  }
  return names;
}

TEST(MissionFederation, DisruptionToleranceLimitsTheCatchUp) {
  int port = 0;
  auto b = v2Node("bravo", port);
  ASSERT_TRUE(b->srv);
  const cot::Time now = cot::Now();
  // Missions last changed five days and one hour ago, and one changed now.
  for (auto [name, age] : {std::pair{"days5", std::chrono::hours(120)}, {"hour1", std::chrono::hours(1)}}) {
    auto st = b->srv->MissionStore()->Upsert(name, [&](Mission& m, bool) -> Status {
      m.Name = name;
      m.GUID = cot::NewUID();
      m.Tool = "public";
      m.Created = now - age - std::chrono::minutes(5);
      return Ok();
    });
    ASSERT_TRUE(st);
  }
  status(*b, "PUT", "/Marti/api/missions/fresh");
  auto cert = federateCert(*b, "python-fed");
  auto connect = [&] {
    auto p = federate(*cert, port);
    open(*p, "rol", "ClientROLStream");
    sendPB(*p, "rol", "Subscription", subscription("PY-NODE"));
    return p;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::erase(v, "exchecktemplates");
    return v;
  };
  struct Case {
    std::function<void(DisruptionTolerance&)> set;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // Off, or a first connection: everything.
      {[](DisruptionTolerance& d) { d.enabled = false; }, {"days5", "fresh", "hour1"}},
      // Left ten days ago: the last 48 hours, or all ten days when unlimited.
      {[](DisruptionTolerance& d) { d = DisruptionTolerance{.enabled = true}; }, {"fresh", "hour1"}},
      {[](DisruptionTolerance& d) { d = DisruptionTolerance{.enabled = true, .unlimited = true}; },
       {"days5", "fresh", "hour1"}},
      {[](DisruptionTolerance& d) {
         d = DisruptionTolerance{.enabled = true, .missions = {{"days5", -1}, {"hour1", 600}}};
       },
       {"days5", "fresh"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    change(*b, [&](Config& c) { cases[i].set(c.federation.disruptionTolerance); });
    if (i > 0) {
      // The seen record says the federate went away ten days ago.
      auto rec = b->srv->FederatesSeen()->Get(cert->fp);
      ASSERT_TRUE(rec);
      rec->lastDisconnected = now - std::chrono::hours(240);
      rec->lastConnected = rec->lastDisconnected - std::chrono::hours(1);
      ASSERT_TRUE(b->srv->FederatesSeen()->Put(cert->fp, *rec));
    }
    auto p = connect();
    EXPECT_EQ(sorted(caughtUp(*p, "rol")), cases[i].want) << "case " << i << b->logs();
    p->cmd({{"op", "cancel"}, {"id", "rol"}});
    p.reset();
    ASSERT_TRUE(waitFor([&] { return b->srv->Federation().fig2()->sessionsList().empty(); }, 15s));
  }
}

TEST(MissionFederation, WhatAFederateSendsIsCheckedAndApplied) {
  int port = 0;
  auto b = v2Node("bravo", port);
  ASSERT_TRUE(b->srv);
  change(*b, [](Config& c) { c.limits.maxMessageBytes = kMessageBytes; });
  status(*b, "PUT", "/Marti/api/missions/local?creatorUid=ANDROID-B");
  const std::string localGUID = mission(*b, "local")->GUID;
  auto cert = federateCert(*b, "python-fed");
  auto p = federate(*cert, port);
  open(*p, "ev", "ClientEventStream");
  sendPB(*p, "ev", "Subscription", subscription("PY-NODE"));
  open(*p, "in", "ServerROLStream");
  auto rol = [&](const std::string& program, bjson::array provenance = {}, int64_t current = 1) {
    bjson::object m{{"program", program}};
    if (provenance.empty())
      provenance.push_back(bjson::object{{"server_id", "PY-NODE"}, {"server_name", "py"}});
    m["provenance"] = std::move(provenance);
    m["hops"] = bjson::object{{"max_hops", "4"}, {"current_hops", std::to_string(current)}};
    sendPB(*p, "in", "ROL", std::move(m));
  };
  const std::string self = b->srv->Config()->nodeId;
  // Hostile and malformed messages, each refused alone.
  rol("create mission\n[1,2];");
  rol("create mission\n{\"name\":5};");
  rol("create mission\n{\"name\":\"bad\\u0000name\"};");
  rol("create mission\n{\"name\":\" padded \"};");
  rol("create mission\n{\"name\":\"" + std::string(256, 'n') + "\"};");
  rol("create mission\n{\"name\":\"tool\",\"tool\":\"ExCheck\"};");
  rol("create mission\n{\"name\":\"echo\"};", bjson::array{bjson::object{{"server_id", self}}});
  rol("update mission\n{\"nothing\":1};");
  rol("frobnicate mission\n{};");
  rol("create mission\n{not json;");
  rol("create mission\n{\"name\":\"LOCAL\"};");
  sendRaw(*p, "in", "\xff\x01garbage");
  // Then good ones: a mission with a GUID another mission holds, an
  // unusable password hash and no groups or role.
  rol(
      fmt::format("create mission\n{{\"name\":\"fromPy\",\"guid\":\"{}\",\"passwordHash\":\"md5$x\","
                  "\"expiration\":0,\"defaultRoleId\":0}};",
                  localGUID));
  ASSERT_TRUE(waitMission(*b, "fromPy")) << b->logs() << p->errors();
  MissionPtr m = mission(*b, "fromPy");
  EXPECT_NE(m->GUID, localGUID);
  EXPECT_FALSE(m->GUID.empty());
  EXPECT_EQ(m->Origin, "PY-NODE");
  EXPECT_EQ(m->Expiration, -1);
  EXPECT_EQ(m->DefaultRole, "MISSION_SUBSCRIBER");
  EXPECT_EQ(m->Tool, "public");
  EXPECT_TRUE(b->logged("federated mission ROL has bad parameters")) << b->logs();
  EXPECT_TRUE(b->logged("federated mission ROL not handled"));
  // A hash in a form this server does not know is kept but never matches.
  EXPECT_EQ(m->PasswordHash, "md5$x");
  EXPECT_EQ(checkHashDetail(m->PasswordHash, "x"), HashCheck::Unusable);
  for (const char* name : {"tool", "echo", " padded ", "LOCAL"}) {
    MissionPtr x = mission(*b, name);
    EXPECT_FALSE(x && x->Name == name) << name;
  }
  EXPECT_EQ(mission(*b, "local")->Name, "local");

  // Contents: an upper-case hash, one of 63 digits, an item; the same
  // update again changes nothing.
  const std::string bytes = "python bytes";
  const std::string h = hexHash(bytes);
  std::string upper = h;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto fileMsg = [&](const std::string& hash, const std::string& uid, const std::string& data) {
    bjson::object msg{
        {"program", fmt::format("create resource\n{{\"hash\":\"{}\",\"uid\":\"{}\",\"name\":\"../x.txt\"}};",
                                hash, uid)},
        {"payload", bjson::array{bjson::object{{"type", "1"}, {"data", base64(data)}}}},
        {"provenance", bjson::array{bjson::object{{"server_id", "PY-NODE"}}}},
        {"hops", bjson::object{{"max_hops", "4"}, {"current_hops", "1"}}}};
    sendPB(*p, "in", "ROL", std::move(msg));
  };
  fileMsg(hexHash("not these bytes"), "py-bad", bytes);
  fileMsg(upper, "py-file", bytes);
  ASSERT_TRUE(waitFor([&] { return b->srv->Res()->HashInUse(h); }, 20s)) << b->logs();
  EXPECT_TRUE(b->logged("federated file does not match its hash, ignoring it"));
  auto stored = b->srv->Res()->Get(h);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->UID, "py-file");
  EXPECT_EQ(stored->Name.find('/'), std::string::npos) << stored->Name;
  EXPECT_EQ(stored->MIMEType, "application/octet-stream");
  EXPECT_EQ(stored->Expiration, -1);
  // A uid another file holds is refused.
  fileMsg(hexHash("other"), "py-file", "other");
  EXPECT_TRUE(b->logged("federated file uid already used by another file")) << b->logs();
  EXPECT_EQ(b->srv->Res()->Get("py-file")->Hash, h);

  const std::string update = fmt::format(
      "update "
      "mission\n{{\"content\":{{\"hashes\":[\"{}\",\"{}\"],\"uids\":[\"\",\"ITEM-9\"]}},\"creatorUid\":"
      "\"py\","
      "\"changeType\":\"ADD_CONTENT\",\"missionName\":\"fromPy\",\"missionTool\":\"public\"}};",
      upper, h.substr(0, 63));
  rol(update);
  ASSERT_TRUE(waitMission(*b, "fromPy", [](const Mission& x) { return !x.Items.empty(); })) << b->logs();
  m = mission(*b, "fromPy");
  ASSERT_EQ(m->Contents.size(), 1u);
  EXPECT_EQ(m->Contents[0].Hash, h);
  EXPECT_EQ(m->Items[0].UID, "ITEM-9");
  const size_t changes = m->Changes.size();
  rol(update);
  // Log entries: a name with NUL in the list is skipped; a deletion is
  // applied without federated deletion and records no change.
  rol("update mission\n{\"id\":\"L1\",\"logEntry\":{\"content\":\"hi\",\"keywords\":[\"a\",\"b\"],"
      "\"missionNames\":[\"fromPy\",\"from\\u0000Py\"]},\"missionUpdateDetailsForLogEntryType\":\"ADD_UPDATE_"
      "LOG_ENTRY\"};");
  ASSERT_TRUE(waitMission(*b, "fromPy", [](const Mission& x) { return x.Logs.size() == 1; }));
  EXPECT_EQ(mission(*b, "fromPy")->Changes.size(), changes + 1);
  rol("update mission\n{\"id\":\"L1\",\"logEntry\":{\"missionNames\":[\"fromPy\"]},"
      "\"missionUpdateDetailsForLogEntryType\":\"DELETE_LOG_ENTRY\"};");
  // Hierarchy: a mission is never its own parent.
  rol("assign mission\n{\"missionName\":\"fromPy\",\"parentMissionName\":\"FROMPY\"};");
  rol("assign mission\n{\"missionName\":\"fromPy\",\"parentMissionName\":\"local\"};");
  ASSERT_TRUE(waitMission(*b, "fromPy", [](const Mission& x) { return x.Parent == "local"; }));
  EXPECT_TRUE(mission(*b, "fromPy")->Logs.empty());
  EXPECT_EQ(mission(*b, "fromPy")->Changes.size(), changes + 1);
  // Hops at the ends of the range and a long provenance are taken in
  // without harm, and the stream still serves the next message.
  bjson::array longProv;
  for (int i = 0; i < 3000; ++i) longProv.push_back(bjson::object{{"server_id", fmt::format("S{}", i)}});
  rol("create mission\n{\"name\":\"far\"};", longProv, std::numeric_limits<int64_t>::max());
  rol("create mission\n{\"name\":\"neg\"};", {}, -5);
  rol("create mission\n{\"name\":\"last\"};");
  ASSERT_TRUE(waitMission(*b, "last")) << b->logs();
  EXPECT_TRUE(mission(*b, "far"));
  EXPECT_TRUE(mission(*b, "neg"));
}

// A server with the version 2 port on, its config.json holding members
// (led by no comma) and settings made before it starts.
std::unique_ptr<Node> v2NodeWith(const std::string& name, int& port, const std::string& members,
                                 const std::function<void(Server&, Config&)>& more = {}) {
  port = kelb::testing::FreePort();
  return startNode(name, members, [&](Server& s) {
    s.SetFedTimings(fastFed());
    auto [c, st] = s.UpdateConfig([&](Config& c) {
      missionSettings(c);
      c.ports.federationV2 = port;
      if (more) more(s, c);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  });
}

// A stand-in federate that reads what the server sends on ClientROLStream,
// its catch-up already read.
std::unique_ptr<GrpcPeer> rolReader(Node& n, const FederateCert& cert, int port, bool paused = false) {
  auto p = federate(cert, port);
  auto a = p->cmd({{"op", "open"}, {"id", "rol"}, {"method", m("ClientROLStream")}, {"paused", paused}});
  EXPECT_TRUE(a.contains("ok") && a.at("ok").as_bool()) << bjson::serialize(a);
  sendPB(*p, "rol", "Subscription", subscription("PY-READER-" + cert.fp.substr(0, 8)));
  if (!paused) (void)caughtUp(*p, "rol");
  return p;
}

// The program of the next ROL message, "" when none came in time.
std::string nextProgram(GrpcPeer& p, const std::string& id = "rol", int timeout = 15) {
  auto r = recv(p, id, "ROL", timeout);
  if (!isMsg(r)) return {};
  return std::string(r.at("json").as_object().at("program").as_string());
}

// Reads programs until one holds marker; those before it.
std::vector<std::string> programsUntil(GrpcPeer& p, std::string_view marker, int most = 500) {
  std::vector<std::string> seen;
  for (int i = 0; i < most; ++i) {
    std::string s = nextProgram(p);
    if (s.empty()) {
      seen.push_back("<nothing more came>");
      break;
    }
    if (s.find(marker) != std::string::npos) return seen;
    seen.push_back(std::move(s));
  }
  ADD_FAILURE() << "the marker " << marker << " did not come";
  return seen;
}

// A federate sender on the server's ServerROLStream.
struct RolSender {
  std::unique_ptr<GrpcPeer> p;
  static bjson::object message(const std::string& program, const std::vector<std::string>& groups = {}) {
    bjson::object m{{"program", program}};
    if (!groups.empty()) {
      bjson::array g;
      for (const auto& name : groups) g.emplace_back(name);
      m["groups"] = std::move(g);
    }
    m["provenance"] = bjson::array{bjson::object{{"server_id", "PY-NODE"}, {"server_name", "py"}}};
    m["hops"] = bjson::object{{"max_hops", "4"}, {"current_hops", "1"}};
    return m;
  }
  void operator()(const std::string& program, const std::vector<std::string>& groups = {}) {
    sendPB(*p, "in", "ROL", message(program, groups));
  }
  // Messages that leave back to back.
  void many(const std::vector<std::string>& programs) {
    bjson::array list;
    for (const auto& program : programs)
      list.push_back(bjson::object{{"pb", bjson::object{{"type", "ROL"}, {"json", message(program)}}}});
    p->cmd({{"op", "send"}, {"id", "in"}, {"many", std::move(list)}});
  }
};

RolSender rolSender(const FederateCert& cert, int port) {
  RolSender s{federate(cert, port)};
  open(*s.p, "ev", "ClientEventStream");
  sendPB(*s.p, "ev", "Subscription", subscription("PY-NODE"));
  open(*s.p, "in", "ServerROLStream");
  return s;
}

// A version 2 node "bravo" and two federates of it: rol sends ROL messages
// on the node's ServerROLStream, q reads what the node passes on. Nothing
// but the node when it did not start.
struct RolBench {
  int port = 0;
  std::unique_ptr<Node> b;
  std::unique_ptr<FederateCert> sendCert, readCert;
  std::unique_ptr<GrpcPeer> q;
  RolSender rol;
};

std::unique_ptr<RolBench> rolBench() {
  auto t = std::make_unique<RolBench>();
  t->b = v2NodeWith("bravo", t->port, "");
  if (!t->b->srv) return t;
  t->sendCert = federateCert(*t->b, "python-fed");
  t->readCert = federateCert(*t->b, "python-reader");
  t->q = rolReader(*t->b, *t->readCert, t->port);
  t->rol = rolSender(*t->sendCert, t->port);
  return t;
}

// Whether one log line holds both texts.
bool loggedWith(const Node& n, std::string_view text, std::string_view also) {
  return waitFor(
      [&] {
        for (const auto& l : n.srv->Logs().Tail())
          if (l.find(text) != std::string::npos && l.find(also) != std::string::npos) return true;
        return false;
      },
      5s);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MissionFederation, DataFeedsAndMapLayersFromAFederate) {
  // A local feed open to all and one kept to group red.
  const std::string feeds = fmt::format(
      R"("dataFeeds": [{{"uuid": "open-feed", "name": "feed open", "protocol": "tcp", "port": {}, "groups": [],
            "enabled": true}},
          {{"uuid": "red-feed", "name": "feed red", "protocol": "tcp", "port": {}, "groups": ["red"],
            "enabled": true}}])",
      kelb::testing::FreePort(), kelb::testing::FreePort());
  int port = 0;
  auto b = v2NodeWith("bravo", port, feeds,
                      [](Server& s, Config&) { ASSERT_TRUE(s.Directory().EnsureGroup("red", "", false)); });
  ASSERT_TRUE(b->srv);
  auto sendCert = federateCert(*b, "python-fed");
  auto readCert = federateCert(*b, "python-reader");
  auto q = rolReader(*b, *readCert, port);
  auto rol = rolSender(*sendCert, port);

  rol("create mission\n{\"name\":\"fromPy\"};");
  ASSERT_TRUE(waitMission(*b, "fromPy")) << b->logs();
  EXPECT_NE(nextProgram(*q).find(R"("name":"fromPy")"), std::string::npos);

  // A new feed is recorded as a federated one and attached; the message
  // goes on to the other federate.
  rol("create data_feed\n{\"missionName\":\"fromPy\",\"missionFeedUid\":\"mf-1\",\"dataFeedUid\":\"py-feed\","
      "\"feedName\":\"Py <feed>\",\"filterCotTypes\":[\"a-f\"]};");
  ASSERT_TRUE(waitMission(*b, "fromPy", [](const Mission& x) { return x.Feeds.size() == 1; })) << b->logs();
  EXPECT_EQ(mission(*b, "fromPy")->Feeds[0].DataFeedUID, "py-feed");
  EXPECT_EQ(mission(*b, "fromPy")->Feeds[0].FilterCotTypes, std::vector<std::string>{"a-f"});
  auto feed = b->srv->Feeds().find("py-feed");
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->type, "Federation");
  EXPECT_EQ(feed->name, "Py <feed>");
  EXPECT_EQ(feed->auth, "ANONYMOUS");
  EXPECT_NE(readFile(b->root + "/db/federated-feeds.jsonl").find("py-feed"), std::string::npos);
  const std::string relayed = nextProgram(*q);
  EXPECT_TRUE(relayed.starts_with("create data_feed\n")) << relayed;
  EXPECT_NE(relayed.find(R"("dataFeedUid":"py-feed")"), std::string::npos) << relayed;

  // A local feed of the same uuid keeps its row but is attached; the red
  // feed is not, the federate writing into no group of it.
  rol("create "
      "data_feed\n{\"missionName\":\"fromPy\",\"missionFeedUid\":\"mf-red\",\"dataFeedUid\":\"red-feed\","
      "\"feedName\":\"taken\"};");
  rol("create "
      "data_feed\n{\"missionName\":\"fromPy\",\"missionFeedUid\":\"mf-open\",\"dataFeedUid\":\"open-feed\","
      "\"feedName\":\"taken\"};");
  ASSERT_TRUE(waitMission(*b, "fromPy", [](const Mission& x) { return x.Feeds.size() == 2; })) << b->logs();
  const MissionPtr fromPy = mission(*b, "fromPy");
  for (const MissionFeed& f : fromPy->Feeds) EXPECT_NE(f.DataFeedUID, "red-feed");
  EXPECT_EQ(mission(*b, "fromPy")->Feeds[1].DataFeedUID, "open-feed");
  for (const char* uuid : {"open-feed", "red-feed"}) {
    auto local = b->srv->Feeds().find(uuid);
    ASSERT_TRUE(local) << uuid;
    EXPECT_NE(local->type, "Federation") << uuid;
    EXPECT_NE(local->name, "taken") << uuid;
  }
  // Only the open feed's attachment went on.
  auto after = programsUntil(*q, R"("dataFeedUid":"open-feed")");
  EXPECT_TRUE(after.empty()) << after.front();

  // A map layer: stored and relayed once; the same layer again (other
  // times only) changes nothing and goes nowhere; an invalid one is refused.
  auto layer = [](const std::string& name, const std::string& url, const std::string& time) {
    return fmt::format(
        "update "
        "mission\n{{\"missionName\":\"fromPy\",\"creatorUid\":\"py\",\"mapLayer\":{{\"uid\":\"layer-1\","
        "\"creatorUid\":\"py\",\"name\":\"{}\",\"type\":\"MapTile\",\"url\":\"{}\",\"createTime\":\"{}\","
        "\"modifiedTime\":\"{}\"}},\"type\":\"ADD_MAPLAYER_TO_MISSION\"}};",
        name, url, time, time);
  };
  rol(layer("tiles", "https://tiles.example/{z}/{x}/{y}.png", "2024-03-05T07:08:09.250Z"));
  ASSERT_TRUE(waitMission(*b, "fromPy", [](const Mission& x) { return x.MapLayers.size() == 1; }))
      << b->logs();
  EXPECT_EQ(mission(*b, "fromPy")->MapLayers[0].Name, "tiles");
  EXPECT_NE(nextProgram(*q).find(R"("uid":"layer-1")"), std::string::npos);
  const size_t changes = mission(*b, "fromPy")->Changes.size();
  const MapLayer stored = mission(*b, "fromPy")->MapLayers[0];
  rol(layer("tiles", "https://tiles.example/{z}/{x}/{y}.png", "2025-01-01T00:00:00.000Z"));
  rol(layer("", "https://tiles.example/{z}/{x}/{y}.png", "2025-01-01T00:00:00.000Z"));
  rol(layer("tiles", "file:///etc/passwd", "2025-01-01T00:00:00.000Z"));
  rol("create mission\n{\"name\":\"marker\"};");
  ASSERT_TRUE(waitMission(*b, "marker")) << b->logs();
  auto between = programsUntil(*q, R"("name":"marker")");
  EXPECT_TRUE(between.empty()) << between.front();
  MissionPtr mp = mission(*b, "fromPy");
  EXPECT_EQ(mp->Changes.size(), changes);
  ASSERT_EQ(mp->MapLayers.size(), 1u);
  EXPECT_TRUE(mp->MapLayers[0] == stored);
}

// A federate that sends faster than the server syncs: its messages are
// applied in batches, and every one is stored and passed on, in order.
TEST(MissionFederation, ABurstFromAFederateIsStoredAndPassedOnInOrder) {
  auto bench = rolBench();
  auto& [port, b, sendCert, readCert, q, rol] = *bench;
  ASSERT_TRUE(b->srv);
  rol("create mission\n{\"name\":\"burst\"};");
  ASSERT_NE(nextProgram(*q).find(R"("name":"burst")"), std::string::npos);
  constexpr int kBurst = 400;
  std::vector<std::string> burst;
  for (int i = 0; i < kBurst; ++i)
    burst.push_back(
        fmt::format("update mission\n{{\"content\":{{\"hashes\":[],\"uids\":[\"ITEM-{:03}\"]}},"
                    "\"creatorUid\":\"py\",\"changeType\":\"ADD_CONTENT\",\"missionName\":\"burst\"}};",
                    i));
  rol.many(burst);
  for (int i = 0; i < kBurst; ++i) {
    const std::string s = nextProgram(*q);
    ASSERT_NE(s.find(fmt::format("ITEM-{:03}", i)), std::string::npos) << i << ": " << s.substr(0, 80);
  }
  MissionPtr m = mission(*b, "burst");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Items.size(), static_cast<size_t>(kBurst));
  // And on disk: a store opened anew on the data folder reads them all.
  b->srv->Stop();
  auto reopened = Missions::OpenMissions(b->root, {}, true);
  ASSERT_TRUE(reopened) << reopened.error().message();
  MissionPtr stored = (*reopened)->Find("burst");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Items.size(), static_cast<size_t>(kBurst));
  EXPECT_EQ(stored->Changes.size(), static_cast<size_t>(kBurst) + 1);
  (void)(*reopened)->Close();
}

TEST(MissionFederation, TheFileFilterKeepsFilesFromFederates) {
  int port = 0;
  auto b = v2NodeWith("bravo", port, "", [](Server&, Config& c) { c.federation.fileFilter.enabled = true; });
  ASSERT_TRUE(b->srv);
  status(*b, "PUT", "/Marti/api/missions/filtered?creatorUid=ANDROID-B");
  auto cert = federateCert(*b, "python-reader");
  auto q = rolReader(*b, *cert, port);
  // Archives built by zip with chosen entry names.
  const std::string dir = kelb::testing::TempDir("kelb-rol-zip");
  auto archive = [&](const std::string& name, const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
      std::filesystem::create_directories(std::filesystem::path(dir + "/in/" + e).parent_path());
      std::ofstream(dir + "/in/" + e) << "entry " << e;
    }
    std::string list;
    for (const auto& e : entries) list += " '" + e + "'";
    run(fmt::format("cd '{}/in' && zip -q '../{}'{} 2>&1", dir, name, list));
    std::filesystem::remove_all(dir + "/in");
    return readFile(dir + "/" + name);
  };
  struct Case {
    std::string name, bytes;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"settings.pref", "<preferences/>", false},
      {"SETTINGS.PREF", "<preferences/> upper", false},
      {"package.zip", archive("package.zip", {"MANIFEST/manifest.xml", "prefs/device.pref"}), false},
      {"plain.zip", archive("plain.zip", {"MANIFEST/manifest.xml", "docs/readme.txt"}), true},
      {"notes.txt", "plain notes", true},
  };
  std::filesystem::remove_all(dir);
  for (const Case& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.name;
    Resource f = storeFile(*b, c.name, c.bytes);
    status(*b, "PUT", "/Marti/api/missions/filtered/contents?creatorUid=ANDROID-B",
           fmt::format(R"({{"hashes":["{}"]}})", f.Hash));
    // The content update always goes; the file only when the filter lets it.
    std::string first = nextProgram(*q);
    if (c.sent) {
      EXPECT_TRUE(first.starts_with("create resource\n")) << c.name << ": " << first;
      first = nextProgram(*q);
    }
    EXPECT_TRUE(first.starts_with("update mission\n")) << c.name << ": " << first;
    EXPECT_NE(first.find(f.Hash), std::string::npos) << c.name;
    if (!c.sent) {
      EXPECT_TRUE(loggedWith(*b, "federated file blocked by the file filter", c.name)) << c.name;
    }
  }
}

TEST(MissionFederation, AFederateThatStopsReadingLosesOnlyItsOwnCopies) {
  int port = 0;
  auto b = v2NodeWith("bravo", port, "");
  ASSERT_TRUE(b->srv);
  auto slowCert = federateCert(*b, "python-slow");
  auto liveCert = federateCert(*b, "python-live");
  auto slow = rolReader(*b, *slowCert, port, true);
  auto live = rolReader(*b, *liveCert, port);
  // Long descriptions fill whatever the transport holds for the slow
  // federate; past that its queue takes 256 messages, then drops.
  const std::string description(4000, 'd');
  int made = 0;
  auto slowest = std::chrono::milliseconds(0);
  for (; made < 3000; ++made) {
    const auto t0 = Clock::now();
    status(*b, "PUT",
           fmt::format("/Marti/api/missions/m{:04}?creatorUid=ANDROID-B&description={}", made, description));
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
    if (made % 50 == 49 && b->logged("federation v2 mission queue full, dropping change", 0ms)) break;
  }
  ASSERT_TRUE(b->logged("federation v2 mission queue full, dropping change")) << made;
  EXPECT_TRUE(loggedWith(*b, "federation v2 mission queue full, dropping change", "python-slow"))
      << b->logs();
  EXPECT_GE(made, 256);
  // No request waited for the federate that does not read.
  EXPECT_LT(slowest, 5s);
  // The live federate got every change, in order.
  for (int i = 0; i <= made && i < 3000; ++i) {
    const std::string s = nextProgram(*live);
    ASSERT_NE(s.find(fmt::format(R"("name":"m{:04}")", i)), std::string::npos)
        << i << ": " << s.substr(0, 80);
  }
  // Once it reads again, the slow federate gets what its queue held, fewer
  // than were made, and the changes after that.
  slow->cmd({{"op", "resume"}, {"id", "rol"}});
  int got = 0;
  for (;; ++got) {
    const std::string s = nextProgram(*slow, "rol", 3);
    if (s.empty()) break;
  }
  EXPECT_GT(got, 0);
  EXPECT_LT(got, made + 1);
  status(*b, "PUT", "/Marti/api/missions/after?creatorUid=ANDROID-B");
  std::string next;
  do next = nextProgram(*slow);
  while (!next.empty() && next.find("exchecktemplates") != std::string::npos);
  EXPECT_NE(next.find(R"("name":"after")"), std::string::npos) << next.substr(0, 80);
}

TEST(MissionFederation, PayloadsAreBoundedInBytesPerFederate) {
  int port = 0;
  auto b = v2NodeWith("bravo", port, "");
  ASSERT_TRUE(b->srv);
  status(*b, "PUT", "/Marti/api/missions/files?creatorUid=ANDROID-B");
  auto slowCert = federateCert(*b, "python-slow");
  auto liveCert = federateCert(*b, "python-live");
  auto slow = rolReader(*b, *slowCert, port, true);
  auto live = rolReader(*b, *liveCert, port);
  // Files of the largest payload that travels: far fewer than 256
  // messages reach 64 MiB.
  const size_t size = kMessageBytes - 65536;
  int made = 0;
  std::vector<std::string> hashes;
  for (; made < 120; ++made) {
    std::string bytes(size, static_cast<char>('a' + made % 26));
    bytes.replace(0, 16, fmt::format("{:016}", made));
    Resource f = storeFile(*b, fmt::format("f{}.bin", made), bytes);
    hashes.push_back(f.Hash);
    status(*b, "PUT", "/Marti/api/missions/files/contents?creatorUid=ANDROID-B",
           fmt::format(R"({{"hashes":["{}"]}})", f.Hash));
    if (b->logged("federation v2 mission queue full, dropping change", 0ms)) break;
  }
  ASSERT_TRUE(b->logged("federation v2 mission queue full, dropping change")) << made;
  EXPECT_TRUE(loggedWith(*b, "federation v2 mission queue full, dropping change", "python-slow"));
  // Two messages per file: the message bound was never reached.
  EXPECT_LT(2 * (made + 1), 256);
  // The live federate got each file with its bytes, then its update.
  for (int i = 0; i <= made; ++i) {
    auto r = recv(*live, "rol", "ROL");
    ASSERT_TRUE(isMsg(r)) << i;
    const auto& j = r.at("json").as_object();
    ASSERT_TRUE(std::string_view(j.at("program").as_string()).starts_with("create resource\n")) << i;
    ASSERT_EQ(j.at("payload").as_array().size(), 1u) << i;
    const std::string u = nextProgram(*live);
    EXPECT_NE(u.find(hashes[i]), std::string::npos) << i;
  }
}

TEST(MissionFederation, AFederateUpdatesOnlyWhatItMayOfAFile) {
  struct Case {
    bool allowDelete;
    int64_t expiration;  // seconds from now
    bool taken;
  };
  const std::vector<Case> cases = {
      {false, -3600, false},
      {false, 3600, true},
      {true, -3600, true},
  };
  int port = 0;
  auto b = v2NodeWith("bravo", port, "");
  ASSERT_TRUE(b->srv);
  auto cert = federateCert(*b, "python-fed");
  auto rol = rolSender(*cert, port);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    change(*b, [&](Config& x) { x.federation.allowFederatedDelete = c.allowDelete; });
    Resource f = storeFile(*b, fmt::format("kept{}.txt", i), fmt::format("file {}", i));
    const int64_t exp = cot::Now().UnixSeconds() + c.expiration;
    rol(fmt::format("update resource\n{{\"hash\":\"{}\",\"expiration\":{},\"keywords\":[\"k{}\"]}};", f.Hash,
                    exp, i));
    // The keywords change either way: they show the message was applied
    // (a past expiration taken may have the file deleted at once).
    std::optional<Resource> g;
    ASSERT_TRUE(waitFor(
        [&] {
          g = b->srv->Res()->Get(f.Hash);
          return (!g && c.taken) || (g && g->Keywords == std::vector<std::string>{fmt::format("k{}", i)});
        },
        20s))
        << i << b->logs();
    if (g) {
      EXPECT_EQ(g->Expiration, c.taken ? exp : -1) << i;
    }
  }
}

std::string upperHex(std::string h) {
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

// Sends a marker mission after what came before and reads what the reader
// got in between.
std::vector<std::string> relayedBefore(RolSender& rol, GrpcPeer& q, const std::string& marker) {
  rol(fmt::format("create mission\n{{\"name\":\"{}\"}};", marker));
  return programsUntil(q, fmt::format(R"("name":"{}")", marker));
}

TEST(MissionFederation, AFederateRemovesContentsOnlyWithFederatedDeletion) {
  auto bench = rolBench();
  auto& [port, b, sendCert, readCert, q, rol] = *bench;
  ASSERT_TRUE(b->srv);
  const Resource f1 = storeFile(*b, "one.txt", "first file"), f2 = storeFile(*b, "two.txt", "second file");
  rol(fmt::format(
      "update mission\n{{\"content\":{{\"hashes\":[\"{}\",\"{}\"],\"uids\":[\"ITEM-1\",\"ITEM-2\"]}},"
      "\"creatorUid\":\"py\",\"changeType\":\"ADD_CONTENT\",\"missionName\":\"rm\"}};",
      f1.Hash, f2.Hash));
  ASSERT_TRUE(waitMission(*b, "rm", [](const Mission& m) { return m.Items.size() == 2; })) << b->logs();
  ASSERT_NE(nextProgram(*q).find("ADD_CONTENT"), std::string::npos);
  // A second content of the first file's bytes and a second item of the
  // same UID, as records written before these rules may hold them.
  ASSERT_TRUE(b->srv->MissionStore()->Update("rm", [&](Mission& m) -> Status {
    MissionContent c = m.Contents.at(0);
    c.UID = "one-copy";
    m.Contents.push_back(c);
    m.Items.push_back(m.Items.at(0));
    return Ok();
  }));
  b->srv->MissionStore()->SetCoT("rm", "ITEM-1", R"(<event uid="ITEM-1"/>)");
  const size_t changes = mission(*b, "rm")->Changes.size();
  auto contentUIDs = [&] {
    std::vector<std::string> out;
    for (const auto& c : mission(*b, "rm")->Contents) out.push_back(c.UID);
    return out;
  };
  auto itemUIDs = [&] {
    std::vector<std::string> out;
    for (const auto& i : mission(*b, "rm")->Items) out.push_back(i.UID);
    return out;
  };
  // An upper-case hash names the file; unknown hashes and UIDs are passed over.
  const std::string remove = fmt::format(
      "update mission\n{{\"content\":{{\"hashes\":[\"{}\",\"{}\"],\"uids\":[\"ITEM-1\",\"NO-ITEM\"]}},"
      "\"creatorUid\":\"py-remover\",\"changeType\":\"REMOVE_CONTENT\",\"missionName\":\"rm\"}};",
      upperHex(f1.Hash), std::string(64, '0'));

  // Federated deletion off (the default): nothing changes, nothing goes on.
  rol(remove);
  auto between = relayedBefore(rol, *q, "marker1");
  EXPECT_TRUE(between.empty()) << between.front();
  EXPECT_EQ(contentUIDs(), (std::vector<std::string>{f1.UID, f2.UID, "one-copy"}));
  EXPECT_EQ(itemUIDs(), (std::vector<std::string>{"ITEM-1", "ITEM-2", "ITEM-1"}));

  // On: the first content of the hash and every item of the UID leave, each
  // with a change; the item's stored CoT goes, the stored file stays; the
  // message goes on as it came.
  change(*b, [](Config& c) { c.federation.allowFederatedDelete = true; });
  rol(remove);
  between = relayedBefore(rol, *q, "marker2");
  EXPECT_EQ(between, std::vector<std::string>{remove});
  EXPECT_EQ(contentUIDs(), (std::vector<std::string>{f2.UID, "one-copy"}));
  EXPECT_EQ(itemUIDs(), std::vector<std::string>{"ITEM-2"});
  MissionPtr m = mission(*b, "rm");
  ASSERT_EQ(m->Changes.size(), changes + 2);
  std::vector<std::pair<std::string, std::string>> recorded;
  for (size_t i = changes; i < m->Changes.size(); ++i) {
    const MissionChange& c = m->Changes[i];
    EXPECT_EQ(c.CreatorUID, "py-remover");
    recorded.emplace_back(c.Type, c.ContentUID);
  }
  EXPECT_EQ(recorded, (std::vector<std::pair<std::string, std::string>>{{"REMOVE_CONTENT", f1.UID},
                                                                        {"REMOVE_CONTENT", "ITEM-1"}}));
  ASSERT_TRUE(m->Changes[changes].Resource);
  EXPECT_EQ(m->Changes[changes].Resource->Name, "one.txt");
  EXPECT_FALSE(b->srv->MissionStore()->CoT("rm", "ITEM-1"));
  EXPECT_TRUE(b->srv->Res()->Get(f1.Hash));
  EXPECT_TRUE(b->srv->Res()->Blobs().Read(f1.Hash));

  // The same message again takes the remaining content of those bytes; a
  // third time it finds nothing and goes nowhere.
  rol(remove);
  between = relayedBefore(rol, *q, "marker3");
  EXPECT_EQ(between, std::vector<std::string>{remove});
  EXPECT_EQ(contentUIDs(), std::vector<std::string>{f2.UID});
  rol(remove);
  between = relayedBefore(rol, *q, "marker4");
  EXPECT_TRUE(between.empty()) << between.front();
  EXPECT_EQ(mission(*b, "rm")->Changes.size(), changes + 3);
}

TEST(MissionFederation, TheGroupsAFederateMayTouch) {
  int port = 0;
  auto b = v2NodeWith("bravo", port, "", [](Server& s, Config&) {
    for (const char* g : {"red", "blue"}) ASSERT_TRUE(s.Directory().EnsureGroup(g, "", false));
  });
  ASSERT_TRUE(b->srv);
  auto openCert = federateCert(*b, "python-open");
  auto blueCert = federateCert(*b, "python-blue");
  auto bothCert = federateCert(*b, "python-both");
  change(*b, [&](Config& c) {
    FederateConfig blue, both;
    blue.id = colonFingerprint(blueCert->fp);
    blue.inboundGroups = {"blue"};
    both.id = colonFingerprint(bothCert->fp);
    both.inboundGroups = {"blue", "red"};
    c.federation.federates = {blue, both};
    c.federation.allowFederatedDelete = true;
  });
  auto open = rolSender(*openCert, port);
  auto blue = rolSender(*blueCert, port);
  auto both = rolSender(*bothCert, port);
  const std::string anon = b->srv->Directory().AnonGroup();

  // The message's groups that exist here and that the federate's inbound
  // list names (federation.groups, the anonymous group, without an entry of
  // its own), in order; else the groups the federate writes into.
  struct Case {
    RolSender* from;
    std::vector<std::string> groups, want;
  };
  const std::vector<Case> cases{
      {&both, {"red"}, {"red"}},
      {&both, {"red", "blue"}, {"red", "blue"}},
      {&both, {"nosuch", "red"}, {"red"}},
      {&both, {"nosuch"}, {"blue", "red"}},
      {&both, {}, {"blue", "red"}},
      {&blue, {"red"}, {"blue"}},
      {&blue, {"blue"}, {"blue"}},
      {&open, {"red"}, {anon}},
      {&open, {anon}, {anon}},
      {&open, {}, {anon}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = fmt::format("g{}", i);
    (*cases[i].from)(fmt::format("create mission\n{{\"name\":\"{}\"}};", name), cases[i].groups);
    ASSERT_TRUE(waitMission(*b, name)) << i << b->logs();
    EXPECT_EQ(mission(*b, name)->Groups, cases[i].want) << i;
  }

  // A federate that writes into no group of the mission changes nothing of
  // it, whatever groups its messages name.
  const std::vector<std::string> edits{
      "update mission\n{\"content\":{\"hashes\":[],\"uids\":[\"ITEM-R\"]},\"creatorUid\":\"py\","
      "\"changeType\":\"ADD_CONTENT\",\"missionName\":\"g0\"};",
      "update mission\n{\"id\":\"LR\",\"logEntry\":{\"content\":\"red note\",\"missionNames\":[\"g0\"]},"
      "\"missionUpdateDetailsForLogEntryType\":\"ADD_UPDATE_LOG_ENTRY\"};",
      "assign mission\n{\"missionName\":\"g0\",\"missionExpiration\":4102444800};",
      "assign mission\n{\"missionName\":\"g0\",\"parentMissionName\":\"g1\"};",
  };
  const std::string removeItem =
      "update mission\n{\"content\":{\"hashes\":[],\"uids\":[\"ITEM-R\"]},\"creatorUid\":\"py\","
      "\"changeType\":\"REMOVE_CONTENT\",\"missionName\":\"g0\"};";
  for (const auto& e : edits) blue(e, {"red"});
  blue("delete mission\n{\"name\":\"g0\"};", {"red"});
  blue("create mission\n{\"name\":\"blueMarker\"};");
  ASSERT_TRUE(waitMission(*b, "blueMarker")) << b->logs();
  MissionPtr g0 = mission(*b, "g0");
  ASSERT_TRUE(g0);
  EXPECT_TRUE(g0->Items.empty());
  EXPECT_TRUE(g0->Logs.empty());
  EXPECT_EQ(g0->Expiration, -1);
  EXPECT_EQ(g0->Parent, "");

  // One that writes into one of its groups changes it.
  for (const auto& e : edits) both(e);
  ASSERT_TRUE(waitMission(*b, "g0", [](const Mission& m) { return m.Parent == "g1"; })) << b->logs();
  g0 = mission(*b, "g0");
  ASSERT_EQ(g0->Items.size(), 1u);
  ASSERT_EQ(g0->Logs.size(), 1u);
  EXPECT_EQ(g0->Expiration, 4102444800);
  blue(removeItem, {"red"});
  blue("create mission\n{\"name\":\"blueMarker2\"};");
  ASSERT_TRUE(waitMission(*b, "blueMarker2"));
  EXPECT_EQ(mission(*b, "g0")->Items.size(), 1u);
  both(removeItem, {"red"});
  ASSERT_TRUE(waitMission(*b, "g0", [](const Mission& m) { return m.Items.empty(); })) << b->logs();
  both("delete mission\n{\"name\":\"g0\"};");
  EXPECT_TRUE(waitFor([&] { return !mission(*b, "g0"); }, 20s)) << b->logs();
}

TEST(MissionFederation, WithMissionFederationOffWhatFederatesSendIsDropped) {
  auto bench = rolBench();
  auto& [port, b, sendCert, readCert, q, rol] = *bench;
  ASSERT_TRUE(b->srv);
  rol("create mission\n{\"name\":\"before\"};");
  ASSERT_NE(nextProgram(*q).find(R"("name":"before")"), std::string::npos) << b->logs();

  change(*b, [](Config& c) { c.federation.disableMissionFederation = true; });
  const std::string bytes = "bytes of a dropped file";
  rol("create mission\n{\"name\":\"dropped\"};");
  rol("update mission\n{\"content\":{\"hashes\":[],\"uids\":[\"ITEM-1\"]},\"creatorUid\":\"py\","
      "\"changeType\":\"ADD_CONTENT\",\"missionName\":\"before\"};");
  rol("update mission\n{\"id\":\"L1\",\"logEntry\":{\"content\":\"dropped\",\"missionNames\":[\"before\"]},"
      "\"missionUpdateDetailsForLogEntryType\":\"ADD_UPDATE_LOG_ENTRY\"};");
  bjson::object file = RolSender::message(fmt::format(
      "create resource\n{{\"hash\":\"{}\",\"uid\":\"dropped-file\",\"name\":\"x.txt\"}};", hexHash(bytes)));
  file["payload"] = bjson::array{bjson::object{{"type", "1"}, {"data", base64(bytes)}}};
  sendPB(*rol.p, "in", "ROL", std::move(file));
  // The stream's answer comes once the server has read every message of it,
  // so all of them met the setting while it was on.
  rol.p->cmd({{"op", "done"}, {"id", "in"}});
  auto answered = recv(*rol.p, "in");
  ASSERT_TRUE(isMsg(answered)) << bjson::serialize(answered);
  open(*rol.p, "in", "ServerROLStream");

  change(*b, [](Config& c) { c.federation.disableMissionFederation = false; });
  rol("create mission\n{\"name\":\"after\"};");
  ASSERT_TRUE(waitMission(*b, "after")) << b->logs();
  EXPECT_FALSE(mission(*b, "dropped"));
  MissionPtr before = mission(*b, "before");
  EXPECT_TRUE(before->Items.empty());
  EXPECT_TRUE(before->Logs.empty());
  EXPECT_FALSE(b->srv->Res()->HashInUse(hexHash(bytes)));
  // Nothing of it went on either.
  auto between = programsUntil(*q, R"("name":"after")");
  EXPECT_TRUE(between.empty()) << between.front();
}

TEST(MissionFederation, ContentForAMissingMissionMakesTheMission) {
  auto bench = rolBench();
  auto& [port, b, sendCert, readCert, q, rol] = *bench;
  ASSERT_TRUE(b->srv);
  const Resource f = storeFile(*b, "made.txt", "bytes of the made mission");

  // Not for a tool of its own, and not without anything to add (the mission
  // is made then, but the message goes nowhere).
  rol("update mission\n{\"content\":{\"hashes\":[],\"uids\":[\"ITEM-T\"]},\"creatorUid\":\"py\","
      "\"changeType\":\"ADD_CONTENT\",\"missionName\":\"tooled\",\"missionTool\":\"ExCheck\"};");
  const std::string empty =
      "update mission\n{\"content\":{\"hashes\":[],\"uids\":[]},\"creatorUid\":\"py\","
      "\"changeType\":\"ADD_CONTENT\",\"missionName\":\"bare\"};";
  rol(empty);
  auto between = relayedBefore(rol, *q, "marker1");
  EXPECT_TRUE(between.empty()) << between.front();
  EXPECT_FALSE(mission(*b, "tooled"));
  ASSERT_TRUE(mission(*b, "bare"));
  EXPECT_TRUE(mission(*b, "bare")->Contents.empty());

  const std::string add = fmt::format(
      "update "
      "mission\n{{\"content\":{{\"hashes\":[\"{}\"],\"uids\":[\"ITEM-M\"]}},\"creatorUid\":\"py-adder\","
      "\"changeType\":\"ADD_CONTENT\",\"missionName\":\"made\",\"missionTool\":\"public\","
      "\"missionCreatorUid\":\"py-owner\",\"missionChatRoom\":\"made-room\","
      "\"missionDescription\":\"made <here>\"}};",
      f.Hash);
  rol(add);
  between = relayedBefore(rol, *q, "marker2");
  // Only the update goes on: the creation it caused is no message of its own.
  EXPECT_EQ(between, std::vector<std::string>{add});
  MissionPtr m = mission(*b, "made");
  ASSERT_TRUE(m) << b->logs();
  EXPECT_EQ(m->CreatorUID, "py-owner");
  EXPECT_EQ(m->ChatRoom, "made-room");
  EXPECT_EQ(m->Description, "made <here>");
  EXPECT_EQ(m->Tool, "public");
  EXPECT_EQ(m->Origin, "PY-NODE");
  EXPECT_EQ(m->Groups, std::vector<std::string>{b->srv->Directory().AnonGroup()});
  EXPECT_EQ(m->Expiration, -1);
  EXPECT_EQ(m->DefaultRole, "MISSION_SUBSCRIBER");
  EXPECT_FALSE(m->GUID.empty());
  ASSERT_EQ(m->Contents.size(), 1u);
  EXPECT_EQ(m->Contents[0].UID, f.UID);
  EXPECT_EQ(m->Contents[0].CreatorUID, "py-adder");
  ASSERT_EQ(m->Items.size(), 1u);
  EXPECT_EQ(m->Items[0].UID, "ITEM-M");
  std::vector<std::pair<std::string, std::string>> changes;
  for (size_t i = 0; i < m->Changes.size(); ++i)
    changes.emplace_back(m->Changes[i].Type, m->Changes[i].CreatorUID);
  EXPECT_EQ(changes,
            (std::vector<std::pair<std::string, std::string>>{
                {"CREATE_MISSION", "py-owner"}, {"ADD_CONTENT", "py-adder"}, {"ADD_CONTENT", "py-adder"}}));
  EXPECT_TRUE(b->logged("federated mission created"));
}

TEST(MissionFederation, LogEntriesFromAFederate) {
  int port = 0;
  auto b = v2NodeWith("bravo", port, "");
  ASSERT_TRUE(b->srv);
  ASSERT_FALSE(b->srv->Config()->federation.allowFederatedDelete);
  auto sendCert = federateCert(*b, "python-fed");
  auto readCert = federateCert(*b, "python-reader");
  auto q = rolReader(*b, *readCert, port);
  auto rol = rolSender(*sendCert, port);
  rol("create mission\n{\"name\":\"notes\"};");
  ASSERT_NE(nextProgram(*q).find(R"("name":"notes")"), std::string::npos) << b->logs();

  // type, the update's id, the entry's own id, content, keywords.
  auto entry = [](const std::string& type, const std::string& id, const std::string& ownId,
                  const std::string& content, const std::string& keywords) {
    return fmt::format(
        "update "
        "mission\n{{\"id\":\"{}\",\"logEntry\":{{\"id\":\"{}\",\"content\":\"{}\",\"creatorUid\":\"py\","
        "\"keywords\":[{}],\"missionNames\":[\"notes\"]}},\"missionUpdateDetailsForLogEntryType\":\"{}\"}};",
        id, ownId, content, keywords, type);
  };
  struct Case {
    std::string what, program;
    bool relayed;
    // What the mission then holds: the entries' contents and the keywords
    // of the first; the changes recorded by this message.
    std::vector<std::string> contents, keywords;
    size_t changes;
  };
  const std::string add = "ADD_UPDATE_LOG_ENTRY", del = "DELETE_LOG_ENTRY";
  const std::vector<Case> cases{
      {"no id at all", entry(add, "", "", "nameless", ""), false, {}, {}, 0},
      {"written, by the entry's own id",
       entry(add, "", "L1", "hi", R"("a","b")"),
       true,
       {"hi"},
       {"a", "b"},
       1},
      {"the same again", entry(add, "L1", "", "hi", R"("a","b")"), false, {"hi"}, {"a", "b"}, 0},
      {"another keyword order", entry(add, "L1", "", "hi", R"("b","a")"), true, {"hi"}, {"b", "a"}, 1},
      {"another content", entry("", "L1", "", "hello", R"("b","a")"), true, {"hello"}, {"b", "a"}, 1},
      {"a second entry", entry(add, "L2", "", "second", ""), true, {"hello", "second"}, {"b", "a"}, 1},
      {"an id it does not hold deleted",
       entry(del, "L9", "", "", ""),
       false,
       {"hello", "second"},
       {"b", "a"},
       0},
      {"deleted, federated deletion off", entry(del, "L1", "", "", ""), true, {"second"}, {}, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const size_t changes = mission(*b, "notes")->Changes.size();
    rol(c.program);
    auto between = relayedBefore(rol, *q, fmt::format("mark{}", i));
    if (c.relayed) {
      EXPECT_EQ(between, std::vector<std::string>{c.program}) << c.what;
    } else {
      EXPECT_TRUE(between.empty()) << c.what << ": " << between.front();
    }
    MissionPtr m = mission(*b, "notes");
    std::vector<std::string> contents;
    for (const auto& l : m->Logs) contents.push_back(l.Content);
    EXPECT_EQ(contents, c.contents) << c.what;
    if (!m->Logs.empty() && m->Logs[0].ID == "L1") {
      EXPECT_EQ(m->Logs[0].Keywords, c.keywords) << c.what;
    }
    EXPECT_EQ(m->Changes.size(), changes + c.changes) << c.what;
  }
}

}  // namespace
}  // namespace kelb::server::test
