// Mission federation over ROL, on a server of its own with stand-in version
// 2 peers (hub clients with a policy and a queue each, no network):
//  - BM_RolFanOut: one content update offered to 100 peers (program, mission
//    name and file filter worked out once; per peer the group, provenance,
//    policy and hop checks and the copy);
//  - BM_RolFileFanOut: an 8 MiB file offered to 20 peers; bytes_allocated is
//    what the offering thread allocated per offer, which stays near one
//    payload as every copy shares the one buffer read from the blob store;
//  - BM_RolCatchUp: the catch-up of 1,000 missions with 10 contents, 10
//    items and 5 log entries each into a queue drained at once (file
//    contents included: the catch-up runs on the blocking pool);
//  - BM_RolApplyContent: received content updates applied to one mission,
//    the mission store's write included;
//  - BM_RolZipScan: the file filter's entry scan of a 10,000-entry archive.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_node.hpp"
#include "cot/uid.hpp"
#include "server/federation/fed_policy.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/federation2.hpp"
#include "server/federation/rol_batch.hpp"
#include "server/federation/rol_fed.hpp"
#include "server/files/resources.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/identity.hpp"
#include "server/missions/missions.hpp"
#include "store/blobs.hpp"
#include "zip/zip.hpp"

// The bytes allocated by the calling thread, so that the server's own
// threads do not count.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local std::size_t tAllocated = 0;
}

void* operator new(std::size_t n) {
  tAllocated += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  tAllocated += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace kelb;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kUnbounded = std::size_t{1} << 40;

// A started server with federation on and a mission federation of the
// bench's own, whose peers are the targets given.
struct Bench {
  std::unique_ptr<bench::Node> node;
  std::vector<server::RolTarget> targets;
  std::shared_ptr<server::MissionFed> mf;
  std::string group;
  std::string err;

  server::Server& srv() { return *node->srv; }

  // A version 2 peer allowed the bench's group, with a queue of its own.
  server::RolTarget peer(int i, std::size_t cap = 1 << 20) {
    auto& dir = srv().Directory();
    auto pol = std::make_shared<server::FederationPolicy>();
    pol->name = fmt::format("peer-{}", i);
    pol->in = pol->out = {group};
    auto id = std::make_shared<server::Identity>();
    id->In = id->Out = dir.Mask({group});
    id->Anon = true;
    id->Via = "federation";
    server::ClientPtr c = srv().Hub().NewClient("federation", "127.0.0.1", std::move(id));
    c->Name = pol->name;
    c->SetFedPol(pol);
    return server::RolTarget{c, pol->out, std::make_shared<server::RolQueue>(cap, kUnbounded),
                             fmt::format("PEER-NODE-{}", i)};
  }

  // Takes every queued copy; the number taken.
  std::size_t drain() {
    std::size_t n = 0;
    for (auto& t : targets)
      while (t.out->Take()) ++n;
    return n;
  }

  server::Mission mission(const std::string& name) {
    auto m = srv().MissionStore()->Upsert(name, [&](server::Mission& x, bool) -> Status {
      x.Name = name;
      x.GUID = cot::NewUID();
      x.Tool = "public";
      x.CreatorUID = "ANDROID-BENCH";
      x.Created = cot::Now();
      x.Groups = {group};
      return Ok();
    });
    return m ? *m : server::Mission{};
  }
};

std::unique_ptr<Bench> makeBench(int peers, const std::function<void(server::Config&)>& more = {}) {
  auto b = std::make_unique<Bench>();
  b->node = bench::makeNode("alpha");
  if (!b->node || !bench::update(*b->node,
                                 [&](server::Config& c) {
                                   c.federation.enabled = true;
                                   c.limits.maxMessageBytes = 16 << 20;
                                   if (more) more(c);
                                 }) ||
      !b->srv().Start()) {
    b->err = "the server did not start";
    return b;
  }
  b->group = b->srv().Directory().AnonGroup();
  for (int i = 0; i < peers; ++i) b->targets.push_back(b->peer(i));
  server::Server& s = b->srv();
  server::MissionFedDeps d;
  d.log = s.Log();
  d.config = [&s] { return s.Config(); };
  d.dir = &s.Directory();
  d.missions = s.MissionStore();
  d.files = [&s] { return s.Res(); };
  d.targets = [bp = b.get()] { return bp->targets; };
  b->mf = std::make_shared<server::MissionFed>(std::move(d));
  return b;
}

// A stored file of random bytes.
server::Resource storeFile(server::Server& s, const std::string& name, std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937_64 rnd(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = rnd();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  server::Resource r;
  auto h = s.Res()->Blobs().PutBytes(bytes);
  if (!h) return r;
  r.UID = cot::NewUID();
  r.Hash = *h;
  r.Name = name;
  r.MIMEType = "application/octet-stream";
  r.Size = static_cast<int64_t>(size);
  r.Submitter = "bench";
  r.Submitted = cot::Now();
  r.Expiration = -1;
  (void)s.Res()->Put(r);
  return r;
}

void BM_RolFanOut(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  auto b = makeBench(peers);
  if (!b->err.empty()) return state.SkipWithError(b->err.c_str());
  const server::Mission m = b->mission("fanout");
  server::MissionItem item;
  item.UID = "ANDROID-ITEM-1";
  item.CreatorUID = "ANDROID-BENCH";
  std::size_t copies = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    b->mf->rolMissionChanged(server::kAddContent, "ANDROID-BENCH", nullptr, &item, m);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    copies += b->drain();
  }
  if (copies != static_cast<std::size_t>(state.iterations()) * static_cast<std::size_t>(peers))
    state.SkipWithError("a peer missed a copy");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RolFanOut)->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RolFileFanOut(benchmark::State& state) {
  const int peers = 20;
  const bool filter = state.range(0) != 0;
  auto b = makeBench(peers, [&](server::Config& c) { c.federation.fileFilter.enabled = filter; });
  if (!b->err.empty()) return state.SkipWithError(b->err.c_str());
  const server::Mission m = b->mission("files");
  const server::Resource f = storeFile(b->srv(), "large.bin", 8 << 20);
  if (f.Hash.empty()) return state.SkipWithError("the file was not stored");
  std::size_t allocated = 0, copies = 0;
  bool shared = true;
  for (auto _ : state) {
    const std::size_t before = tAllocated;
    const auto t0 = Clock::now();
    b->mf->rolMissionChanged(server::kAddContent, "ANDROID-BENCH", &f, nullptr, m);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    allocated += tAllocated - before;
    // Every copy of the resource message holds the same buffer.
    const std::string* buf = nullptr;
    for (auto& t : b->targets) {
      while (auto r = t.out->Take()) {
        ++copies;
        if (r->Payload.empty()) continue;
        const std::string* mine = r->Payload[0].Shared.get();
        if (!mine || r->Payload[0].bytes().size() != static_cast<std::size_t>(f.Size)) shared = false;
        if (buf && mine != buf) shared = false;
        buf = mine;
      }
    }
  }
  if (!shared) state.SkipWithError("the copies do not share one payload");
  if (copies != static_cast<std::size_t>(state.iterations()) * 2 * peers) state.SkipWithError("a peer missed a copy");
  state.counters["bytes_allocated"] = static_cast<double>(allocated) / static_cast<double>(state.iterations());
  state.counters["payload_bytes"] = static_cast<double>(f.Size);
}
BENCHMARK(BM_RolFileFanOut)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_RolCatchUp(benchmark::State& state) {
  auto b = makeBench(0);
  if (!b->err.empty()) return state.SkipWithError(b->err.c_str());
  server::Server& s = b->srv();
  std::vector<server::Resource> files;
  for (int i = 0; i < 10; ++i) files.push_back(storeFile(s, fmt::format("f{}.bin", i), 4096));
  const int missions = 1000;
  for (int i = 0; i < missions; ++i) {
    const std::string name = fmt::format("m{:04}", i);
    auto st = s.MissionStore()->Upsert(name, [&](server::Mission& x, bool) -> Status {
      x.Name = name;
      x.GUID = cot::NewUID();
      x.Tool = "public";
      x.CreatorUID = "ANDROID-BENCH";
      x.Created = cot::Now();
      x.Groups = {b->group};
      for (const auto& f : files) x.Contents.push_back(server::MissionContent{f.UID, f.Hash, "ANDROID-BENCH", cot::Now(), {}});
      for (int k = 0; k < 10; ++k) {
        server::MissionItem it;
        it.UID = fmt::format("ITEM-{}-{}", i, k);
        it.CreatorUID = "ANDROID-BENCH";
        it.Added = cot::Now();
        x.Items.push_back(std::move(it));
      }
      for (int k = 0; k < 5; ++k) {
        server::MissionLog l;
        l.ID = fmt::format("LOG-{}-{}", i, k);
        l.Content = fmt::format("log entry {} of mission {}", k, i);
        l.CreatorUID = "ANDROID-BENCH";
        l.Created = l.DTG = l.ServerTime = cot::Now();
        x.Logs.push_back(std::move(l));
      }
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().message().c_str());
  }
  server::RolTarget t = b->peer(0);
  const std::size_t want = static_cast<std::size_t>(missions) * (1 + 10 + 1 + 5);
  for (auto _ : state) {
    b->mf->runSnapshot(t);
    state.PauseTiming();
    std::size_t n = 0;
    while (auto r = t.out->Take())
      if (r->Program.find("exchecktemplates") == std::string::npos) ++n;
    if (n < want) state.SkipWithError(fmt::format("{} messages, {} expected", n, want).c_str());
    state.counters["messages"] = static_cast<double>(n);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RolCatchUp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Arg 0: the server's mission store, each message's writes synced to disk
// on their own (a peer that sends one message at a time); 1: a store of its
// own that does not sync, which leaves the disk's share out; 2: the
// server's store with the messages in batches of 64, as a peer's stream
// hands them over when they come faster than the disk syncs (one sync per
// batch, then the notices and relays).
void BM_RolApplyContent(benchmark::State& state) {
  auto b = makeBench(0, [](server::Config& c) { c.federation.allowFederatedDelete = true; });
  if (!b->err.empty()) return state.SkipWithError(b->err.c_str());
  std::unique_ptr<server::Missions> unsynced;
  server::Missions* store = b->srv().MissionStore();
  if (state.range(0) == 1) {
    auto opened = server::Missions::OpenMissions(b->node->root + "/unsynced", {}, false);
    if (!opened) return state.SkipWithError(opened.error().message().c_str());
    unsynced = std::move(*opened);
    store = unsynced.get();
    server::MissionFedDeps d = b->mf->deps();
    d.missions = store;
    b->mf = std::make_shared<server::MissionFed>(std::move(d));
  }
  auto made = store->Upsert("applied", [&](server::Mission& x, bool) -> Status {
    x.Name = "applied";
    x.GUID = cot::NewUID();
    x.Tool = "public";
    x.Created = cot::Now();
    x.Groups = {b->group};
    return Ok();
  });
  if (!made) return state.SkipWithError(made.error().message().c_str());
  server::RolTarget from = b->peer(0);
  auto msg = [](std::string_view change, int i) {
    takproto::ROL r;
    r.Program = fmt::format(
        "update mission\n{{\"content\":{{\"hashes\":[],\"uids\":[\"ITEM-{}\"]}},\"creatorUid\":\"ANDROID-PEER\","
        "\"changeType\":\"{}\",\"missionName\":\"applied\",\"missionTool\":\"public\"}};",
        i, change);
    r.Provenance.push_back({"PEER-NODE-0", "peer"});
    r.MaxHops = 4;
    r.CurrentHops = 1;
    return r;
  };
  // Each item is added and then removed, so that the mission keeps its size.
  std::vector<takproto::ROL> adds, removes;
  for (int i = 0; i < 64; ++i) {
    adds.push_back(msg("ADD_CONTENT", i));
    removes.push_back(msg("REMOVE_CONTENT", i));
  }
  const std::vector<std::string> in = {b->group};
  const bool batched = state.range(0) == 2;
  constexpr std::size_t kBatch = 64;
  server::RolBatch batch;
  std::size_t k = 0;
  for (auto _ : state) {
    const takproto::ROL& r = (k / adds.size()) % 2 == 0 ? adds[k % adds.size()] : removes[k % adds.size()];
    b->mf->handleROL(from.c, in, from.node, r, batched ? &batch : nullptr);
    ++k;
    if (batched && k % kBatch == 0) b->mf->commitROL(batch);
  }
  b->mf->commitROL(batch);
  auto m = store->Find("applied");
  if (!m || m->Changes.empty()) state.SkipWithError("nothing was applied");
  state.counters["changes_kept"] = m ? static_cast<double>(m->Changes.size()) : 0;
  state.SetItemsProcessed(state.iterations());
  if (unsynced) (void)unsynced->Close();
}
BENCHMARK(BM_RolApplyContent)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_RolZipScan(benchmark::State& state) {
  std::vector<zip::zipEntry> entries;
  entries.reserve(10000);
  for (int i = 0; i < 10000; ++i)
    entries.push_back({fmt::format("content/{:05}/item-{}.txt", i / 100, i), fmt::format("entry {}", i)});
  auto bytes = zip::buildZip(entries);
  if (!bytes) return state.SkipWithError(bytes.error().message().c_str());
  server::FederationFileFilter f;
  f.enabled = true;
  f.extensions = {".pref"};
  for (auto _ : state) {
    bool blocked = server::fileBlocked(f, "package.zip", *bytes);
    benchmark::DoNotOptimize(blocked);
    if (blocked) state.SkipWithError("the archive was blocked");
  }
  state.counters["archive_bytes"] = static_cast<double>(bytes->size());
}
BENCHMARK(BM_RolZipScan)->Unit(benchmark::kMillisecond);

}  // namespace
