// The replication rules on real collections in a temporary folder: the
// clock, local stamping, remote applying, snapshots and tombstones.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <vector>

#include "server/cluster/message.hpp"
#include "server/cluster/versions.hpp"
#include "server/identity/directory.hpp"
#include "store/helpers.hpp"

namespace kelb::server {
namespace {

using kelb::store::testing::TempDir;

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kDay = 86400 * kSec;

struct Rec {
  std::string name;
  static constexpr auto fields() { return std::tuple{json::field("name", &Rec::name)}; }
};

TEST(ClusterClock, RisesCarriesNodeBitsAndSaturates) {
  int64_t wall = 1'700'000'000 * kSec;
  const uint32_t bits = clockNodeBits("0123456789abcdef");
  clusterClock c(bits, [&] { return wall; });
  int64_t prev = 0;
  for (int i = 0; i < 3000; ++i) {
    int64_t t = c.tick();
    ASSERT_GT(t, prev);
    ASSERT_GE(t, wall);
    ASSERT_EQ(t & 1023, bits);
    prev = t;
  }
  // A remote version ahead: the next tick lands above it.
  c.observe(wall + 5 * kSec);
  EXPECT_GT(c.tick(), wall + 5 * kSec);
  c.observe(wall);  // lower values change nothing
  EXPECT_GT(c.last(), wall + 5 * kSec);

  // The top: the clock stays at its largest value and never wraps.
  c.observe(std::numeric_limits<int64_t>::max());
  for (int i = 0; i < 3; ++i) {
    int64_t t = c.tick();
    EXPECT_EQ(t, c.top());
    EXPECT_GT(t, 0);
    EXPECT_EQ(t & 1023, bits);
  }
}

TEST(ClusterClock, TwoNodesNeverHandOutEqualValues) {
  const uint32_t a = clockNodeBits("aaaaaaaaaaaaaaaa"), b = clockNodeBits("bbbbbbbbbbbbbbbb");
  ASSERT_NE(a, b);
  int64_t wall = 42 * kSec;
  clusterClock ca(a, [&] { return wall; }), cb(b, [&] { return wall; });
  // Both observed the same version and both write: their stamps differ.
  ca.observe(100 * kSec);
  cb.observe(100 * kSec);
  EXPECT_NE(ca.tick(), cb.tick());
}

struct Node {
  // deferred: the batch's sync waits in `later` until the test runs it.
  explicit Node(std::string id = "node-a", bool deferred = false) {
    auto r = store::Collection<Rec>::Open(dir / "users.jsonl", true);
    users.emplace(std::move(*r));
    auto m = store::Collection<Rec>::Open(dir / "mission-cot.jsonl", false);
    items.emplace(std::move(*m));
    ReplicaDeps d;
    d.enabled = [this] { return on; };
    d.broadcast = [this](const clusterMsg& m) { sent.push_back(m); };
    d.now = [this] { return wall; };
    if (deferred) {
      d.later = [this](std::chrono::milliseconds, std::function<void()> fn) {
        later.push_back(std::move(fn));
      };
    }
    auto rep = clusterReplica::Open(dir / "db/cluster-versions.jsonl", id, std::move(d));
    EXPECT_TRUE(rep) << rep.error().message();
    replica = std::move(*rep);
    replColl u = replicated("users", *users);
    u.after = [this](const std::string& key, const std::string&, bool deleted) {
      after.push_back(key + (deleted ? "-" : "+"));
    };
    replica->add(std::move(u));
    replica->add(replicated("mission-cot", *items));
    replica->install();
  }
  clusterMsg kv(std::string c, std::string k, std::string v, int64_t ts, bool d = false) {
    clusterMsg m;
    m.T = "kv";
    m.C = std::move(c);
    m.K = std::move(k);
    m.V.bytes = std::move(v);
    m.TS = ts;
    m.D = d;
    return m;
  }
  std::string name(const std::string& k) {
    auto r = users->Get(k);
    return r ? r->name : "<absent>";
  }

  TempDir dir;
  bool on = false;
  int64_t wall = 1'700'000'000 * kSec;
  std::optional<store::Collection<Rec>> users, items;
  std::unique_ptr<clusterReplica> replica;
  std::vector<clusterMsg> sent;
  std::vector<std::string> after;
  std::vector<std::function<void()>> later;
};

TEST(ClusterReplica, LocalChangesAreStampedOnceTheLogHoldsAnything) {
  Node n;
  // Never on, log empty: nothing is versioned.
  ASSERT_TRUE(n.users->Put("alice", Rec{"a1"}));
  EXPECT_EQ(n.replica->versionCount(), 0);
  EXPECT_TRUE(n.sent.empty());

  n.on = true;
  ASSERT_TRUE(n.replica->stamp());
  auto v = n.replica->version("users", "alice");
  ASSERT_TRUE(v);
  EXPECT_GE(v->t, n.wall);
  ASSERT_TRUE(n.users->Put("bob", Rec{"b1"}));
  ASSERT_EQ(n.sent.size(), 1u);
  EXPECT_EQ(n.sent[0].C, "users");
  EXPECT_EQ(n.sent[0].K, "bob");
  EXPECT_EQ(n.sent[0].V.bytes, R"({"name":"b1"})");
  EXPECT_EQ(n.sent[0].TS, n.replica->version("users", "bob")->t);

  // Turned off: versions go on, only the broadcast waits.
  n.on = false;
  const int64_t before = n.replica->version("users", "bob")->t;
  ASSERT_TRUE(n.users->Delete("bob"));
  auto tomb = n.replica->version("users", "bob");
  ASSERT_TRUE(tomb);
  EXPECT_TRUE(tomb->d);
  EXPECT_GT(tomb->t, before);
  EXPECT_EQ(n.sent.size(), 1u);
  // A stamp with a log that holds entries does nothing.
  ASSERT_TRUE(n.replica->stamp());
  EXPECT_EQ(n.replica->version("users", "alice")->t, v->t);
}

TEST(ClusterReplica, RemoteChangesFollowLastWriterWins) {
  Node n;
  const int64_t t = n.wall;
  struct Case {
    const char* what;
    clusterMsg m;
    clusterReplica::Applied want;
    std::string name;  // of "k" afterwards
  };
  std::vector<Case> cases = {
      {"first write", n.kv("users", "k", R"({"name":"one"})", t + 10), clusterReplica::Applied::Applied,
       "one"},
      {"older write", n.kv("users", "k", R"({"name":"old"})", t + 5), clusterReplica::Applied::Ignored,
       "one"},
      {"equal version", n.kv("users", "k", R"({"name":"same"})", t + 10), clusterReplica::Applied::Ignored,
       "one"},
      {"newer write", n.kv("users", "k", R"({"name":"two"})", t + 20), clusterReplica::Applied::Applied,
       "two"},
      {"deletion", n.kv("users", "k", "", t + 30, true), clusterReplica::Applied::Applied, "<absent>"},
      {"older write after the tombstone", n.kv("users", "k", R"({"name":"back"})", t + 25),
       clusterReplica::Applied::Ignored, "<absent>"},
      {"not JSON", n.kv("users", "bad", "", t + 40), clusterReplica::Applied::Failed, "<absent>"},
      {"not replicated", n.kv("iconsets", "k", R"({"name":"x"})", t + 50), clusterReplica::Applied::Ignored,
       "<absent>"},
      {"empty key", n.kv("users", "", R"({"name":"x"})", t + 60), clusterReplica::Applied::Ignored,
       "<absent>"},
      {"far future", n.kv("users", "k", R"({"name":"future"})", std::numeric_limits<int64_t>::max()),
       clusterReplica::Applied::Future, "<absent>"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(n.replica->apply(c.m), c.want) << c.what;
    EXPECT_EQ(n.name("k"), c.name) << c.what;
  }
  // None of these went out again, and only applied changes got versions.
  EXPECT_TRUE(n.sent.empty());
  EXPECT_FALSE(n.replica->version("users", "bad"));
  EXPECT_FALSE(n.replica->version("users", ""));
  EXPECT_FALSE(n.replica->version("iconsets", "k"));
  EXPECT_EQ(n.replica->version("users", "k")->t, t + 30);
  EXPECT_EQ(n.after, (std::vector<std::string>{"k+", "k+", "k-"}));
  // The future version was not observed: the clock is near the wall clock.
  EXPECT_LT(n.replica->clock().tick(), t + kDay);
  // A deletion of a key never held still records its tombstone.
  EXPECT_EQ(n.replica->apply(n.kv("users", "never", "", t + 70, true)), clusterReplica::Applied::Applied);
  EXPECT_TRUE(n.replica->version("users", "never")->d);
  // A version up to a day ahead is applied and lifts the clock above it.
  EXPECT_EQ(n.replica->apply(n.kv("users", "k", R"({"name":"ahead"})", t + kDay / 2)),
            clusterReplica::Applied::Applied);
  EXPECT_GT(n.replica->clock().tick(), t + kDay / 2);
}

TEST(ClusterReplica, JoinStampsVersionOneSoTheClusterWins) {
  Node n;
  ASSERT_TRUE(n.users->Put("admin", Rec{"fresh"}));
  ASSERT_TRUE(n.users->Put("local-only", Rec{"mine"}));
  n.on = true;
  ASSERT_TRUE(n.replica->clear());
  ASSERT_TRUE(n.replica->stamp(true));
  EXPECT_EQ(n.replica->version("users", "admin")->t, 1);
  EXPECT_EQ(n.replica->apply(n.kv("users", "admin", R"({"name":"cluster"})", n.wall)),
            clusterReplica::Applied::Applied);
  EXPECT_EQ(n.name("admin"), "cluster");
  // What only this node holds goes out in its snapshot with version 1.
  std::vector<clusterMsg> snap;
  ASSERT_TRUE(n.replica->snapshot([&](const clusterMsg& m) {
    snap.push_back(m);
    return true;
  }));
  bool found = false;
  for (const auto& m : snap) {
    if (m.K == "local-only") {
      found = true;
      EXPECT_EQ(m.TS, 1);
    }
  }
  EXPECT_TRUE(found);
}

TEST(ClusterReplica, SnapshotCarriesRecordsTombstonesAndWholeKeys) {
  Node n;
  n.on = true;
  ASSERT_TRUE(n.replica->stamp());
  ASSERT_TRUE(n.users->Put("alice", Rec{"a"}));
  ASSERT_TRUE(n.items->Put(std::string("m1\0uid\0x", 8), Rec{"item"}));
  ASSERT_TRUE(n.items->Delete(std::string("m1\0uid\0x", 8)));
  // A record without a version goes out without ts.
  ASSERT_TRUE(n.users->raw().ApplyRaw("bare", R"({"name":"b"})", false));

  std::vector<clusterMsg> snap;
  ASSERT_TRUE(n.replica->snapshot([&](const clusterMsg& m) {
    snap.push_back(m);
    return true;
  }));
  ASSERT_EQ(snap.size(), 3u);
  // Collections in name order: mission-cot before users.
  EXPECT_EQ(snap[0].C, "mission-cot");
  EXPECT_EQ(snap[0].K, std::string("m1\0uid\0x", 8));
  EXPECT_TRUE(snap[0].D);
  EXPECT_TRUE(snap[0].V.empty());
  EXPECT_GT(snap[0].TS, 0);
  std::map<std::string, clusterMsg> users;
  for (size_t i = 1; i < snap.size(); ++i) users[snap[i].K] = snap[i];
  EXPECT_EQ(users["alice"].TS, n.replica->version("users", "alice")->t);
  EXPECT_EQ(users["bare"].TS, 0);
  EXPECT_EQ(users["bare"].V.bytes, R"({"name":"b"})");

  // A failed send stops at once.
  int calls = 0;
  EXPECT_FALSE(n.replica->snapshot([&](const clusterMsg&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);

  // The wire form of a tombstone of a key with NULs reads back whole.
  auto back = decodeClusterMsg(encodeClusterMsg(snap[0]));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->K, snap[0].K);
  EXPECT_TRUE(back->D);
}

TEST(ClusterReplica, OldTombstonesArePruned) {
  Node n;
  n.on = true;
  ASSERT_TRUE(n.replica->stamp());
  ASSERT_TRUE(n.replica->apply(n.kv("users", "old", "", n.wall - 31 * kDay, true)) ==
              clusterReplica::Applied::Applied);
  ASSERT_TRUE(n.replica->apply(n.kv("users", "recent", "", n.wall - 29 * kDay, true)) ==
              clusterReplica::Applied::Applied);
  ASSERT_TRUE(n.replica->apply(n.kv("users", "kept", R"({"name":"k"})", n.wall - 40 * kDay)) ==
              clusterReplica::Applied::Applied);
  EXPECT_EQ(n.replica->pruneTombstones(), 1);
  EXPECT_FALSE(n.replica->version("users", "old"));
  EXPECT_TRUE(n.replica->version("users", "recent"));
  EXPECT_TRUE(n.replica->version("users", "kept"));
}

TEST(ClusterReplica, RemoteChangesAreWrittenAtTheBatchEndRecordsFirst) {
  using store::testing::Lines;
  using store::testing::ReadFile;
  Node n("node-a", true);
  const std::string vlog = n.dir / "db/cluster-versions.jsonl";
  const std::string items = n.dir / "mission-cot.jsonl";
  const int64_t t = n.wall;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(n.replica->apply(n.kv("mission-cot", "item-" + std::to_string(i), R"({"name":"x"})", t + i)),
              clusterReplica::Applied::Applied);
  }
  // Seen at once, written once the batch ends (one sync waits for it).
  EXPECT_EQ(n.items->Get("item-2")->name, "x");
  EXPECT_EQ(n.replica->version("mission-cot", "item-2")->t, t + 2);
  EXPECT_EQ(ReadFile(items), "");
  EXPECT_EQ(ReadFile(vlog), "");
  ASSERT_EQ(n.later.size(), 1u);
  n.later[0]();
  EXPECT_EQ(Lines(ReadFile(items)).size(), 3u);
  EXPECT_EQ(Lines(ReadFile(vlog)).size(), 3u);

  // Many changes with long keys, local changes in between: whenever the
  // version log holds a version, the record's file holds that record.
  n.on = true;
  const std::string pad(300, 'p');
  auto check = [&](int upTo) {
    const std::string records = ReadFile(items);
    for (const auto& l : Lines(ReadFile(vlog))) {
      auto at = l.find("mission-cot\\u0000");
      if (at == std::string::npos) continue;
      const auto from = at + std::string("mission-cot\\u0000").size();
      const std::string key = l.substr(from, l.find('"', from) - from);
      ASSERT_NE(records.find("\"" + key + "\""), std::string::npos) << key << " before " << upTo;
    }
  };
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(n.replica->apply(n.kv("mission-cot", pad + std::to_string(i), R"({"name":"y"})", t + 100 + i)),
              clusterReplica::Applied::Applied);
    if (i % 37 == 0) ASSERT_TRUE(n.users->Put("local-" + std::to_string(i), Rec{"l"}));
    if (i % 20 == 0) check(i);
  }
  check(400);
  EXPECT_GT(Lines(ReadFile(vlog)).size(), 3u);  // written on the way, not only at the end

  // What is still buffered is written at close, and a new process reads it.
  ASSERT_EQ(n.replica->apply(n.kv("users", "late", R"({"name":"l"})", t + 1000)),
            clusterReplica::Applied::Applied);
  ASSERT_TRUE(n.replica->close());
  check(401);
  auto again = clusterReplica::Open(vlog, "node-a", {});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->version("users", "late")->t, t + 1000);
  EXPECT_EQ((*again)->version("mission-cot", pad + "399")->t, t + 499);
}

TEST(ClusterMessage, DecodesOnlyObjectsWithAType) {
  for (const char* bad : {"", "[]", "\"kv\"", "{}", R"({"t":""})", R"({"t":"kv","ts":"x"})", "{", "null"}) {
    EXPECT_FALSE(decodeClusterMsg(bad)) << bad;
  }
  auto m = decodeClusterMsg(R"({"t":"kv","c":"users","k":"a","v":{"name":"x","n":[1,2]},"ts":7,"extra":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->V.bytes, R"({"name":"x","n":[1,2]})");
  EXPECT_EQ(m->TS, 7);
  clusterMsg h;
  h.T = "hello";
  h.Node = "n1";
  EXPECT_EQ(encodeClusterMsg(h), R"({"t":"hello","node":"n1"})");
}

TEST(ClusterGroups, RemoteGroupsTakeLocalBitsByName) {
  TempDir dir;
  auto d = Directory::OpenDirectory(dir.path());
  ASSERT_TRUE(d) << d.error().message();
  Directory& dirr = **d;
  auto red = dirr.EnsureGroup("Red", "", false);
  ASSERT_TRUE(red);
  std::set<int64_t> taken;
  for (const auto& g : dirr.Groups()) taken.insert(g.bit);
  int64_t free = 0;
  while (taken.contains(free)) ++free;

  // Blue arrives with Red's bit: it takes this node's lowest free bit.
  std::string blue =
      R"({"name":"Blue","bit":)" + std::to_string(red->bit) + R"(,"created":"2024-01-01T00:00:00Z"})";
  auto out = dirr.adjustRemoteGroup("Blue", blue, false);
  auto g = json::DecodeAs<Group>(out);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bit, free);
  ASSERT_TRUE(dirr.replicated("groups")->ApplyRaw("Blue", out, false));
  EXPECT_EQ(dirr.Names(dirr.Mask({"Blue"})), std::vector<std::string>{"Blue"});
  // A later write of Blue keeps that bit.
  auto again = json::DecodeAs<Group>(dirr.adjustRemoteGroup("Blue", R"({"name":"Blue","bit":9})", false));
  EXPECT_EQ(again->bit, free);
  // Not a group record: as it came.
  EXPECT_EQ(dirr.adjustRemoteGroup("Green", "[1]", false), "[1]");
  // A deletion frees the name's bit.
  EXPECT_EQ(dirr.adjustRemoteGroup("Blue", "", true), "");
  EXPECT_TRUE(dirr.Mask({"Blue"}).Empty());
  EXPECT_EQ(dirr.replicated("iconsets"), nullptr);
}

}  // namespace
}  // namespace kelb::server

#include "server/frame/config.hpp"

namespace kelb::server {
namespace {

TEST(ClusterConfigCheck, AShortSecretIsRefusedWhileOn) {
  Config c = FreshConfig();
  c.address = "127.0.0.1";
  c.cluster.enabled = true;
  c.cluster.secret = std::string(31, 's');
  auto st = validateConfig(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the cluster secret must be at least 32 characters");
  c.cluster.secret = std::string(32, 's');
  EXPECT_TRUE(validateConfig(c)) << validateConfig(c).error().message();
  c.cluster.enabled = false;
  c.cluster.secret = "short";
  EXPECT_TRUE(validateConfig(c));
}

}  // namespace
}  // namespace kelb::server
