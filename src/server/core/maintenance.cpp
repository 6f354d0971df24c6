// The background jobs and the maintenance loop that fires them on three
// timers: the repeater interval, every minute and every hour.
#include <chrono>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pki/pki.hpp"
#include "server/core/jobs.hpp"
#include "server/core/server.hpp"
#include "server/frame/config.hpp"
#include "server/frame/config_net.hpp"
#include "server/frame/cron.hpp"
#include "server/hub/hub.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "server/updates/updates.hpp"

namespace kelb::server {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

pki::ServerNames serverNames(const Config& c);

namespace {

std::string joinIPs() {
  std::string out;
  for (const auto& ip : LocalIPs()) {
    if (!out.empty()) out += ",";
    out += ip;
  }
  return out;
}

}  // namespace

void Server::registerJobs() {
  JobRegistry& j = *jobs_;
  j.registerJob("cleanup", "Delete old data", "every hour", [this] {
    housekeeping();
    return Ok();
  });
  j.registerJob("missionarchive", "Archive inactive missions", "on the mission archive schedule", [this] {
    runMissionArchive();
    return Ok();
  });
  j.registerJob("certificate", "Renew the server certificate", "every hour",
                [this] { return pki_->EnsureServer(serverNames(*Config())); });
  j.registerJob("emergencies", "Repeat active emergencies", "every repeater interval", [this] {
    // Alerts that went stale leave the list whether or not they are repeated.
    if (Config()->repeater.enabled) {
      hub_->RepeatEmergencies();
    } else {
      hub_->PruneEmergencies();
    }
    return Ok();
  });
  j.registerJob("repeated", "Send repeated objects", "every minute", [this] {
    repeatAll();
    return Ok();
  });
  j.registerJob("sync", "Save devices and missions, refresh voice channels", "every minute", [this] {
    minuteTasks();
    return Ok();
  });
  j.registerJob("adsb", "ADS-B aircraft", "every feed interval", {});
  j.registerJob("ais", "AIS ships", "every feed interval", {});
  // Run on the blocking pool (see the hourly tick): the job's state and
  // result are those of the check and install themselves.
  j.registerJob("updates", "Check for and install updates", "every hour",
                [this] { return UpdateArea().runJob(); });
  j.registerJob("letsencrypt", "Let's Encrypt renewal", "every 12 hours",
                [this] { return renewACME(false); });
}

void Server::SetClock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lk(clockMu_);
  clock_ = std::move(now);
}

std::chrono::system_clock::time_point Server::WallNow() const {
  std::function<std::chrono::system_clock::time_point()> now;
  {
    std::lock_guard lk(clockMu_);
    now = clock_;
  }
  return now ? now() : std::chrono::system_clock::now();
}

void Server::maintenanceTicks(const std::vector<MaintenanceTick>& ticks) {
  // The tick's own time, read once: the hour's jobs may run past the minute
  // whose schedules this wake-up checks.
  const auto wall = WallNow();
  for (MaintenanceTick tick : ticks) {
    auto cfg = Config();
    switch (tick) {
      case MaintenanceTick::Hour:
        runJobFn("certificate", false, [this] {
          auto st = PKI()->EnsureServer(serverNames(*Config()));
          if (!st) Log().Error("server certificate renewal failed", {{"err", st.error()}});
          return st;
        });
        if (cfg->retention.schedule.empty()) runJobFn("cleanup", false);
        // A counted task of its own: the loop never waits for a download.
        goBlocking("update job", [this] { runJobFn("updates", false); });
        break;
      case MaintenanceTick::Minute: {
        if (scheduleDue(cfg->retention.schedule, wall)) runJobFn("cleanup", false);
        if (scheduleDue(cfg->retention.missionArchive.schedule, wall)) runJobFn("missionarchive", false);
        Hub().Sweep();
        runJobFn("sync", false);
        runJobFn("repeated", false);
        const std::string now = joinIPs();
        bool changed = false;
        {
          std::lock_guard lk(clockMu_);
          changed = ips_ && *ips_ != now;
          ips_ = now;
        }
        if (changed) {
          auto st = PKI()->EnsureServer(serverNames(*cfg));
          if (!st) {
            Log().Error("server certificate renewal failed", {{"err", st.error()}});
          } else {
            Log().Info("network addresses changed; server certificate updated");
          }
        }
        break;
      }
      case MaintenanceTick::Repeater:
        runJobFn("emergencies", false);
        break;
    }
  }
}

void Server::startMaintenance() {
  {
    // The loop never reports a schedule it cannot read: say so once here.
    auto cfg = Config();
    if (auto st = validSchedule(cfg->retention.schedule); !st)
      log_.Warn("retention schedule ignored: " + st.error().message(),
                {{"schedule", cfg->retention.schedule}});
    if (auto st = validSchedule(cfg->retention.missionArchive.schedule); !st)
      log_.Warn("mission archive schedule ignored: " + st.error().message(),
                {{"schedule", cfg->retention.missionArchive.schedule}});
  }
  {
    std::lock_guard lk(clockMu_);
    ips_ = joinIPs();
  }
  auto ex = net::make_strand(rt_->io());
  auto timer = std::make_shared<net::steady_timer>(ex);
  auto stopId = std::make_shared<StopSignal::Id>(0);
  *stopId = rt_->stop().OnStop([timer] { net::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  auto loop = [](Server* s, std::shared_ptr<net::steady_timer> t,
                 std::shared_ptr<StopSignal::Id> stopId) -> net::awaitable<void> {
    auto first = s->Config();
    const auto repeatEvery =
        std::chrono::seconds(first->repeater.intervalSec > 0 ? first->repeater.intervalSec : 5);
    const auto minute = std::chrono::seconds(60);
    const auto hour = std::chrono::seconds(3600);
    auto now = Clock::now();
    Clock::time_point nextRepeat = now + repeatEvery, nextMinute = now + minute, nextHour = now + hour;
    while (!s->context().Fired()) {
      Clock::time_point due = std::min({nextRepeat, nextMinute, nextHour});
      t->expires_at(due);
      boost::system::error_code ec;
      co_await t->async_wait(net::redirect_error(net::use_awaitable, ec));
      if (s->context().Fired()) break;
      now = Clock::now();
      // A timer that fired while the loop was busy is served once; the
      // firings missed meanwhile are dropped.
      std::vector<MaintenanceTick> ticks;
      if (now >= nextHour) {
        ticks.push_back(MaintenanceTick::Hour);
        while (nextHour <= now) nextHour += hour;
      }
      if (now >= nextMinute) {
        ticks.push_back(MaintenanceTick::Minute);
        while (nextMinute <= now) nextMinute += minute;
      }
      if (now >= nextRepeat) {
        ticks.push_back(MaintenanceTick::Repeater);
        while (nextRepeat <= now) nextRepeat += repeatEvery;
      }
      if (ticks.empty()) continue;
      // The jobs wait on disks and key generation: they run on the
      // blocking pool, one after another, while this loop waits for them.
      auto work = [s, ticks]() -> net::awaitable<void> {
        s->maintenanceTicks(ticks);
        co_return;
      };
      co_await net::co_spawn(s->blocking(), work(), net::use_awaitable);
    }
    s->context().Remove(*stopId);
  };
  Spawn(*rt_, ex, "maintenance", log_, loop(this, timer, stopId));
}

}  // namespace kelb::server
