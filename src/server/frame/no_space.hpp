// Writes refused for lack of room (kelb::ErrNoSpace, base/no_space.hpp) as
// the HTTP side answers and logs them: a reply carries one sentence and
// never a path of the server; the real cause goes to the log once for each
// refused request, with its route, and at most once a minute for the same
// route and cause (the next line says how many were left out).
//
//   NoSpaceWatch watch(said, log, [&] { return route; });  // around a handler
//   apiError(w, 500, err);  // a full disk: 507, and the watch logs err
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/no_space.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

inline bool isNoSpace(const Error& e) {
  return e.Is(ErrNoSpace);
}
// What a reply shows of such an error: the sentence alone.
inline Error publicNoSpace() {
  return Error(ErrNoSpace);
}

// Hands the cause of a refusal to the watch of the request this thread is
// answering; the first cause noted for a request is the one logged. Outside
// a watch it is dropped.
void noteNoSpace(const Error& cause);

// The log lines of the refusals of one HTTP frame, rate-limited.
class NoSpaceLog {
 public:
  // Logs a refusal of route now, unless one of the same route and cause
  // was logged less than a minute ago.
  void Refused(const Logger& log, std::string_view route, const Error& cause);

 private:
  struct Said {
    std::chrono::steady_clock::time_point at;
    std::uint64_t leftOut = 0;
  };
  std::mutex mu_;
  std::map<std::string, Said, std::less<>> said_;
};

// Lives while one request is handled on this thread and logs the refusal
// noted meanwhile, if any, when it ends; route is asked only then.
class NoSpaceWatch {
 public:
  using Route = std::function<std::string()>;
  NoSpaceWatch(NoSpaceLog& said, Logger log, Route route);
  ~NoSpaceWatch();
  NoSpaceWatch(const NoSpaceWatch&) = delete;
  NoSpaceWatch& operator=(const NoSpaceWatch&) = delete;

 private:
  friend void noteNoSpace(const Error& cause);
  NoSpaceLog& said_;
  Logger log_;
  Route route_;
  NoSpaceWatch* outer_;
  std::optional<Error> cause_;
};

}  // namespace kelb::server
