#include "server/frame/admission.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace kelb::server {

namespace {

std::atomic<uint64_t> softLimitSeen{0};

uint64_t readSoftLimit() {
  rlimit rl{};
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

bool InDescriptorReserve(int fd) {
  const uint64_t limit = OpenFileSoftLimit();
  const uint64_t reserve = std::max<uint64_t>(32, limit / 16);
  return fd >= 0 && static_cast<uint64_t>(fd) + reserve >= limit;
}

void PendingGate::Ticket::release() {
  if (!g_) return;
  std::exchange(g_, nullptr)->leave(host_);
}

PendingGate::Ticket PendingGate::enter(std::string_view host, size_t perAddress, size_t total) {
  std::lock_guard lk(mu_);
  if (total_ >= total) return {};
  auto it = byHost_.find(std::string(host));
  if (it != byHost_.end() && it->second >= perAddress) return {};
  if (it == byHost_.end()) it = byHost_.emplace(std::string(host), 0).first;
  ++it->second;
  ++total_;
  return Ticket(this, std::string(host));
}

void PendingGate::leave(const std::string& host) {
  std::lock_guard lk(mu_);
  auto it = byHost_.find(host);
  if (it == byHost_.end()) return;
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

size_t PendingPerAddress(int64_t maxPerIP) {
  return static_cast<size_t>(std::max<int64_t>(64, maxPerIP / 2));
}

size_t PendingTotal() {
  return static_cast<size_t>(std::max<uint64_t>(64, OpenFileSoftLimit() / 2));
}

}  // namespace kelb::server
