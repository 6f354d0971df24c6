/*
 * Works out how many CPUs the process may use as the smaller of its affinity mask and its cgroup
 * v2 quota. CgroupCPULimit finds the process's path and the cgroup2 mount in the texts it is
 * given, then reads cpu.max on each level up to the mount's root. Inside, 0 stands for no limit or
 * no answer, and AllowedCPUs replaces it before returning. The functions share no state.
 */
#include "server/runtime/cpus.hpp"

#include <sched.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace kelb::server {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The views point into s, whose text must outlive them. A final newline adds no empty line.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto e = s.find('\n');
    out.push_back(s.substr(0, e));
    if (e == std::string_view::npos) break;
    s.remove_prefix(e + 1);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    auto b = line.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    line.remove_prefix(b);
    auto e = line.find(' ');
    out.push_back(line.substr(0, e));
    if (e == std::string_view::npos) break;
    line.remove_prefix(e);
  }
  return out;
}

// The whole text must be digits: "12x" is refused.
bool parseU64(std::string_view s, std::uint64_t& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "quota period" in microseconds, or "max period": whole CPUs rounded up,
// 0 for no limit or a text that is not understood.
int quotaCPUs(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  auto f = fields(text);
  if (f.empty() || f[0] == "max") return 0;
  std::uint64_t quota = 0, period = 100000;
  if (!parseU64(f[0], quota) || quota == 0) return 0;
  if (f.size() > 1 && (!parseU64(f[1], period) || period == 0)) return 0;
  // "150000 100000" gives 249999 / 100000 = 2, and a quota of 50000 still gives 1.
  std::uint64_t n = (quota + period - 1) / period;
  return n > 1u << 20 ? 1 << 20 : static_cast<int>(n);
}

}  // namespace

int AffinityCPUs() {
  // Masks of machines with more CPUs than a cpu_set_t holds need a bigger set.
  for (std::size_t n = CPU_SETSIZE; n <= (1u << 16); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count;
    }
    CPU_FREE(set);
    // EINVAL says the set is too small for the kernel's mask, so a doubled one is tried; a larger
    // set would not cure other errors.
    if (errno != EINVAL) return 0;
  }
  return 0;
}

int CgroupCPULimit(std::string_view cgroup, std::string_view mountinfo, const std::string& fsRoot) {
  // The unified hierarchy's entry is "0::<path>".
  std::string_view path;
  bool found = false;
  for (std::string_view line : splitLines(cgroup)) {
    if (line.starts_with("0::")) {
      path = line.substr(3);
      found = true;
      break;
    }
  }
  if (!found) return 0;
  // The cgroup2 mount: "id parent major:minor root mountpoint opts... - cgroup2 src opts".
  std::string_view mountRoot, mountPoint;
  for (std::string_view line : splitLines(mountinfo)) {
    // The number of optional fields before the separator varies, so the two sides are split apart
    // first.
    auto sep = line.find(" - ");
    if (sep == std::string_view::npos) continue;
    auto tail = fields(line.substr(sep + 3));
    if (tail.empty() || tail[0] != "cgroup2") continue;
    auto f = fields(line.substr(0, sep));
    if (f.size() < 5) continue;
    mountRoot = f[3];
    mountPoint = f[4];
    break;
  }
  if (mountPoint.empty()) return 0;
  // A path outside the mount's root cannot be reached through it.
  if (mountRoot != "/") {
    if (!path.starts_with(mountRoot)) return 0;
    // With root "/x" and path "/x/app" this leaves "/app"; an equal path leaves nothing, which
    // means the mount point itself.
    path.remove_prefix(mountRoot.size());
  }
  std::string rel(path);
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  // Climbing with ".." would lead out of the mount.
  if (rel.find("/..") != std::string::npos) return 0;
  const std::string base = fsRoot + std::string(mountPoint);
  int best = 0;
  // A parent's quota also binds its children, so "/a/b" is followed by "/a" and the mount's root;
  // quotas of 4, none and 2 give 2.
  for (;;) {
    std::string dir = base + (rel == "/" ? "" : rel);
    int n = quotaCPUs(readFile(dir + "/cpu.max"));
    if (n > 0 && (best == 0 || n < best)) best = n;
    if (rel.empty() || rel == "/") break;
    auto slash = rel.rfind('/');
    rel = slash == 0 || slash == std::string::npos ? std::string("/") : rel.substr(0, slash);
  }
  return best;
}

int AllowedCPUs() {
  int n = AffinityCPUs();
  // hardware_concurrency may return 0 too, hence the last fallback to 1.
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  if (n <= 0) n = 1;
  int quota = CgroupCPULimit(readFile("/proc/self/cgroup"), readFile("/proc/self/mountinfo"));
  // The quota only lowers: 8 CPUs with quota 2 give 2, 2 with quota 4 stay 2.
  if (quota > 0 && quota < n) n = quota;
  return n;
}

}  // namespace kelb::server
