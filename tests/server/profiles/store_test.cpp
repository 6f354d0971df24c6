// The app repository's store on its own: defaults, order, restarts, and
// the preference class words.
#include <gtest/gtest.h>

#include <filesystem>

#include "../../cmd/proc.hpp"
#include "server/profiles/profiles.hpp"

namespace kelb::server::testing {
namespace {

namespace fs = std::filesystem;

TEST(ProfileStore, DefaultsOrderAndRestart) {
  const std::string dir = kelb::testing::TempDir("kelb-profiles");
  auto p = Profiles::OpenProfiles(dir);
  ASSERT_TRUE(p) << p.error().message();
  // Taken before the put, so that the time stamped by the store can be bounded from both sides.
  const cot::Time before = cot::Time::Now();

  ProfileItem pref;
  pref.Key = "locationCallsign";
  pref.Value = "Alpha";
  auto [stored, st] = (*p)->PutItem(pref);
  ASSERT_TRUE(st);
  EXPECT_EQ(stored.ID.size(), 36u);
  EXPECT_EQ(stored.Kind, "pref");
  EXPECT_EQ(stored.Class, "String");
  EXPECT_GE(stored.Updated, before);
  EXPECT_LE(stored.Updated, cot::Time::Now());

  ProfileItem file;
  file.Kind = "file";
  file.Name = "a.txt";
  auto [f, fst] = (*p)->PutItem(file);
  ASSERT_TRUE(fst);
  EXPECT_EQ(f.Class, "") << "a file item has no class";
  EXPECT_NE(f.ID, stored.ID);

  // An empty id asks the store to make one. All packages share one hash, which the UsesHash checks
  // below rely on.
  auto plugin = [&](std::string id, std::string name) {
    Plugin pkg;
    pkg.ID = std::move(id);
    pkg.Name = std::move(name);
    pkg.Hash = std::string(64, 'a');
    auto [out, pst] = (*p)->PutPlugin(pkg);
    EXPECT_TRUE(pst);
    return out;
  };
  const Plugin z = plugin("", "Zulu");
  EXPECT_EQ(z.ID.size(), 36u);
  EXPECT_EQ(z.Platform, "") << "nothing else is filled";
  plugin("b2", "beta");
  plugin("b1", "beta");
  plugin("a1", "Alpha");
  // Read after the last put, so that the listings must leave it equal and the deletes must raise
  // it.
  const uint64_t gen = (*p)->Generation();
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& pkg : (*p)->Plugins()) out.push_back(pkg.Name + "/" + pkg.ID);
    return out;
  };
  // Names sort by byte value, which puts Zulu before beta as capitals come first. Equal names fall
  // back to the ID, so b1 precedes b2 although it was stored later.
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha/a1", "Zulu/" + z.ID, "beta/b1", "beta/b2"}));
  EXPECT_EQ((*p)->Generation(), gen) << "reading changes nothing";
  // The stored hash is in small letters, so hashes are compared without regard to case.
  EXPECT_TRUE((*p)->UsesHash(std::string(64, 'A')));
  EXPECT_FALSE((*p)->UsesHash(std::string(64, 'b')));

  // Deleting an unknown ID counts as success, so a repeated delete is no error.
  EXPECT_TRUE((*p)->DeleteItem("no-such-id"));
  EXPECT_TRUE((*p)->DeletePlugin("no-such-id"));
  EXPECT_TRUE((*p)->DeletePlugin("a1"));
  EXPECT_GT((*p)->Generation(), gen);
  (*p)->Close();
  // The first store is closed and destroyed before the same directory is opened again, so what
  // follows can only come from disk.
  p->reset();

  auto again = Profiles::OpenProfiles(dir);
  ASSERT_TRUE(again);
  // The preference and the file are both there, and of the four packages only a1 was deleted.
  EXPECT_EQ((*again)->Items().size(), 2u);
  EXPECT_EQ((*again)->Plugins().size(), 3u);
  auto items = (*again)->Items();
  // Looked up by ID, since this test settles no order for items.
  auto it = std::find_if(items.begin(), items.end(), [&](const ProfileItem& i) { return i.ID == stored.ID; });
  ASSERT_NE(it, items.end());
  EXPECT_EQ(it->Value, "Alpha");
  // An exact match: writing and reading the time back must not round it.
  EXPECT_EQ(it->Updated, stored.Updated);
  (*again)->Close();
  fs::remove_all(dir);
}

// Short words match in any case, but a full class name must be spelled exactly. Thus INT becomes
// Integer, while "Class java.lang.Long" falls back to String as unknown words do. double maps to
// Float.
TEST(ProfileStore, JavaClass) {
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"class java.lang.Integer", "class java.lang.Integer"},
      {"Integer", "class java.lang.Integer"},
      {"INT", "class java.lang.Integer"},
      {"int", "class java.lang.Integer"},
      {"long", "class java.lang.Long"},
      {"java.lang.Long", "class java.lang.Long"},
      {"float", "class java.lang.Float"},
      {"double", "class java.lang.Float"},
      {"boolean", "class java.lang.Boolean"},
      {"Short", "class java.lang.String"},
      {"", "class java.lang.String"},
      {"java.lang.String", "class java.lang.String"},
      {"Class java.lang.Long", "class java.lang.String"},
      {"class JAVA.LANG.Long", "class java.lang.String"},
  };
  for (const auto& c : cases) EXPECT_EQ(javaClass(c.word), c.want) << c.word;
}

}  // namespace
}  // namespace kelb::server::testing
