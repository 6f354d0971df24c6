// Which processes are still running: the plugin tests check that a whole
// process tree has ended.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelb::server::test {

// The processes whose command line holds text and that have not ended (a
// zombie has: only its parent's wait is missing).
inline int livingWith(const std::string& text) {
  namespace fs = std::filesystem;
  auto slurpFile = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  int n = 0;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    const std::string pid = d.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = slurpFile(d.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) == std::string::npos) continue;
    const std::string stat = slurpFile(d.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    ++n;
  }
  return n;
}

}  // namespace kelb::server::test
