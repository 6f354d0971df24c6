// TAK enrollment in process on a real server: signing a phone's request for
// a signed-in user, with the durable record of the certificate, and making a
// whole key store (a new RSA key) for makeClientKeyStore.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "pki/csr.hpp"
#include "pki/pki.hpp"
#include "server/certs/enrollment.hpp"
#include "server/core/server.hpp"
#include "server/identity/directory.hpp"

namespace {

using namespace kelb;

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<server::Server> srv;
  server::IdentityPtr alice;
  std::string csr;
  Fixture() {
    // mkdtemp writes the chosen name over the six X in place, so the template has to be a writable
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelb-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // Server::New reads the directory.
    std::ofstream(dir / "config.json") << R"({"address": "127.0.0.1", "mesh": {"enabled": false},
      "videoServer": {"enabled": false}, "voice": {"enabled": false},
      "ports": {"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": 0, "https": 0, "enroll": 0,
                "websocket": 0, "api": 0}})";
    srv = std::move(*server::Server::New(dir.string()));
    (void)srv->Directory().AddUser("alice", "alice-pass-1", false, {"A"});
    alice = *srv->Directory().Identity("alice", "password");
    // Made once here, which keeps the phone's RSA key generation out of the signing times.
    csr = pki::MakeCertRequest(*pki::GenerateRSAKey(2048), "phone")->PEM();
  }
  ~Fixture() {
    // The server goes first, since it works in the directory; as a member it would otherwise be
    // destroyed only after this body. The error_code overload below keeps a failed removal from
    // throwing out of the destructor.
    srv.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Both benchmarks share one server, started by the first call and destroyed at program exit, so
// its start is in no measured sample.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The p50 and p99 of the iterations, as counters in milliseconds.
void percentiles(benchmark::State& st, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  st.counters["p50_ms"] = ms[ms.size() / 2];
  // With 200 samples this is index 198, and the p50 above is index 100; a single sample gives
  // index 0 for both. The min keeps the index inside the vector.
  st.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_SignClientV2(benchmark::State& st) {
  auto& f = fixture();
  std::vector<double> ms;
  int n = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    // The counter gives each request of a run its own device UID. It starts at 0 again whenever
    // the library calls the function anew, so later runs repeat UIDs.
    auto r = f.srv->EnrollmentAPI().signFromRequest(f.alice, f.csr, "ANDROID-" + std::to_string(n++), "");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r) {
      st.SkipWithError(r.error().message.c_str());
      return;
    }
  }
  percentiles(st, ms);
}
BENCHMARK(BM_SignClientV2)->Unit(benchmark::kMillisecond);

void BM_MakeClientKeyStore(benchmark::State& st) {
  auto& f = fixture();
  std::vector<double> ms;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    auto p12 = f.srv->PKI()->NewClientP12("alice", 0);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // A failure ends the run before percentiles, so no counters are set from a partial series.
    if (!p12) {
      st.SkipWithError(p12.error().message().c_str());
      return;
    }
  }
  percentiles(st, ms);
}
BENCHMARK(BM_MakeClientKeyStore)->Unit(benchmark::kMillisecond);

}  // namespace
