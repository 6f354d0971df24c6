// Federated event encoding and decoding of a situational-awareness report
// with groups, provenance and hop counts.
#include <benchmark/benchmark.h>

#include "cot/event.hpp"
#include "takproto/fed_event.hpp"

namespace {

using namespace kelb;

// The same text as kSA in codec_bench.cpp. The two stay comparable only if both are changed
// together; the unnamed namespaces keep the equal names from clashing.
const char* kSA =
    "<event version=\"2.0\" uid=\"ANDROID-359975090666199\" type=\"a-f-G-U-C\" how=\"m-g\" "
    "time=\"2024-05-01T12:00:00.000Z\" start=\"2024-05-01T12:00:00.000Z\" stale=\"2024-05-01T12:06:00.000Z\">"
    "<point lat=\"52.520008\" lon=\"13.404954\" hae=\"34.5\" ce=\"9.9\" le=\"9999999.0\"/><detail>"
    "<takv os=\"34\" version=\"5.1.0.7 (d8e8e0e0).1714500000-CIV\" device=\"GOOGLE PIXEL 7\" "
    "platform=\"ATAK-CIV\"/>"
    "<contact endpoint=\"*:-1:stcp\" callsign=\"ALPHA-1\"/><uid Droid=\"ALPHA-1\"/>"
    "<precisionlocation altsrc=\"GPS\" geopointsrc=\"GPS\"/><__group role=\"Team Member\" name=\"Cyan\"/>"
    "<status battery=\"85\"/><track course=\"271.3\" speed=\"1.5\"/></detail></event>";

takproto::FedEvent saFed() {
  takproto::FedEvent fe;
  // Parses the report on every call, unlike the cached event in codec_bench.cpp. Both callers do
  // this before their loop, so it is not timed.
  fe.Event = std::make_shared<const cot::Event>(*cot::Parse(kSA));
  fe.Groups = {"Cyan", "__ANON__"};
  fe.Provenance = {{"4f1d0c9e-node-a", "Alpha Server"}, {"7b2e1a3f-node-b", "Bravo Server"}};
  fe.MaxHops = 4;
  fe.CurrentHops = 2;
  return fe;
}

void BM_MarshalFed(benchmark::State& st) {
  const auto fe = saFed();
  for (auto _ : st) benchmark::DoNotOptimize(takproto::MarshalFed(fe));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_MarshalFed);

void BM_UnmarshalFed(benchmark::State& st) {
  // Encoded once up front; the loop then decodes the same bytes each time.
  const std::string m = takproto::MarshalFed(saFed());
  for (auto _ : st) {
    // The decoded event is destroyed within the iteration, so freeing it is part of the time.
    auto fe = takproto::UnmarshalFed(m);
    benchmark::DoNotOptimize(fe);
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * m.size());
}
BENCHMARK(BM_UnmarshalFed);

}  // namespace
