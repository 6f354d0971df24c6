// The fetch queue of stored files: records whose content is missing wait in
// one queue, at most four downloads run at once, a hash waits once however
// many records name it, and what the node has or cannot name starts nothing.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "server/cluster/blobs.hpp"
#include "server/files/resources.hpp"
#include "server/frame/config.hpp"
#include "server/http/routes.hpp"
#include "server/http/support.hpp"

namespace kelb::server::test {
namespace {

using namespace std::chrono_literals;

// A node that takes connections and never answers: every download waits
// until the server stops.
struct SilentNode {
  SilentNode() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~SilentNode() { ::close(fd); }
  int fd = -1, port = 0;
};

std::string record(const std::string& hash, const std::string& name) {
  return fmt::format(R"({{"uid":"{}","hash":"{}","name":"{}","submitted":"2024-01-01T00:00:00Z"}})", name,
                     hash, name);
}

std::string hashOf(int i) {
  return fmt::format("{:064x}", i + 1);
}

bool waitFor(const std::function<bool()>& ok, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ClusterBlobQueue, AtMostFourDownloadsAndOneEntryPerHash) {
  TempDir dir;
  auto res = Resources::OpenResources(dir.path);
  ASSERT_TRUE(res);
  SilentNode node;
  std::atomic<bool> stopping{false};
  ClusterBlobDeps d;
  d.config = [] { return std::make_shared<const Config>(); };
  d.res = res->get();
  d.links = [&] {
    return std::vector<std::pair<std::string, std::string>>{
        {"silent", fmt::format("https://127.0.0.1:{}", node.port)}};
  };
  d.stopping = [&] { return stopping.load(); };
  ClusterBlobs blobs(std::move(d));

  const std::string present = *(*res)->Blobs().PutBytes("already here");
  struct Skip {
    std::string what, raw;
    bool deleted = false;
  };
  for (const Skip& s : std::vector<Skip>{
           {"deleted", record(hashOf(100), "gone"), true},
           {"not a record", "[1,2]"},
           {"upper case", record(std::string(64, 'A'), "upper")},
           {"short", record(std::string(63, 'a'), "short")},
           {"content present", record(present, "present")},
       }) {
    blobs.clusterFetchBlob("k", s.raw, s.deleted);
    EXPECT_EQ(blobs.Pending(), 0u) << s.what;
  }

  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i)
      blobs.clusterFetchBlob("k", record(hashOf(i), "file-" + std::to_string(i)), false);
  }
  EXPECT_EQ(blobs.Pending(), 10u) << "one entry per hash";
  ASSERT_TRUE(waitFor([&] { return blobs.Running.load() == kClusterBlobWorkers; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(blobs.MostRunning.load(), kClusterBlobWorkers);

  // The server stops: the running downloads end, the waiting ones go.
  stopping = true;
  ASSERT_TRUE(waitFor([&] { return blobs.Running.load() == 0; }));
  blobs.close();
  EXPECT_EQ(blobs.Copied.load(), 0u);
  EXPECT_LE(blobs.MostRunning.load(), kClusterBlobWorkers);
}

// A node whose answers wait until the test opens them, serving its files
// with the route the cluster uses, over TLS from the test authority.
struct GatedNode {
  GatedNode() {
    auto r = Resources::OpenResources(dir.path);
    if (!r) throw std::runtime_error(r.error().message());
    res = std::move(*r);
    ClusterBlobDeps d;
    d.config = [] { return std::make_shared<const Config>(); };
    d.res = res.get();
    d.admit = [](const Request&, Response&) { return true; };
    serving = std::make_unique<ClusterBlobs>(std::move(d));
    h.tls = testTls(nullptr);
    auto table = std::make_shared<RouteTable>();
    table->add(Access::Public, "GET /api/cluster/blob/{hash}",
               [this](Request& r, Response& w) {
                 (void)waitFor([&] { return open.load(); }, 300s);
                 served++;
                 serving->apiClusterBlob(r, w);
               },
               {.blocking = true});
    h.start(table);
    port = h.listen("https", TlsMode::ServerOnly);
  }
  ~GatedNode() { open = true; }
  TempDir dir;
  std::unique_ptr<Resources> res;
  std::unique_ptr<ClusterBlobs> serving;
  std::atomic<bool> open{false};
  std::atomic<int> served{0};
  Harness h;
  int port = 0;
};

// A fetch that finds the queue full is not lost: it is counted and
// reported, and once the queue is down to half its bound the records are
// looked at again and what is still missing is fetched, each file once.
TEST(ClusterBlobQueue, AFullQueueDefersFetchesAndTakesThemUpOnceItHasRoom) {
  GatedNode node;
  TempDir dir;
  auto res = Resources::OpenResources(dir.path);
  ASSERT_TRUE(res);
  constexpr int kFiles = 20;
  constexpr std::size_t kLimit = 4;
  std::vector<std::string> hashes;
  for (int i = 0; i < kFiles; ++i) {
    auto h = node.res->Blobs().PutBytes(fmt::format("content of file {}", i));
    ASSERT_TRUE(h);
    hashes.push_back(*h);
    // The records have arrived; their contents have not.
    Resource r;
    r.UID = fmt::format("file-{}", i);
    r.Hash = *h;
    r.Name = r.UID;
    ASSERT_TRUE((*res)->Put(r));
  }
  FILE* caFile = std::fopen(Certs::get().caCert.c_str(), "r");
  ASSERT_TRUE(caFile);
  X509* ca = PEM_read_X509(caFile, nullptr, nullptr, nullptr);
  std::fclose(caFile);
  ASSERT_TRUE(ca);
  auto logs = std::make_shared<LogCapture>();
  std::atomic<bool> stopping{false};
  ClusterBlobDeps d;
  d.log = NewLogger(logs, Level::Debug);
  d.config = [] {
    Config c;
    c.cluster.secret = "cluster-secret";
    return std::make_shared<const Config>(std::move(c));
  };
  d.res = res->get();
  d.links = [&] {
    return std::vector<std::pair<std::string, std::string>>{
        {"origin", fmt::format("https://127.0.0.1:{}", node.port)}};
  };
  d.ca = [ca] { return ca; };
  d.stopping = [&] { return stopping.load(); };
  d.eachContent = [&](const std::function<bool(const std::string&, const std::string&)>& fn) {
    for (const auto& r : (*res)->Newest())
      if (!fn(r->Hash, r->Name)) return;
  };
  d.queueLimit = kLimit;
  d.reportEvery = 300ms;
  auto blobs = std::make_unique<ClusterBlobs>(std::move(d));
  auto arrive = [&](int i) {
    blobs->clusterFetchBlob("k", record(hashes[i], fmt::format("file-{}", i)), false);
  };

  // Four downloads run (and wait on the node), four fetches wait in the
  // queue, the other twelve find it full.
  for (int i = 0; i < kClusterBlobWorkers; ++i) arrive(i);
  ASSERT_TRUE(waitFor([&] { return blobs->Running.load() == kClusterBlobWorkers; }));
  for (int i = kClusterBlobWorkers; i < kFiles; ++i) arrive(i);
  EXPECT_EQ(blobs->Pending(), kClusterBlobWorkers + kLimit);
  EXPECT_EQ(blobs->Deferrals.load(), kFiles - kClusterBlobWorkers - kLimit);
  EXPECT_TRUE(blobs->AwaitingRoom());
  // Once a period, with the count of that period.
  ASSERT_TRUE(waitFor([&] { return logs->get().find("cluster file copies deferred") != std::string::npos; }))
      << logs->get();
  EXPECT_NE(logs->get().find("deferred=12 queued=4 limit=4"), std::string::npos) << logs->get();
  arrive(kFiles - 1);  // arrives again: counted again, reported in a line of its own
  ASSERT_TRUE(waitFor([&] { return logs->get().find("deferred=1 ") != std::string::npos; })) << logs->get();

  node.open = true;
  ASSERT_TRUE(waitFor(
      [&] {
        return std::all_of(hashes.begin(), hashes.end(),
                           [&](const auto& h) { return (*res)->Blobs().Exists(h); });
      },
      60s))
      << logs->get();
  ASSERT_TRUE(waitFor([&] { return blobs->Pending() == 0; }));
  EXPECT_FALSE(blobs->AwaitingRoom());
  EXPECT_EQ(blobs->Copied.load(), static_cast<uint64_t>(kFiles));
  EXPECT_EQ(blobs->Failed.load(), 0u);
  EXPECT_EQ(node.served.load(), kFiles) << "each file was fetched once";
  EXPECT_NE(logs->get().find("deferred cluster file copies queued"), std::string::npos) << logs->get();
  EXPECT_EQ(logs->get().find("could not copy"), std::string::npos) << logs->get();
  stopping = true;
  blobs.reset();
  X509_free(ca);
}

}  // namespace
}  // namespace kelb::server::test
