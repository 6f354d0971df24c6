// How many threads of this process carry a name (what pthread_setname_np
// gave them), read from /proc.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace kelb::testing {

inline int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  return n;
}

}  // namespace kelb::testing
