// The administration's costs: the user list of 10,000 accounts with 5,000
// connected clients (one hub snapshot per request), the mask handling and
// strict merge of a 200 KB settings document, and the backup of a data
// directory of stored files (2 GiB unless KELB_BENCH_BACKUP_MIB says
// otherwise) with its resident memory growth and throughput.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "json/codec.hpp"
#include "server/frame/config_json.hpp"
#include "server/dashboard/backup.hpp"
#include "server/dashboard/settings.hpp"
#include "server/dashboard/users.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/records.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

std::string tempDir(const char* name) {
  std::string d =
      (fs::temp_directory_path() / (std::string("kelb-bench-") + name + "-" + std::to_string(::getpid())))
          .string();
  // Leftovers under the same name are removed first, so the caller starts with an empty directory.
  // Removing it afterwards is up to the caller.
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

void BM_UserList(benchmark::State& state) {
  Hub hub(HubOptions{.queueLength = 64, .maxClients = 10000});
  std::vector<ClientPtr> clients;
  for (int i = 0; i < 5000; ++i) {
    auto id = std::make_shared<Identity>();
    // 5,000 clients over 4,000 names: user0 to user999 are connected twice, user1000 to user3999
    // once, and the other 6,000 accounts below are offline.
    id->Name = "user" + std::to_string(i % 4000);
    ClientPtr c = hub.NewClient("tls", "192.0.2.1:" + std::to_string(i), id);
    hub.Add(c);
    clients.push_back(c);
  }
  std::vector<User> users(10000);
  for (int i = 0; i < 10000; ++i) {
    users[i].name = "user" + std::to_string(i);
    users[i].in = users[i].out = {"A", "B"};
    users[i].certs.resize(2);
  }
  for (auto _ : state) {
    // Built once per request and then looked up per user, so the hub is not asked 10,000 times. A
    // user missing from the map counts as 0 connections.
    const auto online = onlineByUser(hub);
    std::string out = "[";
    for (const User& u : users) {
      auto it = online.find(u.name);
      out += viewUser(u, it == online.end() ? 0 : it->second);
      out += ',';
    }
    benchmark::DoNotOptimize(out.size());
  }
  state.SetLabel("10,000 users, 5,000 clients; target under 200 ms");
}
BENCHMARK(BM_UserList)->Unit(benchmark::kMillisecond);

void BM_SettingsMerge(benchmark::State& state) {
  Config cfg = DefaultConfig();
  // The loop stops on the size of the list and not on i, so peers already in the default
  // configuration count towards the 600. The feeds below are added on top of what is there.
  for (int i = 0; cfg.peers.size() < 600; ++i) {
    PeerConfig p;
    p.name = "peer-" + std::to_string(i);
    p.url = "tcp://192.0.2.1:" + std::to_string(1000 + i);
    p.password = "secret-" + std::to_string(i);
    p.groups = {"A", "B"};
    cfg.peers.push_back(p);
  }
  for (int i = 0; i < 600; ++i) {
    DataFeedConfig f;
    f.uuid = "feed-" + std::to_string(i);
    f.name = "Feed " + std::to_string(i);
    f.protocol = "tcp";
    f.password = "feed-secret";
    cfg.dataFeeds.push_back(f);
  }
  cfg.fill();
  // Encoded once, outside the timing. It is the masked form of cfg itself, so each merge has to
  // deal with the masks of the passwords set above.
  const std::string body = *json::Encode(maskedConfig(cfg, false, {}));
  for (auto _ : state) {
    // Each merge starts from an unchanged cfg, which restartRequired also needs for its
    // comparison; the copy is part of the measured time.
    Config next = cfg;
    auto st = mergeSettings(next, body);
    if (!st) state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(restartRequired(cfg, next));
  }
  state.SetLabel(fmt::format("{} KB document; target under 20 ms", body.size() / 1024));
}
BENCHMARK(BM_SettingsMerge)->Unit(benchmark::kMillisecond);

// The peak resident size of the process so far, which Linux reports in KiB. It never falls when
// memory is freed.
long maxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_Backup(benchmark::State& state) {
  const char* env = std::getenv("KELB_BENCH_BACKUP_MIB");
  // Text that is not a number becomes 0, which writes no files at all.
  const std::int64_t mib = env ? std::atoll(env) : 2048;
  const std::string dir = tempDir("backup");
  fs::create_directories(fs::path(dir) / "files");
  // The fixed seed gives the same file contents in every run.
  std::mt19937_64 rng(7);
  std::string block(1 << 20, '\0');
  // Half random, half text-like: what stored files hold.
  for (std::int64_t i = 0; i < mib; i += 16) {
    std::ofstream out(fs::path(dir) / "files" / ("f" + std::to_string(i)), std::ios::binary);
    for (std::int64_t j = 0; j < 16 && i + j < mib; ++j) {
      for (size_t k = 0; k < block.size(); k += 8) {
        // Odd blocks are random. Even ones cycle through 32 different words, as k grows by 8 and
        // only its low byte is added, so they repeat every 256 bytes.
        const std::uint64_t v = (j % 2) ? rng() : 0x2020202061626364ull + (k & 0xff);
        std::memcpy(block.data() + k, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // Read after the files are written, so the peak of making them is not counted as growth of the
  // backup. Only what rises above that peak shows.
  const long before = maxRSSKiB();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    // The callback counts the bytes and lets them go, so the archive is never held in memory here
    // and does not add to the growth.
    auto st = writeBackup(dir, true, [&](std::string_view b) {
      bytes += b.size();
      return Ok();
    });
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.counters["RSS growth MiB"] = static_cast<double>(maxRSSKiB() - before) / 1024.0;
  // The rate is in MiB of stored files read, not of archive written; kIsRate divides the total by
  // the elapsed time.
  state.counters["MiB/s"] = benchmark::Counter(
      static_cast<double>(mib) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["archive MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.SetLabel("RSS growth target under 64 MiB");
  fs::remove_all(dir);
}
// One iteration is fixed because the library would otherwise call the function repeatedly to find
// a count, writing all the files again each time.
BENCHMARK(BM_Backup)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace kelb::server
