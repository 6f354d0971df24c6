// The device profile store on a real data directory: records on disk, which
// profiles apply to whom, the files chosen for a package, folder walks that
// never leave the profiles folder, and blobs that go with their last record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../../cmd/proc.hpp"
#include "server/provisioning/device_profiles.hpp"
#include "store/blobs.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// search in the test, not as an error here.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The parent folders come first because an output stream creates none. The temporary stream closes
// at the end of its statement, so the data is written out before the test goes on.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class DeviceProfileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kelb::testing::TempDir("kelb-devprof");
    open();
  }
  void TearDown() override {
    if (st_) st_->Close();
    st_.reset();
    fs::remove_all(dir_);
  }
  // Serves the first start and a restart within a test. The old store is closed and destroyed
  // before the same directory is opened again, so what a test sees afterwards was read from disk.
  void open() {
    if (st_) st_->Close();
    st_.reset();
    auto s = DeviceProfiles::openDeviceProfiles(dir_);
    ASSERT_TRUE(s) << s.error().message();
    st_ = std::move(*s);
  }
  // Both apply flags come from an exact comparison, so "Tool" and "tool" alike leave them off. The
  // result is the stored profile with its assigned ID, which upload needs.
  DeviceProfile make(const std::string& name, const std::string& type = "Connection",
                     std::vector<std::string> groups = {}, const std::string& tool = "") {
    DeviceProfile p;
    p.Name = name;
    p.Active = true;
    p.Type = type;
    p.ApplyOnConnect = type == "Connection";
    p.ApplyOnEnrollment = type == "Enrollment";
    p.Tool = tool;
    p.Groups = std::move(groups);
    auto made = st_->create(p);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : p;
  }
  DeviceProfileFile upload(int64_t profile, const std::string& name, const std::string& content) {
    // The source hands over one chunk of at most n bytes and then 0 as the end mark, so it suits
    // content that fits into a single read.
    auto src = [&content, done = false](char* buf, size_t n) mutable -> Result<size_t> {
      if (done) return size_t{0};
      done = true;
      std::memcpy(buf, content.data(), std::min(n, content.size()));
      return std::min(n, content.size());
    };
    auto staged = st_->Blobs().Stage(src, 0);
    EXPECT_TRUE(staged);
    auto f = st_->addFile(profile, name, *staged);
    EXPECT_TRUE(f) << f.error().message();
    return *f;
  }
  std::vector<std::string> names(const std::vector<ProfileFileRef>& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(r.name);
    return out;
  }
  fs::path profiles() const { return fs::path(dir_) / "profiles"; }

  std::string dir_;
  std::unique_ptr<DeviceProfiles> st_;
};

TEST(CleanRelPath, CleansOrRefuses) {
  // An empty want means refused. Climbs at the front are dropped, so "../../etc" becomes "etc",
  // but a path with nothing left, such as "a/../..", is refused, and so is a name that merely
  // begins with two dots.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"a\\b", "a/b"},      {"/a/b/", "a/b"}, {"a/./b", "a/b"}, {"../x", "x"},
      {"../../etc", "etc"}, {"", {}},         {"/", {}},        {".", {}},
      {"..hidden", {}},     {"..", {}},       {"a/../..", {}},  {"maps//north", "maps/north"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanRelPath(c.in), c.want) << c.in;
}

TEST(ProfileApplies, ByGroupWithoutCaseAndOnlyWhenActive) {
  DeviceProfile p;
  p.Active = true;
  // A profile without groups applies even to a user who has none.
  EXPECT_TRUE(profileApplies({}, p));
  p.Groups = {"Blue"};
  std::vector<std::string> blue{"blue"}, red{"Red"};
  EXPECT_TRUE(profileApplies(blue, p));
  EXPECT_FALSE(profileApplies(red, p));
  p.Active = false;
  EXPECT_FALSE(profileApplies(blue, p));
}

TEST(ProfileNames, LengthAndControlCharacters) {
  // 128 is the longest name accepted. Further down, 0x7f is the DEL control character and 0xff
  // 0xfe is not valid UTF-8, while the two-byte letter in the last name is allowed.
  EXPECT_TRUE(validProfileName(std::string(128, 'a')));
  EXPECT_FALSE(validProfileName(std::string(129, 'a')));
  EXPECT_FALSE(validProfileName(""));
  EXPECT_FALSE(validProfileName("a\nb"));
  EXPECT_FALSE(validProfileName("a\x7f"));
  EXPECT_FALSE(validProfileName("\xff\xfe"));
  EXPECT_TRUE(validProfileName("Karte \xc3\xa4"));
}

TEST(GroupVector, BitsFirstTrailingZerosCut) {
  // 0b101 reads the same from both ends, so the order is settled by the last case: the lowest bit
  // of the second word is bit 64 and follows 64 zeros.
  uint64_t w[] = {0b101};
  EXPECT_EQ(groupVectorOf(w), "101");
  uint64_t none[] = {0, 0};
  EXPECT_EQ(groupVectorOf(none), "");
  uint64_t second[] = {0, 1};
  EXPECT_EQ(groupVectorOf(second), std::string(64, '0') + "1");
}

TEST_F(DeviceProfileStore, RecordsOnDiskSurviveReopeningAndBadLinesAreSkipped) {
  DeviceProfile a = make("Field", "Tool", {"Blue"}, "atak");
  make("Maps");
  EXPECT_EQ(a.ID, 1);
  const std::string line = readAll(fs::path(dir_) / "db" / "device-profiles.jsonl");
  EXPECT_NE(line.find(R"("v":{"id":1,"name":"Field","active":true,"applyOnEnrollment":false,)"
                      R"("applyOnConnect":false,"type":"Tool","updated":")"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("tool":"atak","groupNames":["Blue"]})"), std::string::npos) << line;
  // Neither profile names a folder, and an empty list is left out of the record altogether.
  EXPECT_EQ(line.find("directories"), std::string::npos);
  struct stat sb;
  ASSERT_EQ(::stat((fs::path(dir_) / "db" / "device-profiles.jsonl").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600);
  EXPECT_TRUE(fs::is_directory(fs::path(dir_) / "profile-files"));
  // Append mode keeps the two good records in front of the broken line. The store is still open at
  // this point; the reopening below is what reads the line.
  std::ofstream(fs::path(dir_) / "db" / "device-profiles.jsonl", std::ios::app) << "{not json\n";
  open();
  EXPECT_EQ(st_->All().size(), 2u);
  ASSERT_TRUE(st_->byName("FIELD"));
  EXPECT_EQ(st_->byName("FIELD")->ID, 1);
  // Differs from the stored "Maps" only in case.
  EXPECT_FALSE(st_->create(DeviceProfile{.Name = "maps"}));
}

TEST_F(DeviceProfileStore, SelectionByKindToolGroupsAndTime) {
  auto conn = make("conn");
  auto enroll = make("enroll", "Enrollment");
  auto tool = make("tool", "Tool", {}, "atak");
  // Lower-case "tool" sets neither apply flag and no tool is named, so l.txt turns up in none of
  // the lists below.
  auto lower = make("lower", "tool");
  auto red = make("red", "Connection", {"Red"});
  upload(conn.ID, "c.txt", "c");
  upload(enroll.ID, "e.txt", "e");
  upload(tool.ID, "t.txt", "t");
  upload(lower.ID, "l.txt", "l");
  upload(red.ID, "r.txt", "r");
  std::vector<std::string> none;
  // The arguments are enrollment instead of connection, the tool, the user's groups and a cutoff
  // time, where an empty time means no cutoff. Naming a tool gives that tool's files alone,
  // without those of the connection profiles.
  EXPECT_EQ(names(st_->selectProfileFiles(false, "", none, {})), (std::vector<std::string>{"c.txt"}));
  EXPECT_EQ(names(st_->selectProfileFiles(true, "", none, {})), (std::vector<std::string>{"e.txt"}));
  EXPECT_EQ(names(st_->selectProfileFiles(false, "ATAK", none, {})), (std::vector<std::string>{"t.txt"}));
  std::vector<std::string> redGroup{"red"};
  EXPECT_EQ(names(st_->selectProfileFiles(false, "", redGroup, {})),
            (std::vector<std::string>{"c.txt", "r.txt"}));

  // An hour ago: old files go unless their profile was saved since; folder
  // files by their own time only.
  write(profiles() / "maps" / "a.kml", "old");
  write(profiles() / "maps" / "north" / "b.kml", "new");
  const auto yesterday = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(profiles() / "maps" / "a.kml", yesterday);
  // Saving makes the profile newer than the cutoff, but that does not carry over to its folder:
  // a.kml is a day old and stays out until the call without a cutoff.
  ASSERT_TRUE(st_->change(conn.ID, [](DeviceProfile& p) {
    p.Directories = {"maps"};
    return Ok();
  }));
  const cot::Time hourAgo = cot::Time::Now() - std::chrono::hours(1);
  EXPECT_EQ(names(st_->selectProfileFiles(false, "", none, hourAgo)),
            (std::vector<std::string>{"c.txt", "maps/north/b.kml"}));
  EXPECT_EQ(names(st_->selectProfileFiles(false, "", none, {})),
            (std::vector<std::string>{"c.txt", "maps/a.kml", "maps/north/b.kml"}));
}

TEST_F(DeviceProfileStore, OneEntryPerNameTheLaterOne) {
  auto a = make("a");
  auto b = make("b");
  upload(a.ID, "x.kml", "from a");
  upload(b.ID, "x.kml", "from b");
  upload(a.ID, "y.kml", "y");
  auto refs = st_->selectProfileFiles(false, "", {}, {});
  // The files arrive as x and y from a, then x from b. The later x drops the earlier one and keeps
  // its own place, so y comes first.
  EXPECT_EQ(names(refs), (std::vector<std::string>{"y.kml", "x.kml"}));
  auto files = st_->readProfileFiles(refs, 0);
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)[1].Data, "from b");
  // The limit counts the sum: "y" has 1 byte and "from b" has 6, together 7, though neither alone
  // is over 6. The limit of 0 above means none.
  auto big = st_->readProfileFiles(refs, 6);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrProfileTooLarge));
}

TEST_F(DeviceProfileStore, FolderWalksStayBeneathProfiles) {
  write(profiles() / "maps" / "a.kml", "a");
  write(profiles() / "maps" / "north" / "b.kml", "b");
  write(fs::path(dir_) / "secret.txt", "secret");
  fs::create_directories(fs::path(dir_) / "outside");
  write(fs::path(dir_) / "outside" / "o.txt", "o");
  fs::create_symlink(fs::path(dir_) / "secret.txt", profiles() / "maps" / "leak.txt");
  fs::create_symlink(profiles() / "maps" / "a.kml", profiles() / "maps" / "inside.kml");
  fs::create_symlink(fs::path(dir_) / "outside", profiles() / "linked");
  EXPECT_EQ(st_->validProfileDirectories(), (std::vector<std::string>{"maps", "maps/north"}));
  std::vector<std::string> rels;
  // The last three add no file: a link that leads out, a climb, and a folder that does not exist.
  // None of them stops the walk or spoils the result for "maps".
  std::vector<std::string> dirs{"maps", "linked", "../outside", "missing"};
  for (const auto& f : st_->profileDirectoryFiles(dirs)) rels.push_back(f.rel);
  // A link is judged by its target: inside.kml points to a file beneath profiles and is listed
  // under its own name, while leak.txt points outside and is left out.
  EXPECT_EQ(rels, (std::vector<std::string>{"maps/a.kml", "maps/inside.kml", "maps/north/b.kml"}));
}

TEST_F(DeviceProfileStore, BlobsGoWithTheirLastRecord) {
  auto a = make("a");
  auto b = make("b");
  auto fa = upload(a.ID, "one.txt", "shared");
  auto fb = upload(b.ID, "two.txt", "shared");
  // Equal content has an equal hash, so both records share one blob, which has to outlive the
  // first deletion.
  ASSERT_TRUE(st_->deleteFile(fa));
  EXPECT_TRUE(st_->Blobs().Exists(fb.Hash));
  ASSERT_TRUE(st_->deleteFile(fb));
  EXPECT_FALSE(st_->Blobs().Exists(fb.Hash));

  // A replaced upload keeps its id and leaves no blob behind.
  auto first = upload(a.ID, "a.kml", "first");
  // The same name in the same profile counts as a replacement, not as a second file.
  auto second = upload(a.ID, "a.kml", "second");
  EXPECT_EQ(first.ID, second.ID);
  EXPECT_EQ(st_->filesOf(a.ID).size(), 1u);
  EXPECT_FALSE(st_->Blobs().Exists(first.Hash));
  EXPECT_TRUE(st_->Blobs().Exists(second.Hash));
  // Removing a profile takes its file records along, and with them the blobs that no other record
  // uses.
  ASSERT_TRUE(st_->remove(a));
  EXPECT_FALSE(st_->Blobs().Exists(second.Hash));
  EXPECT_TRUE(st_->filesOf(a.ID).empty());
}

}  // namespace
}  // namespace kelb::server
