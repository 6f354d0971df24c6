// The polygon search of the TAK data feed API at its bounds: a 1,000-point
// polygon over 100 feeds holding 1,000 recent messages each (target under
// 100 ms per search), answered by the handler itself without sockets. The
// messages lie inside the polygon's box but outside the polygon, so that
// every message meets the point test and no feed stops early. The prepared
// polygon against the plain test over the same 100,000 points beside it.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cot/event.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/identity/directory.hpp"
#include "server/marti/datafeeds.hpp"
#include "server/marti/marti.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

constexpr int kFeeds = 100;
constexpr int kMessages = 1000;
constexpr int kPoints = 1000;

// A star around (50, 10): radius alternating 1 and 0.3 degrees.
Polygon star() {
  Polygon p;
  for (int i = 0; i < kPoints; ++i) {
    const double a = 2 * std::numbers::pi * i / kPoints;
    const double r = i % 2 ? 0.3 : 1.0;
    p.push_back({50 + r * std::sin(a), 10 + r * std::cos(a)});
  }
  return p;
}

struct World {
  std::string root;
  std::unique_ptr<Directory> dir;
  std::shared_ptr<const Config> cfg;
  std::unique_ptr<DataFeeds> feeds;
  std::shared_ptr<Marti> marti;
  IdentityPtr admin;
  std::string body;
  std::vector<std::pair<double, double>> points;
  World() {
    root = (fs::temp_directory_path() / ("kelb-datafeeds-bench-" + std::to_string(::getpid()))).string();
    fs::remove_all(root);
    fs::create_directories(root + "/db");
    dir = std::move(*Directory::OpenDirectory(root + "/db"));
    auto c = std::make_shared<Config>();
    for (int i = 0; i < kFeeds; ++i) {
      DataFeedConfig f;
      f.uuid = fmt::format("feed-{:03}", i);
      f.name = f.uuid;
      f.protocol = "tcp";
      f.sync = true;
      c->dataFeeds.push_back(f);
    }
    cfg = c;
    DataFeedDeps d;
    d.config = [this] { return cfg; };
    feeds = std::make_unique<DataFeeds>(std::move(d));
    feeds->refresh();
    // Just outside the star's inner corners, well inside its box.
    for (int i = 0; i < kFeeds; ++i) {
      auto st = feeds->state(fmt::format("feed-{:03}", i));
      for (int k = 0; k < kMessages; ++k) {
        const double a = 2 * std::numbers::pi * (k * 2 + 1) / kPoints;
        const double lat = 50 + 0.9 * std::sin(a), lon = 10 + 0.9 * std::cos(a);
        points.emplace_back(lat, lon);
        cot::Event ev = cot::New(fmt::format("ship-{}-{}", i, k), "a-f-S", "m-g", std::chrono::hours(1));
        ev.Point.Lat = lat;
        ev.Point.Lon = lon;
        st->record(NewMessage(std::move(ev), nullptr, GroupMask{}), true, kFeedCacheAge);
      }
    }
    body = "[";
    for (const GeoPoint& p : star())
      body += fmt::format("{}[{},{}]", body.size() > 1 ? "," : "", p.lon, p.lat);
    body += "]";
    auto a = std::make_shared<Identity>();
    a->Name = "admin";
    a->Admin = true;
    admin = a;
    MartiDeps md;
    md.dir = dir.get();
    md.config = [this] { return cfg; };
    md.feeds = [this] { return feeds.get(); };
    marti = std::make_shared<Marti>(std::move(md));
  }
  ~World() {
    dir->Close();
    fs::remove_all(root);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_PolygonSearch(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    Request r;
    r.method(boost::beast::http::verb::post);
    r.target("/Marti/api/datafeeds/bounds/polygon");
    r.identity = w.admin;
    r.body() = w.body;
    Response res;
    w.marti->martiDataFeedsInPolygon(r, res);
    if (res.result_int() != 200 || res.body().find("\"data\":[]") == std::string::npos)
      state.SkipWithError(res.body().c_str());
    benchmark::DoNotOptimize(res.body().data());
  }
  state.SetLabel("1,000-point polygon, 100 feeds x 1,000 messages");
}
BENCHMARK(BM_PolygonSearch)->Unit(benchmark::kMillisecond);

// The point test alone over the same 100,000 points: prepared (1) or plain (0).
void BM_PointTests(benchmark::State& state) {
  World& w = world();
  const Polygon poly = star();
  const PolygonIndex idx(poly);
  for (auto _ : state) {
    size_t inside = 0;
    for (const auto& [lat, lon] : w.points)
      inside += state.range(0) ? idx.contains(lat, lon) : pointInPolygon(poly, lat, lon);
    benchmark::DoNotOptimize(inside);
  }
  state.SetLabel(state.range(0) ? "prepared, 100,000 points" : "plain, 100,000 points");
}
BENCHMARK(BM_PointTests)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
