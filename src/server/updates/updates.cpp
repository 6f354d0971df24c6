/*
 * Keeps the result of the latest update check and decides when a newer release is installed. The
 * hourly job, the check route and an install all go through checkForUpdate, which lets concurrent
 * callers share one network check; its outcome is stored under mu_ and read back by status. An
 * install holds the busy_ flag from start to finish rather than the mutex, so status still answers
 * during a long download. flightMu_ guards which check is running and how many wait for it, and
 * neither mutex is held across network work.
 */
#include "server/updates/updates.hpp"

#include <ctime>
#include <tuple>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/value.hpp"
#include "server/frame/config_json.hpp"
#include "server/frame/reply.hpp"
#include "server/http/request.hpp"

namespace kelb::server {

namespace {

constexpr std::chrono::seconds kCheckLimit{300};
constexpr std::chrono::seconds kInstallLimit{600};

int localHourOf(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!::localtime_r(&s, &tm)) return -1;
  return tm.tm_hour;
}

}  // namespace

// One running check, shared by the caller that performs it and those that wait. The shared_ptr
// keeps it alive for the waiters after flight_ has been cleared; m guards done and result.
struct Updates::Flight {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int waiters = 0;  // under flightMu_
  Result<update::Release> result;
};

// With hour 3, the job installs when it runs between 03:00 and 03:59 local time. An hour outside 0
// to 23 turns the automatic install off, even when localHour is -1 after a failed conversion.
bool autoInstallDue(const UpdatesConfig& c, bool newer, bool blocked, int localHour) {
  return c.autoInstall && newer && !blocked && c.hour >= 0 && c.hour <= 23 && c.hour == localHour;
}

Updates::Updates(UpdateDeps d) : d_(std::move(d)) {
  if (!d_.now) d_.now = [] { return std::chrono::system_clock::now(); };
  if (!d_.target) d_.target = [] { return update::selfPath(); };
}

std::string Updates::updateBlocked() const {
  if (!update::parseVersion(d_.version)) return "this is a development build, so it does not update itself";
  if (update::InContainer())
    return "running in a container: pull the new image and recreate the container instead";
  return {};
}

// The network call finishes before mu_ is taken. A failed check sets err_ but keeps latest_, so
// status can show the last known release beside the error.
Result<update::Release> Updates::runCheck() {
  update::Transport t = d_.transport ? d_.transport(kCheckLimit) : update::Transport{};
  auto r = update::Latest(t, d_.version);
  std::lock_guard lk(mu_);
  checked_ = std::chrono::system_clock::now();
  if (!r) {
    err_ = r.error().message();
  } else {
    err_.clear();
    latest_ = *r;
  }
  return r;
}

Result<update::Release> Updates::checkForUpdate() {
  std::shared_ptr<Flight> f;
  bool leader = false;
  {
    std::lock_guard lk(flightMu_);
    if (flight_) {
      f = flight_;
      ++f->waiters;
    } else {
      f = flight_ = std::make_shared<Flight>();
      leader = true;
    }
  }
  if (!leader) {
    std::unique_lock lk(f->m);
    f->cv.wait(lk, [&] { return f->done; });
    return f->result;
  }
  Result<update::Release> r = runCheck();
  {
    // Clearing flight_ before the result is published means a caller arriving from here on starts
    // a fresh check instead of joining a finished one.
    std::lock_guard lk(flightMu_);
    flight_.reset();
  }
  {
    std::lock_guard lk(f->m);
    f->result = r;
    f->done = true;
  }
  f->cv.notify_all();
  return r;
}

int Updates::checkWaiters() {
  std::lock_guard lk(flightMu_);
  return flight_ ? flight_->waiters : 0;
}

Status Updates::installUpdate(const std::string& by) {
  if (std::string why = updateBlocked(); !why.empty()) return Fail(std::move(why));
  {
    std::lock_guard lk(mu_);
    if (busy_) return Fail("an update is already being installed");
    busy_ = true;
  }
  // Resets busy_ on each way out of the install. Its destructor locks mu_, so a lock on mu_ taken
  // below must sit in an inner scope that ends first.
  struct Clear {
    Updates* u;
    ~Clear() {
      std::lock_guard lk(u->mu_);
      u->busy_ = false;
    }
  } clear{this};
  auto rel = checkForUpdate();
  if (!rel) return std::unexpected(rel.error());
  if (!update::Newer(rel->Version, d_.version)) return Fail("already up to date");
  auto target = d_.target();
  if (!target) return std::unexpected(target.error());
  d_.log.Info("installing update", {{"from", d_.version}, {"to", rel->Version}, {"by", by}});
  update::Transport t = d_.transport ? d_.transport(kInstallLimit) : update::Transport{};
  if (auto st = rel->Install(t, *target); !st) {
    d_.log.Error("update failed", {{"to", rel->Version}, {"err", st.error()}});
    std::lock_guard lk(mu_);
    err_ = st.error().message();
    return st;
  }
  d_.log.Info("update installed; restarting into the new version", {{"version", rel->Version}});
  if (d_.exitSoon) d_.exitSoon();
  return Ok();
}

Status Updates::updateJob() {
  auto cfg = d_.config ? d_.config() : nullptr;
  auto rel = checkForUpdate();
  if (!rel) return std::unexpected(rel.error());
  if (!cfg) return Ok();
  const bool newer = update::Newer(rel->Version, d_.version);
  // The hour is read after the check, so a job started at 02:59 whose check ends at 03:00 counts
  // as hour 3. installUpdate then checks once more on its own.
  if (autoInstallDue(cfg->updates, newer, !updateBlocked().empty(), localHourOf(d_.now())))
    return installUpdate("automatic update");
  return Ok();
}

Status Updates::runJob() {
  auto st = updateJob();
  if (!st) d_.log.Warn("update check failed", {{"err", st.error()}});
  return st;
}

UpdateStatus Updates::status() const {
  UpdateStatus s;
  s.current = d_.version;
  s.blocked = updateBlocked();
  if (d_.config) s.settings = d_.config()->updates;
  std::lock_guard lk(mu_);
  s.available = update::Newer(latest_.Version, d_.version);
  s.checked = checked_;
  s.error = err_;
  s.latest = latest_.Version;
  s.published = latest_.Published;
  s.url = latest_.URL;
  return s;
}

void Updates::apiStatus(Request& r, Response& w) {
  // A failed check still answers 200; its message reaches the client in the error field of the
  // status.
  if (r.method() == boost::beast::http::verb::post) (void)checkForUpdate();
  writeJSON(w, 200, status());
}

void Updates::apiInstall(Request& r, Response& w) {
  auto id = identityOf(r);
  if (auto st = installUpdate(id ? id->Name : std::string()); !st) return apiError(w, 409, st.error());
  writeJSON(w, 200, boost::json::value(boost::json::object{{"ok", true}}));
}

void Updates::routes(const RouteAdders& add) {
  add.admin("GET /api/update", [this](Request& r, Response& w) { apiStatus(r, w); },
            {.name = "apiUpdateStatus", .summary = "The installed and the newest published version"});
  add.admin("POST /api/update/check", [this](Request& r, Response& w) { apiStatus(r, w); },
            {.name = "apiUpdateCheck",
             .summary = "Ask the download site for the newest version",
             .blocking = true});
  add.admin("POST /api/update/install", [this](Request& r, Response& w) { apiInstall(r, w); },
            {.name = "apiUpdateInstall",
             .summary = "Install the newest version and restart into it",
             .blocking = true});
}

}  // namespace kelb::server
