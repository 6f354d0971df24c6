// Which processes are still running: the plugin tests check that a whole
// process tree has ended.
#pragma once

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelb::server::test {

// The processes whose command line holds text and that have not ended (a
// zombie has: only its parent's wait is missing). A process may end while
// its /proc entry is read: one whose state cannot be read any more has
// ended too.
inline int livingWith(const std::string& text) {
  namespace fs = std::filesystem;
  // A process that exits while its files are read makes the read fail with
  // ESRCH, which libstdc++'s file buffer throws: it is then no longer living.
  auto slurpFile = [](const fs::path& p) {
    try {
      std::ifstream in(p, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      return std::string();
    }
  };
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    const std::string pid = dir.filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = slurpFile(dir / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) == std::string::npos) continue;
    const std::string stat = slurpFile(dir / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') continue;
    ++n;
  }
  return n;
}

}  // namespace kelb::server::test
