// The named background jobs: what each one is, when it last ran, how long
// it took, its last error, how often it ran, and whether it is paused or
// running. A job never runs twice at once, whoever fires it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "base/error.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

struct Job {
  std::string id, name, every;
  std::function<Status()> fn;  // empty: the job has no work of its own
  std::chrono::system_clock::time_point last{};
  std::chrono::nanoseconds dur{0};
  std::string err;
  bool paused = false;
  bool running = false;
  uint64_t runs = 0;
};

struct JobView {
  std::string id, name, every;
  std::chrono::system_clock::time_point lastRun{};
  double durationMs = 0;
  std::string error;
  bool paused = false, running = false;
  uint64_t runs = 0;
};

class JobRegistry {
 public:
  // A new id goes to the end of the order; an id again replaces the job,
  // counters included, and keeps its place.
  void registerJob(std::string id, std::string name, std::string every, std::function<Status()> fn);
  bool jobPaused(const std::string& id) const;
  // The job to run, or null when it is unknown, running, or paused without force.
  std::shared_ptr<Job> jobStart(const std::string& id, bool force);
  void jobDone(const std::shared_ptr<Job>& j, std::chrono::system_clock::time_point start,
               std::chrono::steady_clock::time_point mono, const Status& result);
  std::vector<JobView> jobViews() const;
  bool exists(const std::string& id) const;
  // "pause" and "resume" change the flag; false for an unknown id.
  bool setPaused(const std::string& id, bool paused);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::vector<std::string> order_;
};

// The JSON list of "GET /api/jobs".
boost::json::array JobViewsJSON(const std::vector<JobView>& views);

}  // namespace kelb::server
