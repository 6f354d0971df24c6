// The server's metrics as CloudWatch custom metrics: every sample of a
// metrics snapshot becomes one datum, counters as their increase since the
// previous push, sent in batches through PutMetricData. One CloudWatch
// object per running server; its task calls step once per step.
//
//   CloudWatch cw({.snapshot = ..., .log = log, .client = ..., .credentialClient = ...});
//   cw.step(cfg->metrics.cloudwatch);            // push and record how it went
//   writeJSON(w, 200, cloudWatchStatus(cfg->metrics.cloudwatch, &cw));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "aws/credentials.hpp"
#include "aws/http.hpp"
#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/frame/log.hpp"
#include "server/metrics/prom.hpp"

namespace kelb::server {

class HttpClient;

inline constexpr ErrorId ErrNoRegion{"set the AWS region"};

struct CwDatum {
  std::string name;
  std::string unit;
  double value = 0;
  std::vector<std::string> labels;  // name, value, name, value ...
};

// "Bytes", "Seconds", "Count" or "None" by the metric's name and kind.
std::string_view cloudWatchUnit(std::string_view name, std::string_view kind);
// Whether CloudWatch takes the value: finite, and zero or of a magnitude
// between 2^-360 and 2^360.
bool cloudWatchAccepts(double v);
// Plain decimal with the fewest digits that read back as the same double,
// never in exponent form (0.5, 12, 1234567.25).
std::string cloudWatchValue(double v);
// The form body of one PutMetricData request; timestamp is RFC 3339 in UTC.
std::string putMetricDataBody(std::span<const CwDatum> batch, std::string_view ns, std::string_view name,
                              std::string_view timestamp);
// RFC 3339 in UTC, whole seconds: 2026-01-02T03:04:05Z.
std::string cloudWatchTime(std::chrono::system_clock::time_point t);
// The namespace in use: the setting, else "takserver".
std::string_view cloudWatchNamespace(const CloudWatchConfig& c);
// batchSize within 1..1000, 20 when unset.
size_t cloudWatchBatch(const CloudWatchConfig& c);
// stepSeconds, 60 s when unset.
std::chrono::seconds cloudWatchStep(const CloudWatchConfig& c);
// The regional endpoint of the monitoring service.
std::string cloudWatchEndpoint(std::string_view region);

// An aws::Client over the server's HTTP client. It sends the Host that the
// request names, so that what was signed is what arrives; cancelled, when
// set, ends a request that is still running.
aws::Client awsClient(std::shared_ptr<HttpClient> http, std::function<bool()> cancelled = {});

struct CloudWatchDeps {
  // A fresh metrics snapshot.
  std::function<std::vector<MetricSample>()> snapshot;
  Logger log;
  aws::Client client;            // PutMetricData, each request at most 20 s
  aws::Client credentialClient;  // the credential chain's, each request at most 5 s
  // Where the chain finds container and instance credentials; empty: AWS's
  // own addresses.
  std::string containerBase, metadataBase;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

class CloudWatch {
 public:
  explicit CloudWatch(CloudWatchDeps d);

  // One push and its outcome in the status; a failure is logged when its
  // text differs from the last one, the first success after failures too.
  void step(const CloudWatchConfig& c);
  // One complete push with that section.
  Status push(const CloudWatchConfig& c);
  // The credentials to sign with and the region.
  Result<std::pair<aws::Credentials, std::string>> credentials(const CloudWatchConfig& c);
  // The data of a snapshot; advances the counters' last values.
  std::vector<CwDatum> data(const std::vector<MetricSample>& samples);

  struct State {
    std::string region;  // the cached region
    std::string lastError;
    int64_t sent = 0;
    int64_t skipped = 0;
    std::chrono::system_clock::time_point lastPush{};
  };
  State state() const;

 private:
  CloudWatchDeps d_;
  mutable std::mutex mu_;
  std::shared_ptr<aws::Provider> provider_;
  aws::Credentials static_;
  std::string region_;
  std::map<std::string, double, std::less<>> last_;
  std::chrono::system_clock::time_point lastPush_{};
  std::string lastErr_;
  int64_t sent_ = 0;
  int64_t skipped_ = 0;
  std::string plainWarned_;  // the plain-http endpoint last warned about
};

// GET /api/metrics/cloudwatch: enabled and namespace, and once the task runs
// (cw set) region, lastError, metricsSent, skipped and lastPush.
boost::json::object cloudWatchStatus(const CloudWatchConfig& c, const CloudWatch* cw);

}  // namespace kelb::server
