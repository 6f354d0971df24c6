// TAK protocol codec, stream reader and federated event codec throughput, and
// what XML costs next to protobuf for the same situational-awareness report.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include "cot/event.hpp"
#include "takproto/codec.hpp"
#include "takproto/fed_event.hpp"
#include "takproto/frame.hpp"
#include "takproto/reader.hpp"

#include "../count_allocs.hpp"

namespace {

using namespace kelb;

// Heap allocations per iteration, so that a change that adds copies shows.
void countAllocs(benchmark::State& st, long before) {
  // gAllocs is a running total, so callers read it after their set-up and pass that as before. If
  // it grew by 2500 over 500 iterations, the counter shows 5.
  st.counters["allocs"] =
      benchmark::Counter(static_cast<double>(gAllocs.load() - before) / static_cast<double>(st.iterations()));
}

// The detail holds the elements that BM_RelayPath looks up, such as __group, takv, track and
// status; removing one would change what that benchmark measures. The adjacent literals join into
// one string without line breaks.
const char* kSA =
    "<event version=\"2.0\" uid=\"ANDROID-359975090666199\" type=\"a-f-G-U-C\" how=\"m-g\" "
    "time=\"2024-05-01T12:00:00.000Z\" start=\"2024-05-01T12:00:00.000Z\" stale=\"2024-05-01T12:06:00.000Z\">"
    "<point lat=\"52.520008\" lon=\"13.404954\" hae=\"34.5\" ce=\"9.9\" le=\"9999999.0\"/><detail>"
    "<takv os=\"34\" version=\"5.1.0.7 (d8e8e0e0).1714500000-CIV\" device=\"GOOGLE PIXEL 7\" "
    "platform=\"ATAK-CIV\"/>"
    "<contact endpoint=\"*:-1:stcp\" callsign=\"ALPHA-1\"/><uid Droid=\"ALPHA-1\"/>"
    "<precisionlocation altsrc=\"GPS\" geopointsrc=\"GPS\"/><__group role=\"Team Member\" name=\"Cyan\"/>"
    "<status battery=\"85\"/><track course=\"271.3\" speed=\"1.5\"/></detail></event>";

const cot::Event& saEvent() {
  // Parsed once, at the first call, and shared by all callers as const. A benchmark that needs to
  // alter the event must take a copy, as BM_MarshalTree does.
  static const cot::Event ev = *cot::Parse(kSA);
  return ev;
}

// A report as read (its detail kept as bytes), and the same one whose
// detail has been changed (held as a tree).
void BM_Marshal(benchmark::State& st) {
  const auto& ev = saEvent();
  // Read after saEvent(), so that the parse done by its first call is not counted as an allocation
  // of Marshal.
  const long before = gAllocs.load();
  for (auto _ : st) benchmark::DoNotOptimize(takproto::Marshal(ev));
  st.SetItemsProcessed(st.iterations());
  countAllocs(st, before);
}
BENCHMARK(BM_Marshal);

void BM_MarshalTree(benchmark::State& st) {
  cot::Event ev = saEvent();
  // The result is dropped because the call is made for its effect on ev, the change to a tree. It
  // happens before the loop, so only the encoding of that form is measured.
  ev.Detail();
  const long before = gAllocs.load();
  for (auto _ : st) benchmark::DoNotOptimize(takproto::Marshal(ev));
  st.SetItemsProcessed(st.iterations());
  countAllocs(st, before);
}
BENCHMARK(BM_MarshalTree);

void BM_Unmarshal(benchmark::State& st) {
  const std::string m = takproto::Marshal(saEvent());
  const long before = gAllocs.load();
  for (auto _ : st) {
    // The event is destroyed at the end of each iteration, so the time includes freeing it as well
    // as decoding it.
    auto ev = takproto::UnmarshalEvent(m);
    benchmark::DoNotOptimize(ev);
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * m.size());
  countAllocs(st, before);
}
BENCHMARK(BM_Unmarshal);

// What the server does once for every report it relays: read it, look up
// what identifies the sender, and write it once as XML and once in the TAK
// protocol (arg 0: read from XML, 1: from the TAK protocol).
void BM_RelayPath(benchmark::State& st) {
  const std::string x = saEvent().XML();
  const std::string m = takproto::Marshal(saEvent());
  const bool proto = st.range(0) == 1;
  std::string xml;
  // The buffer lives outside the loop, and clear() keeps its capacity, so writing the XML need not
  // allocate again once the text fits. The string from Marshal is new each time, so its
  // allocations do show in the counter.
  xml.reserve(1024);
  const long before = gAllocs.load();
  for (auto _ : st) {
    // Only the parser differs between the two cases; everything after this line is common, so the
    // gap between the two figures comes from the input form.
    auto ev = proto ? takproto::UnmarshalEvent(m) : cot::Parse(x);
    bool sa = ev->IsSA();
    auto cs = ev->Callsign();
    auto team = ev->Team();
    auto takv = ev->Takv();
    auto speed = ev->DetailAttr("track", "speed");
    auto battery = ev->DetailAttr("status", "battery");
    // Without these calls the compiler could drop lookups whose results nothing else uses.
    benchmark::DoNotOptimize(sa);
    benchmark::DoNotOptimize(cs);
    benchmark::DoNotOptimize(team);
    benchmark::DoNotOptimize(takv);
    benchmark::DoNotOptimize(speed);
    benchmark::DoNotOptimize(battery);
    xml.clear();
    ev->AppendXML(xml);
    benchmark::DoNotOptimize(xml.data());
    benchmark::DoNotOptimize(takproto::Marshal(*ev));
  }
  st.SetItemsProcessed(st.iterations());
  st.SetLabel(proto ? "from proto" : "from xml");
  countAllocs(st, before);
}
// Registers the arguments 0 and 1, both ends included.
BENCHMARK(BM_RelayPath)->DenseRange(0, 1);

void BM_XMLWrite(benchmark::State& st) {
  const auto& ev = saEvent();
  for (auto _ : st) benchmark::DoNotOptimize(ev.XML());
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_XMLWrite);

void BM_XMLParse(benchmark::State& st) {
  const std::string x = saEvent().XML();
  for (auto _ : st) {
    auto ev = cot::Parse(x);
    benchmark::DoNotOptimize(ev);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_XMLParse);

// Decoding and encoding cost of XML divided by that of protobuf, measured
// side by side on the same report.
void BM_XMLToProtoRatio(benchmark::State& st) {
  const auto& ev = saEvent();
  const std::string x = ev.XML();
  const std::string m = takproto::Marshal(ev);
  using clock = std::chrono::steady_clock;
  clock::duration xmlDec{}, pbDec{}, xmlEnc{}, pbEnc{};
  for (auto _ : st) {
    // The four operations take turns within each round, so a change in machine speed during the
    // run affects them about equally and largely cancels out in the ratios.
    for (int i = 0; i < 100; ++i) {
      auto t0 = clock::now();
      auto a = cot::Parse(x);
      // Each clock reading ends one interval and starts the next. The four results live until the
      // end of the round, so destroying them falls outside every interval, as do the DoNotOptimize
      // calls after t4.
      auto t1 = clock::now();
      auto b = takproto::UnmarshalEvent(m);
      auto t2 = clock::now();
      auto c = ev.XML();
      auto t3 = clock::now();
      auto d = takproto::Marshal(ev);
      auto t4 = clock::now();
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
      benchmark::DoNotOptimize(c);
      benchmark::DoNotOptimize(d);
      xmlDec += t1 - t0;
      pbDec += t2 - t1;
      xmlEnc += t3 - t2;
      pbEnc += t4 - t3;
    }
  }
  // The units cancel: a value of 5 means that decoding XML took five times as long as decoding
  // protobuf. The time the library itself reports covers 100 rounds of all four operations and is
  // not the figure to read.
  st.counters["decode_xml_per_pb"] = static_cast<double>(xmlDec.count()) / static_cast<double>(pbDec.count());
  st.counters["encode_xml_per_pb"] = static_cast<double>(xmlEnc.count()) / static_cast<double>(pbEnc.count());
  st.counters["xml_bytes"] = static_cast<double>(x.size());
  st.counters["pb_bytes"] = static_cast<double>(m.size());
}
BENCHMARK(BM_XMLToProtoRatio);

// A large connection stream: 70 % frames, 30 % XML events, delivered in reads
// of random size.
struct Stream {
  std::string bytes;
  size_t messages = 0;
};

const Stream& mixedStream() {
  // Built once and kept until the program ends, which the views held by RandomChunks rely on. The
  // fixed seed gives the same sequence of messages in every run.
  static const Stream s = [] {
    Stream s;
    std::mt19937 rng(1);
    const std::string frame = [] {
      std::string f;
      return takproto::AppendStreamFrame(f, takproto::Marshal(saEvent()));
    }();
    const std::string xml = saEvent().XML() + "\n";
    // The size is checked between messages, so the stream passes 32 MiB slightly and ends on a
    // whole message.
    while (s.bytes.size() < (32u << 20)) {
      // Remainders 0 to 6 pick a frame and 7 to 9 an XML event, so the 70 to 30 split is by number
      // of messages, not by bytes.
      s.bytes += rng() % 10 < 7 ? frame : xml;
      ++s.messages;
    }
    return s;
  }();
  return s;
}

// Plays back a buffer as a connection would deliver it, cutting messages at arbitrary points. It
// holds only a view, so the data must outlive it.
class RandomChunks : public takproto::ByteSource {
 public:
  explicit RandomChunks(std::string_view data) : data_(data) {}
  takproto::ReadResult Read(std::span<char> out) override {
    // The end is reported by a call of its own, with no bytes, after the last data has been
    // returned.
    if (off_ == data_.size()) return {0, Error(takproto::ErrEndOfStream)};
    // Takes the smallest of the room offered, the bytes left and a draw from 1 to 16384; with 100
    // bytes left, at most 100 are returned. Adding 1 rules out a draw of zero, and writing it as
    // size_t gives the list the single type std::min needs.
    const size_t n = std::min({out.size(), data_.size() - off_, size_t{1} + rng_() % 16384});
    std::memcpy(out.data(), data_.data() + off_, n);
    off_ += n;
    return {n, std::nullopt};
  }

 private:
  std::string_view data_;
  size_t off_ = 0;
  // Every new object starts from the same seed, so each iteration sees the same sequence of draws.
  std::mt19937 rng_{2};
};

void BM_ReaderNext(benchmark::State& st) {
  const Stream& s = mixedStream();
  size_t msgs = 0;
  for (auto _ : st) {
    // A source is used up by one pass, so each iteration makes a new one, along with a new reader.
    RandomChunks src(s.bytes);
    takproto::Reader r(src, 1 << 20);
    for (;;) {
      auto m = r.Next();
      if (!m) break;
      benchmark::DoNotOptimize(m->data.data());
      ++msgs;
    }
  }
  // msgs already adds up over all iterations, so unlike the byte count it is not multiplied by
  // them.
  st.SetItemsProcessed(msgs);
  st.SetBytesProcessed(st.iterations() * s.bytes.size());
}
BENCHMARK(BM_ReaderNext)->Unit(benchmark::kMillisecond);

// Reading and decoding together, as a stream transport does.
void BM_ReaderDecode(benchmark::State& st) {
  const Stream& s = mixedStream();
  size_t msgs = 0;
  for (auto _ : st) {
    RandomChunks src(s.bytes);
    takproto::Reader r(src, 1 << 20);
    for (;;) {
      auto m = r.Next();
      if (!m) break;
      // The stream mixes both forms, so the flag set by the reader decides which decoder gets the
      // data.
      if (m->proto) {
        auto ev = takproto::UnmarshalEvent(m->data);
        benchmark::DoNotOptimize(ev);
      } else {
        auto ev = cot::Parse(m->data);
        benchmark::DoNotOptimize(ev);
      }
      ++msgs;
    }
  }
  st.SetItemsProcessed(msgs);
  st.SetBytesProcessed(st.iterations() * s.bytes.size());
}
BENCHMARK(BM_ReaderDecode)->Unit(benchmark::kMillisecond);

// The federated form of the same report, with groups, provenance and hops.
takproto::FedEvent saFed() {
  takproto::FedEvent fe;
  // Makes a copy of the shared event, owned by the returned value.
  fe.Event = std::make_shared<const cot::Event>(saEvent());
  fe.Groups = {"Cyan", "__ANON__"};
  fe.Provenance = {{"4f1d0c9e-node-a", "Alpha Server"}, {"7b2e1a3f-node-b", "Bravo Server"}};
  fe.MaxHops = 4;
  fe.CurrentHops = 2;
  return fe;
}

void BM_MarshalFed(benchmark::State& st) {
  // Built before the loop, so only the encoding is timed.
  const auto fe = saFed();
  for (auto _ : st) benchmark::DoNotOptimize(takproto::MarshalFed(fe));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_MarshalFed);

void BM_UnmarshalFed(benchmark::State& st) {
  const std::string m = takproto::MarshalFed(saFed());
  for (auto _ : st) {
    auto fe = takproto::UnmarshalFed(m);
    benchmark::DoNotOptimize(fe);
  }
  st.SetItemsProcessed(st.iterations());
  // Throughput is measured in encoded bytes, not in the size of the decoded event.
  st.SetBytesProcessed(st.iterations() * m.size());
}
BENCHMARK(BM_UnmarshalFed);

}  // namespace
