// What one datum looks like on the wire: its unit, its value text and the
// form parameters of PutMetricData.
#include <algorithm>
#include <array>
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

// 1..n in the byte order of their decimal texts each followed by "." (1,
// 10, 11, ... 19, 2, 20 ...): the order of sorted member and dimension
// parameter names.
std::vector<uint32_t> textOrder(uint32_t n) {
  std::vector<std::string> texts;
  for (uint32_t i = 1; i <= n; ++i) texts.push_back(std::to_string(i) + ".");
  std::sort(texts.begin(), texts.end());
  std::vector<uint32_t> out;
  for (const auto& t : texts) out.push_back(static_cast<uint32_t>(std::stoul(t)));
  return out;
}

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
  // Parameter names go out in byte order; writing them in that order saves
  // sorting some ten names per datum.
  static const std::vector<uint32_t> kMembers = textOrder(1000);
  std::vector<uint32_t> larger;
  if (batch.size() > kMembers.size()) larger = textOrder(static_cast<uint32_t>(batch.size()));
  const std::vector<uint32_t>& memberOrder = larger.empty() ? kMembers : larger;
  static const std::vector<uint32_t> dimensionOrder = textOrder(kMaxDimensions);
  std::string out;
  out.reserve(64 + batch.size() * 400);
  out += "Action=PutMetricData";
  std::array<std::pair<std::string_view, std::string_view>, kMaxDimensions> dims;
  char num[24];
  for (uint32_t n : memberOrder) {
    if (n > batch.size()) continue;
    const CwDatum& d = batch[n - 1];
    size_t k = 0;
    if (!name.empty()) dims[k++] = {"Name", name};
    for (size_t i = 0; i + 1 < d.labels.size() && k < kMaxDimensions; i += 2)
      dims[k++] = {d.labels[i], d.labels[i + 1]};
    std::string_view member(num, std::to_chars(num, num + sizeof num, n).ptr);
    auto key = [&](std::string_view field) {
      out += "&MetricData.member.";
      out += member;
      out += '.';
      out += field;
      out += '=';
    };
    for (uint32_t j : dimensionOrder) {
      if (j > k) continue;
      char dn[8];
      std::string_view dim(dn, std::to_chars(dn, dn + sizeof dn, j).ptr);
      for (bool value : {false, true}) {
        out += "&MetricData.member.";
        out += member;
        out += ".Dimensions.member.";
        out += dim;
        out += value ? ".Value=" : ".Name=";
        std::string_view v = value ? dims[j - 1].second : dims[j - 1].first;
        appendQueryEscaped(out, value && v.empty() ? std::string_view("-") : v);
      }
    }
    key("MetricName");
    appendQueryEscaped(out, d.name);
    key("Timestamp");
    appendQueryEscaped(out, timestamp);
    key("Unit");
    appendQueryEscaped(out, d.unit);
    key("Value");
    out += cloudWatchValue(d.value);
  }
  out += "&Namespace=";
  appendQueryEscaped(out, ns);
  out += "&Version=2010-08-01";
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

std::chrono::seconds cloudWatchStep(const CloudWatchConfig& c) {
  return c.stepSeconds <= 0 ? std::chrono::seconds(60) : std::chrono::seconds(c.stepSeconds);
}

std::string cloudWatchEndpoint(std::string_view region) {
  // The China partition publishes its services under a domain of its own.
  std::string_view domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return fmt::format("https://monitoring.{}.{}/", region, domain);
}

}  // namespace kelb::server
