// Where the datagrams of UDP publishers go, by sender address text. Both UDP
// reader tasks look up every datagram; RECORD and the end of a publisher
// change the table. Lookups share a read lock, so the two readers never wait
// on each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "media/registry.hpp"

namespace kelb::media {

// The destination of one publisher's packets.
struct Route {
  StreamPtr stream;
  int track = 0;
  bool rtcp = false;
  std::string session;  // the publisher session the route belongs to
  // The owning connection's last UDP activity (steady clock nanoseconds).
  std::shared_ptr<std::atomic<std::int64_t>> activity;
};

class UdpRoutes {
 public:
  void Add(std::string sender, Route r) {
    std::unique_lock lk(mu_);
    routes_[std::move(sender)] = std::move(r);
  }
  void RemoveSession(std::string_view session) {
    std::unique_lock lk(mu_);
    std::erase_if(routes_, [&](const auto& kv) { return kv.second.session == session; });
  }
  // Copies the route of sender into out; false when there is none.
  bool Find(std::string_view sender, Route& out) const {
    std::shared_lock lk(mu_);
    auto it = routes_.find(sender);
    if (it == routes_.end() || !it->second.stream) return false;
    out.stream = it->second.stream;
    out.track = it->second.track;
    out.activity = it->second.activity;
    return true;
  }
  std::size_t Size() const {
    std::shared_lock lk(mu_);
    return routes_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Route, std::less<>> routes_;
};

}  // namespace kelb::media
