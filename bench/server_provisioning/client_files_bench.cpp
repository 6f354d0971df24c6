// Icon sets, client log uploads and the user content folder, in process:
// drawing and encoding a type icon, a cached iconimage request, reading a
// set of 500 icons in 10 MiB, unpacking a 20 MiB zip of 50 logs, and the
// content handler answering a 16 KiB file and a ranged read of a 1 MiB one.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "server/http/content.hpp"
#include "server/http/routes.hpp"
#include "server/provisioning/client_logs.hpp"
#include "server/provisioning/iconsets.hpp"
#include "server/provisioning/web_content.hpp"
#include "zip/zip.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

// Times provisioning code by direct calls, with no network in between: each benchmark prepares its
// input once and then repeats one operation. The request benchmarks build a request by hand and
// pass it to a handler with a new response each time, while the zip benchmarks build an archive in
// memory and parse it again and again. Setup failures abort the process instead of giving a
// figure. Where files are needed, a temporary directory is declared before whatever uses it, so it
// is destroyed, and its files removed, last.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelb-bench-client-files-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// The generator is seeded, so the same seed gives the same bytes in every run. Random bytes hardly
// compress, so an archive made of them stays about as large as its input.
std::string noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void BM_RenderTypeIconPNG(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(encodePNG(renderTypeIcon("a-h-G-U-C", "", "-256", true)));
}
BENCHMARK(BM_RenderTypeIconPNG)->Unit(benchmark::kMicrosecond);

void BM_CachedIconImage(benchmark::State& state) {
  TempDir dir;
  auto st = IconStore::openIconsets(dir.path);
  if (!st) std::abort();
  RouteTable table;
  iconRoutes(table.adder(Access::Public), table.adder(Access::Public), {.store = st->get()});
  Request r;
  r.method(boost::beast::http::verb::get);
  r.target("/Marti/api/iconimage?cotType=a-f-G&groupName=Cyan");
  // The route is looked up once, outside the loop, so the timing covers the handler and the
  // response object but not the table.
  auto m = table.find("GET", r.path());
  if (!m.value) std::abort();
  for (auto _ : state) {
    Response w;
    m.value->handler(r, w);
    benchmark::DoNotOptimize(w.body().size());
  }
  (*st)->Close();
}
BENCHMARK(BM_CachedIconImage)->Unit(benchmark::kMicrosecond);

void BM_ParseIconsetZip(benchmark::State& state) {
  TempDir dir;
  auto blobs = store::Blobs::Open(dir.path + "/blobs");
  if (!blobs) std::abort();
  std::vector<zip::zipEntry> entries{{"iconset.xml", R"(<iconset uid="bench" name="Bench"/>)"}};
  // Icon 37 becomes group7/icon37.png, so each of the ten groups gets 50 icons. The index is also
  // the seed, which gives the icons different contents. 500 times 20 KiB is 10,240,000 bytes.
  for (int i = 0; i < 500; ++i)
    entries.push_back({"group" + std::to_string(i % 10) + "/icon" + std::to_string(i) + ".png",
                       noise(20 << 10, static_cast<unsigned>(i))});
  auto bytes = zip::buildZip(entries);
  if (!bytes) std::abort();
  // Every run gets the same blob store, so from the second run on the icons' contents have been
  // seen by it before.
  for (auto _ : state) {
    auto set = parseIconsetZip(*bytes, **blobs);
    if (!set) std::abort();
    benchmark::DoNotOptimize(set->Icons.size());
  }
}
BENCHMARK(BM_ParseIconsetZip)->Unit(benchmark::kMillisecond);

void BM_UnpackClientLogs(benchmark::State& state) {
  std::vector<zip::zipEntry> entries{{"MANIFEST/manifest.xml", "<m/>"}};
  std::string line = "2024-05-01 13:45:07.123 I/ATAK: a line of a client log with some words in it\n";
  // Text grows by whole lines until it reaches 409,600 bytes. A line has 77 bytes, so each file
  // ends up with 5320 lines, or 409,640 bytes.
  for (int i = 0; i < 50; ++i) {
    std::string text;
    while (text.size() < (400 << 10)) text += line;
    entries.push_back({"logs/f" + std::to_string(i) + ".log", std::move(text)});
  }
  auto bytes = zip::buildZip(entries);
  if (!bytes) std::abort();
  for (auto _ : state) {
    auto files = unpackClientLogs(*bytes, int64_t{1} << 30);
    if (!files) std::abort();
    benchmark::DoNotOptimize(files->size());
  }
}
BENCHMARK(BM_UnpackClientLogs)->Unit(benchmark::kMillisecond);

// Shared body of the two content benchmarks. With a null range the header is left unset and the
// request asks for the whole file.
void contentRequest(benchmark::State& state, size_t size, const char* range) {
  TempDir dir;
  fs::create_directories(dir.path + "/webcontent");
  std::ofstream(dir.path + "/webcontent/file.bin", std::ios::binary) << noise(size, 7);
  // The lambda below holds this pointer by value, so each call hands out the same config without
  // building a new one.
  auto cfg = std::make_shared<const Config>();
  Handler h = webContent({.config = [cfg] { return cfg; }, .dataDir = dir.path});
  Request r;
  r.method(boost::beast::http::verb::get);
  r.target("/file.bin");
  if (range) r.set(boost::beast::http::field::range, range);
  for (auto _ : state) {
    Response w;
    h(r, w);
    // The handler must answer with a file. Only its total is looked at and the body is never sent,
    // so the time is that of preparing the answer, not of transferring the content.
    if (!w.file) std::abort();
    benchmark::DoNotOptimize(w.file->total);
  }
}

void BM_WebContent16K(benchmark::State& state) {
  contentRequest(state, 16 << 10, nullptr);
}
BENCHMARK(BM_WebContent16K)->Unit(benchmark::kMicrosecond);

void BM_WebContentRange1M(benchmark::State& state) {
  // Both ends of a byte range are inclusive, so this asks for 589823 - 524288 + 1 = 65,536 bytes,
  // starting in the middle of the file.
  contentRequest(state, 1 << 20, "bytes=524288-589823");
}
BENCHMARK(BM_WebContentRange1M)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelb::server
