// Replays fuzz inputs through a libFuzzer target built without libFuzzer:
// `make test` runs every target's seed corpus this way, compiled by the
// same compiler and with the same objects as the server, while `make fuzz`
// builds the real fuzzers with clang. Each argument is a file or a folder
// of files; a target that crashes or aborts on one ends the run, and the
// input that did it is named first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

void runOne(const std::string& bytes, const std::string& name) {
  std::fprintf(stderr, "replay: %s\n", name.c_str());
  // A copy of its own, as libFuzzer gives: a target that reads past the
  // end then reads past a heap block the sanitizers watch.
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (const auto& e : fs::recursive_directory_iterator(argv[i], ec))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (fs::is_regular_file(argv[i], ec)) {
      files.emplace_back(argv[i]);
    } else {
      std::fprintf(stderr, "replay: %s is no file or folder\n", argv[i]);
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  runOne(std::string(), "(empty input)");
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
      return 2;
    }
    runOne(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), f.string());
  }
  std::printf("replay: %zu inputs ran\n", files.size() + 1);
  return 0;
}
