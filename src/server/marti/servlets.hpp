// Pieces of the older servlets shared between the KML servlets and the CoT
// query servlet: type patterns, affiliation colours, distances, and the
// in-memory list of the searches the CoT query servlet started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/identity/records.hpp"

namespace kelb::server {

// Whether type begins with one of the patterns, each taken without its one
// trailing "*".
bool typeMatchesPrefix(std::string_view type, const std::vector<std::string>& patterns);

// The KML icon colour (alpha, blue, green, red) of a CoT type's affiliation.
std::string_view affiliationKMLColor(std::string_view type);

// Great-circle distance in metres on a sphere of radius 6,371 km.
double haversineM(double lat1, double lon1, double lat2, double lon2);

// One search of the CoT query servlet, kept in memory only.
struct CotSearch {
  std::string id;
  std::string status;   // SUBMITTED, SENDING, REPLAYING, DONE or ERROR
  std::string message;  // why it failed
  int64_t count = 0;    // events selected
  int64_t bytesSent = 0;
  cot::Time timestamp;
  bool active = true;
  std::string target;  // protocol://host:port
  static constexpr auto fields() {
    return std::tuple{json::field("id", &CotSearch::id),
                      json::field("status", &CotSearch::status),
                      json::field("message", &CotSearch::message, json::omitempty),
                      json::field("count", &CotSearch::count),
                      json::field("bytesSent", &CotSearch::bytesSent),
                      json::field<RecordTime>("timestamp", &CotSearch::timestamp),
                      json::field("active", &CotSearch::active),
                      json::field("target", &CotSearch::target)};
  }
};

// How long a delivery of the CoT query servlet may take at each step:
// fixed for the server, shorter in tests.
struct CotQueryTimings {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds write{30000};
  std::chrono::milliseconds limit{3600000};       // the whole delivery
  std::chrono::milliseconds longestWait{600000};  // one wait of a replay
};

class CotSearches {
 public:
  // Most searches the list keeps while some of them have ended.
  static constexpr size_t kKeep = 200;
  // Deliveries that may run at once: each holds its events in memory.
  static constexpr int kMaxRunning = 4;

  // Stores s under its id; above kKeep the oldest ended search goes.
  void put(const CotSearch& s);
  // Applies change to the stored search; nothing for an unknown id.
  void update(const std::string& id, const std::function<void(CotSearch&)>& change);
  // Copies, newest timestamp first.
  std::vector<CotSearch> snapshot() const;

  // A place among the running deliveries, or false when all are taken.
  bool reserve();
  void release();

  CotQueryTimings timings() const;
  void setTimings(const CotQueryTimings& t);

 private:
  mutable std::mutex mu_;
  CotQueryTimings timings_;
  std::map<std::string, CotSearch> byID_;
  std::atomic<int> running_{0};
};

}  // namespace kelb::server
