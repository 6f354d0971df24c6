// The ExCheck table (templates and checklists, upload and deletion under
// the author and mission-role rules) and the federation table (the
// configured links, their checks, and live links to and from other
// kelb-tak servers on loopback).
#include <regex>

#include <boost/json/serialize.hpp>

#include "fixture.hpp"
#include "server/federation/peer_fixture.hpp"
#include "server/files/resources.hpp"
#include "server/missions/missions.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {
namespace {

namespace bj = boost::json;

std::string testData(const std::string& name) {
  return (fs::path(::kelb::testing::SourceDir()) / "tests" / "data" / "excheck" / name).string();
}

class FtsExCheck : public FtsTest {
 protected:
  bj::object table(const std::string& user) {
    auto v = parse(get(user, "/ExCheckTable"));
    return v.is_object() ? v.at("ExCheck").as_object() : bj::object();
  }
  std::vector<std::string> uids(const std::string& user, const char* part) {
    std::vector<std::string> out;
    bj::object t = table(user);
    for (const auto& e : t[part].as_array()) out.emplace_back(e.at("uid").as_string());
    return out;
  }
  CurlResult upload(const std::string& user, const std::string& path, const std::string& type) {
    return curl({"-u", creds(user), "-H", "Content-Type: " + type, "--data-binary", "@" + path,
                 url("/ExCheckTable")});
  }
  CurlResult remove(const std::string& user, const std::string& part, const std::string& uid) {
    return send(user, "DELETE", "/ExCheckTable", fmt::format(R"({{"ExCheck": {{"{}": [{{"uid": "{}"}}]}}}})", part, uid));
  }
};

TEST_F(FtsExCheck, TemplatesAndChecklists) {
  Start();
  auto empty = get("alice", "/ExCheckTable");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"ExCheck\":{\"Checklists\":[],\"Templates\":[]}}\n");

  auto xml = upload("alice", testData("template.xml"), "application/xml");
  ASSERT_EQ(xml.status, 200) << xml.body;
  EXPECT_EQ(xml.body, "tmpl-walk-1");
  auto csv = upload("alice", testData("template.csv"), "text/csv");
  ASSERT_EQ(csv.status, 200) << csv.body;
  const std::string csvUID = csv.body;
  EXPECT_EQ(uids("bob", "Templates"), (std::vector<std::string>{"tmpl-walk-1", csvUID}));
  const auto row = table("bob")["Templates"].as_array()[0].as_object();
  EXPECT_EQ(row.at("name"), "Perimeter walk");
  EXPECT_EQ(row.at("description"), "Night walk & gate check");
  EXPECT_EQ(row.at("callsign"), "ALPHA");
  EXPECT_FALSE(row.at("timestamp").as_string().empty());
  // Templates belong to no group: everyone may use them.
  EXPECT_EQ(uids("carol", "Templates").size(), 2u);

  // A stored template document without its details element.
  auto bare = srv_->Res()->Blobs().PutBytes("<checklist><checklistTasks/></checklist>");
  ASSERT_TRUE(bare);
  ASSERT_TRUE(srv_->Res()->Update(csvUID, [&](Resource& r) {
    r.Hash = *bare;
    r.Size = 40;
    return Ok();
  }));
  const auto bareRow = table("alice")["Templates"].as_array()[1].as_object();
  EXPECT_EQ(bareRow.at("uid").as_string(), csvUID);
  for (const char* k : {"name", "description", "callsign"}) EXPECT_EQ(bareRow.at(k), "") << k;

  // A running checklist, listed with its name twice while it has no description.
  auto start = curl({"-u", creds("alice"), "-X", "POST",
                     url("/Marti/api/excheck/tmpl-walk-1/start?clientUid=ANDROID-A&callsign=AL")});
  ASSERT_EQ(start.status, 200) << start.body;
  std::smatch m;
  const std::string startBody = start.body;
  ASSERT_TRUE(std::regex_search(startBody, m, std::regex("<checklistDetails>[\\s\\S]*?<uid>([^<]+)</uid>")));
  const std::string cl = m[1];
  ASSERT_TRUE(srv_->MissionStore()->Update(cl, [](Mission& ms) {
    ms.Description.clear();
    return Ok();
  }));
  auto checklists = table("bob")["Checklists"].as_array();
  ASSERT_EQ(checklists.size(), 1u) << checklists;
  EXPECT_EQ(checklists[0].at("uid"), cl.c_str());
  EXPECT_EQ(checklists[0].at("name"), cl.c_str());
  EXPECT_EQ(checklists[0].at("template").as_string(), srv_->MissionStore()->Get(cl)->Parent);
  EXPECT_TRUE(uids("carol", "Checklists").empty());

  // The system mission is no checklist and is never deleted as one.
  for (const char* user : {"alice", "admin"}) {
    auto r = remove(user, "Checklists", "exchecktemplates");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "deleted");
  }
  EXPECT_TRUE(srv_->MissionStore()->Get("exchecktemplates"));
  // bob may neither delete alice's template nor, as a plain subscriber,
  // her checklist; carol cannot even see them.
  for (const char* user : {"bob", "carol"}) {
    EXPECT_EQ(remove(user, "Templates", "tmpl-walk-1").body, "deleted");
    EXPECT_EQ(remove(user, "Checklists", cl).body, "deleted");
  }
  EXPECT_EQ(uids("alice", "Templates").size(), 2u);
  EXPECT_EQ(uids("alice", "Checklists").size(), 1u);
  // Bad shapes skip quietly.
  for (const char* body : {R"({"ExCheck": [1]})", R"({"ExCheck": {"Templates": "x", "Checklists": [7, null]}})",
                           R"({"ExCheck": {"Templates": [{"uid": 5}]}})", "{}"}) {
    auto r = send("alice", "DELETE", "/ExCheckTable", body);
    EXPECT_EQ(r.status, 200) << body;
  }
  EXPECT_EQ(uids("alice", "Templates").size(), 2u);

  // The author deletes both; the checklist goes with its cached items.
  EXPECT_EQ(remove("alice", "Templates", "tmpl-walk-1").body, "deleted");
  EXPECT_EQ(uids("alice", "Templates"), std::vector<std::string>{csvUID});
  EXPECT_FALSE(srv_->Res()->Get("tmpl-walk-1"));
  EXPECT_EQ(remove("alice", "Checklists", cl).body, "deleted");
  EXPECT_FALSE(srv_->MissionStore()->Get(cl));
  EXPECT_TRUE(uids("alice", "Checklists").empty());
}

// ---- federation table

class FtsFederation : public FtsTest {
 protected:
  bj::object fedTable() {
    auto v = parse(get("admin", "/FederationTable"));
    return v.is_object() ? v.as_object() : bj::object();
  }
  CurlResult fed(const std::string& method, const std::string& body) {
    return send("admin", method, "/FederationTable", body);
  }
};

TEST_F(FtsFederation, LinksAddedChangedAndRemoved) {
  Start();
  // Only the first link is on: it dials a closed port of this machine.
  const int closed = kelb::testing::FreePort();
  auto add = fed("POST", fmt::format(R"({{"outgoingFederations": [{{"name": "n1", "address": "127.0.0.1", "port": {}}},
      {{"id": "n2", "address": "10.0.0.6", "port": 9001, "status": "DISABLED"}},
      {{"name": "n3", "address": "fd00::7", "port": "9100", "protocol": "v2", "status": "disabled"}}, "skipped"]}})",
                                     closed));
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(add.body, "federations updated");
  auto peers = srv_->Config()->peers;
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].url, fmt::format("fed://127.0.0.1:{}", closed));
  EXPECT_TRUE(peers[0].enabled);
  EXPECT_EQ(peers[0].direction, "both");
  EXPECT_EQ(peers[1].url, "fed2://10.0.0.6:9001");
  EXPECT_FALSE(peers[1].enabled);
  EXPECT_EQ(peers[2].url, "fed2://[fd00::7]:9100");

  auto t = fedTable();
  ASSERT_EQ(t["federations"].as_array().size(), 3u) << t;
  EXPECT_TRUE(t["activeFederations"].as_array().empty());
  bj::object first = t["federations"].as_array()[0].as_object();
  EXPECT_TRUE(first.at("lastError").is_string());
  first["lastError"] = "";
  EXPECT_EQ(bj::serialize(first),
            fmt::format(R"({{"address":"127.0.0.1","fallBack":false,"id":"n1","lastError":"","maxRetries":0,"name":"n1",)"
                        R"("port":{0},"reconnectInterval":30,"status":"Enabled","url":"fed://127.0.0.1:{0}"}})",
                        closed));
  EXPECT_EQ(t["federations"].as_array()[1].at("status"), "Disabled");
  EXPECT_EQ(t["federations"].as_array()[1].at("port"), 9001);
  EXPECT_EQ(t["federations"].as_array()[2].at("address"), "fd00::7");

  // Refusals change nothing of the body.
  struct Case {
    std::string body, error;
  } bad[] = {
      {R"({"outgoingFederations": [{"name": "n4", "address": "10.0.0.8"}, {"name": "n1", "address": "10.0.0.9"}]})",
       "a link named \"n1\" already exists"},
      {R"({"outgoingFederations": [{"name": "n4"}]})", "name and address are required"},
      {R"({"outgoingFederations": [{"name": "n4", "address": "user:pw@10.0.0.8"}]})",
       "address must be a host name or an IP address"},
      {R"({"outgoingFederations": [{"name": "n4", "address": "10.0.0.8/x"}]})",
       "address must be a host name or an IP address"},
      {R"({"outgoingFederations": [{"name": "n4", "address": "h?x#y"}]})",
       "address must be a host name or an IP address"},
      {R"({"outgoingFederations": [{"name": "n4", "address": "a b"}]})",
       "address must be a host name or an IP address"},
      {R"({"outgoingFederations": [{"name": "n4", "address": "a\u0001b"}]})",
       "address must be a host name or an IP address"},
      {fmt::format(R"({{"outgoingFederations": [{{"name": "n4", "address": "{}"}}]}})",
                   std::string(254, 'a')),
       "address must be a host name or an IP address"},
      {R"({"outgoingFederations": [{"name": "n4", "address": "10.0.0.8", "port": 70000}]})",
       "port must be between 1 and 65535"},
      {R"({"outgoingFederations": [{"name": "n4", "address": "10.0.0.8", "port": -3}]})",
       "port must be between 1 and 65535"},
      {R"({"federations": [{"id": "x", "status": "disabled"}]})", "no federation \"x\""},
      {R"({"federations": [{"id": "n1", "name": "n2"}]})", "a link named \"n2\" already exists"},
  };
  for (const Case& c : bad) {
    auto r = fed(c.body.find("outgoing") != std::string::npos ? "POST" : "PUT", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.error) << c.body;
    EXPECT_EQ(srv_->Config()->peers, peers) << c.body;
  }
  // Lists that are no lists are nothing to do.
  for (const char* body : {R"({"outgoingFederations": 5})", R"({"federations": {"id": "n1"}})", "{}"}) {
    EXPECT_EQ(fed("POST", body).status, 200) << body;
    EXPECT_EQ(fed("PUT", body).status, 200) << body;
  }
  EXPECT_EQ(srv_->Config()->peers, peers);
  EXPECT_EQ(send("alice", "GET", "/FederationTable", "").status, 403);

  // Port 0 is the default port.
  ASSERT_EQ(fed("POST", R"({"outgoingFederations": [{"name": "n5", "address": "h5.example", "port": 0, "status": "DISABLED"}]})").status,
            200);
  EXPECT_EQ(srv_->Config()->peers.back().url, "fed://h5.example:9000");
  EXPECT_FALSE(srv_->Config()->peers.back().enabled);

  // Rename and disable; delete.
  auto put = fed("PUT", R"({"federations": [{"id": "n1", "name": "n9", "status": "DISABLED"}]})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(srv_->Config()->peers[0].name, "n9");
  EXPECT_FALSE(srv_->Config()->peers[0].enabled);
  EXPECT_EQ(fed("DELETE", R"({"federations": [{"id": "nobody"}]})").body, "federations updated");
  EXPECT_EQ(srv_->Config()->peers.size(), 4u);
  EXPECT_EQ(fed("DELETE", R"({"federations": [{"name": "n9"}, {"id": "n5"}]})").status, 200);
  EXPECT_EQ(srv_->Config()->peers.size(), 2u);

  // A password in a configured URL is never shown.
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) {
    PeerConfig p;
    p.name = "secret";
    p.url = "tls://user:hunter22@10.0.0.9:8089";
    p.enabled = false;
    c.peers.push_back(p);
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  auto shown = get("admin", "/FederationTable");
  EXPECT_EQ(shown.body.find("hunter22"), std::string::npos) << shown.body;
  EXPECT_NE(shown.body.find(R"("address":"10.0.0.9")"), std::string::npos) << shown.body;
}

TEST_F(FtsFederation, LiveLinksBothWays) {
  withFederation_ = true;
  Start(R"(, "federation": {"enabled": true})");
  const std::string ourCA = (fs::path(root_) / "certs" / "ca.pem").string();

  // bravo listens; this server dials it through the table.
  int bravoPort = 0;
  auto bravo = fedNode("bravo", bravoPort, [&](Config& c) { c.federation.trustedCAs = {ourCA}; });
  ASSERT_TRUE(bravo->srv);
  auto [c1, st1] = srv_->UpdateConfig([&](Config& c) {
    c.federation.trustedCAs = {caPath(*bravo)};
    return Ok();
  });
  ASSERT_TRUE(st1);
  auto add = fed("POST", fmt::format(R"({{"outgoingFederations": [{{"name": "to-bravo", "address": "127.0.0.1",
                                        "port": {}}}]}})",
                                     bravoPort));
  ASSERT_EQ(add.status, 200) << add.body;

  // charlie dials this server.
  auto charlie = fedDialer("charlie", fed_, ourCA);
  ASSERT_TRUE(charlie->srv);
  auto [c2, st2] = srv_->UpdateConfig([&](Config& c) {
    c.federation.trustedCAs = {caPath(*bravo), caPath(*charlie)};
    return Ok();
  });
  ASSERT_TRUE(st2);

  auto activeOf = [&](std::string_view initiator) {
    std::vector<bj::object> out;
    bj::object t = fedTable();
    for (const auto& e : t["activeFederations"].as_array()) {
      if (e.at("initiator").as_string() == initiator) out.push_back(e.as_object());
    }
    return out;
  };
  ASSERT_TRUE(until([&] { return activeOf("Self").size() == 1 && activeOf("Remote").size() == 1; }, 30s))
      << bj::serialize(fedTable());
  auto self = activeOf("Self")[0];
  EXPECT_EQ(self.at("id"), "to-bravo");
  EXPECT_EQ(self.at("address"), "127.0.0.1");
  EXPECT_EQ(self.at("port"), bravoPort);
  auto remote = activeOf("Remote")[0];
  EXPECT_EQ(remote.at("port"), 0);
  // Only the dialled link is a configured one.
  auto t = fedTable();
  ASSERT_EQ(t["federations"].as_array().size(), 1u);
  EXPECT_EQ(t["federations"].as_array()[0].at("name"), "to-bravo");
}

}  // namespace
}  // namespace kelb::server::test
