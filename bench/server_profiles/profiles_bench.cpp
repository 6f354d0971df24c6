// The app repository in process: the index of 1,000 packages, the kept
// archive with their icons, the binary XML reader on an 8 MiB manifest, and
// the profile entries of a client among 10,000 items and 100,000 stored
// files. The stores live under /dev/shm where it exists, so that filling
// them measures no disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "server/files/resources.hpp"
#include "server/profiles/apk.hpp"
#include "server/profiles/entries.hpp"
#include "server/profiles/profiles.hpp"
#include "server/profiles/repository.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

struct BenchDir {
  BenchDir() {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "kelb-bench-profiles-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() { fs::remove_all(path); }
  std::string path;
};

struct Repo {
  Repo() {
    res = std::move(*Resources::OpenResources(dir.path));
    profiles = std::move(*Profiles::OpenProfiles(dir.path));
    for (int i = 0; i < 1000; ++i) {
      Plugin p;
      p.Name = fmt::format("Plugin {:04d}", i);
      p.Package = fmt::format("com.example.plugin{}", i);
      p.File = fmt::format("plugin{}.apk", i);
      p.Hash = std::string(64, 'a');
      p.Size = 1 << 20;
      p.Description = i % 3 ? "A plugin, with a comma" : "plain";
      p.Icon = fmt::format("plugin{}.png", i);
      p.IconHash = *res->Blobs().PutBytes(fmt::format("\x89PNG icon {} ", i) + std::string(2000, 'x'));
      p.ATAKVersion = i % 2 ? "4.10.0" : "";
      (void)profiles->PutPlugin(p);
    }
    repo = std::make_unique<PackageRepository>(PackageRepositoryDeps{profiles.get(), res.get(), {}});
  }
  BenchDir dir;
  std::unique_ptr<Resources> res;
  std::unique_ptr<Profiles> profiles;
  std::unique_ptr<PackageRepository> repo;
};

Repo& repo() {
  static Repo r;
  return r;
}

void BM_ProductInf1000(benchmark::State& state) {
  auto& r = repo();
  for (auto _ : state) benchmark::DoNotOptimize(r.repo->productInf(""));
}
BENCHMARK(BM_ProductInf1000)->Unit(benchmark::kMillisecond);

void BM_ProductInfzBuilt1000(benchmark::State& state) {
  auto& r = repo();
  for (auto _ : state) benchmark::DoNotOptimize(r.repo->productInfz(""));
}
BENCHMARK(BM_ProductInfzBuilt1000)->Unit(benchmark::kMillisecond);

// The kept copy, with the copy into a reply body that every answer makes.
void BM_ProductInfzKept1000(benchmark::State& state) {
  auto& r = repo();
  (void)r.repo->built("", true);
  for (auto _ : state) {
    auto b = r.repo->built("", true);
    std::string body = *b.infz;
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_ProductInfzKept1000)->Unit(benchmark::kMicrosecond);

std::string le16(uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)};
}
std::string le32(uint32_t v) {
  return le16(v & 0xFFFF) + le16(v >> 16);
}

// An 8 MiB manifest: a pool of 50,000 strings, then start elements of ten
// attributes each until the size is reached.
std::string bigManifest() {
  std::string offsets, data;
  for (int i = 0; i < 50000; ++i) {
    std::string s = i == 0 ? "manifest" : i == 1 ? "package" : fmt::format("string number {}", i);
    offsets += le32(static_cast<uint32_t>(data.size()));
    data += static_cast<char>(s.size());
    data += static_cast<char>(s.size());
    data += s + std::string(1, '\0');
  }
  while (data.size() % 4) data += '\0';
  const uint32_t start = 28 + static_cast<uint32_t>(offsets.size());
  std::string pool = le16(1) + le16(28) + le32(start + static_cast<uint32_t>(data.size())) + le32(50000) +
                     le32(0) + le32(0x100) + le32(start) + le32(0) + offsets + data;
  std::string el = le32(0xFFFFFFFF) + le32(0) + le16(20) + le16(20) + le16(10) + le16(0) + le16(0) + le16(0);
  for (uint32_t a = 0; a < 10; ++a)
    el += le32(0xFFFFFFFF) + le32(a % 2 ? 1 : 7) + le32(100 + a) + le16(8) + std::string(1, '\0') +
          std::string(1, '\x03') + le32(100 + a);
  const std::string element =
      le16(0x0102) + le16(16) + le32(16 + static_cast<uint32_t>(el.size())) + le32(1) + le32(0xFFFFFFFF) + el;
  std::string chunks = pool;
  while (chunks.size() + element.size() + 8 <= (8u << 20)) chunks += element;
  return le16(3) + le16(8) + le32(8 + static_cast<uint32_t>(chunks.size())) + chunks;
}

void BM_ParseAXML8MiB(benchmark::State& state) {
  const std::string m = bigManifest();
  for (auto _ : state) {
    apkDetails d;
    parseAXML(m, d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_ParseAXML8MiB)->Unit(benchmark::kMillisecond);

// 10,000 items (a tenth of them for the client's group, a few files) and
// 100,000 stored files of which ten are flagged for connection profiles.
void BM_ProfileEntries(benchmark::State& state) {
  BenchDir dir;
  auto res = std::move(*Resources::OpenResources(dir.path));
  auto profiles = std::move(*Profiles::OpenProfiles(dir.path));
  const std::string content = *res->Blobs().PutBytes(std::string(1000, 'c'));
  for (int i = 0; i < 10000; ++i) {
    ProfileItem it;
    it.Key = fmt::format("key.{}", i);
    it.Value = "v";
    it.Connection = true;
    it.Group = i % 10 ? "other" : "Blue";
    if (i % 1000 == 0) {
      it.Kind = "file";
      it.Name = fmt::format("f{}.txt", i);
      it.Hash = content;
    }
    (void)profiles->PutItem(it);
  }
  for (int i = 0; i < 100000; ++i) {
    Resource r;
    r.UID = fmt::format("file-{}", i);
    r.Name = r.UID;
    r.Hash = content;
    r.Connection = i % 10000 == 0;
    r.Submitted = cot::Time::FromUnix(1700000000 + i);
    (void)res->Put(r);
  }
  ProfileSources src{profiles.get(), res.get(), nullptr, 0};
  ProfileScope scope{{"blue"}, "X"};
  for (auto _ : state) benchmark::DoNotOptimize(profileEntries(src, false, scope, cot::Time()));
}
BENCHMARK(BM_ProfileEntries)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
