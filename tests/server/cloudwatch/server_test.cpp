// The push on a running server: the task starts with the server, pushes one
// step after the start, reads its settings at every step and reports through
// GET /api/metrics/cloudwatch; failures are logged once and never stop it.
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "aws/standin.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/frame/log_buffer.hpp"

namespace kelb::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kelb::testing::CleanEnv;
using kelb::testing::StandIn;

constexpr const char* kSecret = "server-test-secret/+key";

// Calls f about every 50 ms until it holds, so f must bear being repeated. The steady clock
// ignores changes of the system time, and the last call catches a condition that became true
// during the final sleep.
template <typename F>
bool waitFor(F f, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

boost::json::object status(Server& s) {
  auto r = s.LocalRequest("GET", "/api/metrics/cloudwatch", "");
  EXPECT_EQ(r.status, 200) << r.body;
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  // A reply that is not a JSON object becomes an empty one: contains() then says false and a wait
  // goes on, while at() would throw.
  return ec || !v.is_object() ? boost::json::object{} : v.as_object();
}

size_t logged(Server& s, std::string_view what) {
  size_t n = 0;
  // The comparison adds 0 or 1, so a line counts once however often it holds the text.
  for (const auto& l : s.Logs().Tail()) n += l.find(what) != std::string::npos;
  return n;
}

TEST(CloudWatchServer, PushesEveryStepAndFollowsTheSettings) {
  CleanEnv env;
  StandIn standin;
  ASSERT_GT(standin.port(), 0);
  standin.script({{"secret", kSecret}});
  // The process id keeps test runs at the same time apart.
  std::string dir = ::testing::TempDir() + "/kelb-cloudwatch-" + std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Server::New reads it. A step of one second keeps the waits below short.
  std::ofstream(fs::path(dir) / "config.json") << fmt::format(
      R"({{"address": "127.0.0.1", "mesh": {{"enabled": false}},
          "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": 0, "https": 0, "enroll": 0,
                    "websocket": 0, "api": 0}},
          "metrics": {{"cloudwatch": {{"enabled": true, "region": "eu-west-1", "endpoint": "{}/",
                                      "accessKeyId": "AKID", "secretAccessKey": "{}", "stepSeconds": 1}}}}}})",
      standin.base(), kSecret);
  auto made = Server::New(dir);
  ASSERT_TRUE(made) << made.error().message();
  Server& srv = **made;
  // Before Start there is no push task, so the status holds only the settings.
  EXPECT_EQ(boost::json::serialize(status(srv)), R"({"enabled":true,"namespace":"takserver"})");
  ASSERT_TRUE(srv.Start());

  auto posts = [&] { return standin.requests("POST", "/"); };
  ASSERT_TRUE(waitFor([&] { return !posts().empty(); })) << "no push arrived";
  auto first = posts().front();
  EXPECT_TRUE(first.at("sigOK").as_bool()) << first.at("canonical").as_string().c_str();
  std::string body(first.at("body").as_string());
  EXPECT_NE(body.find("Action=PutMetricData"), std::string::npos);
  EXPECT_NE(body.find("Namespace=takserver"), std::string::npos);
  EXPECT_NE(body.find("MetricName=kelb_tak_clients"), std::string::npos) << body;
  EXPECT_EQ(body.find("kelb_tak_info"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return status(srv).contains("lastPush"); }));
  auto st = status(srv);
  EXPECT_GT(st.at("metricsSent").as_int64(), 0);
  EXPECT_EQ(st.at("region").as_string(), "eu-west-1");
  EXPECT_EQ(st.at("lastError").as_string(), "");

  // A changed key takes effect at the next step, without a restart.
  srv.UpdateConfig([](Config& c) {
    c.metrics.cloudwatch.namespaceName = "second";
    return Ok();
  });
  ASSERT_TRUE(waitFor([&] {
    auto p = posts();
    // back() is valid because the first wait has already seen a push.
    return std::string(p.back().at("body").as_string()).find("Namespace=second") != std::string::npos;
  }));
  EXPECT_EQ(status(srv).at("namespace").as_string(), "second");

  // A refusal, then a malformed endpoint: each logged once, the task goes on.
  standin.script({{"secret", kSecret}, {"put", {{"status", 403}, {"body", " denied \n"}}}});
  ASSERT_TRUE(waitFor([&] {
    return status(srv).at("lastError").as_string() == "CloudWatch answered 403 Forbidden: denied";
  }));
  srv.UpdateConfig([](Config& c) {
    c.metrics.cloudwatch.endpoint = "http://[bad";
    return Ok();
  });
  ASSERT_TRUE(waitFor([&] {
    return std::string(status(srv).at("lastError").as_string())
        .starts_with("CloudWatch endpoint http://[bad");
  }));
  standin.script({{"secret", kSecret}});
  srv.UpdateConfig([&](Config& c) {
    c.metrics.cloudwatch.endpoint = standin.base() + "/";
    return Ok();
  });
  ASSERT_TRUE(waitFor([&] { return logged(srv, "CloudWatch metrics are being sent again") == 1; }));
  // No push succeeded between the two failures, so the second line comes from the error having
  // changed; repeats of the same error at each step add none.
  EXPECT_EQ(logged(srv, "CloudWatch metrics could not be sent"), 2u);
  // Going back to an endpoint already reported does not repeat the notice.
  EXPECT_EQ(logged(srv, "CloudWatch requests are sent without TLS"), 1u);
  for (const auto& l : srv.Logs().Tail()) {
    EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
    EXPECT_EQ(l.find("Signature="), std::string::npos) << l;
  }
  // The server is stopped before its directory is removed from under it.
  srv.Stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelb::server
