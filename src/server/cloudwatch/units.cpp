// What one datum looks like on the wire: its unit, its value text and the
// form parameters of PutMetricData.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "server/cloudwatch/cloudwatch.hpp"
#include "server/identity/http_client.hpp"

namespace kelb::server {

namespace {

// CloudWatch refuses magnitudes beyond 2^360 and below 2^-360.
const double kLargest = std::ldexp(1.0, 360);
const double kSmallest = std::ldexp(1.0, -360);

// At most this many dimensions per datum, the Name dimension included.
constexpr size_t kMaxDimensions = 30;

}  // namespace

std::string_view cloudWatchUnit(std::string_view name, std::string_view kind) {
  if (name.ends_with("_total")) name.remove_suffix(6);
  if (name.ends_with("_bytes") || name.find("_bytes_") != std::string_view::npos) return "Bytes";
  if (name.ends_with("_seconds")) return "Seconds";
  if (kind == "counter") return "Count";
  return "None";
}

bool cloudWatchAccepts(double v) {
  if (!std::isfinite(v)) return false;
  double a = std::fabs(v);
  return a == 0 || (a >= kSmallest && a <= kLargest);
}

std::string cloudWatchValue(double v) {
  if (v == 0) return "0";  // no "-0"
  // Fixed notation with the shortest digits that read back the same; 2^360
  // has 109 integer digits and 2^-360 about 470 decimals.
  char buf[1100];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

std::string putMetricDataBody(std::span<const CwDatum> batch, std::string_view ns, std::string_view name,
                              std::string_view timestamp) {
  std::vector<std::pair<std::string, std::string>> params;
  params.reserve(3 + batch.size() * 8);
  params.emplace_back("Action", "PutMetricData");
  params.emplace_back("Version", "2010-08-01");
  params.emplace_back("Namespace", std::string(ns));
  for (size_t n = 0; n < batch.size(); ++n) {
    const CwDatum& d = batch[n];
    std::string p = fmt::format("MetricData.member.{}.", n + 1);
    params.emplace_back(p + "MetricName", d.name);
    params.emplace_back(p + "Value", cloudWatchValue(d.value));
    params.emplace_back(p + "Unit", d.unit);
    params.emplace_back(p + "Timestamp", std::string(timestamp));
    size_t k = 0;
    auto dimension = [&](std::string_view dimName, std::string_view value) {
      ++k;
      std::string q = fmt::format("{}Dimensions.member.{}.", p, k);
      params.emplace_back(q + "Name", std::string(dimName));
      params.emplace_back(q + "Value", value.empty() ? std::string("-") : std::string(value));
    };
    if (!name.empty()) dimension("Name", name);
    for (size_t i = 0; i + 1 < d.labels.size() && k < kMaxDimensions; i += 2)
      dimension(d.labels[i], d.labels[i + 1]);
  }
  std::sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(params.size() * 48);
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

std::string cloudWatchTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view cloudWatchNamespace(const CloudWatchConfig& c) {
  return c.namespaceName.empty() ? std::string_view("takserver") : std::string_view(c.namespaceName);
}

size_t cloudWatchBatch(const CloudWatchConfig& c) {
  if (c.batchSize <= 0) return 20;
  return static_cast<size_t>(std::min<int64_t>(c.batchSize, 1000));
}

std::string cloudWatchEndpoint(std::string_view region) {
  // The China partition publishes its services under a domain of its own.
  std::string_view domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return fmt::format("https://monitoring.{}.{}/", region, domain);
}

}  // namespace kelb::server
