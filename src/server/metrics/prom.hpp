// The metrics snapshot of "GET /metrics" in the Prometheus text exposition
// format 0.0.4, and the same snapshot as a list of samples for pushes that
// need each value's kind and labels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/metrics/osstats.hpp"

namespace kelb::server {

class Hub;

struct MetricSample {
  std::string name;
  std::string kind;  // "gauge" or "counter"
  double value = 0;
  std::vector<std::string> labels;  // name, value, name, value ...
};

class PromWriter {
 public:
  // One value line; the first line of a family is preceded by its HELP and
  // TYPE lines. An odd last label entry is ignored.
  void metric(std::string_view name, std::string_view kind, std::string_view help, double value,
              std::initializer_list<std::string_view> labels = {});
  void metric(std::string_view name, std::string_view kind, std::string_view help, double value,
              const std::vector<std::string>& labels);

  const std::string& text() const { return b_; }
  const std::vector<MetricSample>& samples() const { return samples_; }

 private:
  std::string b_;
  std::set<std::string, std::less<>> seen_;
  std::vector<MetricSample> samples_;
};

// Label-value escaping: backslash, line feed and double quote.
std::string promEscape(std::string_view s);
// The shortest text that reads back as the same double, in exponent form
// when the decimal exponent is below -4 or at least 6 (1e+06, 1e-05);
// NaN, +Inf and -Inf as the format spells them.
std::string promValue(double v);

// What one snapshot reads besides the hub.
struct MetricsInputs {
  std::string version;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point now;
  int64_t users = 0;
  // Counts of stores that the server may not have; none leaves the family out.
  std::optional<int64_t> missions, files, pendingChats;
  struct Video {
    int64_t streams = 0, viewers = 0;
  };
  std::optional<Video> video;  // none while live video is off
  // Copies of stored files from other cluster nodes; none while the
  // cluster is off.
  struct ClusterFiles {
    int64_t queued = 0, copied = 0, failed = 0, deferred = 0;
  };
  std::optional<ClusterFiles> clusterFiles;
  // The history writer: held back for want of room on the disk now, times
  // it began to, events lost to a full queue and events it could not write.
  struct History {
    bool paused = false;
    uint64_t pauses = 0, dropped = 0, unwritten = 0;
  };
  std::optional<History> history;  // none without a history
  // Messages dropped outside the hub's own counters, by reason.
  std::vector<std::pair<std::string, int64_t>> drops;
  // Entries that full tables outside the hub dropped to make room, by table.
  std::vector<std::pair<std::string, int64_t>> evicted;
  OSStats latest;  // of the latest performance sample
  RuntimeStats rt;
  int64_t tasks = 1;
  // Stream connections: TLS handshakes that failed, and TLS connections
  // closed before their first byte (health checks).
  uint64_t handshakeFailed = 0, closedUnused = 0;
  // HTTP connections refused with a body still coming: lingering now,
  // lingered since start, and cut to a short drain for want of room.
  int64_t httpLingering = 0;
  uint64_t httpLingered = 0, httpLingerFull = 0;
};

// Every family of the snapshot, in its fixed order.
PromWriter collectMetrics(const MetricsInputs& in, Hub& hub);

}  // namespace kelb::server
