// Many writers and readers at once; afterwards the file must hold exactly
// the table that memory holds.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "store/collection.hpp"

namespace kelb::store {
namespace {

using testing::Rec;
using testing::TempDir;

// Copies the characters behind each Text, so that two snapshots are compared by content and not by
// their handles.
std::map<std::string, std::string> texts(const std::map<std::string, Text>& snap) {
  std::map<std::string, std::string> out;
  for (const auto& [k, t] : snap) out[k] = *t;
  return out;
}

// Six workers change the table while a seventh thread compacts and syncs it; the last snapshot is
// then compared with what a fresh Open reads from the file.
void stress(bool durable, int opsPerThread) {
  TempDir dir;
  const std::string path = dir / "db/stress.jsonl";
  std::map<std::string, std::string> final;
  std::atomic<int> hooks{0};
  {
    auto c = Collection<Rec>::Open(path, durable);
    ASSERT_TRUE(c);
    c->SetOnChange([&](const std::string&, const Text&, bool) { hooks++; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        // A fixed seed per thread (1, 7920, 15839 and so on) repeats the same draws in every run;
        // only the interleaving of the threads varies.
        std::mt19937 rng(t * 7919 + 1);
        for (int i = 0; i < opsPerThread; ++i) {
          // Six threads share just 40 keys, so changes of the same key meet often.
          const std::string key = "k" + std::to_string(rng() % 40);
          switch (rng() % 6) {
            case 0:
            case 1:
              EXPECT_TRUE(c->Put(key, Rec{key, static_cast<int64_t>(rng() % 1000)}));
              break;
            case 2:
              EXPECT_TRUE(c->Delete(key));
              break;
            case 3: {
              // The callback answers false when the raised n is a multiple of 7 (6 becomes 7), so
              // both answers occur, and Update must succeed with either.
              auto r = c->Update(key, [&](Rec& rec, bool exists) -> Result<bool> {
                rec.name = key;
                rec.n++;
                return rec.n % 7 != 0;
              });
              EXPECT_TRUE(r);
              break;
            }
            case 4: {
              auto r = c->Get(key);
              if (r) {
                // Put and Update both store the key as the record's name, so another name here
                // would mean that records were mixed up.
                EXPECT_EQ(r->name, key);
              }
              break;
            }
            default: {
              auto all = c->All();
              EXPECT_LE(all.size(), 40u);
              (void)c->Snapshot();
              break;
            }
          }
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(c->Compact());
        EXPECT_TRUE(c->Sync());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    for (auto& th : threads) th.join();
    // Taken after the join, when no thread is left to change the table between this snapshot and
    // Close.
    final = texts(c->Snapshot());
    ASSERT_TRUE(c->Close());
  }
  EXPECT_GT(hooks.load(), 0);
  // The first collection is closed and gone with its block, so this table can only come from the
  // file.
  auto again = Collection<Rec>::Open(path, durable);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Skipped(), 0);
  EXPECT_EQ(texts(again->Snapshot()), final);
}

TEST(CollectionStress, ConcurrentChangesLeaveTheFileEqualToTheTable) {
  stress(false, 4000);
}

TEST(CollectionStress, DurableConcurrentChanges) {
  stress(true, 400);
}

}  // namespace
}  // namespace kelb::store
