// Cluster nodes as a person runs them: kelb-tak processes on loopback, each
// with its own data directory and enrollment port, driven with curl through
// invite, join, replication, refusals and leave; and a scripted peer (python3
// websockets) that speaks the link protocol with chosen messages.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "cmd/proc.hpp"
#include "server/cluster/cluster_nodes.hpp"
#include "server/core/server.hpp"
#include "server/http/support.hpp"
#include "server/identity/secrets.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {
namespace {

TEST(ClusterNodes, InviteJoinReplicateAndLeave) {
  Node a("alpha"), b("bravo"), c("charlie");
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  ASSERT_NO_FATAL_FAILURE(c.start());

  auto off = a.status();
  EXPECT_EQ(off.at("enabled").as_bool(), false);
  EXPECT_EQ(off.at("url").as_string(), a.nodeURL());
  EXPECT_TRUE(off.at("nodes").as_array().empty());
  EXPECT_EQ(a.call("GET", "/api/cluster", "", "nobody:wrong").status, 401);

  const std::string code = invite(a);
  ASSERT_TRUE(code.starts_with("kelb-tak-cluster:")) << code;
  EXPECT_EQ(invite(a), code) << "an unchanged node gives the same code";
  auto cluster = a.config().at("cluster").as_object();
  const std::string secret(cluster.at("secret").as_string());
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_TRUE(cluster.at("enabled").as_bool());
  EXPECT_EQ(a.call("POST", "/api/cluster/invite").headers["cache-control"], "no-store");

  // Refused codes change nothing.
  const std::string caBefore = readFile(fs::path(b.dir.path) / "certs/ca.pem");
  struct Bad {
    std::string code, error;
  };
  auto payload = unbase64Url(code.substr(17));
  ASSERT_TRUE(payload);
  auto fields = parse(*payload).as_object();
  {
    Node other("other");  // only its authority is used
    ASSERT_NO_FATAL_FAILURE(other.start());
    auto foreign = parse(*unbase64Url(invite(other).substr(17))).as_object();
    fields["caKey"] = foreign.at("caKey");
  }
  const std::string mismatched = "kelb-tak-cluster:" + base64Url(bj::serialize(fields));
  for (const Bad& bad : std::vector<Bad>{
           {"abc", "this is not a cluster code (it should start with kelb-tak-cluster:)"},
           {code.substr(0, code.size() / 2), "the cluster code is damaged; copy it again in full"},
           {"kelb-tak-cluster:***", "the cluster code is damaged; copy it again in full"},
           {mismatched,
            "the cluster code's certificate authority is not valid: pki: private key does not match the "
            "certificate"},
       }) {
    auto r = join(b, bad.code);
    EXPECT_EQ(r.status, 400) << bad.error;
    EXPECT_EQ(errorOf(r), bad.error);
  }
  auto own = join(a, code);
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(errorOf(own), "this code was created on this server; use it on the server that should join");
  EXPECT_EQ(join(b, std::string(1100000, 'x')).status, 400);
  EXPECT_EQ(readFile(fs::path(b.dir.path) / "certs/ca.pem"), caBefore);
  EXPECT_EQ(b.call("POST", "/api/cluster/join", "not json").status, 400);

  // The node socket refuses anything but the secret.
  const std::string ws = fmt::format("https://127.0.0.1:{}/api/cluster/ws", a.enroll);
  for (const std::string& h :
       {std::string(), "Basic " + secret, "Cluster " + secret + "x", "Cluster" + secret}) {
    std::vector<std::string> args{"-k"};
    if (!h.empty()) args.insert(args.end(), {"-H", "Authorization: " + h});
    args.push_back(ws);
    auto r = curl(args);
    EXPECT_EQ(r.status, 403) << h;
    EXPECT_EQ(r.body, "forbidden") << h;
  }
  auto lower = curl({"-k", "-H", "Authorization: cluster " + secret, ws});
  EXPECT_NE(lower.status, 403) << "the scheme matches in any case";

  // The join: the code may be broken over lines.
  std::string broken;
  for (size_t i = 0; i < code.size(); i += 60) broken += "  " + code.substr(i, 60) + "\n";
  auto joined = join(b, broken);
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(parse(joined.body), parse(R"({"ok":true,"restarting":true})"));
  ASSERT_TRUE(b.logHas("joined cluster; restarting with the cluster certificate authority", 10s)) << b.logs();
  EXPECT_EQ(readFile(fs::path(b.dir.path) / "certs/ca.pem"), readFile(fs::path(a.dir.path) / "certs/ca.pem"));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(fs::path(b.dir.path) / "certs")) {
    if (e.path().filename().string().starts_with("ca-before-join-")) kept = true;
  }
  EXPECT_TRUE(kept) << "the replaced authority is kept";
  ASSERT_TRUE(a.linkedTo({"bravo"})) << bj::serialize(a.status()) << a.logs();
  ASSERT_TRUE(b.linkedTo({"alpha"})) << bj::serialize(b.status()) << b.logs();
  EXPECT_TRUE(a.logHas("cluster node connected"));
  EXPECT_TRUE(b.logHas("cluster node in sync", 5s));
  // The joined node's first password went with its own account: the file
  // that kept it goes too, and the log names the account now in force.
  const fs::path bFirst = fs::path(b.dir.path) / "admin-password.txt";
  EXPECT_TRUE(eventually([&] { return !fs::exists(bFirst); })) << b.logs();
  EXPECT_TRUE(b.logHas("the initial password file is removed", 5s)) << b.logs();
  EXPECT_TRUE(b.logHas("user=admin"));
  EXPECT_TRUE(fs::exists(fs::path(a.dir.path) / "admin-password.txt")) << "the cluster's own stays";
  {
    // The cluster command against the running server.
    auto st = kelb::testing::RunBin({"cluster", "status", "--data", a.dir.path});
    EXPECT_EQ(st.status, 0) << st.err;
    const std::string row =
        fmt::format("  {:<28} {:<11} bravo  devices 0  messages in ", b.nodeURL(), "connected");
    EXPECT_TRUE(st.out.starts_with(fmt::format("This node: {}\n{}", a.nodeURL(), row))) << st.out;
  }

  // The joined node's enrollment port now shows a certificate of the shared authority.
  {
    const std::string cmd = fmt::format(
        "openssl s_client -connect 127.0.0.1:{} -CAfile {}/certs/ca.pem -verify_return_error </dev/null 2>&1",
        b.enroll, a.dir.path);
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_TRUE(f);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  }

  // Replication: a user made on A signs in on B; a deletion reaches B too.
  auto made = a.call("POST", "/api/users", R"({"name":"carol","password":"carol-pass-123"})");
  ASSERT_EQ(made.status / 100, 2) << made.body;
  // Polled through the administrator: failed sign-ins would count against the address.
  auto hasCarol = [](Node& n) {
    return n.call("GET", "/api/users").body.find("\"carol\"") != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return hasCarol(b); }));
  EXPECT_EQ(b.call("GET", "/api/me", "", "carol:carol-pass-123").status, 200);
  // A group made on B arrives on A.
  auto group = b.call("POST", "/api/groups", R"({"name":"Bravo Team"})");
  ASSERT_EQ(group.status / 100, 2) << group.body;
  EXPECT_TRUE(
      eventually([&] { return a.call("GET", "/api/groups").body.find("Bravo Team") != std::string::npos; }));

  // C joins through A, learns B from A and dials it.
  auto third = join(c, invite(a));
  ASSERT_EQ(third.status, 200) << third.body;
  ASSERT_TRUE(c.linkedTo({"alpha", "bravo"}, 30s)) << bj::serialize(c.status()) << c.logs();
  ASSERT_TRUE(a.linkedTo({"bravo", "charlie"})) << bj::serialize(a.status());
  ASSERT_TRUE(b.linkedTo({"alpha", "charlie"})) << bj::serialize(b.status());
  ASSERT_TRUE(eventually([&] { return hasCarol(c); })) << "the snapshot brings what was made before";
  EXPECT_EQ(c.call("GET", "/api/me", "", "carol:carol-pass-123").status, 200);

  ASSERT_EQ(a.call("DELETE", "/api/users/carol").status / 100, 2);
  EXPECT_TRUE(eventually([&] { return !hasCarol(b) && !hasCarol(c); }));
  EXPECT_EQ(c.call("GET", "/api/me", "", "carol:carol-pass-123").status, 401);
  EXPECT_EQ(b.call("GET", "/api/me", "", "carol:carol-pass-123").status, 401);

  // C leaves: its links end; the others keep theirs, and still list it as
  // a member without a link.
  auto left = c.call("POST", "/api/cluster/leave");
  ASSERT_EQ(left.status, 200) << left.body;
  EXPECT_EQ(parse(left.body), parse(R"({"ok":true})"));
  EXPECT_TRUE(a.linkedTo({"bravo"})) << bj::serialize(a.status());
  EXPECT_TRUE(b.linkedTo({"alpha"})) << bj::serialize(b.status());
  EXPECT_EQ(c.status().at("enabled").as_bool(), false);
  for (Node* n : {&a, &b}) {
    auto gone = n->row("charlie");
    ASSERT_FALSE(gone.empty()) << bj::serialize(n->status());
    EXPECT_NE(gone.at("state").as_string(), "connected");
    EXPECT_EQ(gone.at("url").as_string(), c.nodeURL());
    EXPECT_TRUE(gone.at("lastLink").is_string()) << bj::serialize(gone);
  }

  for (Node* n : {&a, &b, &c}) {
    const std::string log = n->logs();
    EXPECT_EQ(log.find(secret), std::string::npos) << n->name;
    EXPECT_EQ(log.find(code.substr(17, 40)), std::string::npos) << n->name;
  }
}

// Node 2 is down long enough for the others' dial loops to reach their
// longest wait; when it starts again every link is back at once, whoever
// dialed it before.
TEST(ClusterNodes, ARestartedNodeRejoinsEveryLinkAtOnce) {
  Node a("alpha"), b("bravo"), c("charlie");
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  ASSERT_NO_FATAL_FAILURE(c.start());
  ASSERT_EQ(join(b, invite(a)).status, 200);
  ASSERT_TRUE(b.linkedTo({"alpha"}, 30s)) << bj::serialize(b.status()) << b.logs();
  ASSERT_EQ(join(c, invite(a)).status, 200);
  ASSERT_TRUE(c.linkedTo({"alpha", "bravo"}, 30s)) << bj::serialize(c.status()) << c.logs();
  ASSERT_TRUE(a.linkedTo({"bravo", "charlie"})) << bj::serialize(a.status());
  ASSERT_TRUE(b.linkedTo({"alpha", "charlie"})) << bj::serialize(b.status());
  const std::string bravoID(b.status().at("node").as_string());

  b.stop();
  // While it is away the others list it with the time its link ended:
  // charlie, which dialed it, as a loop that keeps trying; alpha, which it
  // dialed, as a member that has not come back.
  bj::object seenByC, seenByA;
  ASSERT_TRUE(eventually([&] {
    seenByC = c.row("bravo");
    seenByA = a.row("bravo");
    return !seenByC.empty() && seenByC.at("state").as_string() == "connecting" &&
           !seenByC.at("error").as_string().empty() && seenByC.at("error").as_string() != "connecting" &&
           !seenByA.empty() && seenByA.at("state").as_string() == "disconnected";
  })) << bj::serialize(c.status())
      << bj::serialize(a.status());
  for (const bj::object* row : {&seenByC, &seenByA}) {
    EXPECT_EQ(row->at("node").as_string(), bravoID);
    EXPECT_EQ(row->at("url").as_string(), b.nodeURL());
    EXPECT_TRUE(row->at("lastLink").is_string()) << bj::serialize(*row);
  }
  // 35 seconds down: the loops' waits have grown to 30 seconds.
  const auto back = std::chrono::steady_clock::now() + 35s;
  while (std::chrono::steady_clock::now() < back) {
    a.drain();
    c.drain();
    std::this_thread::sleep_for(200ms);
  }

  ASSERT_NO_FATAL_FAILURE(b.start());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(b.linkedTo({"alpha", "charlie"}, 3s, false)) << bj::serialize(b.status()) << b.logs();
  EXPECT_TRUE(c.linkedTo({"alpha", "bravo"}, 3s, false)) << bj::serialize(c.status()) << c.logs();
  EXPECT_TRUE(a.linkedTo({"bravo", "charlie"}, 3s, false)) << bj::serialize(a.status());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // One link per pair, and it holds: nobody keeps redialing a linked member.
  for (Node* n : {&a, &b, &c}) {
    const std::vector<std::string> others = n == &a ? std::vector<std::string>{"bravo", "charlie"}
                                                    : (n == &b ? std::vector<std::string>{"alpha", "charlie"}
                                                               : std::vector<std::string>{"alpha", "bravo"});
    EXPECT_TRUE(n->linkedTo(others)) << n->name << bj::serialize(n->status());
  }
  const std::string before = c.logs();
  auto count = [](const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  const size_t connectedBefore = count(before, "cluster node connected");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count(c.logs(), "cluster node connected"), connectedBefore) << c.logs();
  EXPECT_TRUE(c.linkedTo({"alpha", "bravo"}));

  // A change on charlie reaches bravo over the new link.
  ASSERT_EQ(c.call("POST", "/api/groups", R"({"name":"Charlie Team"})").status / 100, 2);
  EXPECT_TRUE(eventually(
      [&] { return b.call("GET", "/api/groups").body.find("Charlie Team") != std::string::npos; }, 10s));
}

}  // namespace
}  // namespace kelb::server::test

namespace kelb::server::test {
namespace {

// Users' failed sign-ins and wrong cluster secrets are counted apart: a
// member never loses its link to someone mistyping a password at the same
// address, and guessing the secret is throttled on its own.
TEST(ClusterNodes, SignInFailuresAndWrongSecretsAreCountedApart) {
  Node a("alpha");
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_FALSE(invite(a).empty());
  const std::string secret(a.config().at("cluster").at("secret").as_string());
  ASSERT_EQ(a.call("POST", "/api/users", R"({"name":"dave","password":"dave-pass-123"})").status / 100, 2);
  const std::string ws = fmt::format("https://127.0.0.1:{}/api/cluster/ws", a.enroll);
  auto link = [&](const std::string& from, const std::string& presented) {
    return curl({"-k", "--interface", from, "-H", "Authorization: Cluster " + presented, ws}).status;
  };
  auto me = [&](const std::string& from, const std::string& creds) {
    return curl({"--interface", from, "-u", creds, a.url("/api/me")}).status;
  };

  // Ten failed sign-ins lock 127.0.0.1 out for users, not for the cluster.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(me("127.0.0.1", "dave:wrong-password"), 401) << i;
  EXPECT_EQ(me("127.0.0.1", "dave:dave-pass-123"), 429);
  const int linked = link("127.0.0.1", secret);
  EXPECT_NE(linked, 403);
  EXPECT_NE(linked, 429);

  // Ten wrong secrets from 127.0.0.2 lock that address out of the link,
  // the right secret too, and leave its users alone.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(link("127.0.0.2", secret + "x"), 403) << i;
  EXPECT_EQ(link("127.0.0.2", secret + "x"), 429);
  EXPECT_EQ(link("127.0.0.2", secret), 429);
  EXPECT_EQ(me("127.0.0.2", "dave:dave-pass-123"), 200);
  EXPECT_NE(link("127.0.0.1", secret), 429) << "another address keeps its link";

  const std::string log = a.logs();
  EXPECT_NE(log.find("cluster link refused: wrong cluster secret remote=127.0.0.2"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST(ClusterNodes, AScriptedPeerSpeaksTheLinkProtocol) {
  if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
    GTEST_FAIL() << "python3-websockets is missing";
  }
  Node a("alpha");
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_FALSE(invite(a).empty());
  auto cfg = a.config();
  const std::string secret(cfg.at("cluster").at("secret").as_string());
  const std::string nodeId(cfg.at("nodeId").as_string());
  const std::string script = ::kelb::testing::SourceDir() + "/tests/server/cluster/peer.py";
  const std::string ws = fmt::format("wss://127.0.0.1:{}/api/cluster/ws", a.enroll);
  kelb::testing::Proc peer(kPython, {script, ws, secret, a.dir.path + "/certs/ca.pem", nodeId, a.nodeURL()});
  ASSERT_EQ(peer.Wait(60s), 0) << peer.out << peer.err;
  auto got = parse(peer.out).as_object();
  EXPECT_EQ(got.at("hello").at("t").as_string(), "hello");
  EXPECT_EQ(got.at("hello").at("node").as_string(), nodeId);
  EXPECT_EQ(got.at("hello").at("name").as_string(), "alpha");
  EXPECT_EQ(got.at("hello").at("url").as_string(), a.nodeURL());
  EXPECT_TRUE(got.at("selfClosed").as_bool());
  EXPECT_EQ(got.at("firstAfterHello").as_string(), "members");
  EXPECT_TRUE(got.at("members").as_array().empty()) << "the peer's own URL is left out";
  EXPECT_GT(got.at("kvs").as_int64(), 0) << "the node's snapshot";
  EXPECT_TRUE(got.at("duplicateClosed").as_bool());
  EXPECT_TRUE(got.at("aliveAfterJunk").as_bool());

  // The group took a local bit, the future and empty changes nothing.
  bj::value groups;
  ASSERT_TRUE(eventually([&] {
    groups = parse(a.call("GET", "/api/groups").body);
    return bj::serialize(groups).find("Scripted Group") != std::string::npos;
  }));
  const std::string text = bj::serialize(groups);
  EXPECT_EQ(text.find("Future Group"), std::string::npos);
  EXPECT_EQ(text.find("No Value Group"), std::string::npos);
  EXPECT_EQ(text.find("\"bit\":77"), std::string::npos) << text;
  EXPECT_TRUE(a.logHas("cluster change from the future ignored", 5s));
  // Only the greeting's URL joined the members; no URL of "members" was taken.
  auto after = a.config().at("cluster").as_object();
  EXPECT_EQ(bj::serialize(after.at("members")), R"(["https://127.0.0.1:9"])");
  EXPECT_FALSE(after.contains("dial")) << bj::serialize(after);
  EXPECT_TRUE(a.logHas("cluster node disconnected", 10s));
}

}  // namespace
}  // namespace kelb::server::test

namespace kelb::server::test {
namespace {

// A plain CoT connection to a node's TCP port.
struct CoTSender {
  explicit CoTSender(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~CoTSender() { ::close(fd); }
  // One event of uid for the mission; n makes every event a new text.
  bool send(const std::string& uid, const std::string& mission, int64_t n) {
    const std::string ev = fmt::format(
        R"(<event version="2.0" uid="{}" type="a-f-G" how="h-g-i-g-o" time="2026-01-01T00:00:00.000Z" )"
        R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z"><point lat="1.5" lon="2" )"
        R"(hae="0" ce="9" le="9"/><detail><remarks>change {}</remarks><marti><dest mission="{}"/></marti>)"
        R"(</detail></event>)",
        uid, n, mission);
    return ::send(fd, ev.data(), ev.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ev.size());
  }
  int fd = -1;
  bool ok = false;
};

// The names of the node's links, connected or not.
std::vector<std::string> linkNames(Node& n) {
  std::vector<std::string> out;
  auto s = n.status();
  if (!s.contains("nodes")) return out;
  for (const auto& row : s.at("nodes").as_array()) out.emplace_back(row.at("name").as_string());
  return out;
}

bool hasLink(Node& n, const std::string& name) {
  auto l = linkNames(n);
  return std::find(l.begin(), l.end(), name) != l.end();
}

// Peers that misbehave in time: a greeting that never comes is closed after
// 20 seconds; a peer that stops reading during the snapshot only makes the
// snapshot wait; one that stops reading while live changes flow is dropped
// once its live queue is full, and a peer that reads keeps its link.
TEST(ClusterNodes, SilentAndSlowPeers) {
  if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
    GTEST_FAIL() << "python3-websockets is missing";
  }
  Node a("alpha", true);
  {
    // A snapshot far larger than the socket buffers and the snapshot queue.
    fs::create_directories(fs::path(a.dir.path) / "db");
    std::ofstream items(fs::path(a.dir.path) / "db/mission-cot.jsonl", std::ios::binary);
    const std::string pad(200, 'x');
    for (int i = 0; i < 20000; ++i) {
      items
          << fmt::format(
                 R"({{"k":"stored\u0000item-{}","v":"<event uid=\"item-{}\"><detail><remarks>{}</remarks></detail></event>"}})",
                 i, i, pad)
          << "\n";
    }
  }
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_FALSE(invite(a).empty());
  ASSERT_EQ(a.call("PUT", "/Marti/api/missions/slow?creatorUid=TEST-1").status / 100, 2);
  auto cfg = a.config();
  const std::string secret(cfg.at("cluster").at("secret").as_string());
  const std::string ctrl = a.dir.path + "/peer-control";
  fs::create_directories(ctrl);
  const std::string script = ::kelb::testing::SourceDir() + "/tests/server/cluster/slow_peer.py";
  const std::string ws = fmt::format("wss://127.0.0.1:{}/api/cluster/ws", a.enroll);
  const auto started = std::chrono::steady_clock::now();
  kelb::testing::Proc peer(kPython, {script, ws, secret, a.dir.path + "/certs/ca.pem", "127.0.0.1",
                                     std::to_string(a.enroll), ctrl, "6"});
  struct End {
    std::string f;
    ~End() { std::ofstream{f}; }
  } end{ctrl + "/end"};

  // The stalled peer's link stands while its snapshot waits for it.
  ASSERT_TRUE(eventually([&] { return hasLink(a, "stalled-peer") && hasLink(a, "steady-peer"); }))
      << bj::serialize(a.status()) << peer.err;
  CoTSender cot(a.tcp);
  ASSERT_TRUE(cot.ok);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(cot.send("live-1", "slow", i));
  ASSERT_TRUE(eventually([&] { return fs::exists(ctrl + "/synced"); }, 60s)) << peer.err << a.logs();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_TRUE(hasLink(a, "stalled-peer")) << "a snapshot that waits drops nothing";
  EXPECT_FALSE(a.logHas("cluster link is too slow; dropping it"));

  // What the steady peer has read, and whether it has caught up.
  struct Read {
    int64_t kvs = 0;
    bool idle = false;
  };
  auto steadyRead = [&] {
    std::ifstream f(ctrl + "/steady-kvs");
    Read r;
    std::string state;
    if (f >> r.kvs >> state) r.idle = state == "idle";
    return r;
  };
  ASSERT_TRUE(eventually([&] { return steadyRead().kvs >= 20000; }, 60s)) << steadyRead().kvs;

  // Now the stalled peer reads nothing at all: a steady stream of changes
  // fills its live queue and the node lets it go; the steady peer, which
  // reads, stays. Each batch waits until the steady peer has caught up, so
  // that a busy machine cannot make it a slow reader too.
  int64_t n = 50;
  ASSERT_TRUE(eventually(
      [&] {
        const int64_t before = steadyRead().kvs;
        for (int i = 0; i < 500; ++i) {
          if (!cot.send("live-1", "slow", n++)) return false;
        }
        eventually(
            [&] {
              auto r = steadyRead();
              return r.idle && r.kvs > before;
            },
            20s);
        return a.logHas("cluster link is too slow; dropping it");
      },
      120s))
      << a.logs();
  EXPECT_TRUE(eventually([&] { return !hasLink(a, "stalled-peer"); }));
  EXPECT_TRUE(hasLink(a, "steady-peer")) << bj::serialize(a.status());
  // Each mission event fills three places of the stalled peer's live queue:
  // the item's change, the event itself and its mission notice. The steady
  // peer gets the live changes too; the run ends once it has read them.
  constexpr int64_t kSteadyWants = 20000 + 8192 / 3;
  EXPECT_TRUE(eventually([&] { return steadyRead().kvs >= kSteadyWants; }, 60s)) << steadyRead().kvs;
  { std::ofstream{ctrl + "/end"}; }
  ASSERT_EQ(peer.Wait(90s), 0) << peer.out << peer.err;
  auto got = parse(peer.out).as_object();
  EXPECT_GE(got.at("stalledSnapshotKvs").as_int64(), 20000);
  EXPECT_TRUE(got.at("steadyOpen").as_bool());
  EXPECT_GE(got.at("steadyKvs").as_int64(), kSteadyWants) << "the steady peer got the live changes too";
  const double silent = got.at("silentClosedAfter").as_double();
  EXPECT_GE(silent, 18.0);
  EXPECT_LE(silent, 40.0);
}

}  // namespace
}  // namespace kelb::server::test
