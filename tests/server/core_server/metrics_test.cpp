// The figures of a running server without a server: the exposition writer,
// the readers of /proc text, the sampler's arithmetic and the reply shape
// of the performance page.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "prom_parser.hpp"
#include "server/hub/hub.hpp"
#include "server/metrics/osstats.hpp"
#include "server/metrics/perf.hpp"
#include "server/metrics/prom.hpp"

namespace kelb::server {
namespace {

using namespace std::chrono_literals;

TEST(PromValue, ShortestFormAndExponents) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {3, "3"},
      {0.5, "0.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1500000, "1.5e+06"},
      {1234567, "1.234567e+06"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {0, "0"},
      {1.7297408e7, "1.7297408e+07"},
      {999999, "999999"},
      {1e21, "1e+21"},
      {NAN, "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {0.000123, "0.000123"},
  };
  for (const auto& c : cases) EXPECT_EQ(promValue(c.v), c.text) << c.text;
  // Every text reads back as the same double.
  for (double v : {0.1 + 0.2, 1.0 / 3, 2.5e-300, 1.7976931348623157e308, 123.456e7}) {
    // The comparison is exact on purpose. 0.1 + 0.2 is 0.30000000000000004, so a writer that
    // rounded to a fixed small number of digits would fail here.
    EXPECT_EQ(std::strtod(promValue(v).c_str(), nullptr), v) << promValue(v);
  }
}

// The second call repeats a metric name, so its sample joins the first family: no new HELP or TYPE
// line is written and its own help text is dropped. Label values have quote, backslash and line
// feed escaped.
TEST(PromWriter, FamiliesLabelsAndEscapes) {
  PromWriter w;
  w.metric("kelb_tak_clients", "gauge", "Connected \"clients\" \\ by type.", 3, {"kind", "tls"});
  w.metric("kelb_tak_clients", "gauge", "ignored", 1, {"kind", "web\"so\\ck\net"});
  w.metric("kelb_tak_x_total", "counter", "X.", 1500000, {"a", "1", "b", "2", "odd"});
  EXPECT_EQ(w.text(),
            "# HELP kelb_tak_clients Connected \"clients\" \\ by type.\n"
            "# TYPE kelb_tak_clients gauge\n"
            "kelb_tak_clients{kind=\"tls\"} 3\n"
            "kelb_tak_clients{kind=\"web\\\"so\\\\ck\\net\"} 1\n"
            "# HELP kelb_tak_x_total X.\n"
            "# TYPE kelb_tak_x_total counter\n"
            "kelb_tak_x_total{a=\"1\",b=\"2\"} 1.5e+06\n");
  // The text and the sample list treat an odd label list differently. The text leaves out the
  // trailing "odd", which has no value, while the sample keeps the five strings as they were
  // passed.
  ASSERT_EQ(w.samples().size(), 3u);
  EXPECT_EQ(w.samples()[2].kind, "counter");
  EXPECT_EQ(w.samples()[2].labels.size(), 5u);
  auto p = test::parseProm(w.text());
  EXPECT_TRUE(p.errors.empty()) << p.errors.front();
  // Parsing undoes the escaping, so the label must come back exactly as it was handed to the
  // writer, raw line feed included.
  EXPECT_EQ(p.families["kelb_tak_clients"].series[1].labels["kind"], "web\"so\\ck\net");
}

TEST(PromParser, RefusesWhatScrapersRefuse) {
  const char* bad[] = {
      "x 1\n",                                     // no HELP and TYPE
      "# HELP x a\n# TYPE x gauge\nx 1\nx 2\n",    // duplicate series
      "# HELP x a\n# TYPE x gauge\nx{a=\"1} 1\n",  // unterminated label
      "# HELP x a\n# TYPE x gauge\nx one\n",       // bad value
      "# HELP x a\n# TYPE x gauge\nx 1\n# HELP y b\n# TYPE y gauge\ny 1\nx{b=\"1\"} 2\n",  // split family
      "# HELP x a\n# TYPE x counter\nx 1\n",  // counter without _total
      "# HELP x a\n# TYPE x gauge\nx 1",      // no final line feed
  };
  // The parser has to be this strict for the other tests to mean anything: they take an empty
  // error list as proof that the writer's output is well formed.
  for (const char* t : bad) EXPECT_FALSE(test::parseProm(t).errors.empty()) << t;
}

TEST(ProcText, MemInfoStatAndLoad) {
  auto m =
      parseMemInfo("MemTotal:       16303428 kB\nMemFree:         1000 kB\nMemAvailable:    8151714 kB\n");
  ASSERT_TRUE(m);
  // The kernel writes "kB" but means units of 1024 bytes, and the parsed figures are in bytes.
  EXPECT_EQ(m->total, 16303428ull * 1024);
  EXPECT_EQ(m->available, 8151714ull * 1024);
  // An old kernel without MemAvailable: free plus buffers and page cache.
  auto old = parseMemInfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 200 kB\n");
  ASSERT_TRUE(old);
  // 100 free, 10 of buffers and 200 cached make 310 kB.
  EXPECT_EQ(old->available, 310u * 1024);
  EXPECT_FALSE(parseMemInfo("nothing here\n"));

  // user nice system idle iowait irq softirq steal guest guest_nice, 100 ticks a second.
  auto c = parseProcStat("cpu  100 10 50 800 40 0 0 0 7 0\ncpu0 1 2 3 4\n", 100);
  ASSERT_TRUE(c);
  // The sum is 100 + 10 + 50 + 800 + 40 = 1000 ticks. The 7 guest ticks are not added, since Linux
  // already counts them in user. At 100 ticks a second one tick is 10 ms, or 100000 units of 100
  // ns.
  EXPECT_EQ(c->total, 1000u * 100000);
  // Busy leaves out idle and iowait: 100 + 10 + 50 = 160 ticks.
  EXPECT_EQ(c->busy, 160u * 100000);
  // Text without a cpu line, or with a field that is no number, gives no result instead of zeros.
  EXPECT_FALSE(parseProcStat("intr 5\n", 100));
  EXPECT_FALSE(parseProcStat("cpu 1 x 3 4\n", 100));

  auto l = parseLoadAvg("0.52 0.58 0.59 1/467 12345\n");
  ASSERT_EQ(l.size(), 3u);
  EXPECT_DOUBLE_EQ(l[0], 0.52);
  EXPECT_DOUBLE_EQ(l[2], 0.59);
  // Fewer than three readable averages give an empty list, never a partial one.
  EXPECT_TRUE(parseLoadAvg("0.5 x").empty());
}

// Reads the real /proc, so it needs Linux and checks plausibility, not exact values. A folder that
// does not exist leaves the disk figures marked as missing.
TEST(ProcText, ThisMachine) {
  OSStats s = readOSStats("/tmp");
  EXPECT_TRUE(s.HaveAvail);
  EXPECT_GT(s.MemTotal, s.MemAvail);
  EXPECT_TRUE(s.HaveCPU);
  EXPECT_TRUE(s.HaveProc);
  EXPECT_GT(s.ProcRSS, 0u);
  EXPECT_TRUE(s.HaveDisk);
  EXPECT_EQ(s.Load.size(), 3u);
  OSStats none = readOSStats("/no/such/folder");
  EXPECT_FALSE(none.HaveDisk);
  EXPECT_GE(logicalCPUs(), 1);
}

// Whichever allocator the program links, its figures follow what is handed out.
TEST(RuntimeFigures, HeapFollowsAllocations) {
  const RuntimeStats before = readRuntimeStats();
  constexpr std::size_t kBlock = 64u << 20;
  auto block = std::make_unique<char[]>(kBlock);
  // Writing every byte makes the pages really used, not merely reserved address space.
  std::memset(block.get(), 1, kBlock);
  const RuntimeStats during = readRuntimeStats();
  // The 1 MiB of slack allows for other memory given back between the two readings.
  EXPECT_GE(during.heapInUse, before.heapInUse + kBlock - (1u << 20));
  EXPECT_GE(during.reserved, during.heapInUse);
  block.reset();
  // After the release the figure must fall by more than 32 MiB, half the block, which leaves room
  // for an allocator that holds some of it back.
  EXPECT_LT(readRuntimeStats().heapInUse, during.heapInUse - kBlock / 2);
}

// Builds one reading for the sampler. Both clocks advance together from a fixed start, ten bytes
// are counted for each event, and the system counters grow by 1e7 busy units of 4e7 in total per
// processor second. The added 1 keeps the total above zero.
PerfInputs at(std::chrono::steady_clock::time_point mono, double procSeconds, uint64_t events) {
  PerfInputs in;
  in.wall = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(mono.time_since_epoch());
  in.mono = mono;
  in.os.HaveProc = true;
  in.os.ProcCPU =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(procSeconds));
  in.os.HaveCPU = true;
  in.os.CPUBusy = static_cast<uint64_t>(procSeconds * 1e7);
  in.os.CPUTotal = static_cast<uint64_t>(procSeconds * 4e7) + 1;
  in.os.MemTotal = 1000;
  in.os.MemAvail = 400;
  in.os.HaveAvail = true;
  in.events = events;
  in.bytes = events * 10;
  in.cpus = 2;
  return in;
}

TEST(PerfSampler, BaselineRatesClampAndRetention) {
  PerfSampler p;
  std::chrono::steady_clock::time_point t0{};
  p.add(at(t0, 1.0, 0));
  EXPECT_TRUE(p.snapshot().samples.empty()) << "the first sample only sets the baseline";
  // 100 events in two seconds give 50 a second, and their 1000 bytes give 500 a second.
  p.add(at(t0 + 2s, 2.0, 100));
  auto snap = p.snapshot();
  ASSERT_EQ(snap.samples.size(), 1u);
  const PerfSample& s = snap.samples[0];
  EXPECT_DOUBLE_EQ(s.messages, 50);
  EXPECT_DOUBLE_EQ(s.bytesOut, 500);
  EXPECT_NEAR(s.cpu, 25, 1e-9);  // one second of two processors over two seconds
  // Used memory is the total less what is available: 1000 - 400 = 600.
  EXPECT_EQ(s.systemUsed, 600u);
  EXPECT_EQ(s.tasks, 1);

  // More processor time than the elapsed time on every processor: 100, not more.
  p.add(at(t0 + 4s, 12.0, 50));
  // Ten processor seconds in a two-second step on two processors would be 250 percent, which is
  // capped. The event count fell from 100 to 50, so its rate is 0 and not negative.
  snap = p.snapshot();
  EXPECT_DOUBLE_EQ(snap.samples.back().cpu, 100);
  EXPECT_DOUBLE_EQ(snap.samples.back().messages, 0) << "a counter that went back gives no rate";

  // Adds 397 more readings to the two samples above, 399 in all, so the oldest have to be dropped.
  for (int i = 3; i < 400; ++i) p.add(at(t0 + std::chrono::seconds(2 * i), 12.0 + i, 0));
  snap = p.snapshot();
  ASSERT_EQ(snap.samples.size(), PerfSampler::kKeep);
  EXPECT_LT(snap.samples.front().t, snap.samples.back().t);
  // Samples are 2000 ms apart, so 299 gaps mean that 300 of them are kept.
  EXPECT_EQ(snap.samples.back().t - snap.samples.front().t, 299 * 2000);
}

TEST(PerfSampler, ReplyBeforeTheFirstSampleAndWithoutDisk) {
  PerfSampler p;
  PerfContext ctx;
  ctx.dataDir = "/data";
  ctx.cpus = 4;
  ctx.pid = 42;
  ctx.events = 7;
  auto o = PerformanceJSON(p.snapshot(), ctx);
  EXPECT_TRUE(o.at("current").is_null());
  EXPECT_TRUE(o.at("history").is_null());
  EXPECT_EQ(o.at("interval").as_double(), 2.0);
  const auto& sys = o.at("system").as_object();
  // Figures that were not read are left out of the reply altogether, so a page cannot take a
  // missing value for a real zero.
  EXPECT_FALSE(sys.contains("disk"));
  EXPECT_FALSE(sys.contains("load"));
  EXPECT_FALSE(sys.contains("memoryTotal"));
  EXPECT_EQ(sys.at("os").as_string(), "linux");
  EXPECT_EQ(o.at("process").as_object().at("pid").as_int64(), 42);
  EXPECT_EQ(o.at("traffic").as_object().at("events").as_uint64(), 7u);
  EXPECT_EQ(o.at("runtime").as_object().at("tasks").as_int64(), 1);
  // A table: members in ascending key order, at every level.
  std::vector<const boost::json::object*> objs = {&o, &sys, &o.at("runtime").as_object(),
                                                  &o.at("traffic").as_object()};
  for (const auto* obj : objs) {
    // An empty string sorts before any named key, so the first comparison holds. Being strict, the
    // comparison also catches a repeated key.
    std::string last;
    for (const auto& kv : *obj) {
      EXPECT_LT(last, std::string(kv.key()));
      last = kv.key();
    }
  }
}

TEST(CollectMetrics, ClientsByKindAndConditionalFamilies) {
  Hub hub;
  MetricsInputs in;
  in.version = "1.2.3";
  in.users = 5;
  auto empty = test::parseProm(collectMetrics(in, hub).text());
  ASSERT_TRUE(empty.errors.empty()) << empty.errors.front();
  // With nobody connected the family still has one series, tcp at 0, so that it does not vanish
  // from a graph.
  ASSERT_EQ(empty.families["kelb_tak_clients"].series.size(), 1u);
  EXPECT_EQ(empty.families["kelb_tak_clients"].series[0].labels["kind"], "tcp");
  EXPECT_EQ(empty.families["kelb_tak_clients"].series[0].value, 0);
  // A family whose source was not supplied is left out instead of being reported as 0.
  for (const char* absent : {"kelb_tak_missions", "kelb_tak_video_streams", "process_resident_memory_bytes",
                             "kelb_tak_system_load1", "kelb_tak_data_disk_free_bytes"}) {
    EXPECT_FALSE(empty.families.count(absent)) << absent;
  }

  std::vector<ClientPtr> keep;
  for (const char* kind : {"tls", "websocket", "tls", "tls"}) {
    keep.push_back(hub.NewClient(kind, "192.0.2.1:5", nullptr));
    ASSERT_TRUE(hub.Add(keep.back()));
  }
  keep[0]->drops = 4;
  in.missions = 2;
  in.video = MetricsInputs::Video{1, 3};
  in.latest.ProcRSS = 1500000;
  in.latest.Load = {0.5, 0.4, 0.3};
  PromWriter w = collectMetrics(in, hub);
  auto p = test::parseProm(w.text());
  ASSERT_TRUE(p.errors.empty()) << p.errors.front() << "\n" << w.text();
  const auto& clients = p.families["kelb_tak_clients"].series;
  // Four clients of two kinds give two series, and the tcp series at 0 is gone once there are real
  // clients.
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].labels.at("kind"), "tls");
  EXPECT_EQ(clients[0].value, 3);
  EXPECT_EQ(clients[1].labels.at("kind"), "websocket");
  EXPECT_EQ(clients[1].value, 1);
  EXPECT_EQ(p.families["kelb_tak_client_queue_drops"].series[0].value, 4);
  EXPECT_EQ(p.families["kelb_tak_missions"].series[0].value, 2);
  EXPECT_EQ(p.families["kelb_tak_video_viewers"].series[0].value, 3);
  // Checked in the raw text because the parsed value would not show how 1500000 was written.
  EXPECT_NE(w.text().find("process_resident_memory_bytes 1.5e+06\n"), std::string::npos);
  EXPECT_EQ(p.families["kelb_tak_info"].series[0].labels["version"], "1.2.3");
  EXPECT_EQ(p.order.front(), "kelb_tak_info");
  // The samples carry what a push needs: each value's kind and labels.
  bool sawCounter = false;
  for (const auto& s : w.samples())
    sawCounter |= s.name == "kelb_tak_bytes_sent_total" && s.kind == "counter";
  EXPECT_TRUE(sawCounter);
  for (auto& c : keep) hub.Remove(c);
}

}  // namespace
}  // namespace kelb::server
