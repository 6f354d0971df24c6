// The management API's costs against a real slapd on loopback: the user list
// over 5000 directory users, the members of a group of 2000, the import of
// 1000 users with two groups each, and the reading of an 8 MiB CSV file.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "ldap/slapd.hpp"
#include "server/frame/config.hpp"
#include "server/ldapmgmt/ldapmgmt.hpp"

namespace kelb::server {
namespace {

using ldap::test::Slapd;

// Calls the LDAPMgmt handlers directly with hand-built requests, so no HTTP routing is timed. The
// directory benchmarks share one slapd, filled on first use by directory(), and each builds its
// own LDAPMgmt for it through api(). The import leaves its users in that shared directory, so it
// is registered after the two benchmarks that read it. The CSV benchmark needs no directory.
constexpr int kUsers = 5000;
constexpr int kMembers = 2000;
const std::string kPeople = std::string("ou=people,") + ldap::test::kSuffix;
const std::string kGroups = std::string("ou=groups,") + ldap::test::kSuffix;

// Started and filled on first use, ended when the program exits.
Slapd* directory() {
  // A failed start is kept as well and is not tried again, so each caller has to check ok() before
  // using the server.
  static std::unique_ptr<Slapd> d = [] {
    ldap::test::SlapdOptions o;
    o.manage = true;
    auto s = Slapd::Start(o);
    if (!s->ok()) return s;
    std::string ldif;
    for (int i = 0; i < kUsers; ++i) {
      // The blank line at the end of each record separates LDIF entries. For i = 7 the entry is
      // uid=bench7 under kPeople, with call sign B-7.
      ldif += fmt::format(
          "dn: uid=bench{0},{1}\nobjectClass: inetOrgPerson\nobjectClass: takUser\nuid: bench{0}\n"
          "cn: Bench User {0}\nsn: User\nmail: bench{0}@example.test\ntakCallSign: B-{0}\n\n",
          i, kPeople);
    }
    // No blank line follows, so the member lines appended next belong to this same entry. The
    // users stand earlier in the text, so the members name entries already listed.
    ldif += fmt::format("dn: cn=big,{}\nobjectClass: top\nobjectClass: groupOfNames\ncn: big\n", kGroups);
    // Takes bench0 to bench1999, so kMembers must not exceed kUsers.
    for (int i = 0; i < kMembers; ++i) ldif += fmt::format("member: uid=bench{},{}\n", i, kPeople);
    s->modify(ldif);
    return s;
  }();
  return d.get();
}

std::unique_ptr<LDAPMgmt> api(Slapd* d, bool bulk = false) {
  auto cfg = std::make_shared<Config>();
  cfg->ldap.enabled = true;
  cfg->ldap.url = d->url();
  cfg->ldap.bindDn = ldap::test::kServiceDN;
  cfg->ldap.bindPassword = ldap::test::kServicePW;
  cfg->ldap.baseDn = kPeople;
  cfg->ldap.groupBaseDn = kGroups;
  cfg->ldap.bulkImport = bulk;
  LDAPMgmtDeps deps;
  // The lambda shares ownership of the config, which therefore lives as long as the deps that hold
  // it.
  deps.config = [cfg] { return std::shared_ptr<const Config>(cfg); };
  return std::make_unique<LDAPMgmt>(std::move(deps));
}

void BM_ListUsers5000(benchmark::State& state) {
  Slapd* d = directory();
  if (!d->ok()) return state.SkipWithError(d->why().c_str());
  auto m = api(d);
  size_t bytes = 0;
  for (auto _ : state) {
    Request r;
    r.target(std::string(kLDAPMgmtPrefix) + "/users");
    Response w;
    m->ldapUsersList(r, w);
    // Leaving the loop early is allowed here because SkipWithError has been called first; the
    // reply body becomes the reported reason.
    if (w.result_int() != 200) return state.SkipWithError(w.body().c_str());
    bytes = w.body().size();
  }
  state.counters["replyBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListUsers5000)->Unit(benchmark::kMillisecond)->MinTime(1);

void BM_GroupUsers2000(benchmark::State& state) {
  Slapd* d = directory();
  if (!d->ok()) return state.SkipWithError(d->why().c_str());
  auto m = api(d);
  for (auto _ : state) {
    Request r;
    r.target(std::string(kLDAPMgmtPrefix) + "/groups/big/users");
    // The handler is called without the router, so the path parameter has to be set by hand and
    // must agree with the target.
    r.params.emplace_back("groupName", "big");
    Response w;
    m->ldapGroupUsers(r, w);
    if (w.result_int() != 200) return state.SkipWithError(w.body().c_str());
  }
}
BENCHMARK(BM_GroupUsers2000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The boundary "b" must match the one in the request's Content-Type. The line break before the
// closing boundary belongs to the delimiter, not to the CSV.
std::string multipart(const std::string& csv) {
  return "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"users.csv\"\r\n"
         "Content-Type: text/csv\r\n\r\n" +
         csv + "\r\n--b--\r\n";
}

void BM_Import1000UsersWithTwoGroups(benchmark::State& state) {
  Slapd* d = directory();
  if (!d->ok()) return state.SkipWithError(d->why().c_str());
  auto m = api(d, true);
  auto import = m->ldapBulk(false);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string csv = "uid,password,groups\n";
    for (int i = 0; i < 1000; ++i) {
      // The round number keeps uids distinct between iterations. Row 10 of round 0 reads
      // imp0x10,pw-10,team0;unit3, so the users spread over ten teams and seven units.
      csv += fmt::format("imp{}x{},pw-{},team{};unit{}\n", round, i, i, i % 10, i % 7);
    }
    ++round;
    Request r;
    r.method(boost::beast::http::verb::post);
    r.set(boost::beast::http::field::content_type, "multipart/form-data; boundary=b");
    r.body() = multipart(csv);
    Response w;
    state.ResumeTiming();
    import(r, w);
    if (w.result_int() != 200 || w.body().find("\"created\":1000") == std::string::npos) {
      return state.SkipWithError(w.body().c_str());
    }
  }
}
// A fixed count stops the library from re-entering the function with growing iteration counts,
// where round would start at 0 and repeat uids already in the directory.
BENCHMARK(BM_Import1000UsersWithTwoGroups)->Unit(benchmark::kMillisecond)->Iterations(1);

// 10,000 users with a long description each: just under 8 MiB.
void BM_ParseCSV8MiB(benchmark::State& state) {
  std::string csv = "uid,password,groups,email,description\n";
  const std::string description = "\"" + std::string(780, 'd') + ", with a comma\"";
  // The size is tested before each append and a row is about 845 bytes, so the 1000 bytes held
  // back keep the text under 8 MiB. The size limit ends the loop shortly before the row limit
  // does.
  for (int i = 0; csv.size() < (8u << 20) - 1000 && i < 10000; ++i) {
    csv += fmt::format("user{},pw{},ops;intel,user{}@example.test,{}\n", i, i, i, description);
  }
  for (auto _ : state) {
    auto p = parseLDAPUserCSV(csv);
    if (!p.problems.empty()) return state.SkipWithError(p.problems.front().c_str());
    benchmark::DoNotOptimize(p.users.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * csv.size()));
  state.counters["fileBytes"] = static_cast<double>(csv.size());
}
BENCHMARK(BM_ParseCSV8MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
