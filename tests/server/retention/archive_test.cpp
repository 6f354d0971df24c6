// The mission archive over real stores: the activity rule, what is never
// archived, items moving out and back, restore refusals, entry removal and
// id reuse, and the re-check that keeps an edited mission in place.
#include "server/missions/archive.hpp"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "cmd/proc.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kelb::testing::TempDir("kelb-archive");
    auto ms = Missions::OpenMissions(root_);
    ASSERT_TRUE(ms) << ms.error().message();
    ms_ = std::move(*ms);
    auto a = MissionArchive::openMissionArchive(root_, *ms_, {});
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::move(*a);
  }
  void TearDown() override {
    if (a_) (void)a_->Close();
    if (ms_) (void)ms_->Close();
    fs::remove_all(root_);
  }
  // A mission created createdAgo; a subscription made subAgo (none when 0).
  void mission(const std::string& name, std::chrono::hours createdAgo, std::chrono::hours subAgo = {},
               std::string tool = "public") {
    ASSERT_TRUE(ms_->Upsert(name, [&](Mission& m, bool) -> Status {
      m.Name = name;
      m.GUID = "guid-" + name;
      m.Tool = tool;
      m.Created = now_ - createdAgo;
      if (subAgo.count() > 0)
        m.Subs.push_back(MissionSub{"dev-1", "alice", "MISSION_SUBSCRIBER", now_ - subAgo});
      m.Contents.push_back(MissionContent{"file-" + name,
                                          std::string(64, 'a' + static_cast<char>(name.size() % 6)),
                                          "",
                                          now_ - createdAgo,
                                          {}});
      return Ok();
    }));
  }
  MissionArchiveConfig cfg(double after, bool byContent = false, bool bySubs = false) {
    MissionArchiveConfig c;
    c.afterNoActivityDays = after;
    c.byNoContentActivity = byContent;
    c.byNoSubscriptionActivity = bySubs;
    return c;
  }

  std::string root_;
  std::unique_ptr<Missions> ms_;
  std::unique_ptr<MissionArchive> a_;
  cot::Time now_ = cot::Now();
};

TEST_F(Archive, ActivityRuleFollowsTheFlags) {
  struct Case {
    bool byContent, bySubs, archived;
  };
  // Created 10 days ago, subscribed 2 days ago, no changes; a 5-day rule.
  for (const Case& c : {Case{true, false, true}, Case{false, true, false}, Case{true, true, false},
                        Case{false, false, false}}) {
    mission("alpha", 24h * 10, 24h * 2);
    a_->runMissionArchive(cfg(5, c.byContent, c.bySubs), now_);
    EXPECT_EQ(!ms_->Get("alpha").has_value(), c.archived) << c.byContent << c.bySubs;
    for (const auto& rec : a_->list()) ASSERT_TRUE(a_->Records().Delete(std::to_string(rec.ID)));
    (void)ms_->Delete("alpha");
  }
  // The zero rule archives nothing, and neither does one beyond any clock.
  mission("old", 24h * 1000);
  for (double never : {0.0, -1.0, 1e300, kMaxArchiveDays + 1}) {
    a_->runMissionArchive(cfg(never), now_);
    EXPECT_TRUE(ms_->Get("old")) << never;
  }
}

TEST_F(Archive, NeverArchivedMissions) {
  mission("exchecktemplates", 24h * 100, {}, "public");
  mission("report-1", 24h * 100, {}, "CITRAP");
  mission("report-2", 24h * 100, {}, "citrap");
  mission("report-3", 24h * 100, {}, "CiTrap");
  a_->runMissionArchive(cfg(5), now_);
  for (const char* kept : {"exchecktemplates", "report-1", "report-2", "report-3"})
    EXPECT_TRUE(ms_->Records().Has(kept)) << kept;
  EXPECT_TRUE(a_->list().empty());
  // Only the exact name is spared.
  ASSERT_TRUE(ms_->Delete("exchecktemplates"));
  mission("ExCheckTemplates", 24h * 100, {}, "public");
  a_->runMissionArchive(cfg(5), now_);
  EXPECT_FALSE(ms_->Records().Has("ExCheckTemplates"));
  EXPECT_EQ(a_->list().size(), 1u);
}

TEST_F(Archive, ItemsMoveOutAndBackWithOneChange) {
  mission("bravo", 24h * 10);
  ms_->SetCoT("bravo", "item-1", "<event uid=\"item-1\"/>");
  ms_->SetCoT("bravo", "item-2", "<event uid=\"item-2\"/>");
  ms_->SetCoT("bravo2", "item-3", "<event uid=\"item-3\"/>");
  const size_t changesBefore = ms_->Get("bravo")->Changes.size();

  a_->runMissionArchive(cfg(5), now_);
  ASSERT_FALSE(ms_->Get("bravo"));
  auto list = a_->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, 1);
  EXPECT_EQ(list[0].Name, "bravo");
  EXPECT_EQ(list[0].GUID, "guid-bravo");
  ASSERT_EQ(list[0].CoT.size(), 2u);
  EXPECT_EQ(list[0].CoT.at("item-2"), "<event uid=\"item-2\"/>");
  EXPECT_FALSE(ms_->CoT("bravo", "item-1"));
  EXPECT_TRUE(ms_->CoT("bravo2", "item-3"));  // another mission's prefix-alike items stay
  // The file it lists is still held.
  EXPECT_EQ(a_->archivedHashes().size(), 1u);

  // A mission of the same name in another case blocks the restore.
  mission("BRAVO", 1h);
  auto refused = a_->restoreMission(1, "kelb-tak-node");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "a mission named bravo already exists");
  EXPECT_EQ(a_->list().size(), 1u);
  ASSERT_TRUE(ms_->Delete("BRAVO"));

  auto unknown = a_->restoreMission(99, "kelb-tak-node");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no archived mission with that id");

  auto back = a_->restoreMission(1, "kelb-tak-node");
  ASSERT_TRUE(back) << back.error().message();
  auto m = ms_->Get("bravo");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Changes.size(), changesBefore + 1);
  EXPECT_EQ(m->Changes.back().Type, "CHANGE");
  EXPECT_EQ(m->Changes.back().CreatorUID, "kelb-tak-node");
  EXPECT_EQ(m->Contents.size(), 1u);
  EXPECT_EQ(ms_->CoT("bravo", "item-1"), "<event uid=\"item-1\"/>");
  EXPECT_EQ(ms_->CoT("bravo", "item-2"), "<event uid=\"item-2\"/>");
  EXPECT_TRUE(a_->list().empty());
  EXPECT_TRUE(a_->archivedHashes().empty());
}

TEST_F(Archive, OldEntriesGoAndTheNewestIdIsGivenAgain) {
  for (const char* n : {"m1", "m2", "m3"}) mission(n, 24h * 10);
  a_->runMissionArchive(cfg(5), now_ - 24h * 3);  // archived three days ago
  ASSERT_EQ(a_->list().size(), 3u);
  MissionArchiveConfig c;
  c.removeAfterDays = 2.5;
  a_->runMissionArchive(c, now_);
  EXPECT_TRUE(a_->list().empty());

  mission("m4", 24h * 10);
  mission("m5", 24h * 10);
  a_->runMissionArchive(cfg(5), now_);
  auto list = a_->list();
  ASSERT_EQ(list.size(), 2u);
  ASSERT_TRUE(a_->Records().Delete("2"));
  mission("m6", 24h * 10);
  a_->runMissionArchive(cfg(5), now_);
  std::set<int64_t> ids;
  for (const auto& r : a_->list()) ids.insert(r.ID);
  EXPECT_EQ(ids, (std::set<int64_t>{1, 2}));

  // A removal period no clock can reach removes nothing.
  c.removeAfterDays = 1e300;
  a_->runMissionArchive(c, now_ + 24h * 365 * 50);
  EXPECT_EQ(a_->list().size(), 2u);
}

// Under the archive lock the mission is read again: one used since the
// pass's snapshot, or one another pass already moved, stays as it is.
TEST_F(Archive, AMissionUsedOrMovedMeanwhileIsLeftAlone) {
  mission("charlie", 24h * 10);
  const cot::Time cutoff = now_ - 24h * 5;
  ASSERT_TRUE(ms_->Update("charlie", [&](Mission& m) -> Status {
    m.Subs.push_back(MissionSub{"dev-2", "bob", "MISSION_SUBSCRIBER", now_});
    return Ok();
  }));
  auto r = a_->archiveMission("charlie", cfg(5), cutoff, now_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_TRUE(ms_->Get("charlie"));
  EXPECT_TRUE(a_->list().empty());

  mission("delta", 24h * 10);
  auto first = a_->archiveMission("delta", cfg(5), cutoff, now_);
  auto second = a_->archiveMission("delta", cfg(5), cutoff, now_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(a_->list().size(), 1u);
}

}  // namespace
}  // namespace kelb::server
