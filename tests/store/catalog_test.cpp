/*
 * Checks the table of the server's collections, opens its entries in an empty data directory and
 * tests how numeric ids are given out. The second test opens the entries in table order into one
 * vector and picks two of them by position, so it depends on that order. NextID is fed plain key
 * lists first and then a real collection.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <boost/json/value.hpp>

#include "helpers.hpp"
#include "json/value.hpp"
#include "store/blobs.hpp"
#include "store/catalog.hpp"

namespace kelb::store {
namespace {

using testing::TempDir;

TEST(Catalog, TheServersCollections) {
  const auto& all = catalog::kAll;
  std::set<std::string_view> files, names;
  int replicated = 0, volatileOnes = 0, numeric = 0, withBlobs = 0;
  for (const auto& e : all) {
    files.insert(e.file);
    names.insert(e.name);
    EXPECT_EQ(e.file, "db/" + std::string(e.name) + ".jsonl");
    replicated += !e.replicatedAs.empty();
    volatileOnes += !e.durable;
    numeric += e.numericKeys;
    withBlobs += !e.blobs.empty();
    // Compared by address: the lookup must return the table's own entry, not a copy.
    EXPECT_EQ(FindCatalogEntry(e.name), &e);
  }
  // The sets drop duplicates, so a file or name used twice would fall short of 32. A collection
  // added to the table changes the counts here.
  EXPECT_EQ(files.size(), 32u);
  EXPECT_EQ(names.size(), 32u);
  EXPECT_EQ(replicated, 19);
  EXPECT_EQ(volatileOnes, 3);
  EXPECT_EQ(numeric, 4);
  EXPECT_EQ(withBlobs, 5);
  EXPECT_EQ(all.front().name, "users");
  EXPECT_EQ(all[3].name, "revoked");
  EXPECT_EQ(all.back().name, "cluster-versions");
  EXPECT_EQ(catalog::kPlugins.replicatedAs, "profile-plugins");
  EXPECT_EQ(catalog::kOAuthTokens.recordType, catalog::kOAuthRevoked.recordType);
  EXPECT_EQ(FindCatalogEntry("nope"), nullptr);
}

TEST(Catalog, OpeningEveryCollectionInANewDataDirectory) {
  TempDir dir;
  const std::string data = dir / "data";
  std::vector<Collection<boost::json::value>> open;
  for (const auto& e : catalog::kAll) {
    auto c = OpenCataloged<boost::json::value>(data, e);
    ASSERT_TRUE(c) << e.name << ": " << c.error().message();
    EXPECT_EQ(c->raw().durable(), e.durable);
    open.push_back(std::move(*c));
  }
  EXPECT_TRUE(std::filesystem::is_directory(data + "/db"));
  for (const auto& e : catalog::kAll) {
    const std::string path = CatalogPath(data, e);
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
  }
  for (const char* folder : {"files", "profile-files", "client-logs", "iconsets", "xmpp-transfers"}) {
    EXPECT_TRUE(std::filesystem::is_directory(data + "/" + folder)) << folder;
    EXPECT_EQ(testing::Mode(data + "/" + folder), 0755u);
  }
  // A revoked token moves from one file to the other.
  auto& issued = open[15];
  // Positions 15 and 16 follow the table, since the vector was filled in its order; the path check
  // below notices when the first has shifted.
  auto& revoked = open[16];
  ASSERT_EQ(issued.raw().path(), CatalogPath(data, catalog::kOAuthTokens));
  ASSERT_TRUE(issued.Put("jti-1", boost::json::object{{"jti", "jti-1"}}));
  auto rec = issued.Get("jti-1");
  ASSERT_TRUE(rec);
  // Stored as revoked before it is deleted as issued, so that the token is at no moment in neither
  // file.
  ASSERT_TRUE(revoked.Put("jti-1", *rec));
  ASSERT_TRUE(issued.Delete("jti-1"));
  EXPECT_FALSE(issued.Has("jti-1"));
  EXPECT_TRUE(revoked.Has("jti-1"));
  for (auto& c : open) ASSERT_TRUE(c.Close());
  auto blobs = Blobs::Open(data + "/" + std::string(catalog::kResources.blobs));
  ASSERT_TRUE(blobs);
}

TEST(Catalog, NextID) {
  EXPECT_EQ(NextID(std::vector<std::string>{}), 1);
  // Compared as numbers: as text, 9 would be the largest key.
  EXPECT_EQ(NextID({"1", "2", "10", "9"}), 11);
  // None of these counts as a number; 3x is not read as 3, which would give 4.
  EXPECT_EQ(NextID({"abc", "3x", "", "-4"}), 1);
  // Leading zeros and a plus sign are accepted: the largest is 8.
  EXPECT_EQ(NextID({"007", "+8"}), 9);
  // The first key does not fit in 64 bits and is passed over, so 5 decides.
  EXPECT_EQ(NextID({"99999999999999999999", "5"}), 6);

  TempDir dir;
  auto c = OpenCataloged<boost::json::value>(dir.path(), catalog::kClientLogs);
  ASSERT_TRUE(c);
  for (int i = 1; i <= 3; ++i) {
    const auto id = NextID(*c);
    EXPECT_EQ(id, i);
    ASSERT_TRUE(c->Put(std::to_string(id), boost::json::object{}));
  }
  ASSERT_TRUE(c->Put("name", boost::json::object{}));
  ASSERT_TRUE(c->Delete("3"));
  EXPECT_EQ(NextID(*c), 3);  // the largest number is given out again
}

}  // namespace
}  // namespace kelb::store
