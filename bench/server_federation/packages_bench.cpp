// Data packages between two servers in one process joined by a version 1
// link: the push of a 200 MiB package from alpha to bravo's file-transfer
// port (time, and the growth of the process's peak resident memory, which
// must stay far below the package size since the file is streamed), ten
// announcements of one package in a row (one upload), and the download and
// upload throughput of bravo's file port measured with curl over TLS.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_node.hpp"

#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/federation/fed_packages.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/peer_manager.hpp"
#include "server/files/resources.hpp"
#include "store/blobs.hpp"

namespace {

using namespace kelb;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::caPath;
using bench::dial;
using bench::freePort;
using bench::makeNode;
using bench::Node;
using bench::update;

// The peak resident size of the process in KiB (VmHWM), reset by
// resetPeak to the current size.
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Pair {
  std::unique_ptr<Node> alpha, bravo;
  int filePort = 0;
  int client = -1;
  std::string err;
};

Pair link() {
  Pair p;
  const int fedPort = freePort();
  p.filePort = freePort();
  p.bravo = makeNode("bravo", "");
  p.alpha = makeNode("alpha", "");
  if (!p.alpha || !p.bravo) {
    p.err = "a server could not be made";
    return p;
  }
  const bool ok = update(*p.bravo,
                         [&](server::Config& c) {
                           c.federation.enabled = true;
                           c.ports.federation = fedPort;
                           c.federation.httpsPort = p.filePort;
                           c.federation.trustedCAs = {caPath(*p.alpha)};
                         }) &&
                  update(*p.alpha, [&](server::Config& c) {
                    c.federation.trustedCAs = {caPath(*p.bravo)};
                    server::PeerConfig peer;
                    peer.name = "to-bravo";
                    peer.url = fmt::format("fed://127.0.0.1:{}", fedPort);
                    peer.enabled = true;
                    peer.filePort = p.filePort;
                    c.peers = {peer};
                  });
  if (!ok || !p.bravo->srv->Start() || !p.alpha->srv->Start()) {
    p.err = "the servers did not start";
    return p;
  }
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    if (!p.alpha->srv->Federation().clients().empty()) {
      p.client = dial(p.alpha->tcp);
      return p;
    }
    std::this_thread::sleep_for(20ms);
  }
  p.err = "the federation link did not connect";
  return p;
}

// A package of size bytes stored on alpha (random bytes: nothing to gain
// from compression on the way).
server::Resource storePackage(Node& n, std::size_t size) {
  const std::string path = n.root + "/pkg.bin";
  {
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    std::string buf(1 << 20, '\0');
    for (std::size_t left = size; left > 0;) {
      const std::size_t k = std::min(left, buf.size());
      rnd.read(buf.data(), static_cast<std::streamsize>(k));
      out.write(buf.data(), static_cast<std::streamsize>(k));
      left -= k;
    }
  }
  std::ifstream in(path, std::ios::binary);
  auto stored = n.srv->Res()->Blobs().Put(
      [&](char* b, std::size_t k) -> Result<std::size_t> {
        in.read(b, static_cast<std::streamsize>(k));
        return static_cast<std::size_t>(in.gcount());
      },
      INT64_MAX);
  std::filesystem::remove(path);
  server::Resource r;
  if (!stored) return r;
  r.UID = stored->hash;
  r.Hash = stored->hash;
  r.Name = "bench.zip";
  r.Size = stored->size;
  r.Package = true;
  r.Submitted = cot::Time::Now();
  (void)n.srv->Res()->Put(r);
  return r;
}

void announce(int fd, const server::Resource& r, int i) {
  const std::string ev = fmt::format(
      R"(<event version="2.0" uid="BENCH-ANN-{}" type="b-f-t-r" how="h-e" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z"><point lat="0" lon="0" hae="0" )"
      R"(ce="9999999" le="9999999"/><detail><fileshare filename="bench.zip" senderUrl="x" sizeInBytes="{}" )"
      R"(sha256="{}" name="bench.zip"/></detail></event>)",
      i, r.Size, r.Hash);
  (void)::send(fd, ev.data(), ev.size(), MSG_NOSIGNAL);
}

void BM_Push200MiB(benchmark::State& state) {
  Pair p = link();
  if (!p.err.empty() || p.client < 0) {
    state.SkipWithError(p.err.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    server::Resource r = storePackage(*p.alpha, 200u << 20);
    (void)p.bravo->srv->Res()->Delete(r.Hash);
    resetPeak();
    const long before = peakKiB();
    const auto uploadsBefore = p.alpha->srv->FederationPackages()->counts().uploads;
    state.ResumeTiming();
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) announce(p.client, r, i);
    while (!p.bravo->srv->Res()->Get(r.Hash) && Clock::now() - start < 300s) std::this_thread::sleep_for(5ms);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    auto got = p.bravo->srv->Res()->Get(r.Hash);
    if (!got || got->Size != r.Size) state.SkipWithError("bravo does not hold the whole package");
    state.counters["MiB_per_s"] = 200.0 / secs;
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peakKiB() - before) / 1024.0;
    state.counters["uploads_for_10_announcements"] =
        static_cast<double>(p.alpha->srv->FederationPackages()->counts().uploads - uploadsBefore);
    (void)p.alpha->srv->Res()->Delete(r.Hash);
    state.ResumeTiming();
  }
  ::close(p.client);
}
BENCHMARK(BM_Push200MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Download and upload of 200 MiB on bravo's file port with alpha's
// certificate, by curl.
void BM_FilePortCurl(benchmark::State& state) {
  Pair p = link();
  if (!p.err.empty()) {
    state.SkipWithError(p.err.c_str());
    return;
  }
  const bool upload = state.range(0) == 1;
  const std::string cert = p.alpha->root + "/certs/server.pem", key = p.alpha->root + "/certs/server.key";
  server::Resource r = storePackage(*p.bravo, 200u << 20);
  const std::string src = p.bravo->root + "/up.bin";
  if (upload) std::filesystem::copy_file(p.bravo->srv->Res()->Blobs().Path(r.Hash), src);
  for (auto _ : state) {
    std::string cmd;
    if (upload) {
      state.PauseTiming();
      (void)p.bravo->srv->Res()->Delete(r.Hash);
      state.ResumeTiming();
      cmd = fmt::format(
          "curl -sk --http1.1 --cert {} --key {} -o /dev/null -F assetfile=@{} "
          "'https://127.0.0.1:{}/Marti/sync/missionupload?hash={}'",
          cert, key, src, p.filePort, r.Hash);
    } else {
      cmd = fmt::format(
          "curl -sk --http1.1 --cert {} --key {} -o /dev/null "
          "'https://127.0.0.1:{}/Marti/sync/content?hash={}'",
          cert, key, p.filePort, r.Hash);
    }
    const auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    state.counters["MB_per_s"] =
        200.0 * 1.048576 / std::chrono::duration<double>(Clock::now() - start).count();
  }
}
BENCHMARK(BM_FilePortCurl)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
