// The device profile store over a temporary data directory: finding a
// profile by name, new ids, the choice of a client's files among many
// profiles, and the reading and zipping of a connection-sized package.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/provisioning/device_profiles.hpp"
#include "store/catalog.hpp"
#include "zip/zip.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

// Times lookups, file selection and packaging on a device profile store filled with made-up
// profiles. The fixture takes the number of profiles, the files for each and their size; it
// creates a profile first, because the new ID is needed to attach files, then stages each file's
// content as a blob and adds it. Any failure there aborts. The fixture is built before the timed
// loop and owns both the store and its directory.
class Store {
 public:
  explicit Store(int profiles, int filesEach, size_t fileSize) {
    std::string tmpl = (fs::temp_directory_path() / "kelb-bench-devprof-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto s = DeviceProfiles::openDeviceProfiles(dir_);
    if (!s) std::abort();
    st_ = std::move(*s);
    for (int i = 0; i < profiles; ++i) {
      DeviceProfile p;
      p.Name = "profile-" + std::to_string(i);
      p.Active = true;
      p.Type = "Connection";
      p.ApplyOnConnect = true;
      // Groups repeat every ten profiles. With 500 profiles of 5 files, g1 and g2 together name
      // 100 profiles holding 500 files.
      p.Groups = {"g" + std::to_string(i % 10)};
      auto made = st_->create(p);
      if (!made) std::abort();
      for (int f = 0; f < filesEach; ++f) {
        std::string content(fileSize, static_cast<char>('a' + (i + f) % 26));
        // The fill letter repeats (profile 0 file 1 and profile 1 file 0 both get 'b'), so this
        // suffix is what makes every content distinct. It also makes each file a few bytes longer
        // than fileSize.
        content += std::to_string(i) + "-" + std::to_string(f);
        // A pull source: each call copies at most n bytes and moves off forward, and once the
        // content is used up it returns 0. It refers to content, which must outlive the Stage
        // call.
        auto src = [&content, off = size_t{0}](char* buf, size_t n) mutable -> Result<size_t> {
          size_t k = std::min(n, content.size() - off);
          std::memcpy(buf, content.data() + off, k);
          off += k;
          return k;
        };
        auto staged = st_->Blobs().Stage(src, 0);
        if (!staged) std::abort();
        if (!st_->addFile(made->ID, "f" + std::to_string(i) + "-" + std::to_string(f) + ".txt", *staged))
          std::abort();
      }
    }
  }
  ~Store() {
    // The store is closed while its files still exist; the member itself is freed only after this
    // body has run.
    st_->Close();
    fs::remove_all(dir_);
  }
  DeviceProfiles& get() { return *st_; }

 private:
  std::string dir_;
  std::unique_ptr<DeviceProfiles> st_;
};

void BM_ByName(benchmark::State& state) {
  Store s(1000, 0, 0);
  // Asks for the last of the 1000 profiles made, in capitals where the stored name is in small
  // letters.
  for (auto _ : state) benchmark::DoNotOptimize(s.get().byName("PROFILE-999"));
}
BENCHMARK(BM_ByName)->Unit(benchmark::kMicrosecond);

void BM_NextID(benchmark::State& state) {
  std::vector<std::string> keys;
  // The keys run 1, 4, 7 up to 29998, so there are two unused numbers between neighbours.
  for (int i = 0; i < 10000; ++i) keys.push_back(std::to_string(i * 3 + 1));
  for (auto _ : state) benchmark::DoNotOptimize(store::NextID(keys));
}
BENCHMARK(BM_NextID)->Unit(benchmark::kMicrosecond);

void BM_SelectProfileFiles(benchmark::State& state) {
  Store s(500, 5, 64);
  std::vector<std::string> groups{"g1", "g2"};
  for (auto _ : state) benchmark::DoNotOptimize(s.get().selectProfileFiles(false, "", groups, {}));
}
BENCHMARK(BM_SelectProfileFiles)->Unit(benchmark::kMillisecond);

void BM_ConnectionPackage50x100KiB(benchmark::State& state) {
  Store s(1, 50, 100 << 10);
  for (auto _ : state) {
    std::vector<std::string> groups{"g0"};
    auto files = s.get().namedProfileFiles(false, "", groups, {}, 0);
    if (!files) std::abort();
    std::vector<zip::zipEntry> entries{{"MANIFEST/manifest.xml", "<m/>"}};
    // The contents are moved into the archive's entries and not copied, which empties this run's
    // files; each run therefore reads them from the store again.
    for (auto& f : *files) entries.push_back(std::move(f));
    benchmark::DoNotOptimize(zip::buildZip(entries));
  }
}
BENCHMARK(BM_ConnectionPackage50x100KiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
