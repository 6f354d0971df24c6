// The reply of GET /api/metrics/cloudwatch.
#include "server/cloudwatch/cloudwatch.hpp"

namespace kelb::server {

boost::json::object cloudWatchStatus(const CloudWatchConfig& c, const CloudWatch* cw) {
  boost::json::object o;
  o["enabled"] = c.enabled;
  o["namespace"] = cloudWatchNamespace(c);
  if (!cw) return o;
  CloudWatch::State s = cw->state();
  // The configured region wins, as in the push; otherwise the looked-up one, empty until found.
  o["region"] = c.region.empty() ? s.region : c.region;
  o["lastError"] = s.lastError;
  o["metricsSent"] = s.sent;
  o["skipped"] = s.skipped;
  // The epoch stands for no successful step yet, so the field is left out.
  if (s.lastPush != std::chrono::system_clock::time_point{}) {
    o["lastPush"] = cloudWatchTime(s.lastPush);
  }
  return o;
}

}  // namespace kelb::server
