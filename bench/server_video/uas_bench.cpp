// Drone telemetry through the metadata hook. 100 streams each hand over a
// KLV unit 30 times a second: the rate limit lets one unit a second per
// stream through, so a call costs next to nothing. One update that does
// pass (the three events built and published into a hub with 0, 10 or 100
// clients in the stream's group) must stay under 20 us.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "klv/klv.hpp"
#include "klv/sets.hpp"
#include "media/registry.hpp"
#include "server/frame/config.hpp"
#include "server/hub/hub.hpp"
#include "server/video/uas.hpp"

namespace kelb::server {
namespace {

using namespace std::chrono_literals;

std::string unit() {
  using klv::test::hex;
  klv::test::Items items = {{10, "Reaper 1"},      {5, hex("0E39")},      {13, hex("36C16C16")},
                            {14, hex("C9111111")}, {15, hex("2A00")},     {16, hex("2AAA")},
                            {17, hex("1C72")},     {18, hex("F8E38E39")}, {21, hex("00051EB8")},
                            {23, hex("36C0F000")}, {24, hex("C9120000")}, {56, hex("2D")}};
  for (std::uint32_t t = 82; t <= 89; ++t) items.push_back({t, hex(t % 2 ? "C9120000" : "36C0F000")});
  return klv::test::localSet(items);
}

struct Setup {
  explicit Setup(int n = 100) : hub(HubOptions{.queueLength = 1 << 16, .maxClients = 200}) {
    auto c = std::make_shared<Config>();
    c->videoServer.rtspPort = 8554;
    cfg = c;
    for (int i = 0; i < n; ++i) {
      auto id = std::make_shared<Identity>();
      id->Name = "user" + std::to_string(i);
      id->In = GroupMask{1};
      id->Out = GroupMask{1};
      ClientPtr cl = hub.NewClient("tls", "192.0.2.1:" + std::to_string(i), id);
      hub.Add(cl);
      clients.push_back(cl);
    }
    UASDeps d;
    d.config = [this] { return cfg; };
    d.publish = [this](cot::Event ev, const std::vector<std::string>&) {
      hub.Publish(NewMessage(std::move(ev), nullptr, GroupMask{1}));
    };
    d.rtspURL = [](std::string_view path) { return "rtsp://192.0.2.10:8554/" + std::string(path); };
    uas = std::make_unique<UASTelemetry>(std::move(d));
    for (int i = 0; i < 100; ++i) {
      auto s = std::make_shared<media::Stream>("drones/d" + std::to_string(i), nullptr, "p", "udp");
      s->SetMeta("groups", std::make_shared<std::vector<std::string>>(std::vector<std::string>{"A"}));
      streams.push_back(s);
    }
  }
  void drain() {
    std::vector<MessagePtr> batch;
    for (const ClientPtr& c : clients) {
      batch.clear();
      while (c->Out().Drain(batch, 256) > 0) {
      }
    }
  }
  std::shared_ptr<const Config> cfg;
  Hub hub;
  std::vector<ClientPtr> clients;
  std::unique_ptr<UASTelemetry> uas;
  std::vector<media::StreamPtr> streams;
};

// Every call as it comes from the streams; reports the share that passed.
void BM_OnStreamMetadata(benchmark::State& st) {
  Setup s;
  const std::string u = unit();
  const std::uint64_t d0 = s.hub.Delivered.load();
  std::size_t i = 0;
  for (auto _ : st) {
    s.uas->onStreamMetadata(s.streams[i++ % s.streams.size()], u);
    if ((i & 1023) == 0) s.drain();
  }
  st.counters["deliveredPerCall"] =
      static_cast<double>(s.hub.Delivered.load() - d0) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_OnStreamMetadata);

// One update that passes the rate limit: decode, events, publish, with
// the given number of clients receiving the three events.
void BM_UASUpdate(benchmark::State& st) {
  Setup s(static_cast<int>(st.range(0)));
  const std::string u = unit();
  std::size_t i = 0;
  for (auto _ : st) {
    const auto& stream = s.streams[i++ % s.streams.size()];
    s.uas->forget(stream->Name);
    s.uas->onStreamMetadata(stream, u);
    st.PauseTiming();
    s.drain();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_UASUpdate)->Arg(0)->Arg(10)->Arg(100);

// The events of one update alone, without the hub.
void BM_UASEvents(benchmark::State& st) {
  Setup s;
  auto u = klv::Parse(unit());
  if (!u) return st.SkipWithError("unit does not parse");
  for (auto _ : st) {
    auto evs = s.uas->uasEvents("drones/d1", *u);
    benchmark::DoNotOptimize(evs);
  }
}
BENCHMARK(BM_UASEvents);

}  // namespace
}  // namespace kelb::server
