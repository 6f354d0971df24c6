// The federation trust pool asked for at every handshake: taken from the
// cache while nothing changed, against built anew from the entries (three
// PEM authorities and one PKCS#12 file, whose key derivation dominates).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pki/ca.hpp"
#include "pki/pkcs12.hpp"
#include "server/federation/fed_trust.hpp"

namespace {

using namespace kelb;

struct Entries {
  std::vector<pki::Certificate> pool;
  std::vector<std::string> trusted;
  std::string p12Path;
  Entries() {
    for (int i = 0; i < 4; ++i) {
      auto ca = pki::NewCA(2048, "bench", "unit " + std::to_string(i));
      if (!ca) continue;
      if (i == 0) {
        pool.push_back(ca->Cert);
      } else if (i < 3) {
        trusted.push_back(ca->Cert.PEM());
      } else {
        std::vector<pki::Certificate> certs{ca->Cert};
        auto p12 = pki::EncodeTrustStore(certs, "atakatak");
        p12Path = (std::filesystem::temp_directory_path() / "kelb-bench-trust.p12").string();
        std::ofstream(p12Path, std::ios::binary) << (p12 ? *p12 : std::string());
        trusted.push_back(p12Path);
      }
    }
  }
  ~Entries() { std::filesystem::remove(p12Path); }
};

Entries& entries() {
  static Entries e;
  return e;
}

void BM_TrustCached(benchmark::State& st) {
  Entries& e = entries();
  server::FedTrust cache{server::Logger()};
  for (auto _ : st) benchmark::DoNotOptimize(cache.Get(e.pool, e.trusted, "atakatak").get());
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TrustCached);

void BM_TrustRebuilt(benchmark::State& st) {
  Entries& e = entries();
  for (auto _ : st) benchmark::DoNotOptimize(server::buildFedTrust(e.pool, e.trusted, "atakatak", {}).get());
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TrustRebuilt);

}  // namespace
