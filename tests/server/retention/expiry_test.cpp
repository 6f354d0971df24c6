// File expiry over a real file store: own expirations, periods for files
// and data packages, what keeps an old file, and records replaced while a
// pass runs.
#include "server/files/expiry.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/proc.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileExpiry : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kelb::testing::TempDir("kelb-expiry");
    auto r = Resources::OpenResources(root_);
    ASSERT_TRUE(r) << r.error().message();
    res_ = std::move(*r);
  }
  void TearDown() override {
    if (res_) (void)res_->Close();
    fs::remove_all(root_);
  }
  // A stored file submitted age ago; the content is its uid unless given.
  Resource file(const std::string& uid, std::chrono::hours age, std::function<void(Resource&)> tweak = {},
                std::string content = "") {
    auto hash = res_->Blobs().PutBytes(content.empty() ? uid : content);
    EXPECT_TRUE(hash);
    Resource r;
    r.UID = uid;
    r.Name = uid + ".bin";
    r.Hash = *hash;
    r.Submitted = now_ - age;
    if (tweak) tweak(r);
    EXPECT_TRUE(res_->Put(r));
    return r;
  }
  int run(const RetentionConfig& cfg) {
    ExpiryDeps d;
    d.res = res_.get();
    d.missionHashes = [this](HashViews& out) -> std::shared_ptr<const void> {
      for (const auto& h : live_) out.insert(h);
      return nullptr;
    };
    d.archivedHashes = [this] {
      ++archivedCalls_;
      return archived_;
    };
    return expireResources(d, cfg, now_);
  }
  bool present(const std::string& uid) { return res_->Get(uid).has_value(); }

  std::string root_;
  std::unique_ptr<Resources> res_;
  cot::Time now_ = cot::Now();
  HashSet live_, archived_;
  int archivedCalls_ = 0;
};

TEST_F(FileExpiry, OwnExpirationWinsOverEverythingThatKeepsOldFiles) {
  const int64_t sec = now_.UnixSeconds();
  auto used = file("used-by-mission", 1h, [&](Resource& r) { r.Expiration = sec - 1; });
  file("enrollment", 1h, [&](Resource& r) {
    r.Expiration = sec - 100;
    r.Enrollment = true;
  });
  file("this-second", 1h, [&](Resource& r) { r.Expiration = sec; });
  file("never", 24h * 400, [&](Resource& r) { r.Expiration = -1; });
  file("zero", 24h * 400);
  live_.insert(used.Hash);
  RetentionConfig cfg;  // no periods: only own expirations count
  EXPECT_EQ(run(cfg), 2);
  EXPECT_FALSE(present("used-by-mission"));
  EXPECT_FALSE(present("enrollment"));
  EXPECT_TRUE(present("this-second"));
  EXPECT_TRUE(present("never"));
  EXPECT_TRUE(present("zero"));
  EXPECT_EQ(archivedCalls_, 0);
}

TEST_F(FileExpiry, PeriodsAndWhatKeepsAnOldFile) {
  auto inMission = file("in-mission", 24h * 40);
  auto inArchive = file("in-archive", 24h * 40);
  file("old", 24h * 40);
  file("exactly-30-days", 24h * 30);
  file("young", 24h * 29);
  file("package-8-days", 24h * 8, [](Resource& r) { r.Package = true; });
  file("package-6-days", 24h * 6, [](Resource& r) { r.Package = true; });
  file("connection", 24h * 40, [](Resource& r) { r.Connection = true; });
  file("enrollment", 24h * 40, [](Resource& r) { r.Enrollment = true; });
  file("exempt", 24h * 40, [](Resource& r) { r.Keywords = std::vector<std::string>{"other", "keep"}; });
  file("not-exempt", 24h * 40, [](Resource& r) { r.Keywords = std::vector<std::string>{"keeper"}; });
  live_.insert(inMission.Hash);
  archived_.insert(inArchive.Hash);

  RetentionConfig cfg;
  cfg.fileDays = 30;
  cfg.packageDays = 7;
  cfg.exemptKeywords = {"KEEP"};
  EXPECT_EQ(run(cfg), 3);
  for (const char* gone : {"old", "package-8-days", "not-exempt"}) EXPECT_FALSE(present(gone)) << gone;
  for (const char* kept : {"in-mission", "in-archive", "exactly-30-days", "young", "package-6-days",
                           "connection", "enrollment", "exempt"})
    EXPECT_TRUE(present(kept)) << kept;
  // The archive's hashes are read once per pass, however many old files.
  EXPECT_EQ(archivedCalls_, 1);

  // Without a period of their own, packages follow fileDays.
  file("package-31-days", 24h * 31, [](Resource& r) { r.Package = true; });
  cfg.packageDays = 0;
  EXPECT_EQ(run(cfg), 1);
  EXPECT_FALSE(present("package-31-days"));
  EXPECT_TRUE(present("package-6-days"));
}

TEST_F(FileExpiry, BothPeriodsZeroRemoveNothingByAge) {
  file("ancient", 24h * 5000);
  file("ancient-package", 24h * 5000, [](Resource& r) { r.Package = true; });
  RetentionConfig cfg;
  cfg.fileDays = 0;
  cfg.packageDays = 0;
  EXPECT_EQ(run(cfg), 0);
  cfg.fileDays = -3;
  EXPECT_EQ(run(cfg), 0);
  // A period no clock can reach keeps everything too.
  cfg.fileDays = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(run(cfg), 0);
  EXPECT_TRUE(present("ancient"));
  EXPECT_TRUE(present("ancient-package"));
}

TEST_F(FileExpiry, TheBlobGoesWithTheLastRecordNamingIt) {
  auto a = file("copy-a", 24h * 40, {}, "same bytes");
  file("copy-b", 24h * 2, {}, "same bytes");
  RetentionConfig cfg;
  cfg.fileDays = 30;
  EXPECT_EQ(run(cfg), 1);
  EXPECT_TRUE(res_->Blobs().Exists(a.Hash));
  now_ = now_ + 24h * 40;
  EXPECT_EQ(run(cfg), 1);
  EXPECT_FALSE(res_->Blobs().Exists(a.Hash));
}

// A record replaced after the pass judged it (a new upload under the uid,
// an expiration moved on) is judged again and stays.
TEST_F(FileExpiry, ARecordChangedSinceItWasJudgedStays) {
  const int64_t sec = now_.UnixSeconds();
  // Newest first: the first old file builds the live set, and the two
  // behind it change meanwhile.
  file("trigger", 24h * 31);
  file("moved", 24h * 35, [&](Resource& r) { r.Expiration = sec - 10; });
  file("replaced", 24h * 40);
  RetentionConfig cfg;
  cfg.fileDays = 30;
  ExpiryDeps d;
  d.res = res_.get();
  // The live-mission set is built once the first old file is judged: the
  // changes land between the judging and the deletion.
  bool changed = false;
  d.missionHashes = [&](HashViews&) -> std::shared_ptr<const void> {
    if (!changed) {
      changed = true;
      EXPECT_TRUE(res_->Update("moved", [&](Resource& r) {
        r.Expiration = sec + 3600;
        return Ok();
      }));
      auto h = res_->Blobs().PutBytes("new content");
      Resource fresh;
      fresh.UID = "replaced";
      fresh.Name = "replaced.bin";
      fresh.Hash = *h;
      fresh.Submitted = now_;
      EXPECT_TRUE(res_->Put(fresh));
    }
    return nullptr;
  };
  EXPECT_EQ(expireResources(d, cfg, now_), 1);
  EXPECT_FALSE(present("trigger"));
  ASSERT_TRUE(present("moved"));
  EXPECT_EQ(res_->Get("moved")->Expiration, sec + 3600);
  ASSERT_TRUE(present("replaced"));
  EXPECT_EQ(res_->Get("replaced")->Submitted, now_);
}

}  // namespace
}  // namespace kelb::server
