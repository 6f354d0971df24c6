// The answers of the video connection lists with 1,000 feeds, built as the
// routes build them: visibility, the XML document, the JSON list. Target:
// well under 20 ms each.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "json/codec.hpp"
#include "server/video/feeds.hpp"

namespace kelb::server {
namespace {

std::vector<VideoFeed> feeds() {
  std::vector<VideoFeed> out;
  for (int i = 0; i < 1000; ++i) {
    // Dividing by 250 keeps both octets in range: feed 999 gets 10.0.3.249.
    VideoFeed f = feedFromURL(fmt::format("rtsp://user:pw@10.0.{}.{}:8554/cam/{}", i / 250, i % 250, i));
    f.UID = fmt::format("feed-{:04d}", i);
    f.Alias = fmt::format("Camera {}", i);
    // Odd feeds go to group A and even ones to B, 500 each.
    f.Groups = {i % 2 ? "A" : "B"};
    f.Lat = "51.5";
    f.Lon = "-0.1";
    out.push_back(std::move(f));
  }
  return out;
}

// One identity, built on first use and shared by both benchmarks; its group bit is 1 in both
// directions.
const IdentityPtr& caller() {
  static IdentityPtr id = [] {
    auto i = std::make_shared<Identity>();
    i->Name = "alice";
    i->In = GroupMask{1};
    i->Out = GroupMask{1};
    return i;
  }();
  return id;
}

// Stands in for the server's group lookup. Exactly the list {"A"} maps to bit 1, which the caller
// holds; anything else maps to 2, which it does not.
GroupMask mask(const std::vector<std::string>& names) {
  return names.size() == 1 && names[0] == "A" ? GroupMask{1} : GroupMask{2};
}

void BM_VcmList(benchmark::State& state) {
  const auto all = feeds();
  for (auto _ : state) {
    std::vector<VideoFeed> seen;
    for (const auto& f : all) {
      // Copied, not moved, because every iteration filters the same feeds again.
      if (videoVisible(caller(), f, mask)) seen.push_back(f);
    }
    benchmark::DoNotOptimize(vcmDocument(seen));
  }
}
BENCHMARK(BM_VcmList)->Unit(benchmark::kMillisecond);

// Wraps the list in an object; fields() tells the codec which JSON key belongs to which member.
struct List {
  std::vector<VideoConnectionJSON> videoConnections;
  static constexpr auto fields() {
    return std::tuple{json::field("videoConnections", &List::videoConnections)};
  }
};

void BM_VideoJSONList(benchmark::State& state) {
  const auto all = feeds();
  for (auto _ : state) {
    List l;
    for (const auto& f : all) {
      if (videoVisible(caller(), f, mask)) l.videoConnections.push_back(videoJSON(f));
    }
    benchmark::DoNotOptimize(json::Encode(l));
  }
}
BENCHMARK(BM_VideoJSONList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
