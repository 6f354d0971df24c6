// ROL messages that a federate's stream hands over together are applied
// together: each is stored at once (readers see it), one sync per store
// makes the lot durable, and only then do the relays go out, in the order
// the messages came; a batch whose writes cannot be synced announces
// nothing.
#include "server/federation/federation2.hpp"
#include "server/federation/peer_fixture.hpp"
#include "server/federation/rol_batch.hpp"
#include "server/federation/rol_fed.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/identity.hpp"
#include "server/missions/missions.hpp"
#include "store/fault_fs.hpp"

namespace kelb::server::test {
namespace {

using store::testing::FaultFS;
using store::testing::Op;

struct Applier {
  std::unique_ptr<Node> n;
  FaultFS fs;
  std::unique_ptr<Missions> store;
  std::string group;
  RolTarget from, to;
  std::shared_ptr<MissionFed> mf;

  RolTarget peer(const std::string& name) {
    auto pol = std::make_shared<FederationPolicy>();
    pol->name = name;
    pol->in = pol->out = {group};
    auto id = std::make_shared<Identity>();
    id->In = id->Out = n->srv->Directory().Mask({group});
    id->Anon = true;
    id->Via = "federation";
    ClientPtr c = n->srv->Hub().NewClient("federation", "127.0.0.1", std::move(id));
    c->Name = name;
    c->SetFedPol(pol);
    return RolTarget{c, pol->out, std::make_shared<RolQueue>(1024), "NODE-" + name};
  }

  ~Applier() {
    if (store) (void)store->Close();
  }
};

std::unique_ptr<Applier> applier() {
  auto a = std::make_unique<Applier>();
  a->n = startNode("alpha", "");
  if (!a->n || !a->n->srv) return a;
  change(*a->n, [](Config& c) { c.federation.enabled = true; });
  store::Options opts;
  opts.fs = &a->fs;
  auto opened = Missions::OpenMissions(a->n->root + "/batched", opts, true);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return a;
  a->store = std::move(*opened);
  a->group = a->n->srv->Directory().AnonGroup();
  a->from = a->peer("sender");
  a->to = a->peer("reader");
  Server& s = *a->n->srv;
  MissionFedDeps d;
  d.log = s.Log();
  d.config = [&s] { return s.Config(); };
  d.dir = &s.Directory();
  d.missions = a->store.get();
  d.targets = [ap = a.get()] { return std::vector<RolTarget>{ap->from, ap->to}; };
  a->mf = std::make_shared<MissionFed>(std::move(d));
  auto made = a->store->Upsert("batched", [&](Mission& m, bool) -> Status {
    m.Name = "batched";
    m.GUID = cot::NewUID();
    m.Tool = "public";
    m.Created = cot::Now();
    m.Groups = {a->group};
    return Ok();
  });
  EXPECT_TRUE(made);
  return a;
}

takproto::ROL contentUpdate(const std::string& item) {
  takproto::ROL r;
  r.Program = fmt::format(
      "update mission\n{{\"content\":{{\"hashes\":[],\"uids\":[\"{}\"]}},\"creatorUid\":\"ANDROID-PEER\","
      "\"changeType\":\"ADD_CONTENT\",\"missionName\":\"batched\",\"missionTool\":\"public\"}};",
      item);
  r.Provenance.push_back({"NODE-sender", "sender"});
  r.MaxHops = 4;
  r.CurrentHops = 1;
  return r;
}

// The items named by the relayed messages, in their order.
std::vector<std::string> relayed(RolQueue& q) {
  std::vector<std::string> out;
  while (auto r = q.Take()) {
    const auto at = r->Program.find("\"uids\":[\"");
    if (at == std::string::npos) continue;
    const auto from = at + 9;
    out.push_back(r->Program.substr(from, r->Program.find('"', from) - from));
  }
  return out;
}

TEST(RolBatch, ChangesAreStoredAtOnceSyncedOnceAndRelayedAtTheCommitInOrder) {
  auto a = applier();
  ASSERT_TRUE(a->mf);
  const std::vector<std::string> in = {a->group};
  RolBatch batch;
  const int syncs = a->fs.Calls(Op::kSync);
  for (const char* item : {"ITEM-1", "ITEM-2", "ITEM-3"})
    a->mf->handleROL(a->from.c, in, a->from.node, contentUpdate(item), &batch);
  EXPECT_EQ(a->store->Find("batched")->Items.size(), 3u);
  EXPECT_EQ(a->fs.Calls(Op::kSync), syncs);
  EXPECT_TRUE(relayed(*a->to.out).empty());
  a->mf->commitROL(batch);
  EXPECT_TRUE(batch.Empty());
  // The change records and the mission record: one sync each.
  EXPECT_EQ(a->fs.Calls(Op::kSync), syncs + 2);
  EXPECT_EQ(relayed(*a->to.out), (std::vector<std::string>{"ITEM-1", "ITEM-2", "ITEM-3"}));
  EXPECT_TRUE(relayed(*a->from.out).empty());  // never back to the sender

  // What the batch holds goes out before a message that is not a mission
  // record's change is handled; without a batch each message is synced
  // and relayed at once.
  a->mf->handleROL(a->from.c, in, a->from.node, contentUpdate("ITEM-4"), &batch);
  EXPECT_TRUE(relayed(*a->to.out).empty());
  takproto::ROL other;
  other.Program = "delete data_feed\n{\"missionName\":\"batched\",\"missionFeedUid\":\"none\"};";
  a->mf->handleROL(a->from.c, in, a->from.node, other, &batch);
  EXPECT_EQ(relayed(*a->to.out), std::vector<std::string>{"ITEM-4"});
  a->mf->handleROL(a->from.c, in, a->from.node, contentUpdate("ITEM-5"));
  EXPECT_EQ(relayed(*a->to.out), std::vector<std::string>{"ITEM-5"});

  // Everything survives a reopening.
  ASSERT_TRUE(a->store->Close());
  a->store.reset();
  auto again = Missions::OpenMissions(a->n->root + "/batched", {}, true);
  ASSERT_TRUE(again);
  MissionPtr m = (*again)->Find("batched");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Items.size(), 5u);
  EXPECT_EQ(m->Changes.size(), 5u);  // the five additions
  (void)(*again)->Close();
}

TEST(RolBatch, ABatchThatCannotBeSyncedAnnouncesNothing) {
  auto a = applier();
  ASSERT_TRUE(a->mf);
  const std::vector<std::string> in = {a->group};
  RolBatch batch;
  a->mf->handleROL(a->from.c, in, a->from.node, contentUpdate("ITEM-1"), &batch);
  a->fs.Fail(Op::kSync, -1);
  a->mf->commitROL(batch);
  EXPECT_TRUE(batch.Empty());
  EXPECT_TRUE(relayed(*a->to.out).empty());
  bool logged = false;
  for (const auto& l : a->n->srv->Logs().Tail())
    if (l.find("federated changes could not be stored") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
  // Once the disk works again the next message is stored, synced and
  // relayed as usual.
  a->fs.Clear();
  a->mf->handleROL(a->from.c, in, a->from.node, contentUpdate("ITEM-2"), &batch);
  a->mf->commitROL(batch);
  EXPECT_EQ(relayed(*a->to.out), std::vector<std::string>{"ITEM-2"});
  ASSERT_TRUE(a->store->Close());
  a->store.reset();
  auto again = Missions::OpenMissions(a->n->root + "/batched", {}, true);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Find("batched")->Items.size(), 2u);
  (void)(*again)->Close();
}

}  // namespace
}  // namespace kelb::server::test
