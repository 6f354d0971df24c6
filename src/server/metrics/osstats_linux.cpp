// The Linux side of the platform figures: /proc, statvfs and the allocator.
#include <malloc.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "server/metrics/osstats.hpp"

#if defined(KELB_JEMALLOC)
// jemalloc's control interface; its header redeclares glibc's malloc
// functions with other qualifiers, so only this is declared.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen);
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer build allocates through the sanitizer's own allocator, which
// glibc's figures do not see; GCC 12 ships no header for these two.
#define KELB_SANITIZER_ALLOCATOR 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" std::size_t __sanitizer_get_heap_size();
#endif

namespace kelb::server {

namespace {

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of zero. An unopenable file gives nullopt, so the caller leaves that group
// unknown.
std::optional<std::string> slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Cuts the next blank-separated word off the front of s, so repeated calls walk through a line. A
// line break ends a word but is not skipped: once s stands at one, the result is empty, which
// keeps callers from running on into the next line. The result points into the caller's text and
// must not outlive it.
std::string_view nextWord(std::string_view& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(b);
  size_t e = s.find_first_of(" \t\n");
  std::string_view w = s.substr(0, e);
  s.remove_prefix(e == std::string_view::npos ? s.size() : e);
  return w;
}

// Accepts a word only if all of it is decimal digits: "12x", "-1", an empty word and a value
// beyond 64 bits all give nullopt.
std::optional<uint64_t> number(std::string_view w) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size() || w.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Lines may come in any order, and those without a colon or a number are skipped. "MemTotal: 16384
// kB" gives 16384 * 1024 = 16777216 bytes; without the unit the number counts as bytes. Both a
// total and an available figure are needed, or the whole result is nullopt.
std::optional<MemInfo> parseMemInfo(std::string_view text) {
  std::optional<uint64_t> total, avail, free, buffers, cached;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon), rest = line.substr(colon + 1);
    auto v = number(nextWord(rest));
    if (!v) continue;
    uint64_t bytes = *v * (nextWord(rest) == "kB" ? 1024 : 1);
    if (key == "MemTotal") total = bytes;
    if (key == "MemAvailable") avail = bytes;
    if (key == "MemFree") free = bytes;
    if (key == "Buffers") buffers = bytes;
    if (key == "Cached") cached = bytes;
  }
  if (!total) return std::nullopt;
  // Kernels before 3.14 have no MemAvailable; free plus the caches comes close.
  if (!avail && free) avail = *free + buffers.value_or(0) + cached.value_or(0);
  if (!avail) return std::nullopt;
  return MemInfo{*total, *avail};
}

// Takes the totals of all processors from the first line only; the word must be exactly "cpu", so
// a "cpu0" line is refused. With 100 ticks per second, "cpu 100 0 50 800 50 0 0 0" has 1000 ticks,
// 850 of them idle, and gives busy 15000000 and total 100000000. A rate of zero or less, as
// sysconf returns on failure, is refused before it can be a divisor.
std::optional<CPUTimes> parseProcStat(std::string_view text, long ticksPerSecond) {
  if (ticksPerSecond <= 0) return std::nullopt;
  std::string_view line = text.substr(0, text.find('\n'));
  if (nextWord(line) != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal; guest time is already in user.
  uint64_t f[8] = {};
  int n = 0;
  for (; n < 8; ++n) {
    std::string_view w = nextWord(line);
    if (w.empty()) break;
    auto v = number(w);
    if (!v) return std::nullopt;
    f[n] = *v;
  }
  // The first four fields are required, since idle is the fourth; later ones that the line lacks
  // stay 0 in f and add nothing.
  if (n < 4) return std::nullopt;
  uint64_t total = 0;
  for (uint64_t x : f) total += x;
  // Time spent waiting for I/O counts as idle, not as busy.
  uint64_t idle = f[3] + f[4];
  const uint64_t unit = 10000000 / static_cast<uint64_t>(ticksPerSecond);
  return CPUTimes{(total - idle) * unit, total * unit};
}

// Returns three values or none, so a reader that finds the list not empty may use each of them.
// Each word is copied into a string because strtod needs a terminating zero, and the end check
// refuses words that are only partly a number.
std::vector<double> parseLoadAvg(std::string_view text) {
  std::vector<double> out;
  for (int i = 0; i < 3; ++i) {
    std::string w(nextWord(text));
    if (w.empty()) return {};
    char* end = nullptr;
    double v = std::strtod(w.c_str(), &end);
    if (end != w.c_str() + w.size()) return {};
    out.push_back(v);
  }
  return out;
}

// The groups are read independently: one that fails keeps its defaults and its flag stays false,
// while the others are still filled.
OSStats readOSStats(const std::string& dataDir) {
  OSStats s;
  if (auto t = slurp("/proc/meminfo")) {
    if (auto m = parseMemInfo(*t)) {
      s.MemTotal = m->total;
      s.MemAvail = m->available;
      s.HaveAvail = true;
    }
  }
  if (auto t = slurp("/proc/stat")) {
    // A total of 0 counts as not measured.
    if (auto c = parseProcStat(*t, ::sysconf(_SC_CLK_TCK)); c && c->total != 0) {
      s.CPUBusy = c->busy;
      s.CPUTotal = c->total;
      s.HaveCPU = true;
    }
  }
  if (auto t = slurp("/proc/loadavg")) s.Load = parseLoadAvg(*t);
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0) {
    s.ProcCPU = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    s.HaveProc = true;
  }
  // statm: size resident shared ... in pages.
  if (auto t = slurp("/proc/self/statm")) {
    std::string_view v = *t;
    // Drops the first figure, the total size, so that the next word is the resident page count.
    nextWord(v);
    if (auto pages = number(nextWord(v))) s.ProcRSS = *pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  struct statvfs fs {};
  if (::statvfs(dataDir.c_str(), &fs) == 0) {
    s.DiskTotal = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    // f_bavail leaves out the blocks reserved for privileged users, so free space can be less than
    // what the volume has unused. Both counts are in units of f_frsize, not f_bsize.
    s.DiskFree = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    s.HaveDisk = s.DiskTotal != 0;
  }
  return s;
}

// The allocator is chosen at build time, in the same order as the declarations above. Figures that
// the chosen branch does not set stay 0, and so do all of them when no branch applies.
RuntimeStats readRuntimeStats() {
  RuntimeStats r;
#if defined(KELB_JEMALLOC)
  // jemalloc's figures are a snapshot taken when the epoch advances.
  std::uint64_t epoch = 1;
  std::size_t len = sizeof epoch;
  (void)mallctl("epoch", &epoch, &len, &epoch, len);
  // A name that jemalloc does not know, or was built without, yields 0 instead of an error. The
  // size passed in must match the figure's type, which is size_t for both names used here.
  auto figure = [](const char* name) -> uint64_t {
    std::size_t v = 0;
    std::size_t n = sizeof v;
    return mallctl(name, &v, &n, nullptr, 0) == 0 ? v : 0;
  };
  r.heapInUse = figure("stats.allocated");
  r.reserved = figure("stats.mapped");
#elif defined(KELB_SANITIZER_ALLOCATOR)
  r.heapInUse = __sanitizer_get_current_allocated_bytes();
  r.reserved = __sanitizer_get_heap_size();
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  struct mallinfo2 mi = ::mallinfo2();
  // Large blocks that glibc maps on their own are not part of the arena figures, so hblkhd is
  // added to the bytes in use and to the reserved bytes alike.
  r.heapInUse = mi.uordblks + mi.hblkhd;
  r.reserved = mi.arena + mi.hblkhd;
#endif
  return r;
}

// Prefers the affinity mask, which respects a restriction to some processors. The call fails when
// the kernel's mask is larger than cpu_set_t; the count of online processors then stands in, and 1
// if that is unknown too.
int logicalCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::string hostName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, so the name is terminated even if it had to
  // be cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string_view platformOS() {
  return "linux";
}

std::string_view platformArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::string toolchainVersion() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#else
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#endif
}

}  // namespace kelb::server
