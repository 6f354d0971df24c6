// The LDAP client's costs: decoding a large search answer, compiling the
// default user filter, one whole sign-in against a real slapd, and what a
// directory that does not answer costs the other blocking work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "ldap/auth.hpp"
#include "ldap/ber.hpp"
#include "ldap/conn.hpp"
#include "ldap/filter.hpp"
#include "ldap/scripted.hpp"
#include "ldap/slapd.hpp"
#include "server/ldapauth/ldapauth.hpp"

namespace kelb::ldap {
namespace {

class Bytes : public ByteSource {
 public:
  explicit Bytes(std::string_view d) : d_(d) {}
  Status readFull(char* out, size_t n) override {
    if (n > d_.size()) return Fail("bench: end of data");
    std::memcpy(out, d_.data(), n);
    d_.remove_prefix(n);
    return Ok();
  }

 private:
  std::string_view d_;
};

// One search answer: 1000 entries of 10 attributes (about 1 MiB) and the end.
std::string searchReply() {
  std::string out;
  for (int i = 0; i < 1000; ++i) {
    std::vector<std::string> attrs;
    for (int a = 0; a < 10; ++a) {
      attrs.push_back(seq(TagSequence, {encStr("attribute" + std::to_string(a)),
                                        seq(TagSet, {encStr(std::string(90, 'v'))})}));
    }
    std::string entry = seq(
        TagSearchEntry,
        {encStr("uid=user" + std::to_string(i) + ",ou=people,dc=example,dc=test"), seq(TagSequence, attrs)});
    out += seq(TagSequence, {encInt(TagInteger, 2), entry});
  }
  out += seq(TagSequence,
             {encInt(TagInteger, 2), seq(TagSearchDone, {encInt(TagEnumerated, 0), encStr(""), encStr("")})});
  return out;
}

void BM_DecodeSearchReply1000x10(benchmark::State& state) {
  const std::string reply = searchReply();
  std::string buf;
  for (auto _ : state) {
    Bytes in(reply);
    std::vector<Entry> entries;
    for (;;) {
      auto m = readMessage(in, kMaxMessage, buf);
      if (!m) break;
      auto op = m->children().at(1);
      if (op.tag != TagSearchEntry) break;
      entries.push_back(*entryOf(op));
    }
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
  state.counters["replyBytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_DecodeSearchReply1000x10)->Unit(benchmark::kMillisecond);

void BM_CompileDefaultUserFilter(benchmark::State& state) {
  for (auto _ : state) {
    auto f = compileFilter(fill(kDefaultUserFilter, {{"user", EscapeFilter("alice")}}));
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_CompileDefaultUserFilter);

// Started on first use, ended when the program exits.
test::Slapd* directory() {
  static std::unique_ptr<test::Slapd> d = test::Slapd::Start({});
  return d.get();
}

// Search, bind, memberOf and nesting two levels deep.
void BM_AuthenticateAgainstSlapd(benchmark::State& state) {
  test::Slapd* d = directory();
  if (!d->ok()) {
    state.SkipWithError(d->why().c_str());
    return;
  }
  Config c;
  c.URL = d->url();
  c.BaseDN = test::kSuffix;
  c.BindDN = test::kServiceDN;
  c.BindPassword = test::kServicePW;
  c.NestedGroups = true;
  c.NestedDepth = 2;
  for (auto _ : state) {
    auto e = Authenticate("alice", "alice-pw", c);
    if (!e) {
      state.SkipWithError(e.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_AuthenticateAgainstSlapd)->Unit(benchmark::kMillisecond);

// A blocking pool of its own size: what the server's is on this machine.
class Pool {
 public:
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Pool() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return done_ || !q_.empty(); });
        if (q_.empty()) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// 200 sign-ins at once against a directory that takes connections and never
// answers, while other blocking tasks keep arriving: the longest any of them
// waited for a thread.
void BM_SilentDirectory200SignIns(benchmark::State& state) {
  test::Silent silent;
  auto cfg = std::make_shared<server::Config>();
  cfg->ldap.enabled = true;
  cfg->ldap.url = silent.url();
  cfg->ldap.baseDn = "dc=x";
  const int poolSize = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  server::LDAPSignInDeps d;
  d.config = [cfg] { return cfg; };
  d.held = std::max(1, poolSize / 2);
  server::LDAPSignIn ldap(std::move(d));
  double worst = 0;
  for (auto _ : state) {
    Pool pool(poolSize);
    std::atomic<int> refused{0};
    for (int i = 0; i < 200; ++i) {
      pool.post([&] {
        if (!ldap.ldapAuth("alice", "pw")) refused++;
      });
    }
    std::mutex wmu;
    std::atomic<int> probes{0};
    for (int i = 0; i < 50; ++i) {
      auto posted = std::chrono::steady_clock::now();
      pool.post([&, posted] {
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - posted).count();
        std::lock_guard lk(wmu);
        worst = std::max(worst, ms);
        probes++;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (probes < 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    silent.close();  // the held sign-ins end with their connections
  }
  state.counters["worstOtherTaskWaitMs"] = worst;
}
BENCHMARK(BM_SilentDirectory200SignIns)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::ldap
