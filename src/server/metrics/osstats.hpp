// What the performance sampler and the metrics read from the platform: the
// machine's memory, processor and load figures, this process's processor
// time and resident memory, the space of the data directory's volume, and
// the memory manager's figures. Each group says whether the platform gave it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelb::server {

struct OSStats {
  uint64_t MemTotal = 0;  // physical memory in bytes
  uint64_t MemAvail = 0;  // available physical memory in bytes
  bool HaveAvail = false;
  uint64_t CPUBusy = 0;   // busy processor time of the machine since boot, 100-ns units
  uint64_t CPUTotal = 0;  // busy and idle, same unit
  bool HaveCPU = false;
  std::vector<double> Load;  // 1, 5 and 15 minutes
  std::chrono::nanoseconds ProcCPU{0};
  bool HaveProc = false;
  uint64_t ProcRSS = 0;  // resident memory of this process in bytes; 0 when unknown
  uint64_t DiskTotal = 0;
  uint64_t DiskFree = 0;  // available to this process
  bool HaveDisk = false;
};

// Reads every group afresh; a group the platform cannot give stays unknown.
OSStats readOSStats(const std::string& dataDir);

// The memory manager of the process. A C++ program frees memory without
// collection cycles, so those figures stay 0.
struct RuntimeStats {
  uint64_t heapInUse = 0;    // bytes handed out by the allocator
  uint64_t heapObjects = 0;  // live allocations, when the allocator counts them
  uint64_t reserved = 0;     // bytes the allocator obtained from the system
  uint32_t gcCycles = 0;
  double gcPauseTotalMs = 0;
};
RuntimeStats readRuntimeStats();

// Logical processors this process may run on (at least 1).
int logicalCPUs();
// The machine's host name; empty when unknown.
std::string hostName();
// The platform the program was built for ("linux", "amd64") and the
// tool-chain that built it ("gcc 12.2.0").
std::string_view platformOS();
std::string_view platformArch();
std::string toolchainVersion();

// The readers of the text files of /proc, for the tests.
struct MemInfo {
  uint64_t total = 0, available = 0;  // bytes
};
std::optional<MemInfo> parseMemInfo(std::string_view text);
struct CPUTimes {
  uint64_t busy = 0, total = 0;  // 100-ns units
};
// The "cpu" line of /proc/stat, in ticks of ticksPerSecond.
std::optional<CPUTimes> parseProcStat(std::string_view text, long ticksPerSecond);
// The three load averages of /proc/loadavg.
std::vector<double> parseLoadAvg(std::string_view text);

}  // namespace kelb::server
