// Running a child program with arguments (never through a shell), standard
// input, captured output and a time limit: for outside signers and plugins.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelb::safe {

struct RunOptions {
  std::string input;  // written to the child's standard input, which is then closed
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::chrono::milliseconds timeout{30000};
  size_t maxOutput = 1 << 20;  // bytes kept of each of stdout and stderr
};

struct RunResult {
  int exitCode = -1;       // the exit status; 128 + signal when killed by one
  bool timedOut = false;   // killed at the time limit
  bool truncated = false;  // more output came than was kept
  std::string out, err;
};

// Starts program (a path, or a name looked up in PATH) in a process group of
// its own, so that at the time limit the whole group is killed. An error only
// when the program could not be started.
Result<RunResult> Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& o);

}  // namespace kelb::safe
