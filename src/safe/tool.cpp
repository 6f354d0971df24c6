/*
 * Runs a tool through Run and folds the result into one text and one failure reason, which stays
 * empty on success. SystemProgram finds a tool in fixed folders, and CompactDuration words the
 * time limit for the failure text.
 */
#include "safe/tool.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "safe/run.hpp"

namespace kelb::safe {

ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit) {
  RunOptions o;
  o.env = {{"LC_ALL", "C"}};
  o.timeout = limit;
  o.maxOutput = 256 * 1024;
  ToolResult res;
  auto ran = Run(program, args, o);
  if (!ran) {
    res.failure = ran.error().message();
    return res;
  }
  std::string_view out = ascii::TrimSpace(ran->out), err = ascii::TrimSpace(ran->err);
  res.output = std::string(out);
  // The line break goes in only when both streams have text, so the result keeps no stray white
  // space at its edges.
  if (!out.empty() && !err.empty()) res.output += '\n';
  res.output += err;
  // Tested before the exit code, which is still -1 after a timeout and would otherwise be reported
  // as a status.
  if (ran->timedOut) {
    res.failure = fmt::format("timed out after {}", CompactDuration(limit));
  } else if (ran->exitCode != 0) {
    res.failure = fmt::format("exit status {}", ran->exitCode);
  }
  return res;
}

std::string SystemProgram(std::string_view name) {
  // A slash would let the name point beyond the listed folders.
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string path = std::string(dir) + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

std::string CompactDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms < 0) ms = 0;
  if (ms < 1000) return fmt::format("{}ms", ms);
  int64_t s = ms / 1000;
  std::string frac;
  if (ms % 1000 != 0) {
    // Padding keeps the value right: 50 ms gives ".050", then ".05". The remainder is not 0, so
    // trimming stops at a digit before the point. 3605250 ms thus ends as "1h0m5.25s".
    frac = fmt::format(".{:03}", ms % 1000);
    while (frac.back() == '0') frac.pop_back();
  }
  if (s < 60) return fmt::format("{}{}s", s, frac);
  if (s < 3600) return fmt::format("{}m{}{}s", s / 60, s % 60, frac);
  return fmt::format("{}h{}m{}{}s", s / 3600, s % 3600 / 60, s % 60, frac);
}

}  // namespace kelb::safe
