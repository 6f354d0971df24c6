// Cross-node delivery and stored files on three kelb-tak processes: TAK
// clients over TCP on each node see each other's events by group name,
// chats reach a recipient on another node, presence shows in the status,
// files uploaded on one node are copied to the others; and a scripted peer
// (python3 websockets) that sends faulty messages and a file that does not
// match its hash.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>

#include "server/cluster/cluster_nodes.hpp"
#include "server/transport/tak_client.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {
namespace {

using kelb::testing::Received;
using kelb::testing::TakClient;

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string isoNow(std::chrono::seconds ahead = 0s) {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

std::string eventXML(const std::string& uid, const std::string& type, const std::string& detail) {
  return fmt::format(R"(<event version="2.0" uid="{}" type="{}" how="m-g" time="{}" start="{}" stale="{}">)"
                     R"(<point lat="1" lon="2" hae="0" ce="9" le="9"/><detail>{}</detail></event>)",
                     uid, type, isoNow(), isoNow(), isoNow(300s), detail);
}

// A client's own position report, which identifies it.
std::string selfReport(const std::string& uid, const std::string& callsign) {
  return eventXML(
      uid, "a-f-G-U-C",
      fmt::format(R"(<contact callsign="{}" endpoint="*:-1:stcp"/><__group name="Cyan" role="Team Member"/>)",
                  callsign));
}

std::string chatTo(const std::string& uid, const std::string& callsign) {
  return eventXML(uid, "b-t-f",
                  fmt::format(R"(<marti><dest callsign="{}"/></marti><remarks>hello</remarks>)", callsign));
}

// Connects over TCP, signs in when a user is given and reports itself.
void connectClient(TakClient& t, const Node& n, const std::string& user, const std::string& uid,
                   const std::string& callsign) {
  ASSERT_TRUE(t.Connect(n.tcp, false)) << n.name;
  if (!user.empty()) {
    ASSERT_TRUE(t.Send(fmt::format(R"(<auth><cot username="{}" password="{}-pass-123" uid="{}"/></auth>)",
                                   user, user, uid)));
  }
  ASSERT_TRUE(t.Send(selfReport(uid, callsign)));
}

// How often uid has arrived so far, after waiting.
int countOf(TakClient& t, const std::string& uid, std::chrono::milliseconds wait) {
  int n = 0;
  for (const Received& r : t.Drain(wait)) n += r.ev.UID == uid ? 1 : 0;
  return n;
}

// The devices a node's status shows for the link to the named node; -1
// without such a row.
int64_t devicesOf(Node& n, const std::string& peer) {
  auto s = n.status();
  if (!s.contains("nodes")) return -1;
  for (const auto& row : s.at("nodes").as_array()) {
    if (row.at("name").as_string() == peer)
      return row.as_object().contains("devices") ? row.at("devices").as_int64() : 0;
  }
  return -1;
}

int64_t pendingChats(Node& n) {
  auto v = parse(n.call("GET", "/api/status").body);
  return v.is_object() && v.as_object().contains("pendingChats") ? v.at("pendingChats").to_number<int64_t>()
                                                                 : -1;
}

void makeUser(Node& n, const std::string& name, const std::string& group) {
  auto r = n.call(
      "POST", "/api/users",
      bj::serialize(bj::object{{"name", name},
                               {"password", name + "-pass-123"},
                               {"groups", group.empty() ? bj::array{} : bj::array{bj::string(group)}}}));
  ASSERT_EQ(r.status / 100, 2) << r.body;
}

// Three nodes: alpha invites, bravo and charlie join.
void formCluster(Node& a, Node& b, Node& c) {
  ASSERT_EQ(join(b, invite(a)).status, 200);
  ASSERT_TRUE(b.linkedTo({"alpha"}, 30s)) << b.logs();
  ASSERT_EQ(join(c, invite(a)).status, 200);
  ASSERT_TRUE(c.linkedTo({"alpha", "bravo"}, 30s)) << bj::serialize(c.status()) << c.logs();
  ASSERT_TRUE(a.linkedTo({"bravo", "charlie"}));
  ASSERT_TRUE(b.linkedTo({"alpha", "charlie"}));
}

TEST(ClusterDeliveryNodes, EventsChatsAndPresenceCrossNodes) {
  Node a("alpha"), b("bravo"), c("charlie");
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  ASSERT_NO_FATAL_FAILURE(c.start());
  // Group bits differ from node to node: Zulu comes first on bravo.
  for (auto [n, g] : {std::pair{&a, "Yankee"}, {&a, "Zulu"}, {&b, "Zulu"}}) {
    auto r = n->call("POST", "/api/groups", bj::serialize(bj::object{{"name", g}}));
    ASSERT_EQ(r.status / 100, 2) << r.body;
  }
  ASSERT_NO_FATAL_FAILURE(formCluster(a, b, c));
  ASSERT_NO_FATAL_FAILURE(makeUser(a, "ann", "Zulu"));
  ASSERT_NO_FATAL_FAILURE(makeUser(a, "bob", "Zulu"));
  ASSERT_NO_FATAL_FAILURE(makeUser(a, "cat", "Yankee"));
  auto hasUser = [](Node& n, const char* u) {
    return n.call("GET", "/api/users").body.find(fmt::format("\"{}\"", u)) != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return hasUser(b, "bob") && hasUser(c, "cat"); }));

  TakClient ann, bob, cat;
  ASSERT_NO_FATAL_FAILURE(connectClient(ann, a, "ann", "uid-ann", "Ann"));
  ASSERT_NO_FATAL_FAILURE(connectClient(bob, b, "bob", "uid-bob", "Bob"));
  ASSERT_NO_FATAL_FAILURE(connectClient(cat, c, "cat", "uid-cat", "Cat"));
  // Presence: each client in its node's row on the two others.
  ASSERT_TRUE(eventually([&] {
    return devicesOf(b, "alpha") == 1 && devicesOf(c, "alpha") == 1 && devicesOf(a, "bravo") == 1 &&
           devicesOf(c, "bravo") == 1 && devicesOf(a, "charlie") == 1 && devicesOf(b, "charlie") == 1;
  })) << bj::serialize(b.status());
  ann.Drain(500ms);
  bob.Drain(0ms);
  cat.Drain(0ms);

  // A marker of Zulu on alpha: bravo's Zulu client once, not charlie's
  // Yankee client, and nothing comes back to alpha.
  ASSERT_TRUE(ann.Send(eventXML("marker-1", "a-h-G", "")));
  ASSERT_TRUE(bob.WaitFor([](const Received& r) { return r.ev.UID == "marker-1"; }, 10s));
  EXPECT_EQ(countOf(bob, "marker-1", 1500ms), 1) << "delivered once";
  EXPECT_EQ(countOf(cat, "marker-1", 300ms), 0);
  EXPECT_EQ(countOf(ann, "marker-1", 300ms), 0);
  // Yankee on charlie reaches only alpha's own Yankee clients: none here.
  ASSERT_TRUE(cat.Send(eventXML("marker-2", "a-h-G", "")));
  EXPECT_EQ(countOf(ann, "marker-2", 1500ms), 0);
  EXPECT_EQ(countOf(bob, "marker-2", 300ms), 0);

  // A chat on bravo for alpha's Ann reaches her once and is kept nowhere.
  ASSERT_TRUE(bob.Send(chatTo("chat-1", "Ann")));
  ASSERT_TRUE(ann.WaitFor([](const Received& r) { return r.ev.UID == "chat-1"; }, 10s));
  EXPECT_EQ(countOf(ann, "chat-1", 1500ms), 1);
  for (Node* n : {&a, &b, &c}) EXPECT_EQ(pendingChats(*n), 0) << n->name;

  // A mission made on alpha, with a subscriber on bravo and one on
  // charlie, each subscribed on its own node: a change on alpha reaches
  // each of them once.
  auto made = a.call("PUT", "/Marti/api/missions/ops?creatorUid=uid-ann&group=Zulu&group=Yankee");
  ASSERT_EQ(made.status / 100, 2) << made.body;
  auto subscribers = [](Node& n) { return n.call("GET", "/Marti/api/missions/ops/subscriptions").body; };
  ASSERT_TRUE(eventually([&] {
    return b.call("GET", "/Marti/api/missions/ops").status == 200 &&
           c.call("GET", "/Marti/api/missions/ops").status == 200;
  }));
  for (auto [n, user, uid] : {std::tuple{&b, "bob", "uid-bob"}, {&c, "cat", "uid-cat"}}) {
    auto sub = curl({"-X", "PUT", "-u", fmt::format("{0}:{0}-pass-123", user),
                     n->url(fmt::format("/Marti/api/missions/ops/subscription?uid={}", uid))});
    ASSERT_EQ(sub.status / 100, 2) << sub.body;
    // Each subscription is a write of the whole mission: the next waits
    // until this one is everywhere.
    ASSERT_TRUE(eventually([&, uid = uid] {
      return subscribers(a).find(uid) != std::string::npos && subscribers(b).find(uid) != std::string::npos &&
             subscribers(c).find(uid) != std::string::npos;
    })) << subscribers(a);
  }
  bob.Drain(300ms);
  cat.Drain(0ms);
  auto added = a.call("POST", "/Marti/api/missions/ops/contents", R"({"uids": ["pin-1"]})");
  ASSERT_EQ(added.status, 200) << added.body;
  auto notice = [](const Received& r) {
    return r.ev.Type == "t-x-m-c" && r.data.find("pin-1") != std::string::npos;
  };
  for (TakClient* t : {&bob, &cat}) {
    ASSERT_TRUE(t->WaitFor(notice, 10s));
    t->Drain(1000ms);
    EXPECT_EQ(std::count_if(t->got.begin(), t->got.end(), notice), 1);
  }
  EXPECT_EQ(std::count_if(ann.got.begin(), ann.got.end(), notice), 0);

  // Ann leaves: her entry goes on both other nodes.
  ann.Close();
  EXPECT_TRUE(eventually([&] { return devicesOf(b, "alpha") == 0 && devicesOf(c, "alpha") == 0; }))
      << bj::serialize(b.status());
  EXPECT_EQ(devicesOf(a, "bravo"), 1);
}

TEST(ClusterDeliveryNodes, StoredFilesAreCopiedBetweenNodes) {
  // Node ids fix the order of charlie's links: alpha first. Alpha takes
  // files of 1 MiB at most.
  Node a("alpha", {{"nodeId", "00000000000000a1"}, {"limits", bj::object{{"maxUploadMB", 1}}}});
  Node b("bravo", {{"nodeId", "00000000000000a2"}});
  Node c("charlie", {{"nodeId", "00000000000000a3"}});
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  ASSERT_NO_FATAL_FAILURE(c.start());
  ASSERT_NO_FATAL_FAILURE(formCluster(a, b, c));
  const std::string secret(a.config().at("cluster").at("secret").as_string());

  auto upload = [](Node& n, const std::string& name, const std::string& content) {
    const std::string f = n.dir.path + "/" + name;
    std::ofstream(f, std::ios::binary) << content;
    auto r = curl({"-H", n.adminHeader(), "-F", "assetfile=@" + f, n.url("/Marti/sync/upload?name=" + name)});
    EXPECT_EQ(r.status, 200) << r.body;
  };
  auto blobFile = [](Node& n, const std::string& hash) {
    return fs::path(n.dir.path) / "files" / hash.substr(0, 2) / hash;
  };
  auto content = [](Node& n, const std::string& hash) {
    return curl({"-H", n.adminHeader(), n.url("/Marti/sync/content?hash=" + hash)});
  };

  const std::string small = "a plan for tomorrow\n";
  const std::string smallHash = sha256(small);
  upload(a, "plan.txt", small);
  ASSERT_TRUE(eventually([&] {
    return fs::exists(blobFile(c, smallHash)) && fs::exists(blobFile(b, smallHash));
  })) << c.logs();
  auto got = content(c, smallHash);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(sha256(got.body), smallHash);

  // The blob route of a node.
  const std::string blob = fmt::format("https://127.0.0.1:{}/api/cluster/blob/", a.enroll);
  std::string upper = smallHash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string auth, path;
    int status;
    std::string body;
  };
  for (const Case& k : std::vector<Case>{
           {"Cluster " + secret, smallHash, 200, small},
           {"cluster " + secret, smallHash, 200, small},
           {"", smallHash, 403, "forbidden"},
           {"Bearer " + secret, smallHash, 403, "forbidden"},
           {"Cluster " + secret + "x", smallHash, 403, "forbidden"},
           {"Cluster " + secret, upper, 404, "404 page not found"},
           {"Cluster " + secret, smallHash.substr(1), 404, "404 page not found"},
           {"Cluster " + secret, smallHash + "0", 404, "404 page not found"},
           {"Cluster " + secret, std::string(64, '0'), 404, "404 page not found"},
           {"Cluster " + secret, "..%2f..%2fconfig.json", 404, "404 page not found"},
           {"Cluster " + secret, "", 404, "404 page not found"},
       }) {
    std::vector<std::string> args{"-k"};
    if (!k.auth.empty()) args.insert(args.end(), {"-H", "Authorization: " + k.auth});
    args.push_back(blob + k.path);
    auto r = curl(args);
    EXPECT_EQ(r.status, k.status) << k.auth << " " << k.path;
    EXPECT_EQ(r.body, k.body) << k.auth << " " << k.path;
    if (k.status == 200) EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
  }

  // Over alpha's limit: alpha refuses it from every link; charlie finds it
  // missing on alpha, its first link, and takes it from bravo.
  std::string big(2 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  const std::string bigHash = sha256(big);
  upload(b, "big.bin", big);
  ASSERT_TRUE(eventually([&] { return fs::exists(blobFile(c, bigHash)); }, 30s)) << c.logs();
  EXPECT_EQ(sha256(content(c, bigHash).body), bigHash);
  EXPECT_TRUE(a.logHas("store: file larger than 1048576 bytes", 10s)) << a.logs();
  EXPECT_FALSE(fs::exists(blobFile(a, bigHash)));
  EXPECT_TRUE(c.logHas("could not copy a file from another cluster node", 5s));
  const std::string cl = c.logs();
  const auto warn = cl.find("could not copy a file from another cluster node");
  ASSERT_NE(warn, std::string::npos);
  const std::string line = cl.substr(warn, cl.find('\n', warn) - warn);
  EXPECT_NE(line.find("node=alpha"), std::string::npos) << line;
  EXPECT_NE(line.find("file=big.bin"), std::string::npos) << line;
  EXPECT_NE(line.find("HTTP 404"), std::string::npos) << line;

  // With the cluster off the route refuses even the secret.
  ASSERT_EQ(c.call("POST", "/api/cluster/leave").status, 200);
  auto off = curl({"-k", "-H", "Authorization: Cluster " + secret,
                   fmt::format("https://127.0.0.1:{}/api/cluster/blob/{}", c.enroll, smallHash)});
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.body, "forbidden");

  // Wrong guesses on the blob route count against the address like those on
  // the link route: past the limit even the right secret is refused.
  const std::string bravoBlob = fmt::format("https://127.0.0.1:{}/api/cluster/blob/{}", b.enroll, smallHash);
  for (int i = 0; i < 10; ++i) curl({"-k", "-H", "Authorization: Cluster wrong", bravoBlob});
  auto blocked = curl({"-k", "-H", "Authorization: Cluster " + secret, bravoBlob});
  EXPECT_EQ(blocked.status, 429);
}

TEST(ClusterDeliveryNodes, AScriptedPeerSendsFaultsPresenceAndAWrongFile) {
  if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
    GTEST_FAIL() << "python3-websockets is missing";
  }
  Node a("alpha");
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_FALSE(invite(a).empty());
  const std::string secret(a.config().at("cluster").at("secret").as_string());

  // A device of a known user that is not connected: chats for it are kept.
  ASSERT_NO_FATAL_FAILURE(makeUser(a, "far", ""));
  {
    TakClient far;
    ASSERT_NO_FATAL_FAILURE(connectClient(far, a, "far", "uid-far", "FarAway"));
    ASSERT_TRUE(
        eventually([&] { return a.call("GET", "/api/clients").body.find("uid-far") != std::string::npos; }));
  }
  ASSERT_TRUE(
      eventually([&] { return a.call("GET", "/api/clients").body.find("uid-far") == std::string::npos; }));

  // Content stored before: a download that brings these bytes must not touch it.
  const std::string right = "the right content\n", wrong = "other bytes\n";
  const std::string wrongFile = a.dir.path + "/wrong.bin";
  std::ofstream(wrongFile, std::ios::binary) << wrong;
  auto up = curl(
      {"-H", a.adminHeader(), "-F", "assetfile=@" + wrongFile, a.url("/Marti/sync/upload?name=kept.bin")});
  ASSERT_EQ(up.status, 200) << up.body;
  const fs::path files = fs::path(a.dir.path) / "files";
  const std::string rightHash = sha256(right), wrongHash = sha256(wrong);
  ASSERT_TRUE(fs::exists(files / wrongHash.substr(0, 2) / wrongHash));

  TakClient t;
  ASSERT_NO_FATAL_FAILURE(connectClient(t, a, "", "uid-t", "Tee"));
  const std::string ctl = a.dir.path + "/ctl";
  fs::create_directories(ctl);
  kelb::testing::Proc peer(kPython, {::kelb::testing::SourceDir() + "/tests/server/cluster/delivery_peer.py",
                                     fmt::format("wss://127.0.0.1:{}/api/cluster/ws", a.enroll), secret,
                                     a.dir.path + "/certs/ca.pem", a.dir.path + "/certs/server.pem",
                                     a.dir.path + "/certs/server.key", ctl, rightHash, wrongFile});
  auto go = [&](const std::string& phase) { std::ofstream(ctl + "/" + phase) << "go"; };
  ASSERT_TRUE(peer.WaitFor("phase1 sent", 60s)) << peer.out << peer.err;

  // Group names: one this node lacks adds nothing, the others still count;
  // broken events and missions this node lacks are dropped.
  ASSERT_TRUE(t.WaitFor([](const Received& r) { return r.ev.UID == "known-too"; }, 10s));
  for (const Received& r : t.got) {
    EXPECT_NE(r.ev.UID, "only-unknown");
    EXPECT_NE(r.ev.UID, "msub-unknown");
    EXPECT_NE(r.ev.UID, "broken");
  }
  ASSERT_TRUE(eventually([&] { return devicesOf(a, "Scripted") == 3001; })) << bj::serialize(a.status());

  // The recipient's callsign, reported by the peer in another letter case:
  // the chat goes to the peer and is not kept.
  ASSERT_TRUE(t.Send(eventXML("from-t", "a-h-G", "")));
  ASSERT_TRUE(t.Send(chatTo("chat-far-1", "FarAway")));
  // Forwarded once the node has decided not to keep it.
  ASSERT_TRUE(peer.WaitFor("got chat-far-1", 20s)) << peer.out << peer.err;
  go("go2");
  ASSERT_TRUE(peer.WaitFor("phase2 sent", 20s)) << peer.out << peer.err;
  ASSERT_TRUE(t.WaitFor([](const Received& r) { return r.ev.UID == "after-leave"; }, 10s));
  EXPECT_EQ(devicesOf(a, "Scripted"), 3000);
  // No node reports it now: kept as today.
  ASSERT_TRUE(t.Send(chatTo("chat-far-2", "FarAway")));
  ASSERT_TRUE(eventually([&] { return pendingChats(a) >= 1; })) << a.logs();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pendingChats(a), 1) << "only the second chat";

  // A file the peer serves with other content: refused, nothing of it kept.
  go("go3");
  ASSERT_TRUE(peer.WaitFor("phase3 sent", 20s)) << peer.out << peer.err;
  ASSERT_TRUE(a.logHas("downloaded file does not match its hash", 20s)) << a.logs();
  EXPECT_TRUE(a.logHas("could not copy a file from another cluster node"));
  EXPECT_FALSE(fs::exists(files / rightHash.substr(0, 2) / rightHash));
  EXPECT_TRUE(fs::exists(files / wrongHash.substr(0, 2) / wrongHash)) << "what was stored before stays";
  for (const auto& e : fs::recursive_directory_iterator(files)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".upload-")) << e.path();
  }

  go("done");
  ASSERT_EQ(peer.Wait(30s), 0) << peer.out << peer.err;
  const std::string out = peer.out.substr(peer.out.rfind("{\"cots\""));
  auto cots = parse(out).at("cots").as_array();
  auto saw = [&](const char* uid) {
    return std::any_of(cots.begin(), cots.end(), [&](const bj::value& v) { return v.as_string() == uid; });
  };
  EXPECT_TRUE(saw("from-t")) << out;
  EXPECT_TRUE(saw("chat-far-1")) << out;
  EXPECT_TRUE(saw("chat-far-2")) << out;
  EXPECT_FALSE(saw("known-too")) << "what came over the link is not sent back";
}

}  // namespace
}  // namespace kelb::server::test
