// Cross-node delivery: the addressee test of the offline storage against 4
// links of 5000 presence entries (by UID and by callsign, found and not),
// and the forwarding of published events to 4 links, with the number of
// XML encodings each event costs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "cot/event.hpp"
#include "server/cluster/forward.hpp"
#include "server/cluster/link.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"

using namespace kelb;
using namespace kelb::server;

namespace {

constexpr int kLinks = 4;
constexpr int kEntries = 5000;

struct Presence {
  Hub hub;
  std::vector<std::unique_ptr<clusterLink>> links;
  std::shared_ptr<ClusterDelivery> d;
  Presence() {
    ClusterDeliveryDeps deps;
    deps.hub = &hub;
    d = std::make_shared<ClusterDelivery>(std::move(deps));
    for (int l = 0; l < kLinks; ++l) {
      auto link = std::make_unique<clusterLink>();
      link->client = hub.NewClient("cluster", "192.0.2.1:8446", std::make_shared<Identity>());
      d->linkUp(link->client);
      for (int i = 0; i < kEntries; ++i) {
        clusterMsg m;
        m.T = "here";
        m.UID = "ANDROID-" + std::to_string(l) + "-" + std::to_string(i);
        m.Name = "Callsign " + std::to_string(l) + "-" + std::to_string(i);
        m.On = true;
        link->here[m.UID] = m.Name;
        d->receive(*link, m);
      }
      links.push_back(std::move(link));
    }
  }
};

Presence& presence() {
  static Presence p;
  return p;
}

// Args: by callsign (1) or UID (0); found on the last link (1) or nowhere (0).
void BM_HasDest(benchmark::State& state) {
  Presence& p = presence();
  const bool callsign = state.range(0) != 0, found = state.range(1) != 0;
  cot::Dest d;
  if (callsign) {
    d.Callsign = found ? "CALLSIGN 3-4999" : "CALLSIGN 9-9999";
  } else {
    d.UID = found ? "ANDROID-3-4999" : "ANDROID-9-9999";
  }
  for (auto _ : state) benchmark::DoNotOptimize(p.d->clusterHasDest(d));
  state.SetLabel(std::string(callsign ? "callsign" : "UID") +
                 (found ? (callsign ? ", on the last link, other case" : ", on the last link") : ", nowhere"));
}
BENCHMARK(BM_HasDest)->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0});

// Published on the hub, taken by the forwarding subscription and queued on
// 4 links as "cot"; the links' queues are emptied as a writer would.
void BM_ForwardToFourLinks(benchmark::State& state) {
  Hub hub;
  std::vector<clusterLinkPtr> links;
  for (int i = 0; i < kLinks; ++i) links.push_back(std::make_shared<clusterLink>());
  ClusterDeliveryDeps deps;
  deps.hub = &hub;
  deps.enabled = [] { return true; };
  deps.names = [](const GroupMask&) { return std::vector<std::string>{"Cyan", "__ANON__"}; };
  deps.broadcast = [&](const clusterMsg& m) {
    // What Cluster::clusterBroadcast does: one encoding for every link.
    auto bytes = std::make_shared<const std::string>(encodeClusterMsg(m));
    for (auto& l : links) (void)l->offer(bytes);
  };
  auto d = std::make_shared<ClusterDelivery>(std::move(deps));
  d->clusterForward();
  auto sender = hub.NewClient("tls", "192.0.2.2:4000", std::make_shared<Identity>());
  auto peer = hub.NewClient("cluster", "192.0.2.3:8446", std::make_shared<Identity>());
  d->linkUp(peer);
  cot::Event ev = cot::New("ANDROID-bench", "a-f-G-U-C", "m-g", std::chrono::minutes(5));
  ev.Detail().AddNew("contact", "callsign", "Bench", "endpoint", "*:-1:stcp");
  ev.Detail().AddNew("__group", "name", "Cyan", "role", "Team Member");
  const uint64_t xmlBefore = Encodings().xml;
  int64_t n = 0;
  std::vector<clusterBytes> taken;
  for (auto _ : state) {
    MessagePtr m = NewMessage(ev, sender, GroupMask{1});
    hub.Publish(m);
    d->forwardPending();
    for (auto& l : links) {
      taken.clear();
      benchmark::DoNotOptimize(l->popBatch(taken, kClusterWriteBatch));
    }
    ++n;
  }
  state.counters["xml_per_event"] =
      n ? static_cast<double>(Encodings().xml - xmlBefore) / static_cast<double>(n) : 0;
  state.SetItemsProcessed(n);
  d->stop();
}
BENCHMARK(BM_ForwardToFourLinks);

}  // namespace
