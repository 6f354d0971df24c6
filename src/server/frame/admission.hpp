// What a connection may hold before it has finished its TLS handshake or
// signed in: such connections are counted per address and in all, and new
// ones are closed at once past either bound, so that a flood of unfinished
// connections can neither take every descriptor nor keep others out. The
// process keeps a reserve of descriptors that connections never take, and
// one more that only HTTP connections take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kelb::server {

class Logger;

// The soft open-file limit before and after RaiseOpenFileLimit, and the hard one.
struct OpenFileLimit {
  uint64_t before = 0;
  uint64_t now = 0;
  uint64_t hard = 0;
};
// Raises the soft open-file limit to the hard limit (the usual service limit
// of 1024 is far below what a server of many clients needs).
OpenFileLimit RaiseOpenFileLimit();
// The soft open-file limit in force.
uint64_t OpenFileSoftLimit();
// Who a listener serves, for the descriptors its connections may take.
enum class DescriptorUse {
  // The REST API and the dashboard: what an operator needs to see and mend
  // a server that is out of descriptors.
  Http,
  // TAK clients and the other ports that many devices connect to (streams,
  // CoT over WebSocket, voice, video, MQTT, federation, feeds).
  Clients,
};

// Descriptors kept free for the store, logs and files, and below them a
// second reserve that only HTTP may take: a connection whose descriptor
// falls into the reserve of its use is closed at once, so that a flood of
// clients never leaves the API unreachable. The kernel hands out the lowest
// free number, so fd tells how many descriptors are open. Each true answer
// counts as a refusal of that use.
bool InDescriptorReserve(int fd, DescriptorUse use);
// The use of an HTTP frame listener by its name: the CoT WebSocket port
// serves clients, every other one HTTP.
DescriptorUse HttpListenerUse(std::string_view name);
// The lowest descriptor number at which a connection of that use is refused.
uint64_t DescriptorCeiling(DescriptorUse use);
// Connections closed at accept for want of descriptors since the start.
uint64_t DescriptorRefusals(DescriptorUse use);
// For client listeners without a refusal log of their own: InDescriptorReserve
// for Clients, with a warning naming the listener at most once in 10 s.
bool RefuseNearFileLimit(int fd, const Logger& log, std::string_view listener);

// Unfinished connections per address and in all.
class PendingGate {
 public:
  PendingGate() = default;
  PendingGate(const PendingGate&) = delete;
  PendingGate& operator=(const PendingGate&) = delete;

  // One counted connection; it counts until it is released or destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(PendingGate* g, std::string host) : g_(g), host_(std::move(host)) {}
    Ticket(Ticket&& o) noexcept : g_(std::exchange(o.g_, nullptr)), host_(std::move(o.host_)) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        release();
        g_ = std::exchange(o.g_, nullptr);
        host_ = std::move(o.host_);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }
    void release();
    explicit operator bool() const { return g_ != nullptr; }

   private:
    PendingGate* g_ = nullptr;
    std::string host_;
  };

  // A ticket for a new connection from host; an empty one when host already
  // holds perAddress unfinished connections or all together hold total.
  Ticket enter(std::string_view host, size_t perAddress, size_t total);
  size_t from(std::string_view host) const;
  size_t total() const;

 private:
  void leave(const std::string& host);
  mutable std::mutex mu_;
  std::unordered_map<std::string, size_t> byHost_;
  size_t total_ = 0;
};

// The bounds of unfinished connections for a per-address client limit:
// half that limit per address (at least 64), and in all half the
// descriptors the process may open.
size_t PendingPerAddress(int64_t maxPerIP);
size_t PendingTotal();

}  // namespace kelb::server
