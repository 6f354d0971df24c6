// A 200 MiB APK served by a running server to curl, whole and by ranges:
// the server streams it from the stored file, so its resident memory grows
// by far less than the file (reported as rss_growth_MiB).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cmd/proc.hpp"
#include "server/core/server.hpp"
#include "server/files/resources.hpp"
#include "server/profiles/profiles.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

// Measures how much the resident memory of this process, which runs the server itself, grows while
// curl fetches a stored file over HTTP. The benchmark writes a config into a temporary directory,
// starts the server on a free port, puts the file into the blob store and registers it as a plugin
// under the name used in the URL. Memory is read once after a first download and again after the
// loop. Curl runs as a separate process, so its own memory is not in the figure.
int64_t residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // "VmRSS:" is six characters long, so the number is parsed from offset 6; atoll skips the blanks
  // before it and stops at the unit.
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  return 0;
}

void BM_ServeLargeAPK(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "kelb-bench-serve-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const int port = kelb::testing::FreePort();
  std::ofstream(fs::path(dir) / "config.json") << fmt::format(
      R"({{"address": "127.0.0.1", "mesh": {{"enabled": false}}, "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0,
           "udp": 0, "http": {}, "https": 0, "enroll": 0, "websocket": 0, "api": 0}}}})",
      port);
  auto s = Server::New(dir);
  if (!s || !(*s)->Start()) {
    state.SkipWithError("the server did not start");
    return;
  }
  const std::string src = dir + "/big.apk";
  {
    // The stream lives only in this block, so the file is flushed and closed before it is opened
    // for reading below.
    std::ofstream out(src, std::ios::binary);
    std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 200; ++i) {
      chunk[0] = static_cast<char>(i);
      out << chunk;
    }
  }
  std::ifstream in(src, std::ios::binary);
  auto stored = (*s)->Res()->Blobs().Put(
      [&](char* buf, size_t n) -> Result<size_t> {
        in.read(buf, static_cast<std::streamsize>(n));
        // The last read may come up short, and reads after it give 0, which ends the source.
        return static_cast<size_t>(in.gcount());
      },
      0);
  Plugin p;
  p.Name = "Big";
  p.File = "big.apk";
  p.Hash = stored->hash;
  p.Size = stored->size;
  (void)(*s)->ProfileStore()->PutPlugin(p);
  const std::string url = fmt::format("http://127.0.0.1:{}/api/packages/big.apk", port);
  const std::string whole = "curl -sf -o /dev/null " + url;
  // Three pieces of 1 MiB each: the first, the one at offset 100 MiB (104857600), and the last,
  // given as a suffix range.
  const std::string ranges = "curl -sf -o /dev/null -r 0-1048575,104857600-105906175,-1048576 " + url;
  // One answer first, so that what every answer needs is in place.
  (void)std::system(whole.c_str());
  const int64_t before = residentKiB();
  for (auto _ : state) {
    if (std::system(whole.c_str()) != 0 || std::system(ranges.c_str()) != 0)
      state.SkipWithError("curl failed");
  }
  state.counters["rss_growth_MiB"] = static_cast<double>(residentKiB() - before) / 1024.0;
  // Counts 200 MiB per iteration for the whole download; the 3 MiB of ranges are not included.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (200 << 20));
  (*s)->Stop();
  // The server is destroyed before the directory that holds its files is removed.
  s->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_ServeLargeAPK)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace kelb::server
