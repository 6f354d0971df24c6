#include "server/frame/no_space.hpp"

namespace kelb::server {

namespace {

thread_local NoSpaceWatch* currentWatch = nullptr;

constexpr auto kNoSpaceLogEvery = std::chrono::minutes(1);
// Routes are the table's patterns, but a request without one brings its own
// path: the table stays bounded all the same.
constexpr size_t kNoSpaceKeys = 256;

// The cause without the file it named: what is the same about the refusals
// of one full disk ("no space left on device", "disk quota exceeded").
std::string_view noSpaceReason(std::string_view message) {
  const size_t cut = message.rfind(": ");
  return cut == std::string_view::npos ? message : message.substr(cut + 2);
}

}  // namespace

void NoSpaceLog::Refused(const Logger& log, std::string_view route, const Error& cause) {
  std::string key(route);
  key += '\n';
  key += noSpaceReason(cause.message());
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t leftOut = 0;
  {
    std::lock_guard lock(mu_);
    auto it = said_.find(key);
    if (it != said_.end() && now - it->second.at < kNoSpaceLogEvery) {
      it->second.leftOut++;
      return;
    }
    if (it == said_.end()) {
      if (said_.size() >= kNoSpaceKeys) {
        std::erase_if(said_, [&](const auto& e) { return now - e.second.at >= kNoSpaceLogEvery; });
        if (said_.size() >= kNoSpaceKeys) said_.erase(said_.begin());
      }
      it = said_.emplace(std::move(key), Said{}).first;
    }
    leftOut = it->second.leftOut;
    it->second = Said{now, 0};
  }
  if (leftOut > 0) {
    log.Warn("request refused: no room left on the disk",
             {{"route", route}, {"err", cause}, {"refusedSinceLastLine", leftOut}});
  } else {
    log.Warn("request refused: no room left on the disk", {{"route", route}, {"err", cause}});
  }
}

void noteNoSpace(const Error& cause) {
  NoSpaceWatch* w = currentWatch;
  // The sentence alone says nothing the first note did not.
  if (!w || w->cause_ || cause.message() == ErrNoSpace.text) return;
  w->cause_ = cause;
}

NoSpaceWatch::NoSpaceWatch(NoSpaceLog& said, Logger log, Route route)
    : said_(said), log_(std::move(log)), route_(std::move(route)), outer_(currentWatch) {
  currentWatch = this;
}

NoSpaceWatch::~NoSpaceWatch() {
  currentWatch = outer_;
  if (!cause_) return;
  const std::string route = route_ ? route_() : std::string();
  said_.Refused(log_, route, *cause_);
}

}  // namespace kelb::server
