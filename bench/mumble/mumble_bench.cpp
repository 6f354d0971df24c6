// The voice control codec and crypto: pbParse of a 30-field UserState and
// of a 4096-field message into a reused field list, building and framing a
// ChannelState, and OCB2 encryption and decryption of 60- and 200-byte
// voice packets.
#include <benchmark/benchmark.h>

#include <string>

#include "mumble/crypt.hpp"
#include "mumble/proto.hpp"

namespace {

using namespace kelb::mumble;

std::string userState30() {
  pbBuf b;
  b.Uint(1, 7).Uint(2, 3).Str(3, "alice").Uint(5, 4).Bool(9, true).Bool(10, false).Str(14, "a comment");
  for (int i = 0; i < 23; ++i) b.Uint(21, static_cast<uint64_t>(i + 1));
  return b.take();
}

void parse(benchmark::State& state, const std::string& payload) {
  pbMsg m;
  m.fields.reserve(kMaxFields);
  for (auto _ : state) {
    auto st = pbParse(payload, m);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(m.fields.data());
  }
  state.counters["fields"] = static_cast<double>(m.fields.size());
  state.counters["ns/field"] =
      benchmark::Counter(static_cast<double>(m.fields.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ParseUserState(benchmark::State& state) {
  parse(state, userState30());
}
BENCHMARK(BM_ParseUserState);

void BM_Parse4096Fields(benchmark::State& state) {
  pbBuf b;
  for (int i = 0; i < 4096; ++i) b.Uint(static_cast<uint64_t>(i % 30 + 1), static_cast<uint64_t>(i));
  parse(state, b.data());
}
BENCHMARK(BM_Parse4096Fields);

void BM_ChannelStateFrame(benchmark::State& state) {
  for (auto _ : state) {
    pbBuf b;
    b.Uint(1, 12).Uint(2, 0).Str(3, "Team Cyan").Str(5, "the cyan team's channel").Int(9, 0);
    b.Bool(12, true).Bool(13, true);
    std::string f = frame(msg::ChannelState, b.data());
    benchmark::DoNotOptimize(f.data());
  }
}
BENCHMARK(BM_ChannelStateFrame);

void BM_Encrypt(benchmark::State& state) {
  cryptState c;
  const std::string plain(static_cast<std::size_t>(state.range(0)), 'v');
  for (auto _ : state) {
    std::string d = c.encrypt(plain);
    benchmark::DoNotOptimize(d.data());
  }
}
BENCHMARK(BM_Encrypt)->Arg(60)->Arg(200);

void BM_Decrypt(benchmark::State& state) {
  Block key{}, a{}, b{};
  key[0] = 1;
  cryptState tx(key, a, b), rx(key, b, a);
  const std::string plain(static_cast<std::size_t>(state.range(0)), 'v');
  // Decrypting in order needs packets made in order: a batch at a time.
  std::vector<std::string> batch(256);
  std::size_t i = batch.size();
  for (auto _ : state) {
    if (i == batch.size()) {
      state.PauseTiming();
      for (auto& p : batch) p = tx.encrypt(plain);
      i = 0;
      state.ResumeTiming();
    }
    auto r = rx.decrypt(batch[i++]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Decrypt)->Arg(60)->Arg(200);

}  // namespace
