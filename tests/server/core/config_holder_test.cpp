/*
 * Checks that ConfigHolder hands out snapshots and replaces them as a whole. Get() returns the
 * current snapshot; Update() runs a mutator on a configuration, fills it, saves it to the
 * directory and only then makes it current. If the mutator or the save fails, the old snapshot
 * stays in place.
 */
#include "server/frame/config_holder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "server/frame/config_validate.hpp"

using namespace kelb::server;
namespace fs = std::filesystem;

namespace {

class ConfigHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kelb-holder-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ConfigHolderTest, UpdateFillsSavesAndSwaps) {
  Config start = DefaultConfig();
  start.address = "10.0.0.1";
  start.fill();
  ConfigHolder h(dir_, start);
  auto before = h.Get();
  auto after = h.Update([](Config& c) -> kelb::Status {
    // The mutator's own validation sees the 1 and accepts it; 4096 in the result shows that fill()
    // runs after the mutator.
    c.limits.queueLength = 1;  // fill repairs it
    c.vbm.copTool = "tool";
    return validateConfig(c);
  });
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ((*after)->limits.queueLength, 4096);
  EXPECT_EQ(h.Get(), *after);
  // A reader's snapshot never changes under it.
  EXPECT_EQ(before->vbm.copTool, "");
  auto loaded = LoadConfig(dir_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, **after);
}

TEST_F(ConfigHolderTest, FailedMutatorOrSaveChangesNothing) {
  Config start = DefaultConfig();
  start.address = "10.0.0.1";
  start.fill();
  ConfigHolder h(dir_, start);
  auto before = h.Get();
  auto bad = h.Update([](Config& c) {
    c.ports.http = 70000;
    return validateConfig(c);
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "http port 70000 is out of range");
  EXPECT_EQ(h.Get(), before);
  EXPECT_FALSE(fs::exists(ConfigPath(dir_)));

  // A directory that is not empty, standing where the file belongs, makes the save fail although
  // the mutator succeeds.
  fs::create_directories(fs::path(ConfigPath(dir_)) / "blocker");
  auto unsaved = h.Update([](Config& c) -> kelb::Status {
    c.name = "changed";
    return {};
  });
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(h.Get()->name, "KELB TAK");
}

TEST_F(ConfigHolderTest, ConcurrentReadersAndWriters) {
  Config start = DefaultConfig();
  // Readers expect maxClients to be ten times maxPerIP from the start. With maxClients at its
  // default of 5000 that needs 500 here; the default 200 would count as torn before any update.
  start.limits.maxPerIP = 500;
  start.fill();
  ConfigHolder h(dir_, start);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto c = h.Get();
        // Two members changed together are always seen together.
        if (c->limits.maxClients != c->limits.maxPerIP * 10) ++torn;
      }
    });
  }
  for (int n = 1; n <= 20; ++n) {
    ASSERT_TRUE(h.Update([n](Config& c) -> kelb::Status {
      c.limits.maxPerIP = n;
      c.limits.maxClients = n * 10;
      return {};
    }));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(h.Get()->limits.maxPerIP, 20);
}

}  // namespace
