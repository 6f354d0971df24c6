// The live video service's answers on a running server: GET
// /api/video/streams with 100 published streams and 20 configured sources
// (target under 5 ms), and the RTSP access decision for a user already
// signed in, whose password check is cached (target under 50 µs).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cmd/proc.hpp"
#include "media/registry.hpp"
#include "media/sdp.hpp"
#include "server/core/server.hpp"
#include "server/identity/directory.hpp"
#include "server/video/live_video.hpp"

namespace kelb::server {
namespace {

// Ports are claimed as the tests claim them: no other process is handed the same one.
int freePort() {
  return kelb::testing::FreePort();
}

struct Fixture {
  std::string root;
  std::unique_ptr<Server> srv;
  Fixture() {
    root = (std::filesystem::temp_directory_path() / fmt::format("kelb-live-bench-{}", ::getpid())).string();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    std::string sources;
    for (int i = 0; i < 20; ++i) {
      // Cameras that never answer: each source task waits in its back-off.
      sources +=
          fmt::format(R"({}{{"name": "cam{}", "url": "rtsp://user:pw@127.0.0.1:9/cam{}", "groups": ["A"],
                                 "enabled": true}})",
                      i ? "," : "", i, i);
    }
    std::ofstream(std::filesystem::path(root) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "mesh": {{"enabled": false}}, "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0,
              "udp": 0, "http": 0, "https": 0, "enroll": 0, "websocket": 0, "api": 0}},
            "videoServer": {{"enabled": true, "rtspPort": {}, "rtspsPort": 0, "rtmpPort": 0, "rtpPort": 0,
                            "sources": [{}]}}}})",
        freePort(), sources);
    auto s = Server::New(root);
    if (!s) std::abort();
    srv = std::move(*s);
    if (!srv->Directory().AddUser("alice", "alice-pass-1", false, {"A"})) std::abort();
    if (!srv->Start() || !srv->LiveVideoService()) std::abort();
    auto desc = std::make_shared<media::Description>();
    media::Track t;
    t.Media = "video";
    t.Codec = "H264";
    t.ClockRate = 90000;
    t.PayloadType = 96;
    desc->Tracks.push_back(t);
    for (int i = 0; i < 100; ++i) {
      if (!srv->LiveVideoService()->Registry().Publish(fmt::format("site{}/cam{}", i / 10, i % 10), desc,
                                                       "alice", "bench"))
        std::abort();
    }
  }
  ~Fixture() {
    srv->Stop();
    srv.reset();
    std::filesystem::remove_all(root);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_StreamList(benchmark::State& state) {
  auto& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = f.srv->LocalRequest("GET", "/api/video/streams", "");
    if (r.status != 200) state.SkipWithError("stream list failed");
    bytes = r.body.size();
  }
  state.counters["replyBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StreamList)->Unit(benchmark::kMillisecond);

void BM_RTSPAuthSignedIn(benchmark::State& state) {
  auto& f = fixture();
  LiveVideo& live = *f.srv->LiveVideoService();
  // The first decision pays for the key derivation; the rest use the cache.
  if (!live.rtspAuth("alice", "alice-pass-1", false, "site1/cam1", "127.0.0.1:5000"))
    state.SkipWithError("alice was refused");
  for (auto _ : state) {
    benchmark::DoNotOptimize(live.rtspAuth("alice", "alice-pass-1", false, "site1/cam1", "127.0.0.1:5000"));
  }
}
BENCHMARK(BM_RTSPAuthSignedIn)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelb::server
