// The identity paths that run per delivery or per request: mask intersection,
// API token checks against a directory of 1,000 tokens, a cached password check
// and the revocation lookup of a TLS handshake.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/identity/directory.hpp"

namespace kelb::server {
namespace {

void BM_IntersectsHitFirstWord(benchmark::State& state) {
  GroupMask a{0b1010};
  GroupMask b{0b0010};
  for (auto _ : state) benchmark::DoNotOptimize(a.Intersects(b));
}
BENCHMARK(BM_IntersectsHitFirstWord);

void BM_IntersectsMissFourWords(benchmark::State& state) {
  GroupMask a{1, 2, 4, 8};
  GroupMask b{2, 4, 8, 16};
  for (auto _ : state) benchmark::DoNotOptimize(a.Intersects(b));
}
BENCHMARK(BM_IntersectsMissFourWords);

// A fan-out: one message's groups against 1,000 recipients' read masks.
void BM_IntersectsFanOut1000(benchmark::State& state) {
  std::vector<std::shared_ptr<const Identity>> clients;
  for (int i = 0; i < 1000; ++i) {
    auto id = std::make_shared<Identity>();
    id->Out.Set(static_cast<unsigned>(i % 70));
    clients.push_back(std::move(id));
  }
  GroupMask msg;
  msg.Set(3);
  msg.Set(68);
  for (auto _ : state) {
    int n = 0;
    for (const auto& c : clients) n += c->Out.Intersects(msg);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_IntersectsFanOut1000);

// A directory on a RAM-backed folder when there is one, so that setting up the
// 1,000 durable token writes stays quick.
struct Fixture {
  std::string folder;
  std::unique_ptr<Directory> dir;
  std::vector<std::string> secrets;

  Fixture() {
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/kelb-identity-bench-XXXXXX";
    folder = mkdtemp(tmpl.data());
    auto d = Directory::OpenDirectory(folder);
    if (!d) std::abort();
    dir = std::move(*d);
    (void)dir->AddUser("bench", "bench-password", false, {"A", "B"});
    for (int i = 0; i < 1000; ++i) {
      auto t = dir->CreateToken("bench", "api", "", {}, 0);
      if (!t) std::abort();
      secrets.push_back(t->secret);
    }
    for (int i = 0; i < 1000; ++i) (void)dir->revoke(fmt::format("{:x}", 0x10000 + i), "bench");
    (void)dir->CheckPassword("", "bench", "bench-password", PasswordUse::SignIn);
  }
  ~Fixture() {
    dir->Close();
    dir.reset();
    std::filesystem::remove_all(folder);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CheckToken1000(benchmark::State& state) {
  auto& f = fixture();
  size_t i = 0;
  for (auto _ : state) {
    auto id = f.dir->CheckToken("", f.secrets[i++ % f.secrets.size()]);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_CheckToken1000);

void BM_CheckTokenUnknown1000(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto id = f.dir->CheckToken("", "not-a-token-of-this-server-at-all");
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_CheckTokenUnknown1000);

void BM_CheckPasswordCached(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto id = f.dir->CheckPassword("", "bench", "bench-password", PasswordUse::SignIn);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_CheckPasswordCached);

void BM_IsRevoked1000(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.dir->IsRevoked("1F3A7"));
}
BENCHMARK(BM_IsRevoked1000);

}  // namespace
}  // namespace kelb::server
