/*
 * Keeps the jobs and their run state behind one mutex, but never calls a job's function itself. A
 * caller takes a job with jobStart, runs it without the lock, and hands the same pointer to
 * jobDone; until then every further start of that job is refused. Readers get copies from
 * jobViews, which JobViewsJSON can format without locking.
 */
#include "server/core/jobs.hpp"

#include <boost/json/object.hpp>

#include "json/time.hpp"

namespace kelb::server {

void JobRegistry::registerJob(std::string id, std::string name, std::string every,
                              std::function<Status()> fn) {
  auto j = std::make_shared<Job>();
  j->id = id;
  j->name = std::move(name);
  j->every = std::move(every);
  j->fn = std::move(fn);
  std::lock_guard lk(mu_);
  // Checked before the assignment below, which would make the id look known and leave a new job
  // out of the list.
  if (!jobs_.count(id)) order_.push_back(id);
  jobs_[id] = std::move(j);
}

// An unknown id reads as not paused; exists tells the two apart.
bool JobRegistry::jobPaused(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  return it != jobs_.end() && it->second->paused;
}

bool JobRegistry::exists(const std::string& id) const {
  std::lock_guard lk(mu_);
  return jobs_.count(id) > 0;
}

bool JobRegistry::setPaused(const std::string& id, bool paused) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  // A run in progress goes on; the flag counts at the next jobStart.
  it->second->paused = paused;
  return true;
}

std::shared_ptr<Job> JobRegistry::jobStart(const std::string& id, bool force) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return nullptr;
  Job& j = *it->second;
  // Force overrides a pause but not a run in progress. Test and mark share one lock, so two
  // callers cannot both get the job.
  if (j.running || (j.paused && !force)) return nullptr;
  j.running = true;
  return it->second;
}

void JobRegistry::jobDone(const std::shared_ptr<Job>& j, std::chrono::system_clock::time_point start,
                          std::chrono::steady_clock::time_point mono, const Status& result) {
  std::lock_guard lk(mu_);
  j->running = false;
  j->last = start;
  // Measured on the steady clock, so a change of the system time during the run does not distort
  // it.
  j->dur = std::chrono::steady_clock::now() - mono;
  j->runs++;
  // A successful run clears the error of an earlier one.
  j->err = result ? std::string() : result.error().message();
}

std::vector<JobView> JobRegistry::jobViews() const {
  std::lock_guard lk(mu_);
  std::vector<JobView> out;
  for (const auto& id : order_) {
    // The lookup cannot miss: registerJob fills both containers under the lock and nothing removes
    // an id.
    const Job& j = *jobs_.at(id);
    JobView v;
    v.id = j.id;
    v.name = j.name;
    v.every = j.every;
    v.lastRun = j.last;
    // Whole microseconds, then a fraction: 1,234,567 ns becomes 1234 µs and is shown as 1.234.
    v.durationMs =
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(j.dur).count()) / 1000.0;
    v.error = j.err;
    v.paused = j.paused;
    v.running = j.running;
    v.runs = j.runs;
    out.push_back(std::move(v));
  }
  return out;
}

boost::json::array JobViewsJSON(const std::vector<JobView>& views) {
  boost::json::array a;
  for (const auto& v : views) {
    boost::json::object o;
    o["id"] = v.id;
    o["name"] = v.name;
    o["every"] = v.every;
    // Before the first run: the first instant of year 1, as the zero time is written everywhere.
    o["lastRun"] = RFC3339Time(v.lastRun);
    o["durationMs"] = v.durationMs;
    if (!v.error.empty()) o["error"] = v.error;
    o["paused"] = v.paused;
    o["running"] = v.running;
    o["runs"] = v.runs;
    a.push_back(std::move(o));
  }
  return a;
}

}  // namespace kelb::server
