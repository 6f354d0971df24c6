// The TAK administration endpoints where the work grows: bulk creation of
// 100 users (one PBKDF2 run of 120,000 rounds each, spread over the CPUs the
// process may use; target under 10 s on 2 cores), and the certificate list
// over 1,000 users with 10 certificates each (target under 100 ms), both
// answered by the handler itself without sockets.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pki/cert.hpp"
#include "pki/pki.hpp"
#include "server/identity/directory.hpp"
#include "server/marti/marti.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

constexpr int kCertUsers = 1000;
constexpr int kCertsEach = 10;

struct World {
  std::string root;
  std::unique_ptr<Directory> dir;
  std::shared_ptr<Marti> marti;
  IdentityPtr admin;
  World() {
    root = (fs::temp_directory_path() / ("kelb-admin-bench-" + std::to_string(::getpid()))).string();
    fs::remove_all(root);
    fs::create_directories(root + "/db");
    dir = std::move(*Directory::OpenDirectory(root + "/db"));
    // One real certificate's bytes under 10,000 serials: the reply's cost is
    // in the rows, not in the signatures.
    auto pki = pki::OpenPKI(root, pki::Options{}, pki::ServerNames{.address = "127.0.0.1"});
    auto p12 = (*pki)->NewClientP12("bench", 30);
    CertRecord base = newCertRecord(p12->cert, "", "enroll", cot::Now());
    for (int u = 0; u < kCertUsers; ++u) {
      User rec;
      rec.name = "cu" + std::to_string(u);
      rec.in = rec.out = {dir->AnonGroup()};
      for (int c = 0; c < kCertsEach; ++c) {
        CertRecord cr = base;
        cr.serial = fmt::format("{:x}", u * 1000 + c + 1);
        cr.clientUid = "dev-" + std::to_string(c % 3);
        cr.created = cot::Now() - std::chrono::minutes(u * kCertsEach + c);
        rec.certs.push_back(std::move(cr));
      }
      (void)dir->importUser(rec);
    }
    auto a = std::make_shared<Identity>();
    a->Name = "admin";
    a->Admin = true;
    admin = a;
    MartiDeps d;
    d.dir = dir.get();
    d.version = "bench";
    marti = std::make_shared<Marti>(std::move(d));
  }
  ~World() {
    dir->Close();
    fs::remove_all(root);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_BulkCreate100(benchmark::State& state) {
  World& w = world();
  int run = 0;
  for (auto _ : state) {
    Request r;
    r.method(boost::beast::http::verb::post);
    r.target("/Marti/api/user-management/api/new-users");
    r.params = {{"action", "new-users"}};
    r.identity = w.admin;
    r.body() =
        fmt::format(R"({{"usernameExpression":"b{}u[N]","startN":1,"endN":100,"groupList":["G"]}})", run++);
    Response res;
    w.marti->martiUserManagement(r, res);
    if (res.result_int() != 200) state.SkipWithError("bulk creation failed");
  }
  state.SetLabel("100 users");
}
BENCHMARK(BM_BulkCreate100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CertList(benchmark::State& state) {
  World& w = world();
  const char* target = state.range(0) ? "/Marti/api/certadmin/cert/active" : "/Marti/api/certadmin/cert";
  size_t bytes = 0;
  for (auto _ : state) {
    Request r;
    r.method(boost::beast::http::verb::get);
    r.target(target);
    if (state.range(0)) r.params = {{"a", "active"}};
    r.identity = w.admin;
    Response res;
    w.marti->martiCertAdmin(r, res);
    bytes = res.body().size();
    benchmark::DoNotOptimize(res.body().data());
  }
  state.counters["replyKiB"] = static_cast<double>(bytes) / 1024;
  state.SetLabel(state.range(0) ? "active, 1,000 users x 10" : "all, 1,000 users x 10");
}
BENCHMARK(BM_CertList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
