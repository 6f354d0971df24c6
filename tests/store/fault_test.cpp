// Every step of the file layer can fail; the collection must never report
// success for what is only in memory, never lose its log, and recover.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fault_fs.hpp"
#include "helpers.hpp"
#include "store/collection.hpp"
#include "store/sync_batch.hpp"

namespace kelb::store {
namespace {

using testing::FaultFS;
using testing::Op;
using testing::ReadFile;
using testing::Rec;
using testing::TempDir;
using testing::WriteFile;

struct Fixture {
  TempDir dir;
  FaultFS fs;
  std::vector<std::string> notes;
  std::string path = dir / "db/x.jsonl";

  Options options() {
    Options o;
    o.fs = &fs;
    o.log = [this](std::string_view m) { notes.emplace_back(m); };
    return o;
  }
  Result<Collection<Rec>> open(bool durable = true) {
    return Collection<Rec>::Open(path, durable, options());
  }
  // What a fresh process would read.
  std::map<std::string, std::string> onDisk() {
    auto c = Collection<Rec>::Open(path, true);
    EXPECT_TRUE(c);
    std::map<std::string, std::string> out;
    for (auto& [k, t] : c->Snapshot()) out[k] = *t;
    EXPECT_EQ(c->Skipped(), 0);
    return out;
  }
};

std::string faultLine(const std::string& k, const std::string& v) {
  return "{\"k\":\"" + k + "\",\"v\":" + v + "}\n";
}

TEST(CollectionFaults, FailedWriteLeavesTheRecordAndRecoversByCompacting) {
  for (Op op : {Op::kWrite, Op::kSync}) {
    Fixture fx;
    auto c = fx.open();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Put("a", Rec{"old"}));
    int hooks = 0;
    c->SetOnChange([&](const std::string&, const Text&, bool) { ++hooks; });

    fx.fs.Fail(op, 1, 0, "x.jsonl", /*partial=*/true);
    auto st = c->Put("a", Rec{"new"});
    ASSERT_FALSE(st);
    EXPECT_EQ(c->Get("a")->name, "old");
    EXPECT_EQ(hooks, 0);
    // The next change recovers: the log is rewritten from memory with it.
    ASSERT_TRUE(c->Put("b", Rec{"b"}));
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(ReadFile(fx.path), faultLine("a", R"({"name":"old"})") + faultLine("b", R"({"name":"b"})"));
    ASSERT_TRUE(c->Put("c", Rec{"c"}));  // back to plain appends
    EXPECT_EQ(ReadFile(fx.path), faultLine("a", R"({"name":"old"})") + faultLine("b", R"({"name":"b"})") +
                                     faultLine("c", R"({"name":"c"})"));
    EXPECT_EQ(fx.onDisk().size(), 3u);
  }
}

TEST(CollectionFaults, TornLineIsNeverFollowedByAppends) {
  Fixture fx;
  auto c = fx.open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Put("a", Rec{"a"}));
  fx.fs.Fail(Op::kWrite, 1, 0, "x.jsonl", true);
  ASSERT_FALSE(c->Put("b", Rec{"b"}));
  EXPECT_NE(ReadFile(fx.path), faultLine("a", R"({"name":"a"})"));  // half a line stands there now
  ASSERT_TRUE(c->Put("c", Rec{"c"}));
  auto disk = fx.onDisk();
  EXPECT_EQ(disk, (std::map<std::string, std::string>{{"a", R"({"name":"a"})"}, {"c", R"({"name":"c"})"}}));
}

TEST(CollectionFaults, SyncAndCloseWriteOutWhatOnlyMemoryHolds) {
  Fixture fx;
  auto c = fx.open(false);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Put("a", Rec{"a"}));
  fx.fs.Fail(Op::kWrite, 1, 0, "x.jsonl", true);
  ASSERT_FALSE(c->Put("b", Rec{"b"}));

  // The compaction that Sync attempts fails too: Sync must say so.
  fx.fs.Fail(Op::kCreate, 1);
  EXPECT_FALSE(c->Sync());
  fx.fs.Fail(Op::kCreate, 1);
  auto closed = c->Close();
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().message().find("no space left"), std::string::npos) << closed.error().message();
  // Once the disk works again a second Close writes the table out.
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(fx.onDisk(), (std::map<std::string, std::string>{{"a", R"({"name":"a"})"}}));
  ASSERT_TRUE(c->Close());
}

TEST(CollectionFaults, SyncAfterFailedWriteCompacts) {
  Fixture fx;
  auto c = fx.open(false);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Put("a", Rec{"a"}));
  fx.fs.Fail(Op::kSync, 1, 0, "x.jsonl");
  ASSERT_FALSE(c->Sync());
  ASSERT_TRUE(c->Sync());  // rewrites the log, whose last sync failed
  EXPECT_EQ(ReadFile(fx.path), faultLine("a", R"({"name":"a"})"));
  EXPECT_GE(fx.fs.Calls(Op::kRename), 1);
}

TEST(CollectionFaults, BufferedLinesThatFailToBeWrittenAreRewrittenFromMemory) {
  for (bool partial : {false, true}) {
    Fixture fx;
    auto c = fx.open(false);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Put("a", Rec{"a"}));
    ASSERT_TRUE(c->raw().PutBuffered("b", R"({"name":"b"})"));
    ASSERT_TRUE(c->raw().PutBuffered("a", R"({"name":"a2"})"));
    fx.fs.Fail(Op::kWrite, 1, 0, "x.jsonl", partial);
    ASSERT_FALSE(c->Flush());
    EXPECT_EQ(c->Get("a"), (Rec{"a2"}));  // memory keeps both changes
    ASSERT_TRUE(c->Flush());              // and writes the log anew
    EXPECT_EQ(fx.onDisk(),
              (std::map<std::string, std::string>{{"a", R"({"name":"a2"})"}, {"b", R"({"name":"b"})"}}));
    ASSERT_TRUE(c->raw().PutBuffered("c", R"({"name":"c"})"));
    ASSERT_TRUE(c->Close());
    EXPECT_EQ(fx.onDisk().at("c"), R"({"name":"c"})");
  }
}

TEST(CollectionFaults, CompactionNeverLosesTheLog) {
  struct Case {
    Op op;
    const char* match;
  } cases[] = {{Op::kCreate, ".compact"},
               {Op::kWrite, ".compact"},
               {Op::kSync, ".compact"},
               {Op::kRename, ".compact"}};
  for (const auto& cs : cases) {
    Fixture fx;
    auto c = fx.open();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Put("a", Rec{"1"}));
    ASSERT_TRUE(c->Put("a", Rec{"2"}));
    const std::string before = ReadFile(fx.path);
    fx.fs.Fail(cs.op, 1, 0, cs.match);
    ASSERT_FALSE(c->Compact());
    EXPECT_EQ(ReadFile(fx.path), before);
    EXPECT_FALSE(std::filesystem::exists(fx.path + ".compact"));
    // Still usable, appending to the old log.
    ASSERT_TRUE(c->Put("b", Rec{"b"}));
    EXPECT_EQ(ReadFile(fx.path), before + faultLine("b", R"({"name":"b"})"));
    EXPECT_EQ(fx.onDisk().size(), 2u);
  }
}

TEST(CollectionFaults, FailedCompactionAfterAnAppendStillReportsTheChange) {
  Fixture fx;
  auto c = fx.open(false);
  ASSERT_TRUE(c);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(c->Put("k", Rec{"v", i}));
  fx.fs.Fail(Op::kCreate, 2, 0, ".compact");
  ASSERT_TRUE(c->Put("k", Rec{"v", 1000}));  // its line is in the log
  ASSERT_TRUE(c->Put("k", Rec{"v", 1001}));
  EXPECT_EQ(fx.notes.size(), 2u);
  EXPECT_EQ(c->raw().Writes(), 1002);
  ASSERT_TRUE(c->Put("k", Rec{"v", 1002}));  // the retry succeeds
  EXPECT_EQ(c->raw().Writes(), 1);
  EXPECT_EQ(fx.onDisk().at("k"), R"({"name":"v","n":1002})");
}

TEST(CollectionFaults, OpenFailures) {
  {
    Fixture fx;
    fx.fs.Fail(Op::kMkdir);
    auto c = fx.open();
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message().find("mkdir"), std::string::npos);
  }
  {
    Fixture fx;
    WriteFile(fx.path, faultLine("a", "{}"));
    fx.fs.Fail(Op::kOpenRead);
    EXPECT_FALSE(fx.open());
  }
  {
    Fixture fx;
    WriteFile(fx.path, faultLine("a", "{}"));
    fx.fs.Fail(Op::kRead);
    EXPECT_FALSE(fx.open());
    EXPECT_EQ(ReadFile(fx.path), faultLine("a", "{}"));
  }
  {
    Fixture fx;
    WriteFile(fx.path, faultLine("a", "{}") + "{\"k\"");
    fx.fs.Fail(Op::kTruncate);
    auto c = fx.open();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message().starts_with("store: repairing " + fx.path + ": truncate"))
        << c.error().message();
  }
  {
    Fixture fx;
    fx.fs.Fail(Op::kOpenAppend);
    EXPECT_FALSE(fx.open());
  }
  {
    Fixture fx;
    std::string text;
    for (int i = 0; i < 1001; ++i) text += faultLine("k", std::to_string(i));
    WriteFile(fx.path, text);
    fx.fs.Fail(Op::kCreate, 1, 0, ".compact");
    EXPECT_FALSE(fx.open());
    EXPECT_EQ(ReadFile(fx.path), text);
  }
  {
    // When the size of the log cannot be taken, nothing is cut, and the
    // first change rewrites the log instead of appending after the tail.
    Fixture fx;
    WriteFile(fx.path, faultLine("a", "{}") + "{\"k\":\"torn");
    fx.fs.Fail(Op::kSize);
    auto c = fx.open();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Put("b", Rec{"b"}));
    EXPECT_EQ(ReadFile(fx.path), faultLine("a", "{}") + faultLine("b", R"({"name":"b"})"));
  }
}

TEST(CollectionFaults, UnreadableLinesAreKeptEvenWithoutHardLinks) {
  Fixture fx;
  const std::string text = faultLine("a", "{}") + "garbage\n";
  WriteFile(fx.path, text);
  auto c = fx.open();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Skipped(), 1);
  fx.fs.Fail(Op::kLink);
  ASSERT_TRUE(c->Compact());
  EXPECT_EQ(ReadFile(fx.path + ".bad"), text);
  EXPECT_EQ(ReadFile(fx.path), faultLine("a", "{}"));
}

TEST(CollectionFaults, DurabilitySyncsEveryLine) {
  Fixture fx;
  {
    auto c = fx.open(true);
    ASSERT_TRUE(c);
    const int before = fx.fs.Calls(Op::kSync);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->Put("k" + std::to_string(i), Rec{"v"}));
    EXPECT_EQ(fx.fs.Calls(Op::kSync) - before, 5);
  }
  fx.path = fx.dir / "db/y.jsonl";
  auto c = fx.open(false);
  ASSERT_TRUE(c);
  const int before = fx.fs.Calls(Op::kSync);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->Put("k" + std::to_string(i), Rec{"v"}));
  EXPECT_EQ(fx.fs.Calls(Op::kSync), before);
  EXPECT_EQ(fx.onDisk().size(), 5u);  // in the file before the append returned
  ASSERT_TRUE(c->Close());            // and synced at Close
  EXPECT_EQ(fx.fs.Calls(Op::kSync), before + 1);
}

// A batch syncs each collection it touched once, whatever the writes were
// (puts, updates, deletes), and only at its Commit; readers see each change
// at once, the change and replication hooks only after the Commit's syncs,
// in the order of the changes across collections.
TEST(CollectionFaults, ABatchSyncsEachTouchedCollectionOnceAtItsCommit) {
  Fixture fx;
  auto a = fx.open(true);
  ASSERT_TRUE(a);
  std::string pathB = fx.dir / "db/b.jsonl";
  auto b = Collection<Rec>::Open(pathB, true, fx.options());
  ASSERT_TRUE(b);
  ASSERT_TRUE(a->Put("gone", Rec{"x"}));
  std::vector<std::string> heard, replicated;
  std::vector<int> syncsSeen;
  a->SetOnChange([&](const std::string& k, const Text&, bool deleted) {
    heard.push_back(deleted ? "-" + k : k);
    syncsSeen.push_back(fx.fs.Calls(Op::kSync));
  });
  a->SetOnReplicate([&](const std::string& k, const Text&, bool) { replicated.push_back(k); });
  b->SetOnReplicate([&](const std::string& k, const Text&, bool) {
    replicated.push_back("b:" + k);
    syncsSeen.push_back(fx.fs.Calls(Op::kSync));
  });
  const int before = fx.fs.Calls(Op::kSync);
  SyncBatch batch;
  std::vector<std::string> want, wantReplicated;
  {
    SyncBatch::Scope in(batch);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(a->Put("k" + std::to_string(i), Rec{"v"}));
      want.push_back("k" + std::to_string(i));
      wantReplicated.push_back(want.back());
    }
    ASSERT_TRUE(b->Update("u", [](Rec& r, bool) -> Result<bool> {
      r.name = "w";
      return true;
    }));
    wantReplicated.push_back("b:u");
    for (int i = 10; i < 20; ++i) {
      ASSERT_TRUE(a->Put("k" + std::to_string(i), Rec{"v"}));
      want.push_back("k" + std::to_string(i));
      wantReplicated.push_back(want.back());
    }
    ASSERT_TRUE(a->Delete("gone"));
    want.push_back("-gone");
    wantReplicated.push_back("gone");
  }
  EXPECT_EQ(fx.fs.Calls(Op::kSync), before);
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(replicated.empty());
  EXPECT_TRUE(a->Get("k19"));
  EXPECT_FALSE(a->Get("gone"));
  EXPECT_FALSE(batch.Empty());
  // Outside the scope a write syncs at once again, and is heard at once.
  ASSERT_TRUE(a->Put("after", Rec{"v"}));
  EXPECT_EQ(fx.fs.Calls(Op::kSync), before + 1);
  EXPECT_EQ(heard, std::vector<std::string>{"after"});
  heard.clear();
  replicated.clear();
  syncsSeen.clear();
  ASSERT_TRUE(batch.Commit());
  EXPECT_EQ(fx.fs.Calls(Op::kSync), before + 3);
  EXPECT_EQ(heard, want);
  EXPECT_EQ(replicated, wantReplicated);
  for (int seen : syncsSeen) EXPECT_EQ(seen, before + 3);
  EXPECT_TRUE(batch.Empty());
  EXPECT_TRUE(batch.Commit());  // nothing left: no sync
  EXPECT_EQ(fx.fs.Calls(Op::kSync), before + 3);
  auto disk = fx.onDisk();
  EXPECT_EQ(disk.size(), 21u);
  EXPECT_FALSE(disk.contains("gone"));
  ASSERT_TRUE(b->Close());
  auto reread = Collection<Rec>::Open(pathB, true);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->Get("u")->name, "w");
}

// Nested scopes: the inner batch takes the writes; a failed sync is the
// Commit's error, and the collection writes its log anew from memory.
TEST(CollectionFaults, ABatchReportsAFailedSyncAndTheLogIsRewritten) {
  Fixture fx;
  auto c = fx.open(true);
  ASSERT_TRUE(c);
  std::vector<std::string> heard;
  c->SetOnChange([&](const std::string& k, const Text&, bool) { heard.push_back(k); });
  SyncBatch outer, inner;
  {
    SyncBatch::Scope o(outer);
    {
      SyncBatch::Scope i(inner);
      ASSERT_TRUE(c->Put("a", Rec{"1"}));
    }
    ASSERT_TRUE(c->Put("b", Rec{"2"}));
  }
  EXPECT_FALSE(outer.Empty());
  EXPECT_FALSE(inner.Empty());
  fx.fs.Fail(Op::kSync);
  auto st = inner.Commit();
  ASSERT_FALSE(st);
  // What failed to be synced is not announced until the log holds it.
  EXPECT_TRUE(heard.empty());
  ASSERT_TRUE(outer.Commit());  // the log is written anew, both lines in it
  EXPECT_EQ(heard, (std::vector<std::string>{"a", "b"}));
  auto disk = fx.onDisk();
  EXPECT_EQ(disk.size(), 2u);
}

// A batch that ends without its Commit syncs and announces as it ends, so
// that an early return neither loses the sync nor the hooks.
TEST(CollectionFaults, ABatchLeftWithoutCommitCommitsAsItEnds) {
  Fixture fx;
  auto c = fx.open(true);
  ASSERT_TRUE(c);
  std::vector<std::string> heard;
  c->SetOnChange([&](const std::string& k, const Text&, bool) { heard.push_back(k); });
  const int before = fx.fs.Calls(Op::kSync);
  {
    SyncBatch::Join batch;
    ASSERT_TRUE(c->Put("a", Rec{"1"}));
    EXPECT_TRUE(heard.empty());
  }
  EXPECT_EQ(fx.fs.Calls(Op::kSync), before + 1);
  EXPECT_EQ(heard, std::vector<std::string>{"a"});
}

// A failed folder sync after the compaction's rename fails the store: the
// error reaches the caller, the next change compacts (and syncs the folder)
// again, and nothing is lost.
TEST(CollectionFaults, FailedFolderSyncAfterCompactionFailsTheStore) {
  Fixture fx;
  auto c = fx.open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Put("a", Rec{"1"}));
  ASSERT_TRUE(c->Put("a", Rec{"2"}));
  fx.fs.Fail(Op::kSyncDir, -1);
  auto st = c->Compact();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("store: compacting " + fx.path + ": sync"), std::string::npos)
      << st.error().message();
  // While the folder cannot be synced no change is acknowledged.
  EXPECT_FALSE(c->Put("b", Rec{"b"}));
  EXPECT_FALSE(c->Get("b"));
  EXPECT_FALSE(c->Sync());
  fx.fs.Clear();
  const int dirSyncs = fx.fs.Calls(Op::kSyncDir);
  ASSERT_TRUE(c->Put("b", Rec{"b"}));
  EXPECT_EQ(fx.fs.Calls(Op::kSyncDir), dirSyncs + 1);
  ASSERT_TRUE(c->Put("c", Rec{"c"}));  // appends again
  EXPECT_EQ(fx.fs.Calls(Op::kSyncDir), dirSyncs + 1);
  auto disk = fx.onDisk();
  EXPECT_EQ(disk.size(), 3u);
  EXPECT_EQ(disk.at("a"), R"({"name":"2"})");
}

// A log that opening creates has its name synced before the first change
// is acknowledged; a log that was there costs no folder sync.
TEST(CollectionFaults, NewLogNameIsSyncedBeforeTheFirstAcknowledgedAppend) {
  {
    Fixture fx;
    auto c = fx.open();
    ASSERT_TRUE(c);
    const int before = fx.fs.Calls(Op::kSyncDir);
    ASSERT_TRUE(c->Put("a", Rec{"1"}));
    EXPECT_EQ(fx.fs.Calls(Op::kSyncDir), before + 1);
    ASSERT_TRUE(c->Put("b", Rec{"1"}));
    EXPECT_EQ(fx.fs.Calls(Op::kSyncDir), before + 1);
    ASSERT_TRUE(c->Close());
    auto again = fx.open();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->Put("c", Rec{"1"}));
    EXPECT_EQ(fx.fs.Calls(Op::kSyncDir), before + 1);
  }
  {
    Fixture fx;
    auto c = fx.open();
    ASSERT_TRUE(c);
    fx.fs.Fail(Op::kSyncDir);
    EXPECT_FALSE(c->Put("a", Rec{"1"}));
    EXPECT_FALSE(c->Get("a"));
    ASSERT_TRUE(c->Put("b", Rec{"1"}));
    auto disk = fx.onDisk();
    EXPECT_EQ(disk.size(), 1u);
    EXPECT_TRUE(disk.contains("b"));
  }
}

}  // namespace
}  // namespace kelb::store
