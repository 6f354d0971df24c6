// Reading and writing CoT XML: three realistic events, a position report, a
// GeoChat message and a 200-point route. "allocs" counts heap allocations per
// event, so that a change that adds copies shows up here.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "cot/event.hpp"
#include "xmltree/parse.hpp"

#include "../count_allocs.hpp"

namespace {

using kelb::cot::Event;

// A position report whose detail holds only empty elements with attributes, so it measures
// attribute handling with no text content.
const std::string kSA =
    "<event version=\"2.0\" uid=\"ANDROID-589520ccfcd20f01\" type=\"a-f-G-U-C\" how=\"h-e\" "
    "time=\"2024-05-14T10:21:33.412Z\" start=\"2024-05-14T10:21:33.412Z\" stale=\"2024-05-14T10:27:48.412Z\">"
    "<point lat=\"47.6062095\" lon=\"-122.3320708\" hae=\"56.221\" ce=\"4.9\" le=\"9999999.0\"/><detail>"
    "<takv os=\"34\" version=\"4.10.0.55 (5b4ea4f4).1715086213-CIV\" device=\"GOOGLE PIXEL 7\" "
    "platform=\"ATAK-CIV\"/><contact endpoint=\"*:-1:stcp\" callsign=\"WOLF-1\" phone=\"+15555550123\"/>"
    "<uid Droid=\"WOLF-1\"/><precisionlocation altsrc=\"GPS\" geopointsrc=\"GPS\"/><__group role=\"Team "
    "Lead\" name=\"Cyan\"/><status battery=\"87\"/><track course=\"112.43\" "
    "speed=\"1.52\"/></detail></event>";

// Brings in what the position report lacks: elements nested inside detail's children, remarks with
// text content, and an &amp; entity that has to be unescaped on reading and escaped again on
// writing.
const std::string kChat =
    "<event version=\"2.0\" uid=\"GeoChat.ANDROID-589520ccfcd20f01.All Chat "
    "Rooms.7f2c6b8e-3c1a-4d59-9a57-2f0e6f1d8b2a\" type=\"b-t-f\" how=\"h-g-i-g-o\" "
    "time=\"2024-05-14T10:21:33.412Z\" start=\"2024-05-14T10:21:33.412Z\" stale=\"2024-05-15T10:21:33.412Z\">"
    "<point lat=\"47.6062095\" lon=\"-122.3320708\" hae=\"56.221\" ce=\"4.9\" le=\"9999999.0\"/><detail>"
    "<__chat parent=\"RootContactGroup\" groupOwner=\"false\" "
    "messageId=\"7f2c6b8e-3c1a-4d59-9a57-2f0e6f1d8b2a\" "
    "chatroom=\"All Chat Rooms\" id=\"All Chat Rooms\" senderCallsign=\"WOLF-1\"><chatgrp "
    "uid0=\"ANDROID-589520ccfcd20f01\" uid1=\"All Chat Rooms\" id=\"All Chat Rooms\"/></__chat>"
    "<link uid=\"ANDROID-589520ccfcd20f01\" type=\"a-f-G-U-C\" relation=\"p-p\"/>"
    "<remarks source=\"BAO.F.ATAK.ANDROID-589520ccfcd20f01\" to=\"All Chat Rooms\" "
    "time=\"2024-05-14T10:21:33.412Z\">Moving to the north ridge now, ETA 15 minutes. Hold position at the "
    "checkpoint &amp; wait for my signal.</remarks><__serverdestination "
    "destinations=\"192.168.1.20:4242:tcp:ANDROID-589520ccfcd20f01\"/><marti><dest callsign=\"BEAR-2\"/>"
    "</marti><_flow-tags_ TAK-Server-a1b2c3=\"2024-05-14T10:21:33.420Z\"/></detail></event>";

// Builds the long input in code, since its weight lies in 200 sibling link elements rather than in
// variety.
std::string makeRoute() {
  std::string s =
      "<event version=\"2.0\" uid=\"5f0c1a2e-8d44-4c1e-b7a9-0e3f5d6c7b8a\" type=\"b-m-r\" how=\"h-e\" "
      "time=\"2024-05-14T10:21:33.412Z\" start=\"2024-05-14T10:21:33.412Z\" "
      "stale=\"2025-05-14T10:21:33.412Z\"><point lat=\"47.6062095\" lon=\"-122.3320708\" hae=\"0.0\" "
      "ce=\"9999999.0\" le=\"9999999.0\"/><detail>";
  // The fractions come from whole numbers, so no float formatting is involved. The last point, i =
  // 199, is 47.6089358,-122.3338817. Both fractions keep seven digits over the entire range, so
  // they need no zero padding and each link has the same length.
  for (int i = 0; i < 200; ++i) {
    s += "<link point=\"47.";
    s += std::to_string(6062095 + i * 137);
    s += ",-122.";
    s += std::to_string(3320708 + i * 91);
    s += "\"/>";
  }
  s += "<link_attr planningmethod=\"Infil\" color=\"-1\" method=\"Driving\" prefix=\"CP\" type=\"Vehicle\" "
       "stroke=\"3\" direction=\"Infil\" routetype=\"Primary\" order=\"Ascending Check Points\"/>"
       "<strokeColor value=\"-1\"/><strokeWeight value=\"3.0\"/><__routeinfo><__navcues/></__routeinfo>"
       "<contact callsign=\"Route 1\"/><remarks/><archive/><labels_on value=\"false\"/><color "
       "value=\"-1\"/></detail></event>";
  return s;
}

// Built during static initialization, before a benchmark reads the allocation counter, so these
// allocations never reach a result.
const std::string kRoute = makeRoute();

// Maps a benchmark argument to its text. Any value other than 0 or 1 selects the route.
const std::string& input(int which) {
  return which == 0 ? kSA : which == 1 ? kChat : kRoute;
}

// The argument indexes kNames directly, so it must stay within 0 to 2. A fourth input needs a name
// here as well as a case in input().
void label(benchmark::State& state) {
  static const char* kNames[] = {"sa", "chat", "route"};
  state.SetLabel(std::string(kNames[state.range(0)]) + " " + std::to_string(input(state.range(0)).size()) +
                 " B");
}

// Call this after the timing loop, when iterations() is the final count. Callers compute allocs in
// the argument list, before this body runs, so the strings made for the label are not counted. For
// example, 300 allocations over 100 iterations are reported as 3.
void finish(benchmark::State& state, long allocs) {
  const auto& in = input(state.range(0));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs) / state.iterations());
  label(state);
}

void BM_Parse(benchmark::State& state) {
  const auto& in = input(state.range(0));
  // The counter covers the whole process, so the baseline is read last, directly before the loop.
  const long before = gAllocs.load();
  for (auto _ : state) {
    // The result is destroyed at the end of each pass, so the time includes freeing it. The
    // allocation count does not change, because only operator new is counted.
    auto ev = kelb::cot::Parse(in);
    benchmark::DoNotOptimize(ev);
  }
  finish(state, gAllocs.load() - before);
}

// Reads the same texts as BM_Parse and counts the same way, so the two can be compared line by
// line.
void BM_XmlTreeParse(benchmark::State& state) {
  const auto& in = input(state.range(0));
  const long before = gAllocs.load();
  for (auto _ : state) {
    auto n = kelb::xmltree::Parse(in);
    benchmark::DoNotOptimize(n);
  }
  finish(state, gAllocs.load() - before);
}

void BM_AppendXML(benchmark::State& state) {
  // Parsing happens once, ahead of the baseline, which leaves only the writing in the figures.
  const Event ev = *kelb::cot::Parse(input(state.range(0)));
  std::string buf;
  // Reserved before the baseline, so this allocation is not counted. If an event needs more than
  // 512 bytes, the buffer grows in the first pass. clear() keeps the capacity, so later passes
  // reuse it and the growth is spread over all iterations.
  buf.reserve(512);
  const long before = gAllocs.load();
  for (auto _ : state) {
    buf.clear();
    ev.AppendXML(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  finish(state, gAllocs.load() - before);
}

void BM_ParseAndWrite(benchmark::State& state) {
  const auto& in = input(state.range(0));
  std::string buf;
  buf.reserve(512);
  const long before = gAllocs.load();
  for (auto _ : state) {
    // The event is new in each pass while the buffer is reused, so allocs here is mainly the cost
    // of the event itself.
    auto ev = kelb::cot::Parse(in);
    buf.clear();
    ev->AppendXML(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  finish(state, gAllocs.load() - before);
}

// Runs arguments 0, 1 and 2, the range that label() can name.
BENCHMARK(BM_Parse)->DenseRange(0, 2);
BENCHMARK(BM_XmlTreeParse)->DenseRange(0, 2);
BENCHMARK(BM_AppendXML)->DenseRange(0, 2);
BENCHMARK(BM_ParseAndWrite)->DenseRange(0, 2);

}  // namespace

namespace {

void BM_ParseTime(benchmark::State& state) {
  for (auto _ : state) {
    auto t = kelb::cot::ParseTime("2024-05-14T10:21:33.412Z");
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseFloat(benchmark::State& state) {
  for (auto _ : state) {
    double d = kelb::cot::parseFloat("-122.3320708", 0);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}

// A deep copy and its destruction: what a Clone costs.
void BM_EventCopy(benchmark::State& state) {
  // Copies the position report only, so the figure says nothing about a route with its 200 links.
  const Event ev = *kelb::cot::Parse(kSA);
  for (auto _ : state) {
    Event copy = ev;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ParseTime);
BENCHMARK(BM_ParseFloat);
BENCHMARK(BM_EventCopy);

}  // namespace
