// The CloudWatch push on a running server: its task, started at every start
// whether or not the push is enabled, pushing once per step on the blocking
// pool, and the status route.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/value.hpp"
#include "server/cloudwatch/cloudwatch.hpp"
#include "server/frame/config.hpp"
#include "server/core/routes.hpp"
#include "server/core/server.hpp"
#include "server/identity/http_client.hpp"
#include "server/metrics/prom.hpp"
#include "server/frame/reply.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"

namespace kelb::server {

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

Result<aws::Client> client(std::chrono::seconds limit, StopSignal& stop) {
  HttpClientSettings hs;
  hs.timeout = limit;
  auto http = NewCurlClient(hs);
  if (!http) return std::unexpected(http.error());
  // A push still running when the server stops ends with it.
  return awsClient(*http, [&stop] { return stop.Fired(); });
}

net::awaitable<void> pushOnBlockingPool(std::shared_ptr<CloudWatch> cw, CloudWatchConfig c) {
  cw->step(c);
  co_return;
}

}  // namespace

Status Server::startCloudWatch() {
  auto pushes = client(20s, rt_->stop());
  auto lookups = client(5s, rt_->stop());
  if (!pushes || !lookups) {
    Error e = pushes ? lookups.error() : pushes.error();
    log_.Warn("CloudWatch metrics push unavailable", {{"err", e}});
    return Ok();
  }
  CloudWatchDeps d;
  d.snapshot = [this] { return collectMetrics(metricsInputs(*this), *hub_).samples(); };
  d.log = log_;
  d.client = std::move(*pushes);
  d.credentialClient = std::move(*lookups);
  auto cw = std::make_shared<CloudWatch>(std::move(d));
  cw_.store(cw);

  auto ex = net::make_strand(rt_->io());
  auto timer = std::make_shared<net::steady_timer>(ex);
  auto stopId = std::make_shared<StopSignal::Id>(0);
  *stopId = rt_->stop().OnStop([timer] { net::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  timer->expires_after(cloudWatchStep(Config()->metrics.cloudwatch));
  auto loop = [](Server* s, std::shared_ptr<CloudWatch> cw, std::shared_ptr<net::steady_timer> t,
                 std::shared_ptr<StopSignal::Id> stopId) -> net::awaitable<void> {
    for (;;) {
      // The stop's cancel runs on this strand: checked here, it cannot slip
      // in before the wait starts.
      if (s->context().Fired()) break;
      boost::system::error_code ec;
      co_await t->async_wait(net::redirect_error(net::use_awaitable, ec));
      if (s->context().Fired()) break;
      // The step is measured from one expiry to the next, and every key of
      // the section counts from the step it is read at.
      auto cfg = s->Config();
      t->expires_after(cloudWatchStep(cfg->metrics.cloudwatch));
      if (!cfg->metrics.cloudwatch.enabled) continue;
      co_await net::co_spawn(s->blocking(), pushOnBlockingPool(cw, cfg->metrics.cloudwatch),
                             net::use_awaitable);
    }
    s->context().Remove(*stopId);
  };
  Spawn(*rt_, ex, "cloudwatch", log_, loop(this, std::move(cw), timer, stopId));
  return Ok();
}

void apiCloudWatchStatus(Server& s, Request&, Response& w) {
  auto cw = s.cloudWatch();
  writeJSON(w, 200, boost::json::value(cloudWatchStatus(s.Config()->metrics.cloudwatch, cw.get())));
}

}  // namespace kelb::server
