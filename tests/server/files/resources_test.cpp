// The file store on a real data directory: the record on disk, primary keys
// across reopening, lookups by uid and by hash, the blob that goes with the
// last record naming it, and uploads and deletions of one content racing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "../../cmd/proc.hpp"
#include "server/files/resources.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kelb::testing::TempDir("kelb-res");
    open();
  }
  void TearDown() override {
    if (res_) (void)res_->Close();
    res_.reset();
    fs::remove_all(dir_);
  }
  void open() {
    if (res_) (void)res_->Close();
    res_.reset();
    auto r = Resources::OpenResources(dir_);
    ASSERT_TRUE(r) << r.error().message();
    res_ = std::move(*r);
  }
  // Content and its record under uid, submitted at second t (none for
  // kUntimed).
  static constexpr int64_t kUntimed = std::numeric_limits<int64_t>::min();
  Resource add(const std::string& uid, const std::string& content, int64_t t = 1000, int64_t key = 0) {
    auto hash = res_->Blobs().PutBytes(content);
    EXPECT_TRUE(hash);
    Resource r;
    r.UID = uid.empty() ? *hash : uid;
    r.Hash = *hash;
    r.Name = "f.bin";
    r.Size = static_cast<int64_t>(content.size());
    if (t != kUntimed) r.Submitted = cot::Time::FromUnix(t);
    r.Key = key;
    EXPECT_TRUE(res_->Put(r));
    return r;
  }

  std::string dir_;
  std::unique_ptr<Resources> res_;
};

TEST_F(ResourcesTest, RecordOnDiskAndPrimaryKeysAcrossReopening) {
  Resource a = add("a", "one");
  EXPECT_EQ(a.Key, 1);
  add("b", "two", 1000, 41);  // a given key stays and moves nothing
  EXPECT_EQ(add("c", "three").Key, 2);
  open();
  EXPECT_EQ(add("d", "four").Key, 42);
  ASSERT_TRUE(res_->Delete("d"));
  ASSERT_TRUE(res_->Delete("a"));
  open();
  EXPECT_EQ(add("e", "five").Key, 42);

  std::ifstream in(fs::path(dir_) / "db" / "resources.jsonl");
  std::string line, last;
  while (std::getline(in, line))
    if (line.find("\"e\"") != std::string::npos) last = line;
  // The keys in their fixed order; zero coordinates and false flags left out.
  const char* order[] = {"\"uid\"",      "\"hash\"",       "\"name\"",       "\"mimeType\"",  "\"size\"",
                         "\"keywords\"", "\"tool\"",       "\"creatorUid\"", "\"submitter\"", "\"submitted\"",
                         "\"groups\"",   "\"expiration\"", "\"primaryKey\"", "\"package\""};
  size_t at = 0;
  for (const char* k : order) {
    size_t p = last.find(k, at);
    ASSERT_NE(p, std::string::npos) << k << " in " << last;
    at = p;
  }
  EXPECT_EQ(last.find("\"lat\""), std::string::npos);
  EXPECT_EQ(last.find("\"enrollment\""), std::string::npos);
}

TEST_F(ResourcesTest, LookupByUIDAndByHash) {
  Resource older = add("older", "same", 1000);
  Resource newer = add("newer", "same", 2000);
  const std::string h = older.Hash;
  std::string upper = h;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(res_->Get(upper)->UID, "newer");
  EXPECT_EQ(res_->Get("older")->UID, "older");
  for (std::string bad : {h.substr(0, 63), h + "0", "g" + h.substr(1)}) EXPECT_FALSE(res_->Get(bad)) << bad;
  // A record stored under the hash itself wins over newer copies.
  add("", "same", 500);
  EXPECT_EQ(res_->Get(h)->UID, h);
  EXPECT_EQ(res_->All().front().UID, "newer");
  EXPECT_EQ(res_->All().back().UID, h);
}

// A record without a submission time is the oldest, in the index that lists
// newest first and among the copies of one content, also when the index is
// rebuilt from disk.
TEST_F(ResourcesTest, RecordWithoutSubmissionTimeSortsOldest) {
  add("untimed", "same", kUntimed);
  add("newer", "same", 2000);
  add("older", "same", 1000);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> order;
    for (const Resource& r : res_->All()) order.push_back(r.UID);
    EXPECT_EQ(order, (std::vector<std::string>{"newer", "older", "untimed"})) << "pass " << pass;
    EXPECT_EQ(res_->Get(res_->Get("untimed")->Hash)->UID, "newer");
    open();
  }
}

TEST_F(ResourcesTest, BlobGoesWithTheLastRecordNamingIt) {
  Resource a = add("a", "shared");
  add("b", "shared");
  const std::string blob = res_->Blobs().Path(a.Hash);
  EXPECT_EQ(res_->Delete(a.Hash).error().message(), "store: not found");  // a hash is no uid
  EXPECT_EQ(res_->Delete("nobody").error().message(), "store: not found");
  ASSERT_TRUE(res_->Delete("a"));
  EXPECT_TRUE(fs::exists(blob));
  ASSERT_TRUE(res_->Delete("b"));
  EXPECT_FALSE(fs::exists(blob));

  // Replacing a record's content leaves no unnamed blob behind.
  Resource c = add("c", "first");
  add("c", "second");
  EXPECT_FALSE(fs::exists(res_->Blobs().Path(c.Hash)));
}

TEST_F(ResourcesTest, FailedRecordKeepsNoBlob) {
  auto stage = [&](const std::string& s) {
    size_t pos = 0;
    auto st = res_->Blobs().Stage(
        [&](char* buf, size_t n) -> Result<size_t> {
          size_t k = std::min(n, s.size() - pos);
          std::memcpy(buf, s.data() + pos, k);
          pos += k;
          return k;
        },
        0);
    EXPECT_TRUE(st);
    return std::move(*st);
  };
  auto staged = stage("lonely");
  auto r = res_->StoreStaged(staged, [](const store::Stored&) -> Result<Resource> { return Fail("no"); });
  ASSERT_FALSE(r);
  EXPECT_FALSE(res_->Blobs().Exists(staged.stored().hash));
  // Content another record names stays.
  Resource kept = add("kept", "named");
  auto again = stage("named");
  ASSERT_FALSE(res_->StoreStaged(again, [](const store::Stored&) -> Result<Resource> { return Fail("no"); }));
  EXPECT_TRUE(res_->Blobs().Exists(kept.Hash));
  // Nothing is left staged in the folder either.
  for (const auto& e : fs::directory_iterator(fs::path(dir_) / "files"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".upload-")) << e.path();
}

// Uploads of one content under new uids while each is deleted again: a
// record that is present always finds its blob.
TEST_F(ResourcesTest, UploadAndDeleteOfOneContentNeverLoseBytes) {
  const std::string content(4096, 'k');
  std::atomic<int> made{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        size_t pos = 0;
        auto staged = res_->Blobs().Stage(
            [&](char* buf, size_t n) -> Result<size_t> {
              size_t k = std::min(n, content.size() - pos);
              std::memcpy(buf, content.data() + pos, k);
              pos += k;
              return k;
            },
            0);
        ASSERT_TRUE(staged);
        std::string uid = "u" + std::to_string(t) + "-" + std::to_string(i);
        auto r = res_->StoreStaged(*staged, [&](const store::Stored& s) -> Result<Resource> {
          Resource x;
          x.UID = uid;
          x.Hash = s.hash;
          x.Size = s.size;
          return x;
        });
        ASSERT_TRUE(r);
        ++made;
        if (i % 2 == 0) ASSERT_TRUE(res_->Delete(uid));
      }
    });
  }
  for (auto& t : ts) t.join();
  const auto all = res_->All();
  EXPECT_EQ(all.size(), 120u);
  for (const auto& r : all) ASSERT_TRUE(res_->Blobs().Exists(r.Hash)) << r.UID;
}

TEST(FoldCase, UnicodeLetters) {
  EXPECT_EQ(foldCase("FLIGHT-Plan.ZIP"), "flight-plan.zip");
  EXPECT_EQ(foldCase("STRASSE"), foldCase("stra\xC3\x9F"
                                          "e"));
  EXPECT_EQ(foldCase("\xC3\x84RGER"), "\xC3\xA4rger");
}

}  // namespace
}  // namespace kelb::server
