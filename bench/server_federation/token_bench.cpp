// Federation tokens: signing one, and the check the token port makes of
// every bearer token (form, HMAC, claims, expiry).
#include <benchmark/benchmark.h>

#include "server/federation/fed_token.hpp"

namespace {

using namespace kelb::server;

// Signs and parses a token under one fixed key and one fixed time, so the wall clock plays no
// part. The expiry lies 86400 seconds past kNow, and parseFedToken is handed kNow as well, so the
// token is still a day from expiring.
constexpr std::int64_t kNow = 1800000000;

Key32 key() {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 7 + 1);
  return k;
}

FedTokenClaims claims() {
  FedTokenClaims c;
  c.Name = "partner (Partner CA)";
  c.Fingerprint = std::string(64, 'a');
  c.CAFingerprint = std::string(64, 'b');
  c.Exp = kNow + 86400;
  return c;
}

void BM_SignFedToken(benchmark::State& st) {
  const Key32 k = key();
  for (auto _ : st) {
    // Built inside the loop, so making the three strings counts toward the signing figure.
    FedTokenClaims c = claims();
    benchmark::DoNotOptimize(signFedToken(k, c, kNow));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SignFedToken);

void BM_ParseFedToken(benchmark::State& st) {
  const Key32 k = key();
  FedTokenClaims c = claims();
  const std::string t = signFedToken(k, c, kNow);
  for (auto _ : st) {
    auto r = parseFedToken(&k, t, kNow);
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ParseFedToken);

}  // namespace

