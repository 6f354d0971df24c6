// The source and build folders of the running test program. A program of
// the build lives under its build folder, whose CMakeCache.txt names the
// source folder. Found at run time rather than compiled in, so that the
// objects of one checkout serve every other from the compiler cache.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kelb::testing {

struct BuildFolders {
  std::string source, binary;
};

inline const BuildFolders& Folders() {
  static const BuildFolders folders = [] {
    namespace fs = std::filesystem;
    BuildFolders f;
    std::error_code ec;
    fs::path at = fs::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !ec && !at.empty() && at != at.root_path(); at = at.parent_path()) {
      std::ifstream cache(at / "CMakeCache.txt");
      if (!cache) continue;
      f.binary = at.string();
      static constexpr std::string_view kHome = "CMAKE_HOME_DIRECTORY:INTERNAL=";
      for (std::string line; std::getline(cache, line);)
        if (line.starts_with(kHome)) f.source = line.substr(kHome.size());
      break;
    }
    if (f.binary.empty() || f.source.empty()) {
      std::fprintf(stderr, "test: no build folder (CMakeCache.txt naming the sources) above this program\n");
      std::abort();
    }
    return f;
  }();
  return folders;
}

inline const std::string& SourceDir() { return Folders().source; }
inline const std::string& BinaryDir() { return Folders().binary; }

}  // namespace kelb::testing
