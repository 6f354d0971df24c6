/*
 * Decides whether a new connection may keep its descriptor and whether it may join the unfinished
 * ones. The descriptor ceilings and the total for unfinished connections derive from the soft
 * open-file limit, which is cached in an atomic; values taken before RaiseOpenFileLimit reflect
 * the lower limit. PendingGate counts per address under a mutex and hands out tickets that give
 * their place back when released or destroyed.
 */
#include "server/frame/admission.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "server/frame/log.hpp"

namespace kelb::server {

namespace {

// Zero means not read yet; OpenFileSoftLimit then asks the kernel and stores the answer.
std::atomic<uint64_t> softLimitSeen{0};
// Connections refused for want of descriptors: HTTP, clients.
std::atomic<uint64_t> refusals[2];
std::atomic<int64_t> refusalLogged{0};

uint64_t readSoftLimit() {
  rlimit rl{};
  // An unlimited or unreadable limit counts as 1048576, a finite number for the ceilings to work
  // with.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return rl.rlim_cur;
}

}  // namespace

OpenFileLimit RaiseOpenFileLimit() {
  OpenFileLimit out;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return out;
  out.before = rl.rlim_cur;
  out.hard = rl.rlim_max;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
      // A hard limit above the kernel's nr_open cannot be taken whole.
      want.rlim_cur = std::min<rlim_t>(rl.rlim_max, 1 << 20);
      (void)setrlimit(RLIMIT_NOFILE, &want);
    }
  }
  // Read back from the kernel, since either setrlimit call may have failed.
  out.now = readSoftLimit();
  softLimitSeen.store(out.now);
  return out;
}

uint64_t OpenFileSoftLimit() {
  uint64_t v = softLimitSeen.load();
  if (v == 0) {
    v = readSoftLimit();
    softLimitSeen.store(v);
  }
  return v;
}

uint64_t DescriptorCeiling(DescriptorUse use) {
  const uint64_t limit = OpenFileSoftLimit();
  // With a limit of 1024, 64 are held back and HTTP may go up to 960; clients lose another 64 and
  // stop at 896. With a limit of 64, HTTP gets 32 and clients 16.
  const uint64_t files = std::max<uint64_t>(32, limit / 16);
  const uint64_t http = limit > files ? limit - files : 0;
  if (use == DescriptorUse::Http) return http;
  // Room for the API and the dashboard above the clients: a browser opens
  // six connections and keeps two event streams, an operator's scripts a
  // few more. A tiny limit still leaves clients half of what HTTP has.
  const uint64_t room = std::max<uint64_t>(32, limit / 16);
  return std::max(http / 2, http > room ? http - room : 0);
}

bool InDescriptorReserve(int fd, DescriptorUse use) {
  if (fd < 0 || static_cast<uint64_t>(fd) < DescriptorCeiling(use)) return false;
  refusals[use == DescriptorUse::Http ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
  return true;
}

DescriptorUse HttpListenerUse(std::string_view name) {
  return name == "websocket" ? DescriptorUse::Clients : DescriptorUse::Http;
}

uint64_t DescriptorRefusals(DescriptorUse use) {
  return refusals[use == DescriptorUse::Http ? 0 : 1].load(std::memory_order_relaxed);
}

bool RefuseNearFileLimit(int fd, const Logger& log, std::string_view listener) {
  if (!InDescriptorReserve(fd, DescriptorUse::Clients)) return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = refusalLogged.load();
  // The exchange lets one of several threads refusing at once write the warning; the others still
  // refuse.
  if ((last == 0 || now - last >= 10000) && refusalLogged.compare_exchange_strong(last, now))
    log.Warn("connection refused: open files near the limit",
             {{"listener", listener}, {"limit", static_cast<int64_t>(OpenFileSoftLimit())}});
  return true;
}

void PendingGate::Ticket::release() {
  if (!g_) return;
  // The pointer is cleared before leave runs, so a second release or the destructor does not count
  // down again.
  std::exchange(g_, nullptr)->leave(host_);
}

PendingGate::Ticket PendingGate::enter(std::string_view host, size_t perAddress, size_t total) {
  std::lock_guard lk(mu_);
  // Both bounds are tested before anything changes, under the same lock as the counting, so two
  // threads cannot both take the last place.
  if (total_ >= total) return {};
  auto it = byHost_.find(std::string(host));
  if (it != byHost_.end() && it->second >= perAddress) return {};
  if (it == byHost_.end()) it = byHost_.emplace(std::string(host), 0).first;
  ++it->second;
  ++total_;
  // The ticket points back to this gate, which must therefore outlive it.
  return Ticket(this, std::string(host));
}

void PendingGate::leave(const std::string& host) {
  std::lock_guard lk(mu_);
  auto it = byHost_.find(host);
  if (it == byHost_.end()) return;
  // Erasing at zero keeps the map from growing with every address ever seen.
  if (--it->second == 0) byHost_.erase(it);
  --total_;
}

size_t PendingGate::from(std::string_view host) const {
  std::lock_guard lk(mu_);
  auto it = byHost_.find(std::string(host));
  return it == byHost_.end() ? 0 : it->second;
}

size_t PendingGate::total() const {
  std::lock_guard lk(mu_);
  return total_;
}

// A limit of 200 gives 100; a limit of 100 gives 64, not 50.
size_t PendingPerAddress(int64_t maxPerIP) {
  return static_cast<size_t>(std::max<int64_t>(64, maxPerIP / 2));
}

size_t PendingTotal() {
  return static_cast<size_t>(std::max<uint64_t>(64, OpenFileSoftLimit() / 2));
}

}  // namespace kelb::server
