// Temporary data directories and small file helpers for the store tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace kelb::store::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the template must be a writable string; path_
    // then takes its own copy of the finished name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelb-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // With ec a failed removal is reported there and dropped; an exception leaving the destructor
    // would end the test program.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Newlines are not kept, an empty line in the middle is, and a final newline adds no extra entry:
// "a\n\nb\n" gives "a", "" and "b", while empty text gives an empty vector.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

inline unsigned Mode(const std::string& path) {
  struct stat st;
  // A path that cannot be examined reads as 0, the same as a file without any permission bits.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The record type most tests store.
struct Rec {
  std::string name;
  int64_t n = 0;
  std::vector<std::string> tags;
  static constexpr auto fields() {
    return std::tuple{json::field("name", &Rec::name), json::field("n", &Rec::n, json::omitempty),
                      json::field("tags", &Rec::tags, json::omitempty)};
  }
  bool operator==(const Rec&) const = default;
};

}  // namespace kelb::store::testing
