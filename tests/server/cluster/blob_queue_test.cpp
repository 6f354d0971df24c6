// The fetch queue of stored files: records whose content is missing wait in
// one queue, at most four downloads run at once, a hash waits once however
// many records name it, and what the node has or cannot name starts nothing.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server/cluster/blobs.hpp"
#include "server/frame/config.hpp"
#include "server/files/resources.hpp"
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

}  // namespace
}  // namespace kelb::server::test
