// The MPEG-TS input path from memory: demuxing, access units into RTP and
// the writes into a published stream, over ten seconds of 8 Mbit/s video
// at 30 frames a second (a key frame each second) sent in 1316-byte
// datagrams. The figure to watch is bytes per second on one core.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../../tests/media/ts_builder.hpp"
#include "media/mpegts.hpp"
#include "media/registry.hpp"

namespace kelb::media {
namespace {

std::string capture() {
  using namespace test;
  const std::string sps("\x67\x42\xc0\x1e\xd9\x00\xa0\x47\xfe\xc8", 10), pps("\x68\xce\x3c\x80", 4);
  std::string ts = pat({{1, 0x1000}}) + pmt(0x1000, {{0x1b, 0x100, ""}, {0x15, 0x101, ""}});
  const std::size_t frame = 8'000'000 / 8 / 30;
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> nalus;
    if (i % 30 == 0) {
      nalus = {sps, pps, std::string("\x65\x88", 2) + std::string(frame * 3, '\x21')};
    } else {
      nalus = {std::string("\x41\x9a", 2) + std::string(frame * 9 / 10, '\x22')};
    }
    ts += pesPackets(0x100, pes(0xe0, 3000 * i, annexB(nalus), false));
    if (i % 30 == 0) ts += pesPackets(0x101, pes(0xfc, 3000 * i, std::string(180, 'k')));
  }
  return ts;
}

void BM_TSInput(benchmark::State& state) {
  static const std::string ts = capture();
  for (auto _ : state) {
    Registry reg;
    TSPublisher pub(reg, "bench", "bench", "udp bench");
    TSDemuxer d([&](std::int64_t pts, std::string_view b) { pub.video(pts, b); },
                [&](std::int64_t pts, std::string_view b) { pub.klv(pts, b); });
    for (std::size_t off = 0; off < ts.size(); off += 1316) {
      d.Write(std::string_view(ts).substr(off, 1316));
    }
    benchmark::DoNotOptimize(pub.stream());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ts.size()));
}
BENCHMARK(BM_TSInput)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::media
