// The CloudWatch push against the python stand-in: what one request carries
// (form, units, dimensions, a signature botocore accepts), counters as
// increases, batches, failures and their log lines, the cached region and
// credentials, and the status.
#include <cmath>
#include <mutex>

#include <gtest/gtest.h>

#include "aws/standin.hpp"
#include "server/cloudwatch/cloudwatch.hpp"
#include "server/http/support.hpp"
#include "server/identity/http_client.hpp"

namespace kelb::server {
namespace {

using namespace std::chrono_literals;
using kelb::testing::CleanEnv;
using kelb::testing::StandIn;

// The log, and how many lines name a text.
struct Lines : test::LogCapture {
  // Counts occurrences, not lines: a line that holds the text twice adds two. The search resumes
  // one character after each match.
  size_t count(std::string_view what) {
    std::string t = get();
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  }
};

// The form body as name -> value.
std::map<std::string, std::string> form(std::string_view body) {
  std::map<std::string, std::string> out;
  // Turns "+" into a blank and "%2F" into "/". The bound makes sure two characters follow the
  // percent sign; a cut-off escape at the end is kept as it stands.
  auto decode = [](std::string_view s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        o += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        o += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        o += s[i];
      }
    }
    return o;
  };
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    // Without a further "&" the rest becomes empty, which ends the loop.
    body = amp == std::string_view::npos ? "" : body.substr(amp + 1);
    size_t eq = part.find('=');
    // Names and values are decoded only after splitting, so an escaped "&" or "=" inside a value
    // does not break it apart. A repeated name keeps its last value.
    out[decode(part.substr(0, eq))] = decode(part.substr(eq + 1));
  }
  return out;
}

// labels is a flat list of alternating names and values: {"kind", "tls"} is one label.
MetricSample gauge(std::string name, double v, std::vector<std::string> labels = {}) {
  return {std::move(name), "gauge", v, std::move(labels)};
}
MetricSample counter(std::string name, double v, std::vector<std::string> labels = {}) {
  return {std::move(name), "counter", v, std::move(labels)};
}

// No task runs here: each test calls step() or data() itself, so the number of pushes is exact and
// the results can be read right after the call.
class Push : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(standin.port(), 0);
    auto http = NewCurlClient({.timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(http);
    CloudWatchDeps d;
    // Runs inside step(), so the lock must not be held while calling it; setSamples takes the same
    // mutex only for the assignment.
    d.snapshot = [this] {
      std::lock_guard lk(mu);
      return samples;
    };
    d.log = NewLogger(lines);
    d.client = awsClient(*http);
    d.credentialClient = awsClient(*http);
    d.containerBase = standin.base();
    d.metadataBase = standin.base();
    // A fixed clock: 1767225600 is 2026-01-01T00:00:00Z, the timestamp the tests expect in
    // requests and in the status.
    d.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); };
    cw = std::make_unique<CloudWatch>(std::move(d));
    cfg.enabled = true;
    cfg.region = "eu-west-1";
    cfg.endpoint = standin.base() + "/";
    cfg.accessKeyId = "AKID";
    cfg.secretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    standin.script({{"secret", cfg.secretAccessKey}});
  }
  void setSamples(std::vector<MetricSample> s) {
    std::lock_guard lk(mu);
    samples = std::move(s);
  }
  // The requests add up over the whole test, so later checks count from the earlier ones or look
  // at back().
  std::vector<boost::json::object> posts() { return standin.requests("POST", "/"); }
  // The status reply; before the task starts there is no CloudWatch yet.
  std::string cwStatusText(bool started = true) {
    return boost::json::serialize(cloudWatchStatus(cfg, started ? cw.get() : nullptr));
  }

  CleanEnv env;
  StandIn standin;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::mutex mu;
  std::vector<MetricSample> samples;
  std::unique_ptr<CloudWatch> cw;
  CloudWatchConfig cfg;
};

TEST_F(Push, OneSignedRequest) {
  // Four samples, two of them sent: kelb_tak_info is left out, and a counter seen for the first
  // time has no earlier value to give an increase.
  setSamples({gauge("kelb_tak_clients", 3, {"kind", "tls"}), gauge("kelb_tak_info", 1, {"version", "1"}),
              gauge("process_resident_memory_bytes", 1234567.25),
              counter("kelb_tak_messages_received_total", 7)});
  // With no CloudWatch object the status holds only what the settings say; the empty namespace
  // setting shows as its default.
  EXPECT_EQ(cwStatusText(false), R"({"enabled":true,"namespace":"takserver"})");
  cw->step(cfg);
  auto p = posts();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].at("sigOK").as_bool()) << p[0].at("canonical").as_string().c_str();
  EXPECT_EQ(p[0].at("signedNames").as_string(), "content-type;host;x-amz-date");
  EXPECT_EQ(kelb::testing::headerOf(p[0], "Content-Type"),
            "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(kelb::testing::headerOf(p[0], "Host"), fmt::format("127.0.0.1:{}", standin.port()));
  auto f = form(p[0].at("body").as_string());
  // The whole map is compared, so an extra parameter fails the test too, such as a dimension on
  // the second metric, which has no labels.
  std::map<std::string, std::string> want = {
      {"Action", "PutMetricData"},
      {"Version", "2010-08-01"},
      {"Namespace", "takserver"},
      {"MetricData.member.1.MetricName", "kelb_tak_clients"},
      {"MetricData.member.1.Value", "3"},
      {"MetricData.member.1.Unit", "None"},
      {"MetricData.member.1.Timestamp", "2026-01-01T00:00:00Z"},
      {"MetricData.member.1.Dimensions.member.1.Name", "kind"},
      {"MetricData.member.1.Dimensions.member.1.Value", "tls"},
      {"MetricData.member.2.MetricName", "process_resident_memory_bytes"},
      {"MetricData.member.2.Value", "1234567.25"},
      {"MetricData.member.2.Unit", "Bytes"},
      {"MetricData.member.2.Timestamp", "2026-01-01T00:00:00Z"},
  };
  EXPECT_EQ(f, want);
  // Parameter names go out sorted.
  std::string body(p[0].at("body").as_string());
  // Sorted by bytes, "Dimensions" comes before "MetricName", although the metric's name is the
  // more natural start.
  EXPECT_TRUE(body.starts_with("Action=PutMetricData&MetricData.member.1.Dimensions.member.1.Name=kind&"))
      << body;

  auto st = boost::json::parse(cwStatusText()).as_object();
  EXPECT_EQ(st.at("lastError").as_string(), "");
  EXPECT_EQ(st.at("metricsSent").as_int64(), 2);
  EXPECT_EQ(st.at("lastPush").as_string(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(st.at("region").as_string(), "eu-west-1");
  // Plain http is allowed, and said once per endpoint.
  cw->step(cfg);
  EXPECT_EQ(lines->count("CloudWatch requests are sent without TLS"), 1u);
}

TEST_F(Push, SessionTokenFromTheEnvironment) {
  // With no keys in the settings the lookup falls to the environment variables.
  cfg.accessKeyId.clear();
  cfg.secretAccessKey.clear();
  env.set("AWS_ACCESS_KEY_ID", "ASIATEMP");
  env.set("AWS_SECRET_ACCESS_KEY", "temp-secret");
  env.set("AWS_SESSION_TOKEN", "the session token");
  standin.script({{"secret", "temp-secret"}, {"sessionToken", "the session token"}});
  setSamples({gauge("kelb_tak_clients", 1)});
  cw->step(cfg);
  auto p = posts();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].at("sigOK").as_bool());
  // The session token must be among the signed headers, not just sent along.
  EXPECT_EQ(p[0].at("signedNames").as_string(), "content-type;host;x-amz-date;x-amz-security-token");
  EXPECT_EQ(kelb::testing::headerOf(p[0], "X-Amz-Security-Token"), "the session token");

  // A refused push names neither the token nor the secret.
  standin.script({{"put", {{"status", 400}, {"body", "bad"}}}});
  cw->step(cfg);
  EXPECT_EQ(cw->state().lastError, "CloudWatch answered 400 Bad Request: bad");
  EXPECT_EQ(lines->count("CloudWatch metrics could not be sent"), 1u);
  EXPECT_EQ(lines->get().find("the session token"), std::string::npos);
  EXPECT_EQ(lines->get().find("temp-secret"), std::string::npos);
}

TEST_F(Push, CountersAsIncreases) {
  // Counters are tracked by name and labels together, so the two c_total series keep separate
  // earlier values. This first snapshot only stores 100 and 50.
  setSamples({counter("c_total", 100, {"k", "a"}), counter("c_total", 50, {"k", "b"}), gauge("g", 1)});
  auto first = cw->data(samples);
  ASSERT_EQ(first.size(), 1u) << "the first push carries gauges only";
  EXPECT_EQ(first[0].name, "g");
  // a rises from 100 to 130 and sends 30. b falls from 50 to 20, which counts as a restart from
  // zero, so all 20 are the increase.
  auto second = cw->data({counter("c_total", 130, {"k", "a"}), counter("c_total", 20, {"k", "b"})});
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].value, 30);
  EXPECT_EQ(second[0].unit, "Count");
  EXPECT_EQ(second[1].value, 20) << "a reset counter sends its value";
  // a falls from 130 to 5 and sends 5; b is missing, which drops its stored 20.
  auto third = cw->data({counter("c_total", 5, {"k", "a"})});
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].value, 5);
  // b was absent from the last snapshot: it starts again without an increase.
  auto fourth = cw->data({counter("c_total", 7, {"k", "a"}), counter("c_total", 90, {"k", "b"})});
  ASSERT_EQ(fourth.size(), 1u);
  EXPECT_EQ(fourth[0].value, 2);
}

TEST(CloudWatchUnits, Table) {
  struct Case {
    const char *name, *kind, *unit;
  };
  // The unit follows the last word of the name, with a closing "_total" set aside: "a_bytes_total"
  // is Bytes, while "kelb_tak_bytesx" is not. Other counters are Count and other gauges None.
  const Case cases[] = {
      {"kelb_tak_bytes_sent_total", "counter", "Bytes"},
      {"process_resident_memory_bytes", "gauge", "Bytes"},
      {"kelb_tak_bytesx", "gauge", "None"},
      {"a_bytes_total", "counter", "Bytes"},
      {"process_cpu_seconds_total", "counter", "Seconds"},
      {"kelb_tak_uptime_seconds", "gauge", "Seconds"},
      {"kelb_tak_messages_received_total", "counter", "Count"},
      {"kelb_tak_clients", "gauge", "None"},
      {"kelb_tak_system_load1", "gauge", "None"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloudWatchUnit(c.name, c.kind), c.unit) << c.name;

  struct Value {
    double v;
    const char* text;
  };
  // Values are written as plain decimals without an exponent, with enough digits to read back the
  // same double, and negative zero loses its sign.
  const Value values[] = {
      {0.5, "0.5"}, {12, "12"},        {1234567.25, "1234567.25"},         {1e6, "1000000"},
      {-0.0, "0"},  {1e-5, "0.00001"}, {0.1 + 0.2, "0.30000000000000004"}, {1e21, "1000000000000000000000"}};
  for (const auto& c : values) EXPECT_EQ(cloudWatchValue(c.v), c.text) << c.text;
  // At 2^360 and 2^-360 the text is very long, yet it must still parse back to exactly the same
  // number.
  EXPECT_EQ(std::strtod(cloudWatchValue(std::ldexp(1.0, 360)).c_str(), nullptr), std::ldexp(1.0, 360));
  EXPECT_EQ(std::strtod(cloudWatchValue(std::ldexp(1.0, -360)).c_str(), nullptr), std::ldexp(1.0, -360));
  for (double bad :
       std::initializer_list<double>{NAN, INFINITY, -INFINITY, std::ldexp(1.0, 361), std::ldexp(1.0, -361)})
    EXPECT_FALSE(cloudWatchAccepts(bad)) << bad;

  CloudWatchConfig c;
  // Zero and negative sizes fall back to 20, and sizes above 1000 are cut to 1000. The last value
  // does not fit 32 bits: narrowed to a signed 32-bit number before the cut, it would turn
  // negative and give 20.
  for (auto [given, used] : std::initializer_list<std::pair<int64_t, size_t>>{
           {0, 20}, {-5, 20}, {7, 7}, {1000, 1000}, {5000, 1000}, {1000000000000, 1000}}) {
    c.batchSize = given;
    EXPECT_EQ(cloudWatchBatch(c), used) << given;
  }
  EXPECT_EQ(cloudWatchEndpoint("eu-west-1"), "https://monitoring.eu-west-1.amazonaws.com/");
  // The step has a default of 60 seconds for zero and negative values.
  for (auto [given, used] :
       std::initializer_list<std::pair<int64_t, int64_t>>{{0, 60}, {-3, 60}, {1, 1}, {300, 300}}) {
    c.stepSeconds = given;
    EXPECT_EQ(cloudWatchStep(c).count(), used) << given;
  }
}

TEST_F(Push, BatchesAndDimensions) {
  std::vector<MetricSample> s;
  // 45 samples in batches of 20 make requests of 20, 20 and 5.
  for (int i = 0; i < 45; ++i) s.push_back(gauge(fmt::format("g{}", i), i));
  setSamples(s);
  cfg.batchSize = 20;
  cw->step(cfg);
  auto p = posts();
  ASSERT_EQ(p.size(), 3u);
  for (size_t b = 0; b < 3; ++b) {
    EXPECT_TRUE(p[b].at("sigOK").as_bool());
    auto f = form(p[b].at("body").as_string());
    size_t n = b < 2 ? 20 : 5;
    EXPECT_EQ(f.count(fmt::format("MetricData.member.{}.MetricName", n)), 1u);
    // Members are numbered from 1 again in each request, so the number after the batch's size must
    // be absent. Batch 1 starts with g20 and batch 2 with g40.
    EXPECT_EQ(f.count(fmt::format("MetricData.member.{}.MetricName", n + 1)), 0u);
    EXPECT_EQ(f.at("MetricData.member.1.MetricName"), fmt::format("g{}", b * 20));
    // form() returns a sorted map, so encoding it again gives the same bytes only if the order and
    // the escaping of the sent body agree with formEncode.
    EXPECT_EQ(formEncode(f), p[b].at("body").as_string()) << "names in byte order: 1, 10 ... 19, 2, 20";
  }

  s.clear();
  // Samples with one name but different labels stay separate. The size of 5000 is cut to 1000, so
  // 1001 samples make two requests, p[3] and p[4] after the three above.
  for (int i = 0; i < 1001; ++i) s.push_back(gauge("g", i, {"i", std::to_string(i)}));
  setSamples(s);
  cfg.batchSize = 5000;
  cw->step(cfg);
  p = posts();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(form(p[3].at("body").as_string()).count("MetricData.member.1000.MetricName"), 1u);
  EXPECT_EQ(form(p[4].at("body").as_string()).count("MetricData.member.2.MetricName"), 0u);
  EXPECT_TRUE(p[3].at("sigOK").as_bool());

  // 40 labels, the first with an empty value, and a last name without a value: more than one
  // metric may carry.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back(fmt::format("l{}", i));
    many.push_back(i == 0 ? "" : "v");
  }
  many.push_back("odd");
  setSamples({gauge("wide", 1, many)});
  // The configured name becomes the first dimension, which leaves 29 of the 30 places for labels:
  // l0 takes place 2, l28 takes place 30, and the rest are dropped.
  cfg.name = "server one";
  cfg.namespaceName = "ns";
  cw->step(cfg);
  p = posts();
  auto f = form(p.back().at("body").as_string());
  EXPECT_EQ(f.at("Namespace"), "ns");
  EXPECT_EQ(f.at("MetricData.member.1.Dimensions.member.1.Name"), "Name");
  EXPECT_EQ(f.at("MetricData.member.1.Dimensions.member.1.Value"), "server one");
  EXPECT_EQ(f.at("MetricData.member.1.Dimensions.member.2.Name"), "l0");
  EXPECT_EQ(f.at("MetricData.member.1.Dimensions.member.2.Value"), "-");
  EXPECT_EQ(f.at("MetricData.member.1.Dimensions.member.30.Name"), "l28");
  EXPECT_EQ(f.count("MetricData.member.1.Dimensions.member.31.Name"), 0u);
  EXPECT_EQ(formEncode(f), p.back().at("body").as_string());
}

TEST_F(Push, FailuresAndRecovery) {
  // One finite value and two that cannot be sent: the push goes out with "g" alone, and three
  // steps skip 3 * 2 = 6 samples.
  setSamples({gauge("g", 1), gauge("bad", NAN), gauge("worse", INFINITY)});
  std::string body = "  <Error><Code>SignatureDoesNotMatch</Code></Error>" + std::string(3000, 'x');
  standin.script({{"secret", cfg.secretAccessKey}, {"put", {{"status", 403}, {"body", body}}}});
  cfg.endpoint = standin.base() + "/?x=1";
  for (int i = 0; i < 3; ++i) cw->step(cfg);
  auto st = boost::json::parse(cwStatusText()).as_object();
  std::string want =
      "CloudWatch answered 403 Forbidden: " + std::string(aws::TrimSpace(body.substr(0, 2048)));
  EXPECT_EQ(st.at("lastError").as_string(), want);
  EXPECT_EQ(st.at("metricsSent").as_int64(), 0);
  EXPECT_EQ(st.at("skipped").as_int64(), 6) << "NaN and infinite values stay out";
  EXPECT_FALSE(st.contains("lastPush"));
  // Three refusals with the same error leave one line in the log.
  EXPECT_EQ(lines->count("CloudWatch metrics could not be sent"), 1u) << lines->get();
  // Every data the stand-in saw was finite.
  for (auto& p : posts()) EXPECT_EQ(std::string(p.at("body").as_string()).find("NaN"), std::string::npos);

  standin.script({{"secret", cfg.secretAccessKey}});
  cw->step(cfg);
  EXPECT_EQ(lines->count("CloudWatch metrics are being sent again"), 1u);
  st = boost::json::parse(cwStatusText()).as_object();
  EXPECT_EQ(st.at("lastError").as_string(), "");
  EXPECT_EQ(st.at("metricsSent").as_int64(), 1);
  EXPECT_TRUE(posts().back().at("sigOK").as_bool()) << "a query in the endpoint is signed too";

  // A malformed endpoint fails the push with the request error.
  cfg.endpoint = "http://[bad";
  cw->step(cfg);
  st = boost::json::parse(cwStatusText()).as_object();
  EXPECT_TRUE(std::string(st.at("lastError").as_string()).starts_with("CloudWatch endpoint http://[bad: "))
      << st.at("lastError").as_string();
  // Neither the secret nor the signature ever reaches the log.
  std::string log = lines->get();
  EXPECT_EQ(log.find(cfg.secretAccessKey), std::string::npos);
  EXPECT_EQ(log.find("Signature="), std::string::npos);
  EXPECT_EQ(log.find("AWS4-HMAC-SHA256"), std::string::npos);
}

TEST_F(Push, RegionAndCredentialsAreLookedUpOnce) {
  cfg.region.clear();
  setSamples({gauge("g", 1)});
  // Without a region the step fails before any request to CloudWatch. The failure is not cached:
  // the steps below look the region up again.
  cw->step(cfg);
  EXPECT_EQ(boost::json::parse(cwStatusText()).at("lastError").as_string(), "set the AWS region");
  EXPECT_TRUE(posts().empty());

  // The instance gives the region and, without configured keys, the credentials.
  env.set("AWS_EC2_METADATA_DISABLED", "false");
  cfg.accessKeyId.clear();
  cfg.secretAccessKey.clear();
  // The credentials expire in 2099, far after the fixed clock of 2026, so no step has a reason to
  // renew them.
  standin.script({{"secret", "inst-secret"},
                  {"sessionToken", "inst-token"},
                  {"region", {{"body", "eu-central-1"}}},
                  {"roleCreds",
                   {{"body", R"({"AccessKeyId":"INST","SecretAccessKey":"inst-secret","Token":"inst-token",)"
                             R"("Expiration":"2099-01-01T00:00:00Z"})"}}}});
  for (int i = 0; i < 10; ++i) cw->step(cfg);
  auto p = posts();
  ASSERT_EQ(p.size(), 10u);
  for (auto& r : p) EXPECT_TRUE(r.at("sigOK").as_bool());
  // The region is part of the credential scope in the signature, so this shows that the looked-up
  // region was used for signing.
  EXPECT_NE(std::string(*kelb::testing::headerOf(p[0], "Authorization")).find("/eu-central-1/monitoring/"),
            std::string::npos);
  // Once for the region and once for the credentials, then from the caches.
  EXPECT_EQ(standin.requests("PUT").size(), 2u);
  EXPECT_EQ(standin.requests("GET", "/latest/meta-data/placement/region").size(), 1u);
  // Two requests make one lookup: the first gives the role's name, the second its credentials.
  EXPECT_EQ(standin.requests("GET", "/latest/meta-data/iam/").size(), 2u);
  EXPECT_EQ(boost::json::parse(cwStatusText()).at("region").as_string(), "eu-central-1");

  // A new key pair makes a new provider and forgets the region.
  cfg.accessKeyId = "AKID";
  cfg.secretAccessKey = "inst-secret";
  cw->step(cfg);
  // The region is asked for a second time, while the role requests stay at two because configured
  // keys need no lookup.
  EXPECT_EQ(standin.requests("GET", "/latest/meta-data/placement/region").size(), 2u);
  EXPECT_EQ(standin.requests("GET", "/latest/meta-data/iam/").size(), 2u);
  EXPECT_TRUE(posts().back().at("sigOK").as_bool());
}

TEST_F(Push, NothingToSendFetchesNothing) {
  cfg.region.clear();
  // Neither sample gives a datum: the info metric is left out and the counter has no earlier
  // value. The missing region therefore causes no error, and the empty step still counts as a push
  // in the status.
  setSamples({gauge("kelb_tak_info", 1), counter("c_total", 1)});
  cw->step(cfg);
  EXPECT_TRUE(standin.log().empty());
  auto st = boost::json::parse(cwStatusText()).as_object();
  EXPECT_EQ(st.at("lastError").as_string(), "");
  EXPECT_TRUE(st.contains("lastPush"));
}

}  // namespace
}  // namespace kelb::server

namespace kelb::server {
namespace {

// The AWS command line sends the same datum with the same parameters; its
// request passes the stand-in's signature check as well, which keeps the
// stand-in itself honest.
TEST_F(Push, SameFormAsTheAwsCommandLine) {
  // HOME and the configuration path lead away from the user's own AWS settings, so the command
  // depends only on its options and the keys set here.
  env.set("HOME", ::testing::TempDir());
  env.set("AWS_CONFIG_FILE", "/nonexistent/kelb-tak/config");
  env.set("AWS_ACCESS_KEY_ID", cfg.accessKeyId);
  env.set("AWS_SECRET_ACCESS_KEY", cfg.secretAccessKey);
  // The doubled braces are fmt's escapes for single ones. The timestamp equals the fixture's fixed
  // clock, and the Name dimension stands first, as the push puts it.
  std::string cmd = fmt::format(
      "/usr/bin/aws cloudwatch put-metric-data --region eu-west-1 --endpoint-url {} --namespace takserver "
      "--metric-data '[{{\"MetricName\":\"kelb_tak_clients\",\"Value\":0.5,\"Unit\":\"None\","
      "\"Timestamp\":\"2026-01-01T00:00:00Z\",\"Dimensions\":[{{\"Name\":\"Name\",\"Value\":\"srv 1\"}},"
      "{{\"Name\":\"kind\",\"Value\":\"-\"}}]}}]' >/dev/null 2>&1",
      standin.base());
  // The command must be installed at this path; otherwise the test fails here. It runs before
  // step(), which makes p[0] its request and p[1] the push.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  setSamples({gauge("kelb_tak_clients", 0.5, {"kind", ""})});
  cfg.name = "srv 1";
  cw->step(cfg);
  auto p = posts();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(p[0].at("sigOK").as_bool());
  EXPECT_TRUE(p[1].at("sigOK").as_bool());
  // An empty label value goes out as "-", which is what the command line was given.
  EXPECT_EQ(form(p[1].at("body").as_string()), form(p[0].at("body").as_string()));
}

}  // namespace
}  // namespace kelb::server
