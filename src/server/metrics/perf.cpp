/*
 * Turns successive readings of counters into samples with rates and percentages, and renders these
 * as JSON. Each call of add compares the new reading with the one before, appends a sample to a
 * bounded queue and makes the new reading the baseline. The queue and the baseline share one lock,
 * held alone by add and shared by the readers. PerformanceJSON works on a copied snapshot and so
 * needs no lock.
 */
#include "server/metrics/perf.hpp"

#include <cmath>
#include <mutex>

#include <boost/json/array.hpp>

namespace kelb::server {

namespace {

// NaN is tested for by name because its comparisons are all false and it would otherwise pass
// through both limits.
double clampPercent(double v) {
  if (std::isnan(v) || v < 0) return 0;
  return v > 100 ? 100 : v;
}

}  // namespace

void PerfSampler::add(const PerfInputs& in) {
  const OSStats& os = in.os;
  PerfSample s;
  s.t = std::chrono::duration_cast<std::chrono::milliseconds>(in.wall.time_since_epoch()).count();
  s.clients = in.clients;
  s.tasks = in.tasks < 1 ? 1 : in.tasks;
  // Falls back to what the allocator reserved when the resident size is unknown; PerformanceJSON
  // makes the same choice and reports it as memoryIsRss.
  s.memory = os.ProcRSS != 0 ? os.ProcRSS : in.rt.reserved;
  // The figures are unsigned, so an available amount above the total would wrap around to a huge
  // value; systemUsed then stays 0.
  if (os.MemTotal != 0 && os.HaveAvail && os.MemTotal >= os.MemAvail)
    s.systemUsed = os.MemTotal - os.MemAvail;

  std::unique_lock lk(mu_);
  if (haveLast_) {
    // Elapsed time comes from the steady clock, so setting the wall clock changes only the
    // sample's time stamp, not its rates.
    double e = std::chrono::duration<double>(in.mono - lastMono_).count();
    if (e > 0) {
      if (os.HaveProc && last_.HaveProc) {
        // Share of all processors: 1 second of processor time within 2 seconds on 4 processors is
        // 1 / (4 * 2) * 100 = 12.5 percent.
        double used = std::chrono::duration<double>(os.ProcCPU - last_.ProcCPU).count();
        s.cpu = clampPercent(used / (static_cast<double>(in.cpus < 1 ? 1 : in.cpus) * e) * 100);
      }
      if (os.HaveCPU && last_.HaveCPU && os.CPUTotal > last_.CPUTotal) {
        // Converted before subtracting, so a busy counter that went down gives a negative number,
        // which the clamp turns into 0, and not an unsigned wrap.
        double busy = static_cast<double>(os.CPUBusy) - static_cast<double>(last_.CPUBusy);
        s.systemCpu = clampPercent(busy / static_cast<double>(os.CPUTotal - last_.CPUTotal) * 100);
      }
      // 500 new events in 2 seconds give 250 per second. A counter below its previous value leaves
      // the rate at 0.
      if (in.events >= lastEv_) s.messages = static_cast<double>(in.events - lastEv_) / e;
      if (in.bytes >= lastBy_) s.bytesOut = static_cast<double>(in.bytes - lastBy_) / e;
      samples_.push_back(s);
      while (samples_.size() > kKeep) samples_.pop_front();
    }
  }
  // The baseline moves even when no sample was added. If this reading lacks a group, the next
  // sample has no percentage for it either, since both ends of the interval are needed.
  last_ = os;
  haveLast_ = true;
  lastMono_ = in.mono;
  lastEv_ = in.events;
  lastBy_ = in.bytes;
}

// Samples and latest figures are copied under one lock, so they belong to the same state. After
// the first add, latest is already filled while samples is still empty.
PerfSampler::Snapshot PerfSampler::snapshot() const {
  std::shared_lock lk(mu_);
  return Snapshot{std::vector<PerfSample>(samples_.begin(), samples_.end()), last_};
}

OSStats PerfSampler::latest() const {
  std::shared_lock lk(mu_);
  return last_;
}

boost::json::object PerfSampleJSON(const PerfSample& s) {
  // The sample is a record: its members keep their own order.
  boost::json::object o;
  o["t"] = s.t;
  o["cpu"] = s.cpu;
  o["systemCpu"] = s.systemCpu;
  o["memory"] = s.memory;
  o["systemUsed"] = s.systemUsed;
  o["clients"] = s.clients;
  o["messages"] = s.messages;
  o["bytesOut"] = s.bytesOut;
  o["tasks"] = s.tasks;
  return o;
}

// Boost.JSON objects keep insertion order, so the ascending key order rests on the order of the
// assignments here; a new member has to go in at its alphabetical place.
boost::json::object PerformanceJSON(const PerfSampler::Snapshot& snap, const PerfContext& ctx) {
  const OSStats& os = snap.latest;
  const uint64_t memory = os.ProcRSS != 0 ? os.ProcRSS : ctx.rt.reserved;
  boost::json::object out;
  // Before the second reading there is no sample, and both current and history are null rather
  // than empty.
  out["current"] = snap.samples.empty() ? boost::json::value(nullptr) : PerfSampleJSON(snap.samples.back());
  if (snap.samples.empty()) {
    out["history"] = nullptr;
  } else {
    boost::json::array h;
    h.reserve(snap.samples.size());
    for (const auto& s : snap.samples) h.push_back(PerfSampleJSON(s));
    out["history"] = std::move(h);
  }
  out["interval"] = static_cast<double>(PerfSampler::kInterval.count());

  boost::json::object process;
  process["cpuMeasured"] = os.HaveProc;
  process["memory"] = memory;
  process["memoryIsRss"] = os.ProcRSS != 0;
  process["pid"] = ctx.pid;
  process["uptimeSeconds"] = ctx.uptimeSeconds;
  out["process"] = std::move(process);

  boost::json::object runtime;
  runtime["gcCycles"] = ctx.rt.gcCycles;
  runtime["gcPauseTotalMs"] = ctx.rt.gcPauseTotalMs;
  runtime["heapInUse"] = ctx.rt.heapInUse;
  runtime["heapObjects"] = ctx.rt.heapObjects;
  runtime["reserved"] = ctx.rt.reserved;
  runtime["tasks"] = ctx.tasks < 1 ? 1 : ctx.tasks;
  runtime["version"] = toolchainVersion();
  out["runtime"] = std::move(runtime);

  boost::json::object system;
  system["arch"] = platformArch();
  system["cpuMeasured"] = os.HaveCPU;
  system["cpus"] = ctx.cpus;
  // Figures the platform did not give are left out of the system object, so a client can tell
  // unknown from 0.
  if (os.HaveDisk) {
    boost::json::object disk;
    disk["free"] = os.DiskFree;
    disk["path"] = ctx.dataDir;
    disk["total"] = os.DiskTotal;
    system["disk"] = std::move(disk);
  }
  system["hostname"] = ctx.hostname;
  if (os.Load.size() == 3) system["load"] = boost::json::array(os.Load.begin(), os.Load.end());
  if (os.MemTotal != 0 && os.HaveAvail) system["memoryAvailable"] = os.MemAvail;
  if (os.MemTotal != 0) system["memoryTotal"] = os.MemTotal;
  system["os"] = platformOS();
  out["system"] = std::move(system);

  boost::json::object traffic;
  traffic["bytesOut"] = ctx.bytesOut;
  traffic["clients"] = ctx.clients;
  traffic["delivered"] = ctx.delivered;
  traffic["events"] = ctx.events;
  traffic["rateDropped"] = ctx.rateDropped;
  traffic["rateRefused"] = ctx.rateRefused;
  out["traffic"] = std::move(traffic);
  return out;
}

}  // namespace kelb::server
