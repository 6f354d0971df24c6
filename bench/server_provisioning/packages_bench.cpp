// Building connection packages on a server over a temporary data directory
// (its directory and PKI, the truststore from the PKI's cache), the
// preference writer and the zip writer.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pki/cert.hpp"
#include "pki/pki.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/identity/directory.hpp"
#include "server/provisioning/packages.hpp"
#include "zip/zip.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

// One server for the whole run, made on first use.
class BenchServer {
 public:
  // The static local is built on the first call and destroyed at program exit. All benchmarks that
  // call this share one server, so what one of them adds to alice is still there for the next.
  static BenchServer& get() {
    static BenchServer s;
    return s;
  }
  Server* server() { return srv_.get(); }
  // The server is stopped and destroyed here by hand, because members are destroyed only after
  // this body, when the directory would already be gone.
  ~BenchServer() {
    if (srv_) srv_->Stop();
    srv_.reset();
    fs::remove_all(dir_);
  }

 private:
  BenchServer() {
    // The process ID in the name keeps two runs at the same time from sharing a directory.
    dir_ = fs::temp_directory_path() / ("kelb-bench-packages-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "config.json") << R"({"address": "tak.example.org", "mesh": {"enabled": false},
      "ports": {"tcp": 8087, "tcpAlt": 0, "tls": 8089, "udp": 0, "http": 0, "https": 8443, "enroll": 0,
                "websocket": 0, "api": 0}})";
    // The server is created but Start is not called; the benchmarks call its parts directly.
    auto s = Server::New(dir_.string());
    if (!s) std::abort();
    srv_ = std::move(*s);
    auto u = srv_->Directory().AddUserWith("alice", "correct horse battery", false, {}, [](User& rec) {
      rec.callsign = "Alpha";
      rec.team = "Cyan";
      rec.teamRole = "Team Lead";
    });
    if (!u) std::abort();
  }
  fs::path dir_;
  std::unique_ptr<Server> srv_;
};

// Shared body for the package kinds that need no percentiles. If the first, untimed build fails,
// SkipWithError keeps the loop from running and package_bytes stays 0.
void buildKind(benchmark::State& state, const char* kind) {
  Provisioning& p = BenchServer::get().server()->Provisioning();
  if (!p.BuildPackage(kind, "alice", "")) state.SkipWithError("build failed");  // fills the truststore cache
  size_t bytes = 0;
  for (auto _ : state) {
    auto pkg = p.BuildPackage(kind, "alice", "");
    if (!pkg) {
      state.SkipWithError(pkg.error().message().c_str());
      // SkipWithError does not leave a loop that is already running, so the break is needed;
      // without it the failed result would be used below.
      break;
    }
    bytes = pkg->data.size();
    benchmark::DoNotOptimize(pkg);
  }
  state.counters["package_bytes"] = static_cast<double>(bytes);
}

void BM_BuildPackageTCP(benchmark::State& state) {
  buildKind(state, "tcp");
}
BENCHMARK(BM_BuildPackageTCP)->Unit(benchmark::kMicrosecond);

void BM_BuildPackageEnroll(benchmark::State& state) {
  buildKind(state, "enroll");
}
BENCHMARK(BM_BuildPackageEnroll)->Unit(benchmark::kMicrosecond);

// Percentiles of single runs, in milliseconds.
void percentiles(benchmark::State& state, std::vector<double>& ms) {
  // A benchmark that was skipped has no samples; without this return the indexing below would read
  // from an empty vector.
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // For 40 samples p50 is element 20 and p99 is element 40 * 99 / 100 = 39, the slowest run. The
  // sort above reorders the caller's vector.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// One new RSA-2048 key, certificate and PKCS#12 each, and the record on the
// user; against the key generation alone below.
void BM_BuildPackageCert(benchmark::State& state) {
  Server* s = BenchServer::get().server();
  Provisioning& p = s->Provisioning();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto pkg = p.BuildPackage("cert", "alice", "");
    // The sample is taken before the result is checked, so a failed build is also in the
    // percentiles; freeing the package is not part of the sample.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!pkg) {
      state.SkipWithError(pkg.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(pkg);
  }
  percentiles(state, ms);
  // The user record lives in the shared server, so this is the total so far, and repeating the
  // benchmark adds to it instead of starting again.
  state.counters["records"] = static_cast<double>(s->Directory().User("alice")->certs.size());
}
BENCHMARK(BM_BuildPackageCert)->Unit(benchmark::kMillisecond)->Iterations(40);

// The search for primes makes the time of RSA key generation vary a lot from run to run, so
// percentiles say more here than a mean does. The sample count equals that of the cert package
// benchmark, which makes the two comparable.
void BM_GenerateRSA2048(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto key = pki::GenerateRSAKey(2048);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(key);
  }
  percentiles(state, ms);
}
BENCHMARK(BM_GenerateRSA2048)->Unit(benchmark::kMillisecond)->Iterations(40);

// The PKI's part of a cert package: key, certificate and PKCS#12.
void BM_NewClientP12(benchmark::State& state) {
  // Uses the PKI of the same shared server, without the package building and the user record
  // around it.
  auto pki = BenchServer::get().server()->PKI();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto p12 = pki->NewClientP12("alice", 30);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(p12);
  }
  percentiles(state, ms);
}
BENCHMARK(BM_NewClientP12)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_PrefsXML1000(benchmark::State& state) {
  PrefSets sets;
  // This reference into the map stays valid because no entry is erased afterwards.
  auto& app = sets["com.atakmap.app_preferences"];
  for (int i = 0; i < 1000; ++i)
    app.push_back(
        {"key_" + std::to_string(i), std::string(kClassString), "value & <" + std::to_string(i) + ">"});
  const std::string names[] = {"com.atakmap.app_preferences"};
  for (auto _ : state) benchmark::DoNotOptimize(prefsXML(sets, names));
}
BENCHMARK(BM_PrefsXML1000)->Unit(benchmark::kMicrosecond);

// 50 entries, 20 MiB in all: half text, half random bytes.
void BM_BuildZip20MiB(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<zip::zipEntry> entries;
  size_t total = 0;
  // Integer division gives 419,430 bytes for each entry, so the 50 entries make 20,971,500 bytes,
  // 20 short of 20 MiB.
  const size_t each = 20 * 1024 * 1024 / 50;
  for (int i = 0; i < 50; ++i) {
    std::string data(each, '\0');
    // Odd entries are random bytes, which deflate can hardly shrink; even entries are text, which
    // it can.
    if (i % 2) {
      for (char& c : data) c = static_cast<char>(rng());
    } else {
      std::string line =
          "<event uid=\"ANDROID-" + std::to_string(i) + "\" type=\"a-f-G-U-C\" how=\"m-g\"/>\n";
      // The line is repeated with each position shifted by 0 to 2 at random: byte 10 is character
      // 10, 11 or 12 of the line. This keeps the text from being an exact repetition, which would
      // compress far too easily.
      for (size_t j = 0; j < each; ++j) data[j] = line[(j + rng() % 3) % line.size()];
    }
    // Must come before the push_back, which moves data away.
    total += data.size();
    entries.push_back({"files/" + std::to_string(i), std::move(data)});
  }
  for (auto _ : state) {
    auto z = zip::buildZip(entries);
    if (!z) {
      state.SkipWithError(z.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(z);
  }
  // The rate is based on the bytes put in, not on the size of the finished zip.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_BuildZip20MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
