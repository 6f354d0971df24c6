// Mission membership at the sizes busy servers reach: one group invitation
// delivered to 5,000 connected clients (a token signed for each), and the
// list of every subscription over 1,000 missions of 50 subscribers each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/missions/api.hpp"
#include "support.hpp"

namespace kelb::server {
namespace {

// Times an invitation to a whole group and the listing of all subscriptions, both called on a
// MissionAPI directly. The identities built here have the same group bit set for both directions.
// The invitation runs against a real hub whose clients are added and identified first; the API
// reaches them through the clients callback, and their queues are emptied after each round. The
// listing needs only a filled store, and its mission records are written before the first request.
IdentityPtr inGroup(int bit) {
  auto id = std::make_shared<Identity>();
  id->Name = "user";
  id->In.Set(bit);
  id->Out.Set(bit);
  return id;
}

void BM_InviteGroup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The limit leaves ten places above n, so none of the clients added below comes near it.
  Hub hub(HubOptions{.queueLength = 64, .maxClients = n + 10});
  for (int i = 0; i < n; ++i) {
    ClientPtr c = hub.NewClient("tls", "192.0.2.1:" + std::to_string(i), inGroup(0));
    (void)hub.Add(c);
    cot::Event ev = cot::New(fmt::format("ANDROID-{}", i), "a-f-G-U-C", "m-g", std::chrono::minutes(5));
    ev.Detail().AddNew("contact", "callsign", fmt::format("C{}", i), "endpoint", "*:-1:stcp");
    hub.Identify(c, NewMessage(std::move(ev), c, GroupMask{}));
  }
  std::string dir = tempDir("kelb-mission-invite-bench");
  auto store = std::move(*Missions::OpenMissions(dir));
  MissionsDeps d = benchDeps(store.get());
  // The callback refers to the local hub, which is declared before the API and so outlives it.
  // Clients are looked up at each call, not copied once at setup.
  d.clients = [&hub] { return hub.Clients(); };
  d.tokenKey.fill(7);
  MissionAPI api(std::move(d));
  Mission m;
  m.Name = "alpha";
  m.GUID = "guid-alpha";
  m.DefaultRole = "MISSION_SUBSCRIBER";
  MissionInvite inv{"group", "A", "MISSION_SUBSCRIBER", "ANDROID-0", cot::Now()};
  size_t sent = 0;
  std::vector<MessagePtr> batch;
  for (auto _ : state) {
    // Only deliverInvite lies between the two clock readings. The emptying of the queues below is
    // left out, which is why the benchmark is registered with UseManualTime.
    auto t0 = std::chrono::steady_clock::now();
    sent = api.deliverInvite(m, inv);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // The queues hold 64 messages. Left alone they would fill up over the rounds, and later rounds
    // would measure full queues instead of deliveries.
    for (const ClientPtr& c : hub.Clients()) {
      batch.clear();
      c->Out().Drain(batch, 64);
    }
  }
  state.counters["sent"] = static_cast<double>(sent);
  (void)store->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InviteGroup)
    ->Arg(5000)
    ->Name("MissionInvite.Group/5000clients")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_AllSubscriptions(benchmark::State& state) {
  std::string dir = tempDir("kelb-mission-allsubs-bench");
  auto store = std::move(*Missions::OpenMissions(dir, {}, false));
  for (int i = 0; i < 1000; ++i) {
    Mission m;
    // Padding to four digits makes the names sort in numeric order, mission-0000 to mission-0999.
    m.Name = fmt::format("mission-{:04}", i);
    m.GUID = fmt::format("guid-{}", i);
    m.Groups = {"A"};
    m.DefaultRole = "MISSION_SUBSCRIBER";
    // The same 50 uids subscribe to every mission, so the reply covers 50,000 subscriptions but
    // only 50 different uids. The first subscriber of each mission is its owner.
    for (int s = 0; s < 50; ++s)
      m.Subs.push_back(MissionSub{fmt::format("ANDROID-{}", s), "user",
                                  s == 0 ? "MISSION_OWNER" : "MISSION_SUBSCRIBER", cot::Now()});
    (void)store->Records().Put(m.Name, m);
  }
  MissionAPI api(benchDeps(store.get()));
  IdentityPtr id = inGroup(0);
  size_t bytes = 0;
  // The warm-up call and the timed calls share this one request, so the warm-up touches the same
  // records that the loop reads.
  auto once = [&] {
    Request r;
    r.method(boost::beast::http::verb::get);
    r.target("/Marti/api/missions/all/subscriptions");
    r.identity = id;
    Response w;
    api.missionAllSubscriptions(r, w);
    bytes = w.body().size();
  };
  // The first call decodes the stored records; a running server has them.
  once();
  for (auto _ : state) {
    once();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  (void)store->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AllSubscriptions)->Name("MissionAllSubscriptions/1000x50")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
