// One push of the metrics snapshot: data from the samples, credentials and
// region from the configuration or the AWS chain, then one signed
// PutMetricData request per batch.
#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "aws/sigv4.hpp"
#include "server/cloudwatch/cloudwatch.hpp"
#include "server/identity/http_client.hpp"

namespace kelb::server {

namespace {

using namespace std::chrono_literals;

constexpr size_t kReplyLimit = 2048;
// One budget for the region and the credentials together: a region lookup that takes 15 s leaves 5
// s for the keys.
constexpr auto kLookupTime = 20s;

// The series of a counter: its name and label texts, NUL between each.
std::string seriesKey(const MetricSample& s) {
  size_t n = s.name.size() + 1;
  for (const auto& l : s.labels) n += l.size() + 1;
  std::string key;
  key.reserve(n);
  key += s.name;
  // NUL keeps the parts apart: without it the name "a" with labels "b", "c" and the name "ab" with
  // label "c" would both read "abc".
  key += '\0';
  for (size_t i = 0; i < s.labels.size(); ++i) {
    if (i) key += '\0';
    key += s.labels[i];
  }
  return key;
}

}  // namespace

// The returned function shares ownership of http and calls it without a check, so http must be
// set. An error of the send is passed on; the HTTP status is only copied, so the caller has to
// judge it.
aws::Client awsClient(std::shared_ptr<HttpClient> http, std::function<bool()> cancelled) {
  return [http = std::move(http),
          cancelled = std::move(cancelled)](const aws::Request& r) -> Result<aws::Reply> {
    OutgoingRequest o;
    o.method = r.method;
    o.url = r.url;
    o.headers = r.headers;
    std::string host = r.host.empty() ? aws::HostOf(r.url) : r.host;
    if (!host.empty()) o.headers.emplace_back("Host", std::move(host));
    o.body = r.body;
    o.maxBody = r.maxBody;
    o.timeout = r.timeout;
    o.noProxy = r.noProxy;
    o.cancelled = cancelled;
    auto res = http->send(o);
    if (!res) return std::unexpected(res.error());
    return aws::Reply{res->status, std::move(res->statusLine), std::move(res->body)};
  };
}

CloudWatch::CloudWatch(CloudWatchDeps d) : d_(std::move(d)) {}

// Counters become differences against last_, other kinds pass with their value, and mu_ is held
// throughout. A counter read as 100, 130 and 20 in three snapshots gives nothing, then 30, then
// 20.
std::vector<CwDatum> CloudWatch::data(const std::vector<MetricSample>& samples) {
  std::vector<CwDatum> out;
  out.reserve(samples.size());
  std::lock_guard lk(mu_);
  // Only the series of this snapshot are kept: one that went away and comes
  // back later starts again without an increase.
  std::map<std::string, double, std::less<>> next;
  int64_t skipped = 0;
  for (const MetricSample& s : samples) {
    if (s.name.ends_with("_info")) continue;
    double v = s.value;
    if (s.kind == "counter") {
      std::string key = seriesKey(s);
      auto prev = last_.find(key);
      bool seen = prev != last_.end();
      double before = seen ? prev->second : 0;
      // Noted before the checks below, so a first sighting or a refused value still is the base of
      // the next difference.
      next.insert_or_assign(std::move(key), s.value);
      if (!seen) continue;
      v = s.value - before;
      if (v < 0) v = s.value;  // the counter was reset
    }
    // One value CloudWatch refuses fails the whole request, and so every
    // push for as long as it lasts: such data stay out and are counted.
    if (!cloudWatchAccepts(v)) {
      ++skipped;
      continue;
    }
    out.push_back(CwDatum{s.name, std::string(cloudWatchUnit(s.name, s.kind)), v, s.labels});
  }
  last_ = std::move(next);
  skipped_ += skipped;
  return out;
}

// The provider is kept between pushes and rebuilt when a configured key changes. The lookups run
// outside mu_, so state() does not wait for them.
Result<std::pair<aws::Credentials, std::string>> CloudWatch::credentials(const CloudWatchConfig& c) {
  std::shared_ptr<aws::Provider> provider;
  std::string region;
  {
    std::lock_guard lk(mu_);
    if (!provider_ || static_.AccessKeyID != c.accessKeyId || static_.SecretAccessKey != c.secretAccessKey) {
      auto p = std::make_shared<aws::Provider>();
      p->Static.AccessKeyID = c.accessKeyId;
      p->Static.SecretAccessKey = c.secretAccessKey;
      p->Client = d_.credentialClient;
      if (!d_.containerBase.empty()) p->ContainerBase = d_.containerBase;
      if (!d_.metadataBase.empty()) p->MetadataBase = d_.metadataBase;
      provider_ = std::move(p);
      static_ = provider_->Static;
      // The cached region came from the old provider; the next lookup has to ask the new one.
      region_.clear();
    }
    provider = provider_;
    region = c.region.empty() ? region_ : c.region;
  }
  auto deadline = std::chrono::steady_clock::now() + kLookupTime;
  if (region.empty()) {
    region = provider->Region(deadline);
    std::lock_guard lk(mu_);
    // Another call may have replaced the provider meanwhile; then this region is used here but not
    // cached.
    if (provider_ == provider) region_ = region;
  }
  if (region.empty()) return Fail(ErrNoRegion);
  auto creds = provider->Get(deadline);
  if (!creds) return std::unexpected(creds.error());
  return std::pair{std::move(*creds), std::move(region)};
}

Status CloudWatch::push(const CloudWatchConfig& c) {
  std::vector<CwDatum> data = this->data(d_.snapshot ? d_.snapshot() : std::vector<MetricSample>{});
  // A snapshot with nothing but counters seen for the first time ends here as a success, before
  // any credentials are looked up.
  if (data.empty()) return Ok();
  auto cr = credentials(c);
  if (!cr) return std::unexpected(cr.error());
  const auto& [creds, region] = *cr;

  std::string target = c.endpoint.empty() ? cloudWatchEndpoint(region) : c.endpoint;
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) return Failf("CloudWatch endpoint {}: {}", target, u.error().message());
  std::string scheme(u->scheme());
  // Schemes compare without regard to case. The cast matters because tolower is undefined for
  // negative char values.
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "https" && scheme != "http")
    return Failf("CloudWatch endpoint {}: use http or https", target);
  if (scheme == "http") {
    std::lock_guard lk(mu_);
    // Warns once per endpoint instead of at every step; only the last one is remembered, so
    // changing back warns again.
    if (plainWarned_ != target) {
      plainWarned_ = target;
      d_.log.Warn("CloudWatch requests are sent without TLS", {{"endpoint", target}});
    }
  }

  size_t batch = cloudWatchBatch(c);
  // One instant for the whole push: every batch carries the same timestamp and is signed with the
  // same time.
  auto now = d_.now();
  std::string stamp = cloudWatchTime(now);
  std::span<const CwDatum> all(data);
  // 45 data with a batch of 20 go out as 20, 20 and 5. The batch size is at least 1, so the loop
  // advances.
  for (size_t at = 0; at < all.size(); at += batch) {
    aws::Request r;
    r.method = "POST";
    r.url = target;
    r.host = aws::HostOf(target);
    r.body = putMetricDataBody(all.subspan(at, std::min(batch, all.size() - at)), cloudWatchNamespace(c),
                               c.name, stamp);
    r.setHeader("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    r.maxBody = kReplyLimit;
    // Signed last, because the signature covers the body and the host: changing them after this
    // makes the service refuse the request.
    aws::Sign(r, r.body, region, "monitoring", creds, now);
    auto reply = d_.client(r);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200) {
      return Failf("CloudWatch answered {}: {}", reply->statusLine, aws::TrimSpace(reply->body));
    }
  }
  std::lock_guard lk(mu_);
  // Counted once every batch was accepted; a push that stops at a failing batch adds nothing.
  sent_ += static_cast<int64_t>(data.size());
  return Ok();
}

// The push runs before mu_ is taken, since data and credentials lock it themselves. An empty
// lastErr_ stands for a last step that succeeded.
void CloudWatch::step(const CloudWatchConfig& c) {
  Status st = push(c);
  std::lock_guard lk(mu_);
  if (!st) {
    bool changed = st.error().message() != lastErr_;
    lastErr_ = st.error().message();
    if (changed) d_.log.Warn("CloudWatch metrics could not be sent", {{"err", lastErr_}});
    return;
  }
  bool wasFailing = !lastErr_.empty();
  lastErr_.clear();
  lastPush_ = d_.now();
  if (wasFailing) d_.log.Info("CloudWatch metrics are being sent again");
}

CloudWatch::State CloudWatch::state() const {
  std::lock_guard lk(mu_);
  return State{region_, lastErr_, sent_, skipped_, lastPush_};
}

}  // namespace kelb::server
