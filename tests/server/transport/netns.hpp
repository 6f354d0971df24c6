// A network namespace for tests that send multicast: the calling thread
// enters one of its own, whose only interface is its loopback (multicast on
// when asked), so that no datagram reaches a real network.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace kelb::server::test {

// The calling thread in a network namespace of its own until destruction;
// threads it starts meanwhile live there too.
class NetNs {
 public:
  explicit NetNs(bool multicast) {
    static std::atomic<int> n{0};
    name_ = fmt::format("kelb-ns-{}-{}", ::getpid(), n++);
    if (std::system(("ip netns add " + name_ + " >/dev/null 2>&1").c_str()) != 0) {
      why_ = "cannot make a network namespace (needs root and iproute2)";
      return;
    }
    made_ = true;
    std::string up = "ip -n " + name_ + " link set lo up";
    if (multicast)
      up += " && ip -n " + name_ + " link set lo multicast on && ip -n " + name_ +
            " route add 224.0.0.0/4 dev lo";
    if (std::system((up + " >/dev/null 2>&1").c_str()) != 0) {
      why_ = "cannot set up the namespace's loopback";
      return;
    }
    self_ = ::open("/proc/thread-self/ns/net", O_RDONLY);
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY);
    if (self_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      why_ = "cannot enter the network namespace";
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    entered_ = true;
  }
  ~NetNs() {
    if (entered_) ::setns(self_, CLONE_NEWNET);
    if (self_ >= 0) ::close(self_);
    if (made_) (void)std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str());
  }
  bool ok() const { return entered_; }
  const std::string& why() const { return why_; }

 private:
  std::string name_, why_;
  int self_ = -1;
  bool made_ = false, entered_ = false;
};

}  // namespace kelb::server::test
