// The app repository across a cluster: a package stored on one node is
// listed by the other's update server, and its APK downloads there with
// the same SHA-256 once the content has been copied over.
#include <gtest/gtest.h>

#include "server/cluster/cluster_nodes.hpp"
#include "server/identity/proc.hpp"

namespace kelb::server::test {
namespace {

using kelb::server::testing::runCommand;
using kelb::server::testing::shellQuote;

std::string sha256Of(const std::string& path) {
  return runCommand("sha256sum " + shellQuote(path)).out.substr(0, 64);
}

TEST(ClusterPackages, APackageOfOneNodeDownloadsFromTheOther) {
  Node a("alpha"), b("bravo", bj::object{{"metrics", bj::object{{"enabled", true}}}});
  // The package is in alpha's store before the cluster exists: its
  // content as a blob of the file store, its record in db/plugins.jsonl.
  std::string apk;
  for (int i = 0; i < 40000; ++i) apk += fmt::format("{:08x}", i * 2654435761u);
  const fs::path src = fs::path(a.dir.path) / "in.apk";
  std::ofstream(src, std::ios::binary) << apk;
  const std::string hash = sha256Of(src.string());
  fs::create_directories(fs::path(a.dir.path) / "files" / hash.substr(0, 2));
  fs::copy_file(src, fs::path(a.dir.path) / "files" / hash.substr(0, 2) / hash);
  fs::create_directories(fs::path(a.dir.path) / "db");
  bj::object rec{
      {"id", "pkg-1"},    {"platform", ""},      {"type", ""},          {"package", "com.x"},
      {"name", "Shared"}, {"version", "1.0"},    {"revision", "3"},     {"file", "shared.apk"},
      {"hash", hash},     {"size", apk.size()},  {"description", ""},   {"osRequired", "21"},
      {"takPrereq", ""},  {"enrollment", false}, {"connection", false}, {"updated", "2026-01-01T00:00:00Z"}};
  std::ofstream(fs::path(a.dir.path) / "db" / "plugins.jsonl")
      << bj::serialize(bj::object{{"k", "pkg-1"}, {"v", rec}}) << "\n";

  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  EXPECT_EQ(curl({b.url("/api/packages")}).body, "[]\n");
  ASSERT_EQ(join(b, invite(a)).status, 200);
  ASSERT_TRUE(b.linkedTo({"alpha"}, 30s)) << b.logs();

  ASSERT_TRUE(eventually([&] {
    auto v = parse(curl({b.url("/api/packages")}).body);
    return v.is_array() && v.as_array().size() == 1 && v.as_array()[0].at("hash") == bj::value(hash);
  })) << b.logs();
  const std::string out = (fs::path(b.dir.path) / "got.apk").string();
  ASSERT_TRUE(eventually([&] {
    return runCommand("curl -sf -o " + shellQuote(out) + " " + shellQuote(b.url("/api/packages/shared.apk")))
               .rc == 0;
  })) << b.logs();
  EXPECT_EQ(sha256Of(out), hash);
  EXPECT_NE(curl({b.url("/api/packages/product.inf")}).body.find(",shared.apk,,"), std::string::npos);

  // The copy shows in the cluster status and the metrics.
  // (The worker counts the copy just after the content is in place.)
  const std::string files = R"({"queued":0,"copied":1,"failed":0,"deferred":0,"awaitingRoom":false})";
  EXPECT_TRUE(eventually([&] { return bj::serialize(b.status()["files"]) == files; }))
      << bj::serialize(b.status());
  const std::string metrics = b.call("GET", "/metrics").body;
  for (const char* line :
       {"kelb_tak_cluster_file_fetches 0\n", "kelb_tak_cluster_file_fetches_total{result=\"copied\"} 1\n",
        "kelb_tak_cluster_file_fetches_total{result=\"failed\"} 0\n",
        "kelb_tak_cluster_file_fetches_deferred_total 0\n"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
}

}  // namespace
}  // namespace kelb::server::test
