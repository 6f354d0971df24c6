// Packaging costs: one fragment plus its AVCC sample per access unit (a
// P frame of 80 kB), the packager's onAU with 0 and 100 progressive
// viewers, Playlist and Segment once ready, and the moov of a 30-minute
// recording (54,000 samples).
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "media/fmp4.hpp"
#include "media/live.hpp"
#include "media/mp4_writer.hpp"

namespace kelb::media {
namespace {

// The lengths are given explicitly because the bytes include zeros: built from the pointer alone,
// this string would end after two bytes.
const std::string kSPS("\x67\x64\x00\x28\xac\xb2\x00\xa0\x0b\x76\x02\x20\x00\x00\x03\x00\x20\x00\x00\x07\x81\xe3\x06\x49", 24);
const std::string kPPS("\x68\xeb\xc3\xcb\x22\xc0", 6);

std::vector<std::string> frame(std::size_t n, bool key) {
  std::string nal(n, '\x5a');
  // The low five bits of the first byte are the H.264 NAL type: 0x65 gives 5, an IDR slice, and
  // 0x41 gives 1, a non-IDR slice.
  nal[0] = key ? '\x65' : '\x41';
  return {nal};
}

void BM_FragmentAndAVCC(benchmark::State& state) {
  auto nalus = frame(static_cast<std::size_t>(state.range(0)), false);
  std::uint32_t seq = 0;
  for (auto _ : state) {
    // The AVCC sample is built inside the loop, so its cost is timed along with the fragment's.
    Sample s{AVCCSample(nalus), 3000, false};
    std::string f = Fragment(seq++, 3000ull * seq, {&s, 1});
    benchmark::DoNotOptimize(f.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FragmentAndAVCC)->Arg(0)->Arg(80000);

void BM_OnAU(benchmark::State& state) {
  auto st = std::make_shared<Stream>("cam", nullptr, "", "");
  auto live = std::make_shared<Live>(st, 0, LiveOptions{});
  live->Seed(kSPS, kPPS);
  std::vector<ViewerPtr> viewers;
  // Viewers join before the first access unit and stay in the vector for the whole run; with an
  // argument of 0 the drain loop below does nothing.
  for (int i = 0; i < state.range(0); ++i) viewers.push_back(live->Watch());
  std::vector<FragmentRef> sink;
  std::uint32_t n = 0;
  for (auto _ : state) {
    AccessUnit au;
    au.Timestamp = n * 3000;
    // Unit 0 is a key frame, then 30, 60 and so on, so the stream opens on one.
    au.Key = n % 30 == 0;
    au.NALUs = frame(8000, au.Key);
    live->onAU(std::move(au));
    ++n;
    // Viewers read what they got, as writers would.
    state.PauseTiming();
    for (auto& v : viewers) {
      sink.clear();
      v->C.Drain(sink, 64);
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OnAU)->Arg(0)->Arg(100);

void BM_PlaylistAndSegment(benchmark::State& state) {
  auto st = std::make_shared<Stream>("cam", nullptr, "", "");
  auto live = std::make_shared<Live>(st, 0, LiveOptions{});
  live->Seed(kSPS, kPPS);
  // Filled before timing starts: 540 units with a key frame at every 30th, 18 in all.
  for (std::uint32_t i = 0; i < 60 * 9; ++i) {
    AccessUnit au;
    au.Timestamp = i * 3000;
    au.Key = i % 30 == 0;
    au.NALUs = frame(2000, au.Key);
    live->onAU(std::move(au));
  }
  // One iteration makes both calls, so the reported time is their sum.
  for (auto _ : state) {
    auto p = live->Playlist();
    auto s = live->Segment(5);
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_PlaylistAndSegment);

void BM_RecordingHeader(benchmark::State& state) {
  std::vector<RecSample> samples(54000);
  // Sizes cycle from 20000 to 20006, so neighbouring samples differ; every 30th is a key frame,
  // 1,800 in total.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = {static_cast<std::uint32_t>(20000 + i % 7), 3000, 0, i % 30 == 0};
  SPSInfo info{.Width = 1280, .Height = 720};
  for (auto _ : state) {
    std::string h = mp4Header(kSPS, kPPS, info, samples, 54000ull * 3000, 54000ull * 20000);
    benchmark::DoNotOptimize(h.data());
  }
}
BENCHMARK(BM_RecordingHeader)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::media
