// Mission data feeds: the hook for one feed message with 100 missions, each
// holding one mission data feed on that feed with a 100-point polygon, the
// message inside every polygon (each mission's record looked up and its
// delivery called); the same message outside the polygons; and a rebuild of
// the index over those missions.
#include <cmath>
#include <filesystem>
#include <numbers>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cot/event.hpp"
#include "server/feeds/mission_feeds.hpp"
#include "server/hub/message.hpp"
#include "server/missions/missions.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

// A ring of n points around (lat, lon), in the stored form.
std::string ring(int n, double lat, double lon, double radius) {
  std::string out;
  for (int i = 0; i <= n; ++i) {
    const double a = 2 * std::numbers::pi * (i % n) / n;
    if (!out.empty()) out += ',';
    out += fmt::format("{:.6f} {:.6f}", lon + radius * std::cos(a), lat + radius * std::sin(a));
  }
  return out;
}

struct Fixture {
  Fixture() {
    dir = (fs::temp_directory_path() / fmt::format("kelb-bench-mfeeds-{}", ::getpid())).string();
    fs::remove_all(dir);
    auto m = Missions::OpenMissions(dir, {}, false);
    if (!m) throw std::runtime_error(m.error().message());
    store = std::move(*m);
    for (int i = 0; i < 100; ++i) {
      const std::string name = fmt::format("mission-{:03}", i);
      auto st = store->Upsert(name, [&](Mission& x, bool) -> Status {
        x.Name = name;
        x.GUID = fmt::format("guid-{}", i);
        MissionFeed f;
        f.UID = fmt::format("mf-{}", i);
        f.DataFeedUID = "feed-1";
        f.FilterPolygon = ring(99, 38.85, -77.05, 0.05 + i * 0.0001);
        f.FilterCotTypes = {"a-f", "a-h"};
        x.Feeds.push_back(std::move(f));
        for (int s = 0; s < 20; ++s) x.Subs.push_back(MissionSub{fmt::format("DEV-{}-{}", i, s), "", "", {}});
        return Ok();
      });
      if (!st) throw std::runtime_error(st.error().message());
    }
    MissionFeedDeps d;
    d.store = store.get();
    d.deliver = [this](const MessagePtr&, const Mission& m) { delivered += m.Subs.size() > 0; };
    feeds = std::make_unique<MissionFeeds>(std::move(d));
    feeds->rebuildFeedIndex();
  }
  ~Fixture() {
    feeds.reset();
    (void)store->Close();
    store.reset();
    fs::remove_all(dir);
  }
  MessagePtr message(double lat, double lon) {
    cot::Event ev = cot::New("FEED-1", "a-f-G-U-C", "m-g", std::chrono::seconds(60));
    ev.Point.Lat = lat;
    ev.Point.Lon = lon;
    MessagePtr m = NewMessage(std::move(ev), nullptr, GroupMask{});
    m->Everyone = true;
    m->Feed = "feed-1";
    return m;
  }
  std::string dir;
  std::unique_ptr<Missions> store;
  std::unique_ptr<MissionFeeds> feeds;
  size_t delivered = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FeedToMissionsInside(benchmark::State& state) {
  Fixture& f = fixture();
  MessagePtr m = f.message(38.85, -77.05);
  f.delivered = 0;
  for (auto _ : state) f.feeds->feedToMissions(m);
  if (f.delivered != 100 * static_cast<size_t>(state.iterations()))
    state.SkipWithError("not every mission served");
}
BENCHMARK(BM_FeedToMissionsInside);

void BM_FeedToMissionsOutside(benchmark::State& state) {
  Fixture& f = fixture();
  // Inside every bounding box, outside every ring: each polygon is walked.
  MessagePtr m = f.message(38.85 + 0.0499, -77.05 + 0.0499);
  f.delivered = 0;
  for (auto _ : state) f.feeds->feedToMissions(m);
  if (f.delivered != 0) state.SkipWithError("a mission was served");
}
BENCHMARK(BM_FeedToMissionsOutside);

void BM_RebuildFeedIndex(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) f.feeds->rebuildFeedIndex();
}
BENCHMARK(BM_RebuildFeedIndex);

}  // namespace
}  // namespace kelb::server
