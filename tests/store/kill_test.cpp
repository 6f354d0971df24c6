// A writer killed at random moments: every change it was told had succeeded
// is there after reopening, byte for byte.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "helpers.hpp"
#include "store/collection.hpp"

namespace kelb::store {
namespace {

using testing::Rec;
using testing::TempDir;

constexpr int kKeys = 40;

// The record of change i of a round, rebuilt by the parent from its number.
int64_t changeNumber(int round, int i) {
  return int64_t{round} * 1000000 + i;
}
Rec recordFor(int64_t n) {
  Rec r;
  r.name = "change " + std::to_string(n) + " <&>";
  r.n = n;
  r.tags.assign(static_cast<size_t>(n % 13), std::string(static_cast<size_t>(1 + n % 97), 'x'));
  return r;
}
std::string keyFor(int i) {
  return "key-" + std::to_string(i % kKeys);
}

// buffered: changes are left in the write buffer and acknowledged in
// batches of 7, once a Flush has handed them to the file.
[[noreturn]] void child(const std::string& path, int round, int fd, bool buffered) {
  Options quiet;
  quiet.log = [](std::string_view) {};
  auto c = Collection<Rec>::Open(path, true, quiet);
  if (!c) _exit(2);
  for (int i = 0;; ++i) {
    const int64_t n = changeNumber(round, i);
    if (buffered) {
      if (!c->raw().PutBuffered(keyFor(i), json::Encode(recordFor(n)).value())) _exit(3);
      if (i % 7 != 6) continue;
      if (!c->Flush()) _exit(6);
    } else if (!c->Put(keyFor(i), recordFor(n))) {
      _exit(3);
    }
    // Compactions too must be safe to interrupt.
    if (i % 25 == 24 && !c->Compact()) _exit(5);
    for (int j = buffered ? i - 6 : i; j <= i; ++j) {
      const int32_t ack = j;
      if (::write(fd, &ack, sizeof ack) != sizeof ack) _exit(4);
    }
  }
}

TEST(CollectionKill, AcknowledgedChangesSurviveSigkill) {
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "plain");
    TempDir dir;
    const std::string path = dir / "db/kill.jsonl";
    std::mt19937 rng(12345);
    // For each key: the number of its last acknowledged change.
    std::map<std::string, int64_t> acked;
    int totalAcks = 0;
    for (int round = 0; round < 8; ++round) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(fds[0]);
        child(path, round, fds[1], buffered);
      }
      ::close(fds[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(40 + rng() % 200));
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
      int32_t ack;
      while (::read(fds[0], &ack, sizeof ack) == sizeof ack) {
        acked[keyFor(ack)] = changeNumber(round, ack);
        ++totalAcks;
      }
      ::close(fds[0]);

      auto c = Collection<Rec>::Open(path, true);
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_EQ(c->Skipped(), 0);
      for (const auto& [key, last] : acked) {
        auto text = c->raw().Lookup(key);
        ASSERT_TRUE(text) << key;
        auto rec = c->Get(key);
        ASSERT_TRUE(rec) << *text;
        // The stored record is the acknowledged one or a later change of the
        // same key whose acknowledgement the kill cut off.
        ASSERT_GE(rec->n, last) << key;
        ASSERT_LE(rec->n, changeNumber(round + 1, 0)) << key;
        ASSERT_EQ(*text, json::Encode(recordFor(rec->n)).value());
      }
      ASSERT_TRUE(c->Close());
    }
    EXPECT_GT(totalAcks, 0);
  }
}

}  // namespace
}  // namespace kelb::store
