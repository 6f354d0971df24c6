// Collection and blob store figures: Put durable and not at three record
// sizes, reader latency while a durable writer runs, All/Keys by size, Open
// of a long log, and blob Put throughput.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "store/blobs.hpp"
#include "store/collection.hpp"

namespace store = kelb::store;
namespace json = kelb::json;

namespace {

// The record type stored by every benchmark here. fields() pairs each JSON name with a member
// pointer, which is how a Rec can be handed to json::Encode as it is.
struct Rec {
  std::string name;
  int64_t n = 0;
  std::string body;
  static constexpr auto fields() {
    return std::tuple{json::field("name", &Rec::name), json::field("n", &Rec::n),
                      json::field("body", &Rec::body)};
  }
};

// A fresh folder on the same disk as the temporary directory, removed on exit.
class Scratch {
 public:
  Scratch() {
    // KELB_BENCH_DIR moves the folder to another disk, which matters because the durable figures
    // depend on the disk they are taken on.
    const char* base = std::getenv("KELB_BENCH_DIR");
    std::string tmpl = (std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
                        "kelb-store-bench-XXXXXX")
                           .string();
    // mkdtemp writes the chosen name over the six X in place, so the template must be a mutable
    // string and must end in them.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    // The error_code overload does not throw for a file system error; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A record whose JSON text is about size bytes.
Rec record(int64_t n, size_t size) {
  // The 48 bytes stand for the name, the number and the JSON punctuation, so size 300 gives a body
  // of 252. A size below 48 would wrap around, as size_t is unsigned; the smallest passed here is
  // 100.
  return Rec{"record " + std::to_string(n), n, std::string(size - 48, 'x')};
}

void quiet(store::Options& o) {
  o.log = [](std::string_view) {};
}

void BM_Put(benchmark::State& state, bool durable) {
  // Declared before the collection, so it is destroyed after it: the folder goes only once the
  // collection is gone. The other benchmarks keep the same order.
  Scratch dir;
  store::Options o;
  quiet(o);
  auto c = store::Collection<Rec>::Open(dir / "db/put.jsonl", durable, o);
  const auto size = static_cast<size_t>(state.range(0));
  int64_t n = 0;
  for (auto _ : state) {
    ++n;
    // Keys repeat after 1000 puts while the record keeps changing: n = 1 and n = 1001 both write
    // key-1, with different contents. The table therefore stops growing at 1000 entries however
    // long the run is.
    if (!c->Put("key-" + std::to_string(n % 1000), record(n, size))) state.SkipWithError("put failed");
  }
  // Counts the nominal record size, not the key or whatever else the log line holds.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Put, durable, true)->Arg(300)->Arg(2048)->Arg(51200)->Unit(benchmark::kMicrosecond);
// The word volatile is only text for the case name, BM_Put/volatile; the false after it is what
// turns durability off.
BENCHMARK_CAPTURE(BM_Put, volatile, false)->Arg(300)->Arg(2048)->Arg(51200)->Unit(benchmark::kMicrosecond);

// Eight readers Get while one thread writes durably: what the readers wait
// for is the table lock alone, never the disk.
void BM_GetWhileDurableWrites(benchmark::State& state) {
  Scratch dir;
  store::Options o;
  quiet(o);
  {
    // Filling without durability keeps the set-up short. The inner scope destroys this handle
    // before the same path is opened again as durable.
    auto fillc = store::Collection<Rec>::Open(dir / "db/mixed.jsonl", false, o);
    for (int i = 0; i < 10000; ++i) (void)fillc->Put("key-" + std::to_string(i), record(i, 300));
  }
  auto c = store::Collection<Rec>::Open(dir / "db/mixed.jsonl", true, o);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> writes{0};
    std::thread writer([&] {
      for (int64_t n = 0; !stop; ++n) {
        (void)c->Put("key-" + std::to_string(n % 10000), record(n + 1, 300));
        ++writes;
      }
    });
    // One list per reader, all created before the threads start. Each thread appends only to its
    // own element, so no lock disturbs the timing, and lat must not be resized while they run.
    std::vector<std::vector<double>> lat(8);
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&, t] {
        // The seed depends only on the thread index, so the readers follow different key sequences
        // that repeat from run to run.
        uint64_t x = static_cast<uint64_t>(t) * 2654435761u + 1;
        auto& mine = lat[static_cast<size_t>(t)];
        // Room for 1,048,576 samples up front, so that growing the list rarely disturbs a reader.
        mine.reserve(1 << 20);
        while (!stop) {
          x = x * 6364136223846793005ull + 1442695040888963407ull;
          // The high bits are used because the low bits of such a generator, taken modulo a power
          // of two, repeat quickly. The key is built before t0, so its cost is not in the latency.
          const std::string key = "key-" + std::to_string((x >> 33) % 10000);
          const auto t0 = std::chrono::steady_clock::now();
          auto r = c->Get(key);
          const auto t1 = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(r);
          mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
    writer.join();
    // The samples may be read only after these joins, since the lists themselves have no other
    // synchronisation.
    for (auto& r : readers) r.join();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // Takes the sample at the rounded-down rank: with 1001 samples, p = 0.50 reads index 500. An
    // empty list gives 0.
    auto pct = [&](double p) { return all.empty() ? 0 : all[static_cast<size_t>(p * (all.size() - 1))]; };
    state.counters["reads"] = static_cast<double>(all.size());
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["p999_us"] = pct(0.999);
    state.counters["max_us"] = all.empty() ? 0 : all.back();
    state.counters["durable_writes"] = static_cast<double>(writes.load());
  }
}
// The body sleeps for a second, so one iteration is enough, and real time is used because the
// sleeping thread burns almost no CPU.
BENCHMARK(BM_GetWhileDurableWrites)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every key is distinct, so the table ends up with n entries, the count that BM_All and BM_Keys
// report as items per iteration.
void fill(store::Collection<Rec>& c, int64_t n) {
  for (int64_t i = 0; i < n; ++i) (void)c.Put("key-" + std::to_string(i), record(i, 300));
}

void BM_All(benchmark::State& state) {
  Scratch dir;
  store::Options o;
  quiet(o);
  auto c = store::Collection<Rec>::Open(dir / "db/all.jsonl", false, o);
  fill(*c, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(c->All());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_All)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Keys(benchmark::State& state) {
  Scratch dir;
  store::Options o;
  quiet(o);
  auto c = store::Collection<Rec>::Open(dir / "db/keys.jsonl", false, o);
  fill(*c, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(c->Keys());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Keys)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Open of a log of one million lines: 500,000 keys, each written twice.
void BM_OpenMillionLines(benchmark::State& state) {
  Scratch dir;
  const std::string path = dir / "db/big.jsonl";
  {
    std::filesystem::create_directories(dir / "db");
    // The log is written directly, so its lines must keep the shape the collection reads. The
    // enclosing scope closes the stream, and so flushes it, before the size is taken and the file
    // is opened.
    std::ofstream out(path, std::ios::binary);
    std::string line;
    for (int64_t i = 0; i < 1000000; ++i) {
      line.clear();
      line += "{\"k\":\"key-" + std::to_string(i % 500000) + "\",\"v\":";
      line += json::Encode(record(i, 100)).value();
      line += "}\n";
      out << line;
    }
  }
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(path));
  for (auto _ : state) {
    store::Options o;
    quiet(o);
    auto c = store::Collection<Rec>::Open(path, true, o);
    // Half the line count is expected, because a repeated key must not add an entry. The
    // collection is destroyed within the iteration, so closing it is timed too.
    if (!c || c->Len() != 500000) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["lines"] = 1e6;
}
// A fixed count stops the library from calling the function repeatedly to find one, which would
// write the million lines each time.
BENCHMARK(BM_OpenMillionLines)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_BlobPut100MiB(benchmark::State& state) {
  Scratch dir;
  auto b = store::Blobs::Open(dir / "files");
  const int64_t total = int64_t{100} << 20;
  std::string chunk(1 << 20, '\0');
  int64_t round = 0;
  for (auto _ : state) {
    ++round;
    int64_t sent = 0;
    // The callback supplies at most n bytes a call and returns 0 once all 104,857,600 have been
    // handed over.
    auto r = (*b)->Put(
        [&](char* buf, size_t n) -> kelb::Result<size_t> {
          const auto k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), total - sent));
          // A request larger than the 1 MiB chunk is filled piece by piece: 2.5 MiB takes two full
          // copies and one of half a chunk.
          for (size_t i = 0; i < k; i += chunk.size()) {
            std::memcpy(buf + i, chunk.data(), std::min(chunk.size(), k - i));
          }
          if (k > 0) buf[0] = static_cast<char>(round);  // a new blob each round
          sent += static_cast<int64_t>(k);
          return k;
        },
        0);
    if (!r) state.SkipWithError(r.error().message().c_str());
    // Deleting keeps the disk from gaining 100 MiB a round, and the pause keeps that work out of
    // the figures.
    state.PauseTiming();
    (void)(*b)->Delete(r->hash);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_BlobPut100MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
