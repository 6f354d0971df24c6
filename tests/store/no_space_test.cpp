// Writes that a real full disk refuses, in a collection and in the blob
// store: each carries the no-room identity with the platform's text (which
// names the file, for the log), nothing refused is kept, and once the room
// is back both write again and a reopened collection holds exactly what was
// acknowledged.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/no_space.hpp"
#include "helpers.hpp"
#include "store/blobs.hpp"
#include "store/collection.hpp"
#include "support/small_disk.hpp"

namespace kelb::store {
namespace {

using testing::Rec;

// On a tmpfs and on a block file system (ext4 on a loop device), where
// the room runs out by pages and by blocks.
class NoSpace : public ::testing::TestWithParam<bool> {};

TEST_P(NoSpace, FullDiskRefusalsCarryTheIdentityAndKeepNothing) {
  auto disk =
      GetParam() ? kelb::testing::SmallDisk::Loop(16 << 20) : kelb::testing::SmallDisk::Tmpfs(4 << 20);
  ASSERT_TRUE(disk) << disk.error().message();
  const std::string root = (*disk)->path();
  const std::string log = root + "/db/things.jsonl";
  auto opened = Collection<Rec>::Open(log, true);
  ASSERT_TRUE(opened) << opened.error().message();
  auto c = std::move(*opened);
  auto blobs = Blobs::Open(root + "/files");
  ASSERT_TRUE(blobs);
  ASSERT_TRUE(c.Put("before", Rec{"kept"}));
  std::set<std::string> acknowledged = {"before"};

  ASSERT_TRUE((*disk)->FillTo(0));
  // A line may still fit into the end of the log's last page: appends go
  // on until one needs a page of its own.
  Status st = Ok();
  std::string refused;
  for (int i = 0; i < 1000 && st; ++i) {
    const std::string key = "k" + std::to_string(i);
    st = c.Put(key, Rec{std::string(300, 'x')});
    if (st) {
      acknowledged.insert(key);
    } else {
      refused = key;
    }
  }
  ASSERT_FALSE(st) << "the full disk took 1000 lines";
  EXPECT_TRUE(st.error().Is(ErrNoSpace)) << st.error().message();
  EXPECT_NE(st.error().message().find(log), std::string::npos) << st.error().message();
  EXPECT_FALSE(c.Has(refused));
  // The next change rewrites the log from memory: refused the same way.
  auto again = c.Put("later", Rec{"x"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNoSpace)) << again.error().message();

  auto put = (*blobs)->PutBytes(std::string(64 << 10, 'b'));
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Is(ErrNoSpace)) << put.error().message();
  EXPECT_NE(put.error().message().find(root + "/files/.upload-"), std::string::npos) << put.error().message();
  EXPECT_EQ((*blobs)->GetUsage().files, 0);

  (*disk)->Free();
  ASSERT_TRUE(c.Put("after", Rec{"room"}));
  acknowledged.insert("after");
  auto stored = (*blobs)->PutBytes(std::string(64 << 10, 'b'));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE((*blobs)->Exists(*stored));
  ASSERT_TRUE(c.raw().Close());

  auto reopened = Collection<Rec>::Open(log, true);
  ASSERT_TRUE(reopened);
  const auto keys = reopened->Keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), acknowledged);
  EXPECT_EQ(reopened->Skipped(), 0);
}

INSTANTIATE_TEST_SUITE_P(Disks, NoSpace, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? std::string("Loop") : std::string("Tmpfs"); });

}  // namespace
}  // namespace kelb::store
