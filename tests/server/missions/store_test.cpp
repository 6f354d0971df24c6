// The mission record on disk and the mission store over a real data
// directory: field order and left-out keys, names under Unicode case
// folding, the change log bound, the item cache keys, unreadable lines and
// records, the size bound, and GUID lookups that follow replicated writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../cmd/proc.hpp"
#include "json/codec.hpp"
#include "json/value.hpp"
#include "server/missions/missions.hpp"
#include "store/catalog.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that two reads of a file can be compared byte for byte. A file that
// cannot be opened gives an empty string, not a failure.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Fixture that gives a test its own data directory with a store opened on it. Tests call open()
// again halfway through to drop the store object and see what the files alone bring back.
class MissionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kelb::testing::TempDir("kelb-missions");
    open();
  }
  // The store is closed and released before its directory is removed. ms_ may be null here,
  // because some tests reset it and an open() that fails leaves it empty.
  void TearDown() override {
    if (ms_) (void)ms_->Close();
    ms_.reset();
    fs::remove_all(dir_);
  }
  // Closes the current store before opening another on the same directory, so two stores do not
  // hold the same files. Settings made on the old object, such as the size bound, have to be made
  // again. A failed ASSERT leaves this function but not the calling test, which then goes on with
  // a null ms_.
  void open() {
    if (ms_) (void)ms_->Close();
    ms_.reset();
    auto m = Missions::OpenMissions(dir_, {.log = [](std::string_view) {}});
    ASSERT_TRUE(m) << m.error().message();
    ms_ = std::move(*m);
  }
  // Adds a mission that must be new: the callback fails the test if Upsert found a record under
  // this name, which includes a name that differs in case alone. Without a guid the mission gets
  // one from its name, so "alpha" has "guid-alpha".
  void create(const std::string& name, const std::string& guid = {}) {
    auto r = ms_->Upsert(name, [&](Mission& m, bool exists) -> Status {
      EXPECT_FALSE(exists);
      m.Name = name;
      m.GUID = guid.empty() ? "guid-" + name : guid;
      return Ok();
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  // The collection file of the mission records. It holds one JSON object per line, with the key
  // under "k" and the record under "v"; some tests write such lines by hand.
  fs::path file() const { return fs::path(dir_) / "db" / "missions.jsonl"; }

  std::string dir_;
  std::unique_ptr<Missions> ms_;
};

// The keys of a JSON object in the order they stand.
std::vector<std::string> keysOf(std::string_view text) {
  std::vector<std::string> out;
  json::Reader r(text);
  EXPECT_TRUE(r.BeginObject());
  bool more = false;
  std::string scratch;
  std::string_view name;
  // A failed read ends the loop through the return value, the end of the object through more. The
  // value has to be skipped before the next name can be read, and the name is copied because it is
  // a view.
  while (r.NextMember(more, scratch, name) && more) {
    out.emplace_back(name);
    EXPECT_TRUE(r.Skip());
  }
  return out;
}

TEST_F(MissionStore, RecordFieldsInOrderWithLeftOutKeys) {
  Mission m;
  m.Name = "alpha";
  // 1700000000 seconds is 22:13:20 on 2023-11-14, and the 500000000 nanoseconds become ".5": the
  // fraction is written without trailing zeros.
  m.Created = cot::Time::FromUnix(1700000000, 500000000);
  auto text = json::Encode(m);
  ASSERT_TRUE(text);
  // Empty lists such as keywords and groups still have their keys. The keys missing here are those
  // of the optional fields, which are filled further down to show where they go.
  EXPECT_EQ(keysOf(*text), (std::vector<std::string>{
                               "name",       "guid",        "description",    "chatRoom",     "baseLayer",
                               "bbox",       "path",        "classification", "tool",         "keywords",
                               "creatorUid", "creatorUser", "created",        "groups",       "defaultRole",
                               "inviteOnly", "expiration",  "contents",       "items",        "subs",
                               "invites",    "logs",        "changes",        "externalData", "nextSeq"}));
  EXPECT_NE(text->find(R"("created":"2023-11-14T22:13:20.5Z")"), std::string::npos) << *text;

  m.PasswordHash = "h";
  m.Parent = "p";
  m.Origin = "fed";
  m.Feeds.push_back({});
  m.MapLayers.push_back({});
  m.Layers.push_back({});
  m.Properties["k"] = "v";
  MissionChange c;
  c.Type = "ADD_CONTENT";
  c.Item = MissionItem{};
  // Pushed directly and not through addChange, so the change keeps sequence number 0 and the zero
  // time, which is written as year 1.
  m.Changes.push_back(c);
  text = json::Encode(m);
  ASSERT_TRUE(text);
  auto keys = keysOf(*text);
  // passwordHash goes in after expiration, at index 16, and so takes index 17, where contents
  // stood before.
  EXPECT_EQ(keys[17], "passwordHash");
  EXPECT_EQ(std::vector<std::string>(keys.end() - 7, keys.end()),
            (std::vector<std::string>{"parent", "federatedFrom", "feeds", "mapLayers", "layers", "properties",
                                      "nextSeq"}));
  // A change carries only the attachment it has; an empty content uid is left out.
  EXPECT_NE(
      text->find(
          R"("changes":[{"seq":0,"type":"ADD_CONTENT","timestamp":"0001-01-01T00:00:00Z","creatorUid":"","item":{)"),
      std::string::npos)
      << *text;
}

TEST_F(MissionStore, NullAndEmptyListsReadAlike) {
  for (const char* list : {"null", "[]"}) {
    // The doubled braces are literal ones, and {0} is used three times. The first round decodes
    // {"name":"a","keywords":null,"groups":null,"contents":null}.
    auto m = json::DecodeAs<Mission>(
        fmt::format(R"({{"name":"a","keywords":{0},"groups":{0},"contents":{0}}})", list));
    ASSERT_TRUE(m) << list;
    EXPECT_TRUE(m->Keywords.empty());
    EXPECT_TRUE(m->Groups.empty());
    EXPECT_TRUE(m->Contents.empty());
  }
}

TEST_F(MissionStore, NamesIgnoreCaseUnderSimpleFolding) {
  struct Case {
    std::string stored, asked;
  };
  // The rows go beyond plain lower-casing. The digraph has an upper-case and a title-case form
  // that must both match the stored one. In the last row the stored final sigma must match a
  // capital sigma, although the lower case of that capital is the other sigma.
  for (const Case& c : std::vector<Case>{{"alpha", "ALPHA"},
                                         {"alpha", "Alpha"},
                                         {"\u01C6emal", "\u01C4EMAL"},  // dž, DŽ
                                         {"\u01C6emal", "\u01C5emal"},  // dž, Dž
                                         {"\u03C3\u03BF\u03C6\u03AF\u03B1", "\u03A3\u039F\u03A6\u038A\u0391"},
                                         {"\u03C3\u03C2", "\u03A3\u03A3"}}) {
    SCOPED_TRACE(c.asked);
    // Some rows share a stored name, and create() fails on a name that exists, so a name is
    // created on its first row and reused after that.
    if (!ms_->Find(c.stored)) create(c.stored);
    auto m = ms_->Get(c.asked);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Name, c.stored);
    // key() turns the asked spelling into the stored one. Item calls compare names exactly, so a
    // caller with a name in another spelling needs this step first.
    EXPECT_EQ(ms_->key(c.asked), c.stored);
    auto u = ms_->Update(c.asked, [](Mission& m) -> Status {
      m.Description = "seen";
      return Ok();
    });
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->Name, c.stored);
  }
  // A folded spelling is no GUID and no item key.
  EXPECT_FALSE(ms_->ByGUID("GUID-ALPHA"));
  ms_->SetCoT("alpha", "u1", "<event/>");
  EXPECT_TRUE(ms_->CoT("alpha", "u1"));
  EXPECT_FALSE(ms_->CoT("ALPHA", "u1"));
  EXPECT_FALSE(ms_->CoT("alpha", "U1"));
}

TEST_F(MissionStore, TwoSpellingsStoredFindTheirOwnAndTheFirst) {
  create("alpha");
  // Creating by another spelling changes the stored one; two spellings
  // come from older data or another node.
  Mission upper;
  upper.Name = "Alpha";
  // Written straight to the records, because Upsert would resolve "Alpha" to the existing "alpha"
  // and change that one.
  ASSERT_TRUE(ms_->Records().Put("Alpha", upper));
  // An exact spelling wins; otherwise the first match is taken. "Alpha" was stored second but is
  // found for "ALPHA" and "aLPHA", which fits byte order, where 'A' (0x41) comes before 'a'
  // (0x61).
  EXPECT_EQ(ms_->Get("ALPHA")->Name, "Alpha");
  EXPECT_EQ(ms_->Get("alpha")->Name, "alpha");
  EXPECT_EQ(ms_->Get("Alpha")->Name, "Alpha");
  EXPECT_EQ(ms_->Get("aLPHA")->Name, "Alpha");
  auto r = ms_->Upsert("ALPHA", [](Mission& m, bool exists) -> Status {
    EXPECT_TRUE(exists);
    m.Description = "upper";
    return Ok();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(ms_->Get("Alpha")->Description, "upper");
  EXPECT_EQ(ms_->Get("alpha")->Description, "");
}

TEST_F(MissionStore, ChangeLogKeepsTheNewest5000) {
  create("busy");
  // Twelve updates of 500 changes make 6000, so the bound is crossed during the run and not in one
  // large update.
  for (int i = 0; i < 6000; i += 500) {
    auto r = ms_->Update("busy", [](Mission& m) -> Status {
      for (int j = 0; j < 500; ++j) {
        MissionChange c;
        c.Type = "CHANGE";
        m.addChange(c);
      }
      return Ok();
    });
    ASSERT_TRUE(r);
  }
  open();
  auto m = ms_->Get("busy");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Changes.size(), 5000u);
  // The change records dropped from the log are gone from the disk too.
  EXPECT_EQ(ms_->ChangeRecords().Len(), 5000);
  // With 6000 changes numbered from 1 and 5000 kept, the oldest left is 6000 - 5000 + 1 = 1001.
  // Dropping changes does not renumber the rest, and NextSeq holds the last number given out.
  EXPECT_EQ(m->Changes.front().Seq, 1001);
  EXPECT_EQ(m->Changes.back().Seq, 6000);
  EXPECT_EQ(m->NextSeq, 6000);
  // The test sets no time on its changes, so this one was filled in on the way to the disk.
  EXPECT_FALSE(m->Changes.back().Time.IsZero());
}

// The lines of a collection file that hold a value (not a removal).
std::vector<boost::json::value> liveLines(const fs::path& p) {
  std::vector<boost::json::value> out;
  std::istringstream in(readAll(p));
  for (std::string line; std::getline(in, line);) {
    auto v = json::Parse(line);
    // Lines that do not parse are passed over. An earlier value of a key counts as well if its
    // line is still in the file, so the result can be longer than the number of records.
    if (v && v->is_object() && v->as_object().contains("v")) out.push_back(*v);
  }
  return out;
}

TEST_F(MissionStore, ChangesAreRecordsOfTheirOwnAndSurviveARestart) {
  create("kept");
  for (int i = 0; i < 3; ++i) {
    auto r = ms_->Update("kept", [&](Mission& m) -> Status {
      MissionChange c;
      c.Type = "ADD_CONTENT";
      c.ContentUID = "uid-" + std::to_string(i);
      m.addChange(c);
      return Ok();
    });
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Changes.size(), static_cast<size_t>(i + 1));
  }
  // A change that rewrites older records (as the retention tests age them)
  // rewrites exactly those.
  const cot::Time old = cot::Time::FromUnixNanos(int64_t{1700000000} * 1000000000);
  ASSERT_TRUE(ms_->Update("kept", [&](Mission& m) -> Status {
    m.Changes[0].Time = old;
    return Ok();
  }));
  // The record no longer carries its changes; each has a line of its own.
  const std::string rec = readAll(file());
  EXPECT_EQ(rec.find("ADD_CONTENT"), std::string::npos) << rec;
  const auto rows = liveLines(fs::path(dir_) / "db" / "mission-changes.jsonl");
  // At least three and not exactly three, because the first change was written twice and its older
  // line may still be there.
  EXPECT_GE(rows.size(), 3u);
  open();
  auto m = ms_->Get("kept");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Changes.size(), 3u);
  EXPECT_EQ(m->Changes[0].Seq, 1);
  EXPECT_EQ(m->Changes[0].Time, old);
  EXPECT_EQ(m->Changes[2].ContentUID, "uid-2");
  EXPECT_EQ(m->NextSeq, 3);
  // A deleted mission takes its change records with it: a new one of the
  // same name starts empty.
  ASSERT_TRUE(ms_->Delete("kept"));
  create("kept");
  EXPECT_TRUE(ms_->Get("kept")->Changes.empty());
  // Checked again after a restart, since change records left on the disk would come back under the
  // reused name.
  open();
  EXPECT_TRUE(ms_->Get("kept")->Changes.empty());
}

TEST_F(MissionStore, RecordsThatHoldTheirChangesLoadAndAreSeparatedAtOpening) {
  (void)ms_->Close();
  // The store has to be gone before its file is replaced by hand below.
  ms_.reset();
  // A data directory written when the changes stood inside the record:
  // the record's own encoding still writes them there.
  Mission legacy;
  legacy.Name = "legacy";
  legacy.GUID = "g-legacy";
  legacy.Tool = "public";
  for (int i = 1; i <= 4; ++i) {
    MissionChange c;
    c.Type = "CHANGE";
    c.Time = cot::Time::FromUnixNanos(int64_t{1709622489250} * 1000000);
    c.CreatorUID = "ANDROID-OLD";
    c.ContentUID = "c" + std::to_string(i);
    legacy.addChange(c);
  }
  auto text = json::Encode(legacy);
  ASSERT_TRUE(text);
  // Makes sure the old form really holds the changes inside the record. Without this, the later
  // check that they have left it would prove nothing.
  ASSERT_NE(text->find("ANDROID-OLD"), std::string::npos);
  {
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << R"({"k":"legacy","v":)" << *text << "}\n";
  }
  open();
  // The first pass checks the separated record, adds a fifth change, then goes back to four. The
  // second pass runs the same checks on the result, so a fifth record left behind would show as a
  // wrong count.
  for (int pass = 0; pass < 2; ++pass) {
    auto m = ms_->Get("legacy");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Changes.size(), 4u) << "pass " << pass;
    EXPECT_EQ(m->Changes[3].ContentUID, "c4");
    EXPECT_EQ(m->Changes[0].CreatorUID, "ANDROID-OLD");
    // Looks at the stored text itself, because Get returns the mission with its changes put back.
    store::Text rec = ms_->Records().raw().Lookup("legacy");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->find("ANDROID-OLD"), std::string::npos) << "the record still holds its changes: " << *rec;
    // The next change numbers on and keeps the old ones.
    if (pass == 0) {
      ASSERT_TRUE(ms_->Update("legacy", [](Mission& x) -> Status {
        MissionChange c;
        c.Type = "CHANGE";
        x.addChange(c);
        return Ok();
      }));
      EXPECT_EQ(ms_->Get("legacy")->Changes.back().Seq, 5);
      open();
      ASSERT_EQ(ms_->Get("legacy")->Changes.size(), 5u);
      ASSERT_TRUE(ms_->Update("legacy", [](Mission& x) -> Status {
        x.Changes.clear();
        // NextSeq is the last number given out, so four changes go with 4. The changes are pushed
        // with their own Seq because addChange would number them itself.
        x.NextSeq = 4;
        // Back to the four old ones: the fifth record goes.
        for (int i = 1; i <= 4; ++i) {
          MissionChange o;
          o.Seq = i;
          o.Type = "CHANGE";
          o.Time = cot::Time::FromUnixNanos(int64_t{1709622489250} * 1000000);
          o.CreatorUID = "ANDROID-OLD";
          o.ContentUID = "c" + std::to_string(i);
          x.Changes.push_back(o);
        }
        return Ok();
      }));
    }
  }
}

TEST_F(MissionStore, UpdateOfUnknownOrFailingChangeWritesNothing) {
  auto r = ms_->Update("nosuch", [](Mission&) -> Status { return Ok(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMissionNotFound));
  EXPECT_FALSE(ms_->Get("nosuch"));
  create("kept");
  const std::string before = readAll(file());
  // The callback edits the mission before it fails, so the edit must reach neither the file nor
  // what Get returns.
  r = ms_->Update("kept", [](Mission& m) -> Status {
    m.Description = "lost";
    return Fail("refused");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused");
  EXPECT_EQ(readAll(file()), before);
  EXPECT_EQ(ms_->Get("kept")->Description, "");
}

TEST_F(MissionStore, ItemsOfOneMissionGoWithoutTouchingAPrefixedName) {
  ms_->SetCoT("a", "u1", "<a1/>");
  ms_->SetCoT("a", "u2", "<a2/>");
  ms_->SetCoT("ab", "u1", "<ab1/>");
  // A plain prefix match on "a" would also delete the items of "ab" and "a b", so the mission name
  // has to match as a whole.
  ms_->SetCoT("a b", "u1", "<a b/>");
  ms_->DeleteAllCoT("a");
  EXPECT_FALSE(ms_->CoT("a", "u1"));
  EXPECT_FALSE(ms_->CoT("a", "u2"));
  EXPECT_EQ(ms_->CoT("ab", "u1").value_or(""), "<ab1/>");
  EXPECT_EQ(ms_->CoT("a b", "u1").value_or(""), "<a b/>");
  ms_->DeleteCoT("ab", "u1");
  ms_->DeleteCoT("ab", "nosuch");
  EXPECT_FALSE(ms_->CoT("ab", "u1"));
  EXPECT_TRUE(ms_->SyncCoT());
}

TEST_F(MissionStore, UnreadableLinesAndRecordsStayApart) {
  create("good");
  ASSERT_TRUE(ms_->Close());
  ms_.reset();
  {
    // The first line is no JSON at all. The second is well-formed but has a number where keywords
    // needs a list. The block closes the stream, so both lines are on the disk before open().
    std::ofstream out(file(), std::ios::app);
    out << "this is no record\n";
    out << R"({"k":"bad","v":{"name":"bad","keywords":5}})"
        << "\n";
  }
  open();
  EXPECT_TRUE(ms_->Get("good"));
  // A stored line in an unknown shape is skipped at opening, or its record
  // reads as absent; either way the others are unaffected.
  EXPECT_FALSE(ms_->Get("bad"));
  auto all = ms_->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Name, "good");
}

TEST_F(MissionStore, ARecordThatDoesNotDecodeIsAbsentAndNeverOverwritten) {
  create("good");
  // PutText stores the text as given, which puts an undecodable record into a running store
  // without going through a file.
  ASSERT_TRUE(ms_->Records().raw().PutText("broken", R"({"name":"broken","keywords":5})"));
  EXPECT_FALSE(ms_->Get("broken"));
  EXPECT_EQ(ms_->All().size(), 1u);
  // Get reports such a record as absent, but Upsert must tell it from a free name. Taking it for
  // new would replace the stored text, so it fails before anything is written.
  auto r = ms_->Upsert("broken", [](Mission&, bool) -> Status { return Ok(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMissionUnreadable));
  EXPECT_TRUE(ms_->Records().raw().Lookup("broken"));
}

TEST_F(MissionStore, SizeBoundRefusesGrowthButNotShrinking) {
  create("big");
  size_t limit = 1 << 20;
  // The bound is a function that reads limit when called. 600 << 10 is 614400 bytes and fits under
  // 1048576; 2 << 20 is 2097152 and is refused, which leaves the earlier description in place.
  ms_->SetMaxRecordBytes([&] { return limit; });
  auto grow = [&](size_t n) {
    return ms_->Update("big", [&](Mission& m) -> Status {
      m.Description.assign(n, 'x');
      return Ok();
    });
  };
  ASSERT_TRUE(grow(600 << 10));
  auto r = grow(2 << 20);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMissionTooLarge));
  EXPECT_EQ(ms_->Get("big")->Description.size(), size_t{600 << 10});
  // Stored before the bound was lowered: it loads, and a change that does
  // not make it larger passes.
  limit = 1024;
  open();
  ms_->SetMaxRecordBytes([&] { return limit; });
  ASSERT_TRUE(ms_->Get("big"));
  // The comparison is with the record as it now stands. 307200 bytes are far over the bound of
  // 1024 but less than the stored 614400, so they pass. After that 409600 would be growth and is
  // refused, although the record was once larger.
  EXPECT_TRUE(grow(300 << 10));
  EXPECT_FALSE(grow(400 << 10));
  // A new record has no earlier size to stay under, so the bound applies in full: 4096 bytes of
  // description against 1024.
  r = ms_->Upsert("new", [](Mission& m, bool) -> Status {
    m.Name = "new";
    m.Description.assign(4096, 'y');
    return Ok();
  });
  EXPECT_FALSE(r);
}

TEST_F(MissionStore, GUIDLookupIsExactAndFollowsReplicatedWrites) {
  create("one", "G-1");
  create("two", "G-2");
  EXPECT_EQ(ms_->ByGUID("G-1")->Name, "one");
  EXPECT_FALSE(ms_->ByGUID("g-1"));
  // A replicated write moves the GUID from one record to another, without
  // the store's own change path.
  Mission two = *ms_->Get("two");
  two.GUID = "G-1";
  Mission one = *ms_->Get("one");
  one.GUID = "G-9";
  // Between these two writes both records hold G-1, so the lookup must not stay with the old
  // owner. The last argument marks a removal, used below with empty text.
  ASSERT_TRUE(ms_->Records().ApplyRaw("two", *json::Encode(two), false));
  ASSERT_TRUE(ms_->Records().ApplyRaw("one", *json::Encode(one), false));
  EXPECT_EQ(ms_->ByGUID("G-1")->Name, "two");
  EXPECT_EQ(ms_->ByGUID("G-9")->Name, "one");
  EXPECT_FALSE(ms_->ByGUID("G-2"));
  ASSERT_TRUE(ms_->Records().ApplyRaw("two", "", true));
  EXPECT_FALSE(ms_->ByGUID("G-1"));
  EXPECT_FALSE(ms_->Get("two"));
}

TEST_F(MissionStore, GUIDLookupAfterOpeningPassesOverOtherRecordsExactly) {
  create("a", "G-10");
  create("b", "G-1");
  // This name contains text that looks like a guid field. A search of the raw record for G-7 must
  // not take it for the real one, which is G-8.
  create("name \"guid\":\"G-7\"", "G-8");
  create("d", "odd \"guid\" <&>");
  open();  // nothing decoded or hinted yet
  // G-1 is also the beginning of G-10, which was stored first, so a match on a prefix would return
  // "a".
  EXPECT_EQ(ms_->ByGUID("G-1")->Name, "b");
  EXPECT_EQ(ms_->ByGUID("G-10")->Name, "a");
  EXPECT_FALSE(ms_->ByGUID("G-7"));
  EXPECT_EQ(ms_->ByGUID("G-8")->Name, "name \"guid\":\"G-7\"");
  EXPECT_EQ(ms_->ByGUID("odd \"guid\" <&>")->Name, "d");
  EXPECT_FALSE(ms_->ByGUID("G-"));
  EXPECT_FALSE(ms_->ByGUID(""));
}

TEST_F(MissionStore, DeleteRemovesTheRecordAndItsItems) {
  create("gone");
  ms_->SetCoT("gone", "u", "<x/>");
  ASSERT_TRUE(ms_->Delete("gone"));
  EXPECT_FALSE(ms_->Get("gone"));
  EXPECT_FALSE(ms_->CoT("gone", "u"));
  open();
  EXPECT_FALSE(ms_->Get("gone"));
}

TEST(MissionRoles, NormalizeAndView) {
  struct Case {
    std::string in, out;
  };
  // Case, outer spaces and the MISSION_ prefix do not matter. Blank input means the default role,
  // while an unknown word gives an empty string, so a caller can tell the two apart.
  for (const Case& c : std::vector<Case>{{"", "MISSION_SUBSCRIBER"},
                                         {"  ", "MISSION_SUBSCRIBER"},
                                         {"owner", "MISSION_OWNER"},
                                         {"Mission_Owner", "MISSION_OWNER"},
                                         {"subscriber", "MISSION_SUBSCRIBER"},
                                         {" read_only ", "MISSION_READONLY_SUBSCRIBER"},
                                         {"readonly", "MISSION_READONLY_SUBSCRIBER"},
                                         {"mission_read_only", "MISSION_READONLY_SUBSCRIBER"},
                                         {"readonly_subscriber", "MISSION_READONLY_SUBSCRIBER"},
                                         {"MISSION_READONLY_SUBSCRIBER", "MISSION_READONLY_SUBSCRIBER"},
                                         {"admin", ""},
                                         {"owners", ""}})
    EXPECT_EQ(normalizeRole(c.in), c.out) << c.in;
  auto text = [](const boost::json::object& o) {
    std::string s;
    (void)json::EncodeTo(s, boost::json::value(o));
    return s;
  };
  // Unlike normalizeRole, roleJSON shows an unknown role as a subscriber and does not give an
  // empty result.
  EXPECT_EQ(text(roleJSON("admin")),
            R"({"permissions":["MISSION_READ","MISSION_WRITE"],"type":"MISSION_SUBSCRIBER"})");
  EXPECT_EQ(
      text(roleJSON("owner")),
      R"({"permissions":["MISSION_MANAGE_FEEDS","MISSION_SET_PASSWORD","MISSION_WRITE","MISSION_MANAGE_LAYERS",)"
      R"("MISSION_UPDATE_GROUPS","MISSION_DELETE","MISSION_SET_ROLE","MISSION_READ"],"type":"MISSION_OWNER"})");
  EXPECT_TRUE(roleAllows("MISSION_READONLY_SUBSCRIBER", "MISSION_READ"));
  EXPECT_FALSE(roleAllows("MISSION_READONLY_SUBSCRIBER", "MISSION_WRITE"));
  // roleAllows takes the full role name: the short "owner" is granted nothing, not even reading,
  // so a role has to go through normalizeRole first.
  EXPECT_FALSE(roleAllows("owner", "MISSION_READ"));
}

}  // namespace
}  // namespace kelb::server
