// The polygon search of the TAK data feed API at its bounds: a 1,000-point
// polygon over 100 feeds holding 1,000 recent messages each (target under
// 100 ms per search), answered by the handler itself without sockets. No
// message lies inside, so that every one meets the point test and no feed
// stops early. Two polygons: an area's outline (a ring of 1,000 points with
// a ragged edge; the messages in the corners of its box) and a worst case,
// a star of 500 thin spikes whose every latitude crosses hundreds of edges
// (the messages between the spikes). The prepared polygon against the
// plain test over the same 100,000 points beside it.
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

// Around (50, 10): a ragged ring of radius 0.8 to 1 degree, or a star whose
// radius alternates between 1 and 0.3 degrees.
Polygon shape(bool starShaped) {
  Polygon p;
  for (int i = 0; i < kPoints; ++i) {
    const double a = 2 * std::numbers::pi * i / kPoints;
    const double r = starShaped ? (i % 2 ? 0.3 : 1.0) : 0.9 + 0.1 * std::sin(a * 37) * std::cos(a * 11);
    p.push_back({50 + r * std::sin(a), 10 + r * std::cos(a)});
  }
  return p;
}

// The message positions: the ring's box corners, or between the spikes.
std::pair<double, double> position(bool starShaped, int k) {
  if (starShaped) {
    const double a = 2 * std::numbers::pi * (k * 2 + 1) / kPoints;
    return {50 + 0.9 * std::sin(a), 10 + 0.9 * std::cos(a)};
  }
  const double a = 2 * std::numbers::pi * k / kMessages;
  const double corner = std::floor(k / (kMessages / 4.0));
  const double ca = std::numbers::pi / 4 + corner * std::numbers::pi / 2;
  return {50 + 1.35 * std::sin(ca) + 0.05 * std::sin(a), 10 + 1.35 * std::cos(ca) + 0.05 * std::cos(a)};
}

std::string polygonBody(const Polygon& poly) {
  std::string body = "[";
  for (const GeoPoint& p : poly) body += fmt::format("{}[{},{}]", body.size() > 1 ? "," : "", p.lon, p.lat);
  return body + "]";
}

struct World {
  std::string root;
  std::unique_ptr<Directory> dir;
  std::shared_ptr<const Config> cfg;
  std::unique_ptr<DataFeeds> feeds;
  std::shared_ptr<Marti> marti;
  IdentityPtr admin;
  Polygon poly;
  std::string body;
  std::vector<std::pair<double, double>> points;
  explicit World(bool starShaped) : poly(shape(starShaped)), body(polygonBody(poly)) {
    root = (fs::temp_directory_path() /
            fmt::format("kelb-datafeeds-bench-{}-{}", ::getpid(), starShaped ? "star" : "ring"))
               .string();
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
    for (int i = 0; i < kFeeds; ++i) {
      auto st = feeds->state(fmt::format("feed-{:03}", i));
      for (int k = 0; k < kMessages; ++k) {
        const auto [lat, lon] = position(starShaped, k);
        points.emplace_back(lat, lon);
        cot::Event ev = cot::New(fmt::format("ship-{}-{}", i, k), "a-f-S", "m-g", std::chrono::hours(1));
        ev.Point.Lat = lat;
        ev.Point.Lon = lon;
        st->record(NewMessage(std::move(ev), nullptr, GroupMask{}), true, kFeedCacheAge);
      }
    }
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

World& world(bool starShaped) {
  static World ring(false), star(true);
  return starShaped ? star : ring;
}

// range(0): 0 the ring, 1 the star.
void BM_PolygonSearch(benchmark::State& state) {
  World& w = world(state.range(0) != 0);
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
  state.SetLabel(state.range(0) ? "star, 100 feeds x 1,000 messages" : "ring, 100 feeds x 1,000 messages");
}
BENCHMARK(BM_PolygonSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The point test alone over the same 100,000 points: range(0) the shape as
// above, range(1) prepared (1) or plain (0).
void BM_PointTests(benchmark::State& state) {
  World& w = world(state.range(0) != 0);
  const PolygonIndex idx(w.poly);
  for (auto _ : state) {
    size_t inside = 0;
    for (const auto& [lat, lon] : w.points)
      inside += state.range(1) ? idx.contains(lat, lon) : pointInPolygon(w.poly, lat, lon);
    benchmark::DoNotOptimize(inside);
  }
  state.SetLabel(fmt::format("{}, {}, 100,000 points", state.range(0) ? "star" : "ring",
                             state.range(1) ? "prepared" : "plain"));
}
BENCHMARK(BM_PointTests)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
