// The file store with 100,000 records: a lookup by content hash, and the
// TAK search with a name filter answered by the real handler, for an
// administrator and for a user who sees half of the files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "json/codec.hpp"
#include "server/files/files.hpp"
#include "server/http/routes.hpp"

namespace kelb::server {
namespace {

// Writes a store of generated records to disk, opens it and times a hash lookup and a search
// against it. The Store is made once, on first use, and shared: its constructor writes the log,
// lets Resources open it and then binds the file routes to that object. search() serves both
// search benchmarks, which differ in the identity they ask with.
constexpr int kRecords = 100000;

struct Store {
  std::string dir;
  std::unique_ptr<Resources> res;
  std::vector<std::string> hashes;
  FilesDeps deps;
  RouteTable table;

  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelb-files-bench-XXXXXX").string();
    // mkdtemp() writes the name it picked over the X characters in place, hence the mutable
    // buffer.
    dir = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir + "/db");
    std::ofstream out(dir + "/db/resources.jsonl");
    // A fixed seed, so runs of one build get the same hashes.
    std::mt19937_64 rng(7);
    for (int i = 0; i < kRecords; ++i) {
      Resource r;
      r.Hash = fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
      r.UID = fmt::format("uid-{}", i);
      r.Name = fmt::format("Flight-Plan-{}.zip", i);
      r.MIMEType = "application/zip";
      r.Size = 4096;
      r.Keywords = std::vector<std::string>{"missionpackage"};
      r.Tool = "public";
      r.Submitter = "alice";
      r.Submitted = cot::Time::FromUnix(1700000000 + i);
      // Odd records are in A and even ones in B; deps.mask gives A bit 0, the one bit search()
      // sets in the identity's Out.
      r.Groups = std::vector<std::string>{i % 2 ? "A" : "B"};
      r.Expiration = -1;
      r.Key = i + 1;
      hashes.push_back(r.Hash);
      out << "{\"k\":\"" << r.UID << "\",\"v\":" << *json::Encode(r) << "}\n";
    }
    // Flushes the last lines; OpenResources comes next and would miss what is still buffered.
    out.close();
    res = std::move(*Resources::OpenResources(dir));
    deps.res = res.get();
    deps.config = [] { return std::make_shared<const Config>(); };
    deps.mask = [](const std::vector<std::string>& names) {
      GroupMask m;
      for (const auto& n : names) m.Set(n == "A" ? 0 : 1);
      return m;
    };
    deps.envelope = [](std::string_view, boost::json::value v) { return v; };
    FileRoutes(table.adders(), deps);
  }
  ~Store() {
    res->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static Store& get() {
    static Store s;
    return s;
  }
};

void BM_GetByHash(benchmark::State& state) {
  Store& s = Store::get();
  size_t i = 0;
  for (auto _ : state) {
    std::string h = s.hashes[i++ % s.hashes.size()];
    h[0] = static_cast<char>(std::toupper(h[0]));  // a hash in any letter case
    benchmark::DoNotOptimize(s.res->Find(h));
  }
}
BENCHMARK(BM_GetByHash);

void search(benchmark::State& state, bool admin) {
  Store& s = Store::get();
  auto id = std::make_shared<Identity>();
  id->Name = admin ? "admin" : "bob";
  id->Admin = admin;
  id->Out.Set(0);
  auto m = s.table.find("GET", "/Marti/sync/search");
  size_t results = 0;
  for (auto _ : state) {
    Request r;
    r.method(boost::beast::http::verb::get);
    // Taken as part of a name in any letter case, this fits Flight-Plan-4242.zip and
    // Flight-Plan-42420.zip to 42429.zip, 11 records; the five odd ones are in A, the group bob
    // sees.
    r.target("/Marti/sync/search?name=plan-4242");
    r.identity = id;
    Response w;
    m.value->handler(r, w);
    results = w.body().size();
  }
  state.counters["replyBytes"] = static_cast<double>(results);
}
void BM_SearchByNameAdmin(benchmark::State& state) {
  search(state, true);
}
void BM_SearchByNameUser(benchmark::State& state) {
  search(state, false);
}
BENCHMARK(BM_SearchByNameAdmin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchByNameUser)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
