// Enrollment's own work in the PKI: reading and verifying a certificate
// request as a phone sends it, and issuing a client certificate for its key
// with the server's CA.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "pki/csr.hpp"
#include "pki/pki.hpp"

namespace {

using namespace kelb::pki;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<PKI> pki;
  std::string rsaPEM, ecPEM;
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelb-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    pki = *OpenPKI(dir, {.keyBits = 2048}, {.address = "127.0.0.1"});
    rsaPEM = MakeCertRequest(*GenerateRSAKey(2048), "phone")->PEM();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ParseRequest(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ParseCertRequest(f.rsaPEM));
}
BENCHMARK(BM_ParseRequest);

void BM_ParseAndIssue(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto req = ParseCertRequest(f.rsaPEM);
    benchmark::DoNotOptimize(f.pki->IssueClient(req->publicKey, "alice", 730, req->PEM()));
  }
}
BENCHMARK(BM_ParseAndIssue)->Unit(benchmark::kMillisecond);

}  // namespace
