/*
 * Tests a keyed record store that keeps its state in memory and in a log of JSON lines, where a
 * change appends a key with its value or with a deletion mark and opening replays the lines. The
 * tests write a log by hand or through the collection, then compare the table, the exact bytes of
 * the file, the write count and the hook calls. Compaction rewrites the log to one line per live
 * key in key order; it can run at opening, after a plain change, at the Flush of buffered changes
 * or when asked for.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "store/collection.hpp"

namespace kelb::store {
namespace {

using testing::Lines;
using testing::ReadFile;
using testing::Rec;
using testing::TempDir;
using testing::WriteFile;

// Collects what a collection logs. The callback holds a pointer to this object, so it must stay in
// place for as long as a collection opened with these options may log; the mutex guards the list
// should messages come from several threads.
struct Notes {
  std::mutex mu;
  std::vector<std::string> lines;
  Options options() {
    Options o;
    o.log = [this](std::string_view m) {
      std::lock_guard lock(mu);
      lines.emplace_back(m);
    };
    return o;
  }
};

Collection<Rec> open(const std::string& path, bool durable = true, Options o = {}) {
  auto c = Collection<Rec>::Open(path, durable, std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// The exact text of a log line with a value: k before v, no spaces, one line feed. Nothing is
// escaped here, so the key must be plain and v must already be JSON: "a" and "{}" give
// {"k":"a","v":{}}.
std::string line(const std::string& k, const std::string& v) {
  return "{\"k\":\"" + k + "\",\"v\":" + v + "}\n";
}

TEST(CollectionOpen, MissingLogIsCreatedWithItsFolders) {
  TempDir dir;
  const std::string path = dir / "data/db/users.jsonl";
  auto c = open(path);
  EXPECT_EQ(c.Len(), 0);
  EXPECT_EQ(c.Skipped(), 0);
  EXPECT_EQ(c.raw().Writes(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data/db"));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(testing::Mode(path), 0600u);
  EXPECT_EQ(ReadFile(path), "");
}

TEST(CollectionOpen, TornTailIsCutAndNeverApplied) {
  // Ends with a line feed, so whatever a case adds is the torn tail. The missing line feed alone
  // decides: even the tail that is a complete object is cut, and its key c does not appear.
  const std::string good = line("a", R"({"name":"x"})") + line("b", R"({"name":"y"})");
  struct Case {
    std::string name, tail;
  } cases[] = {
      {"half object", R"({"k":"c","v":{"na)"},
      {"zero bytes", std::string(7, '\0')},
      {"white space", "  \t "},
      {"valid line without line feed", R"({"k":"c","v":{"name":"z"}})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "db/x.jsonl";
    WriteFile(path, good + c.tail);
    Notes notes;
    auto col = open(path, true, notes.options());
    EXPECT_EQ(ReadFile(path), good) << c.name;
    EXPECT_EQ(col.Keys(), (std::vector<std::string>{"a", "b"})) << c.name;
    // A torn tail is not counted among the unreadable lines; it is gone from the file, while those
    // stay in it.
    EXPECT_EQ(col.Skipped(), 0) << c.name;
    // One warning, naming the file and what was cut.
    ASSERT_EQ(notes.lines.size(), 1u) << c.name;
    EXPECT_EQ(notes.lines[0],
              "store: " + path + ": cut " + std::to_string(c.tail.size()) + " bytes of a torn last line")
        << c.name;
    // The next line starts a line of its own.
    ASSERT_TRUE(col.Put("d", Rec{"w"}));
    EXPECT_EQ(ReadFile(path), good + line("d", R"({"name":"w"})"));
  }
  TempDir dir;
  // Without a single line feed the whole file is the tail: {"k":"a" is 8 bytes, and the cut leaves
  // an empty log.
  WriteFile(dir / "only.jsonl", R"({"k":"a")");
  Notes notes;
  auto col = open(dir / "only.jsonl", true, notes.options());
  EXPECT_EQ(ReadFile(dir / "only.jsonl"), "");
  EXPECT_EQ(col.Len(), 0);
  EXPECT_EQ(notes.lines, (std::vector<std::string>{"store: " + (dir / "only.jsonl") +
                                                   ": cut 8 bytes of a torn last line"}));
  // A log that ends with its line feed is not cut, and says nothing.
  Notes quiet;
  WriteFile(dir / "whole.jsonl", good);
  auto whole = open(dir / "whole.jsonl", true, quiet.options());
  EXPECT_TRUE(quiet.lines.empty());
}

TEST(CollectionOpen, LenientLinesAreRead) {
  TempDir dir;
  const std::string path = dir / "x.jsonl";
  // In order: a CR LF ending, an empty and a blank line, upper-case names with an unknown field, v
  // before k, a key deleted by a line that also has a value, a deletion of an unknown key, an
  // escaped zero byte, a key without a value, and a doubled v.
  const std::string text = std::string("{\"k\":\"crlf\",\"v\":{\"name\":\"1\"}}\r\n") + "\n   \n" +
                           "   {\"K\":\"upper\",\"extra\":[1],\"V\":{\"name\":\"2\"}}\n" +
                           "{\"v\":{\"name\":\"3\"},\"k\":\"order\"}\n" + "{\"k\":\"gone\",\"v\":{}}\n" +
                           "{\"k\":\"gone\",\"v\":{\"name\":\"x\"},\"d\":true}\n" +
                           "{\"k\":\"never\",\"d\":true}\n" +
                           "{\"k\":\"a\\u0000b\",\"v\":{\"name\":\"nul\"}}\n" + "{\"k\":\"empty\"}\n" +
                           "{\"k\":\"dup\",\"v\":1,\"v\":{ \"name\" : \"later\" }}\n";
  WriteFile(path, text);
  auto c = open(path);
  EXPECT_EQ(c.Skipped(), 0);
  // The two blank lines are not counted, but the deletion of the unknown key is, although it
  // changes nothing: 9 of the 11 lines.
  EXPECT_EQ(c.raw().Writes(), 9);
  EXPECT_EQ(ReadFile(path), text);  // nothing is changed
  EXPECT_EQ(c.Get("crlf")->name, "1");
  EXPECT_EQ(c.Get("upper")->name, "2");
  EXPECT_EQ(c.Get("order")->name, "3");
  EXPECT_FALSE(c.Has("gone"));
  EXPECT_FALSE(c.Has("never"));
  // The length is given because the text would otherwise end at the zero byte.
  EXPECT_EQ(c.Get(std::string("a\0b", 3))->name, "nul");
  // A key without a value is live with an empty text that reads as absent.
  EXPECT_TRUE(c.Has("empty"));
  EXPECT_FALSE(c.Get("empty"));
  EXPECT_EQ(*c.raw().Lookup("empty"), "");
  // Raw values keep their bytes; the later duplicate wins.
  EXPECT_EQ(*c.raw().Lookup("dup"), R"({ "name" : "later" })");
  // Compaction brings the accepted forms into one: live keys in byte order, no spaces within
  // values, no deleted keys. The key without a value is written without one again.
  ASSERT_TRUE(c.Compact());
  EXPECT_EQ(ReadFile(path), std::string("{\"k\":\"a\\u0000b\",\"v\":{\"name\":\"nul\"}}\n") +
                                line("crlf", R"({"name":"1"})") + line("dup", R"({"name":"later"})") +
                                "{\"k\":\"empty\"}\n" + line("order", R"({"name":"3"})") +
                                line("upper", R"({"name":"2"})"));
}

TEST(CollectionOpen, UnusableLinesAreCountedLoggedAndKept) {
  TempDir dir;
  const std::string path = dir / "db/x.jsonl";
  // Five lines are unusable: broken JSON, an array, an empty key, a deletion mark that is no
  // boolean and a key that is no string. The good line after them is still read.
  const std::string text = line("a", "{}") + "{broken\n" + "[1,2]\n" + "{\"k\":\"\",\"v\":{}}\n" +
                           "{\"k\":\"b\",\"d\":\"yes\"}\n" + "{\"k\":5}\n" + line("c", "{}");
  WriteFile(path, text);
  Notes notes;
  auto c = open(path, true, notes.options());
  EXPECT_EQ(c.Skipped(), 5);
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ReadFile(path), text);
  // One message sums up the five lines.
  ASSERT_EQ(notes.lines.size(), 1u);
  EXPECT_NE(notes.lines[0].find(path), std::string::npos);
  EXPECT_NE(notes.lines[0].find("5 unreadable lines"), std::string::npos);
  // The first compaction drops them, but the original stays beside the log.
  ASSERT_TRUE(c.Compact());
  EXPECT_EQ(ReadFile(path), line("a", "{}") + line("c", "{}"));
  EXPECT_EQ(ReadFile(path + ".bad"), text);
  // The log now holds nothing unreadable, so there is no second original to keep.
  ASSERT_TRUE(c.Compact());
  EXPECT_FALSE(std::filesystem::exists(path + ".bad.1"));
}

TEST(CollectionOpen, CompactionThresholdAtOpen) {
  // The cases fit two conditions at opening: more than 1000 usable lines, and more than twice as
  // many as live keys. 1001 lines pass 2 x 500 = 1000 but not 2 x 501 = 1002, and 1000 lines for
  // one key stay as they are. In the last case 200 of the 1100 lines are unusable, which leaves
  // 900, too few.
  struct Case {
    int lines, live, unusable;
    bool compacted;
  } cases[] = {{1001, 500, 0, true}, {1000, 1, 0, false}, {1001, 501, 0, false}, {1100, 450, 200, false}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "x.jsonl";
    std::string text;
    int written = 0;
    for (int i = 0; i < c.live; ++i, ++written) text += line("k" + std::to_string(i), "1");
    // written goes on from the loop above while i starts again; the first case gets 1001 - 500 =
    // 501 filler lines here.
    for (int i = 0; written < c.lines - c.unusable; ++i, ++written) text += line("k0", std::to_string(i));
    // k0 must end with a value; the filler lines above rewrite it.
    for (int i = 0; i < c.unusable; ++i) text += "{bad\n";
    WriteFile(path, text);
    Options quiet;
    quiet.log = [](std::string_view) {};
    auto col = open(path, true, quiet);
    EXPECT_EQ(col.Len(), c.live);
    // Writes leaves unusable lines out, the file still has them: 900 against 1100 in the last
    // case.
    EXPECT_EQ(col.raw().Writes(), c.compacted ? c.live : c.lines - c.unusable) << c.lines << "/" << c.live;
    EXPECT_EQ(Lines(ReadFile(path)).size(), static_cast<size_t>(c.compacted ? c.live : c.lines))
        << c.lines << "/" << c.live;
  }
}

TEST(CollectionOpen, CompactFileBesideTheLogIsLeftAlone) {
  TempDir dir;
  const std::string path = dir / "x.jsonl";
  WriteFile(path, line("a", "{}"));
  // Opening neither reads nor removes this file. The next Compact uses the name for itself, and
  // afterwards no such file is left.
  WriteFile(path + ".compact", "leftover garbage");
  auto c = open(path);
  EXPECT_EQ(c.Len(), 1);
  EXPECT_EQ(ReadFile(path + ".compact"), "leftover garbage");
  ASSERT_TRUE(c.Compact());
  EXPECT_FALSE(std::filesystem::exists(path + ".compact"));
  EXPECT_EQ(ReadFile(path), line("a", "{}"));
}

TEST(CollectionAppend, CompactionThresholdAfterAppends) {
  {
    TempDir dir;
    auto c = open(dir / "x.jsonl", false);
    for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(c.Put("k", Rec{"v", i}));
    EXPECT_EQ(c.raw().Writes(), 1000);
    ASSERT_TRUE(c.Put("k", Rec{"v", 1001}));
    EXPECT_EQ(c.raw().Writes(), 1);
    EXPECT_EQ(ReadFile(dir / "x.jsonl"), line("k", R"({"name":"v","n":1001})"));
  }
  // For 450 keys the bound is 2 x 450 + 100 = 1000, so write 1001 compacts. For 451 keys it is
  // 1002, and write 1003 is the first to pass it.
  for (int records : {450, 451}) {
    TempDir dir;
    auto c = open(dir / "x.jsonl", false);
    for (int i = 0; i < records; ++i) ASSERT_TRUE(c.Put("r" + std::to_string(i), Rec{"v"}));
    // Grows with every further Put, so that the text for r0 is new each time; a repeated text
    // would not raise Writes and the loop below would not end.
    int n = records;
    while (c.raw().Writes() < 1000) ASSERT_TRUE(c.Put("r0", Rec{"v", ++n}));
    ASSERT_TRUE(c.Put("r0", Rec{"v", ++n}));  // writes 1001
    if (records == 450) {
      EXPECT_EQ(c.raw().Writes(), 450);
      continue;
    }
    EXPECT_EQ(c.raw().Writes(), 1001);
    ASSERT_TRUE(c.Put("r0", Rec{"v", ++n}));
    EXPECT_EQ(c.raw().Writes(), 1002);  // equal to 2 x 451 + 100: not yet
    ASSERT_TRUE(c.Put("r0", Rec{"v", ++n}));
    EXPECT_EQ(c.raw().Writes(), 451);
  }
}

TEST(CollectionAppend, SlackAndBatchesPutCompactionOff) {
  {
    // A larger slack: one key rewritten compacts once writes pass 2 + slack.
    TempDir dir;
    Options o;
    o.compactSlack = 3000;
    auto c = open(dir / "x.jsonl", false, o);
    // Write 3002 equals the bound of 2 x 1 + 3000 and is not enough; write 3003 compacts.
    for (int i = 1; i <= 3002; ++i) ASSERT_TRUE(c.Put("k", Rec{"v", i}));
    EXPECT_EQ(c.raw().Writes(), 3002);
    ASSERT_TRUE(c.Put("k", Rec{"v", 3003}));
    EXPECT_EQ(c.raw().Writes(), 1);
  }
  for (bool apply : {false, true}) {
    // Buffered changes never compact: their batch's Flush does, after
    // writing them.
    SCOPED_TRACE(apply ? "ApplyRaw" : "PutBuffered");
    TempDir dir;
    auto c = open(dir / "x.jsonl", false);
    // Far beyond the 1001 writes at which plain changes to a single key compact.
    for (int i = 1; i <= 1500; ++i) {
      const std::string text = R"({"name":"v","n":)" + std::to_string(i) + "}";
      // The last argument of ApplyRaw asks for a sync; with false the line stays in the buffer, as
      // it does with PutBuffered.
      ASSERT_TRUE(apply ? c.ApplyRaw("k", text, false, false) : c.raw().PutBuffered("k", text));
    }
    EXPECT_EQ(c.raw().Writes(), 1500);
    EXPECT_LT(Lines(ReadFile(dir / "x.jsonl")).size(), 1500u);  // some still buffered
    ASSERT_TRUE(c.Flush());
    EXPECT_EQ(c.raw().Writes(), 1);
    EXPECT_EQ(ReadFile(dir / "x.jsonl"), line("k", R"({"name":"v","n":1500})"));
  }
}

TEST(CollectionWrite, PutDeleteAndTheHook) {
  TempDir dir;
  const std::string path = dir / "x.jsonl";
  auto c = open(path);
  std::vector<std::tuple<std::string, std::string, bool>> calls;
  // The text is dereferenced for deletions too: the hook is then given an empty text, not a null
  // pointer.
  c.SetOnChange([&](const std::string& k, const Text& t, bool d) { calls.emplace_back(k, *t, d); });

  // Put refuses the empty key, while Delete further down accepts it and does nothing.
  EXPECT_EQ(c.Put("", Rec{}).error().message(), "store: empty key");
  ASSERT_TRUE(c.Put("a", Rec{"<x>", 1}));
  ASSERT_TRUE(c.Put("a", Rec{"<x>", 1}));  // identical: nothing written, nobody told
  ASSERT_TRUE(c.Put("a", Rec{"y"}));
  ASSERT_TRUE(c.Delete("a"));
  ASSERT_TRUE(c.Delete("a"));
  ASSERT_TRUE(c.Delete(""));
  EXPECT_EQ(ReadFile(path), line("a", R"({"name":"\u003cx\u003e","n":1})") + line("a", R"({"name":"y"})") +
                                "{\"k\":\"a\",\"d\":true}\n");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0],
            std::make_tuple(std::string("a"), std::string(R"({"name":"\u003cx\u003e","n":1})"), false));
  EXPECT_EQ(calls[2], std::make_tuple(std::string("a"), std::string(), true));

  // A text that came from elsewhere and differs in its bytes is rewritten
  // even though it decodes to the same record.
  ASSERT_TRUE(c.ApplyRaw("b", R"({ "name": "z" })", false));
  calls.clear();
  ASSERT_TRUE(c.Put("b", Rec{"z"}));
  EXPECT_EQ(calls.size(), 1u);

  // The hook is replaced, then removed.
  int first = 0, second = 0;
  c.SetOnChange([&](const std::string&, const Text&, bool) { ++first; });
  c.SetOnChange([&](const std::string&, const Text&, bool) { ++second; });
  ASSERT_TRUE(c.Put("c", Rec{"1"}));
  c.SetOnChange(nullptr);
  ASSERT_TRUE(c.Put("c", Rec{"2"}));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(CollectionWrite, HookSeesTheStoredTextAndMayReadTheCollection) {
  TempDir dir;
  auto c = open(dir / "x.jsonl");
  Text seen;
  std::optional<Rec> readBack;
  // The change is in the table before the hook runs, so Get returns the new record. If the writer
  // still held a lock that Get needs, Put would hang here.
  c.SetOnChange([&](const std::string& k, const Text& t, bool) {
    seen = t;
    readBack = c.Get(k);  // the writer holds no lock now
  });
  ASSERT_TRUE(c.Put("k", Rec{"v"}));
  ASSERT_TRUE(readBack);
  EXPECT_EQ(readBack->name, "v");
  EXPECT_EQ(seen.get(), c.Snapshot().at("k").get());  // the very same bytes, no copy
}

TEST(CollectionWrite, UpdateCases) {
  TempDir dir;
  const std::string path = dir / "x.jsonl";
  auto c = open(path);
  int hooks = 0;
  c.SetOnChange([&](const std::string&, const Text&, bool) { ++hooks; });
  // Valid JSON, but no record: ApplyRaw accepts it, and the decoding in Update fails on it below.
  ASSERT_TRUE(c.ApplyRaw("bad", R"("a string")", false));
  const auto before = ReadFile(path);
  bool called = false;
  // Would have its record stored if it ran; called staying false shows that Update failed before
  // reaching the callback.
  auto mark = [&](Rec&, bool) -> Result<bool> {
    called = true;
    return true;
  };

  auto r = c.Update("", mark);
  EXPECT_EQ(r.error().message(), "store: empty key");
  EXPECT_FALSE(called);

  r = c.Update("bad", mark);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("cannot unmarshal string"), std::string::npos);
  EXPECT_FALSE(called);

  // The callback's error comes back unchanged, and what it did to the record is dropped: the file
  // and the hook count checked below are as before.
  r = c.Update("k", [](Rec& rec, bool exists) -> Result<bool> {
    EXPECT_FALSE(exists);
    rec.name = "changed";
    return Fail("no thanks");
  });
  EXPECT_EQ(r.error().message(), "no thanks");

  // False means that the key shall not exist afterwards. It did not exist before either, so no
  // deletion is written.
  r = c.Update("k", [](Rec&, bool) -> Result<bool> { return false; });  // absent, not kept
  ASSERT_TRUE(r);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(hooks, 0);

  r = c.Update("k", [](Rec& rec, bool exists) -> Result<bool> {
    rec.name = "new";
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "new");
  EXPECT_EQ(hooks, 1);

  r = c.Update("k", [](Rec& rec, bool exists) -> Result<bool> {
    EXPECT_TRUE(exists);
    EXPECT_EQ(rec.name, "new");  // the record the earlier update stored
    return true;                 // unchanged: no line, no hook
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(hooks, 1);

  // For a key that exists, false deletes it. The result still carries the record as the callback
  // left it, although n = 9 reaches neither the table nor the file.
  r = c.Update("k", [](Rec& rec, bool) -> Result<bool> {
    rec.n = 9;
    return false;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 9);  // the callback's record
  EXPECT_FALSE(c.Has("k"));
  EXPECT_EQ(hooks, 2);
  EXPECT_EQ(ReadFile(path), before + line("k", R"({"name":"new"})") + "{\"k\":\"k\",\"d\":true}\n");

  // A record that cannot be encoded leaves everything as it was.
  struct WithRaw {
    json::Raw raw;
    static constexpr auto fields() { return std::tuple{json::field("raw", &WithRaw::raw)}; }
  };
  // The same log, opened under a record type that holds raw JSON; the first collection is not used
  // from here on.
  auto w = Collection<WithRaw>::Open(path, true);
  ASSERT_TRUE(w);
  auto wr = w->Update("z", [](WithRaw& v, bool) -> Result<bool> {
    // Not valid JSON, so the encoding fails after the callback has agreed to store the record, and
    // the key must not appear.
    v.raw = json::Raw("{nope");
    return true;
  });
  EXPECT_FALSE(wr);
  EXPECT_FALSE(w->Has("z"));
  EXPECT_FALSE(w->Put("z", WithRaw{json::Raw("{nope")}));
}

TEST(CollectionRead, OrderAndUndecodableTexts) {
  TempDir dir;
  auto c = open(dir / "x.jsonl");
  for (const std::string& k :
       std::vector<std::string>{"a", "B", "ab", "abc", "10", "9", std::string("a\0b", 3), "a0"}) {
    ASSERT_TRUE(c.Put(k, Rec{k}));
  }
  // Three valid JSON texts that are no objects. They count as live keys, 8 + 3 = 11, but All
  // leaves out the two that do not decode and returns 9 records.
  ASSERT_TRUE(c.ApplyRaw("bad", "[1]", false));
  ASSERT_TRUE(c.ApplyRaw("null", "null", false));
  ASSERT_TRUE(c.ApplyRaw("num", "42", false));
  // Keys sort by their bytes, not as numbers or words: 10 comes before 9, B before a, and the zero
  // byte puts its key between a and a0.
  const std::vector<std::string> want = {"10",  "9",   "B",    "a",  std::string("a\0b", 3), "a0", "ab",
                                         "abc", "bad", "null", "num"};
  EXPECT_EQ(c.Keys(), want);
  EXPECT_EQ(c.Len(), 11);
  auto all = c.All();
  ASSERT_EQ(all.size(), 9u);  // "bad" and "num" do not decode
  EXPECT_EQ(all[0].name, "10");
  EXPECT_EQ(all[7].name, "abc");
  EXPECT_EQ(all[8], Rec{});  // null is the empty record
  // Has asks whether the key is live, Get also has to decode its text; for 42 the two differ.
  EXPECT_TRUE(c.Has("num"));
  EXPECT_FALSE(c.Get("num"));
  EXPECT_TRUE(c.Get("null"));
  EXPECT_FALSE(c.Get(""));
  EXPECT_FALSE(c.Has(""));

  // Values handed out are the caller's.
  auto keys = c.Keys();
  keys.clear();
  auto rec = c.Get("a");
  rec->name = "changed";
  EXPECT_EQ(c.Get("a")->name, "a");
}

TEST(CollectionRead, EachWalksTheKeysOfItsStart) {
  TempDir dir;
  auto c = open(dir / "x.jsonl");
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_TRUE(c.Put(k, Rec{k}));
  std::vector<std::string> seen;
  // The keys are fixed at the start, the records are read on the way. Deleted b is passed over, c
  // already shows its new value, and bb is not visited although it sorts before c. The callback
  // may change the collection it walks.
  c.Each([&](const std::string& k, Rec& r) {
    seen.push_back(k + "=" + r.name);
    if (k == "a") {
      EXPECT_TRUE(c.Delete("b"));
      EXPECT_TRUE(c.Put("c", Rec{"C"}));
      EXPECT_TRUE(c.Put("bb", Rec{"new"}));
    }
    // False ends the walk, so d is not reached.
    return k != "c";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a=a", "c=C"}));
  int n = 0;
  c.Each([&](const std::string&, Rec&) { return ++n < 1; });
  EXPECT_EQ(n, 1);
}

TEST(CollectionWrite, KeysAreRepairedBeforeTheyEnterTheTable) {
  TempDir dir;
  const std::string path = dir / "x.jsonl";
  {
    auto c = open(path);
    // The byte ff is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. Look-ups and
    // deletions repair their key in the same way, so both spellings reach one record, and the key
    // in memory equals the one read back from the log.
    ASSERT_TRUE(c.Put("a\xff", Rec{"v"}));
    EXPECT_TRUE(c.Has("a\xff"));
    EXPECT_TRUE(c.Has("a\xEF\xBF\xBD"));
    EXPECT_EQ(c.Keys(), std::vector<std::string>{"a\xEF\xBF\xBD"});
    ASSERT_TRUE(c.Close());
  }
  auto c = open(path);
  EXPECT_EQ(c.Keys(), std::vector<std::string>{"a\xEF\xBF\xBD"});
  EXPECT_EQ(c.Get("a\xff")->name, "v");
  ASSERT_TRUE(c.Delete("a\xff"));
  EXPECT_EQ(c.Len(), 0);
}

TEST(CollectionReplication, ApplyRawAndSnapshot) {
  TempDir dir;
  const std::string path = dir / "x.jsonl";
  auto c = open(path);
  int hooks = 0;
  c.SetOnChange([&](const std::string&, const Text&, bool) { ++hooks; });

  EXPECT_EQ(c.ApplyRaw("", "{}", false).error().message(), "store: empty key");
  // Unlike Delete, ApplyRaw refuses the empty key for a deletion as well.
  EXPECT_EQ(c.ApplyRaw("", "", true).error().message(), "store: empty key");
  // A value must be exactly one JSON text: nothing, blanks, two values, trailing characters, an
  // open object and a cut-off word are all refused.
  for (const char* bad : {"", "  ", "{} {}", "1 x", "{", "nul"}) {
    EXPECT_EQ(c.ApplyRaw("k", bad, false).error().message(), "store: invalid value") << bad;
  }
  EXPECT_EQ(c.Len(), 0);
  // The text that comes with a deletion is not checked.
  EXPECT_TRUE(c.ApplyRaw("gone", "not json at all", true));  // absent: nothing to do

  auto before = c.Snapshot();
  EXPECT_TRUE(before.empty());
  // One text, three views: the table keeps the bytes as they came, the log line drops the outer
  // spaces and escapes the markup but keeps both names, and Get takes the later name.
  ASSERT_TRUE(c.ApplyRaw("k", " {\"name\" : \"<a>\", \"name\":\"b\"} \n", false));
  EXPECT_EQ(*c.Snapshot().at("k"), " {\"name\" : \"<a>\", \"name\":\"b\"} \n");
  EXPECT_EQ(c.Get("k")->name, "b");
  EXPECT_EQ(ReadFile(path), line("k", R"({"name":"\u003ca\u003e","name":"b"})"));
  const auto writes = c.raw().Writes();
  // Compared with the text in the table, not with its form in the log, so the same bytes again add
  // no line.
  ASSERT_TRUE(c.ApplyRaw("k", " {\"name\" : \"<a>\", \"name\":\"b\"} \n", false));
  EXPECT_EQ(c.raw().Writes(), writes);

  // The snapshot shares the texts it lists. A later change puts a new text in the table and does
  // not edit the old one.
  auto snap = c.Snapshot();
  ASSERT_TRUE(c.ApplyRaw("k", "{}", false));
  EXPECT_EQ(*snap.at("k"), " {\"name\" : \"<a>\", \"name\":\"b\"} \n");  // the old text lives on
  ASSERT_TRUE(c.ApplyRaw("k", "", true));
  EXPECT_FALSE(c.Has("k"));
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(Lines(ReadFile(path)).back(), "{\"k\":\"k\",\"d\":true}");
}

TEST(CollectionReplication, ReplicationHookRunsBesideTheOwnersHook) {
  TempDir dir;
  auto c = open(dir / "x.jsonl");
  std::vector<std::string> seen;
  c.SetOnChange(
      [&](const std::string& k, const Text&, bool d) { seen.push_back("own " + k + (d ? "-" : "+")); });
  c.SetOnReplicate(
      [&](const std::string& k, const Text&, bool d) { seen.push_back("rep " + k + (d ? "-" : "+")); });
  ASSERT_TRUE(c.Put("a", Rec{"1"}));
  ASSERT_TRUE(c.Delete("a"));
  // Replicated changes reach neither hook, synced or not.
  ASSERT_TRUE(c.ApplyRaw("b", R"({"name":"2"})", false, false));
  ASSERT_TRUE(c.ApplyRaw("b", "", true, true));
  // The owner's hook runs before the replication hook, for puts and for deletions.
  EXPECT_EQ(seen, (std::vector<std::string>{"own a+", "rep a+", "own a-", "rep a-"}));
  // Replacing the replication hook leaves the owner's in place.
  c.SetOnReplicate({});
  ASSERT_TRUE(c.Put("c", Rec{"3"}));
  // The replication hook would have been heard after the owner's, so this being the last entry
  // shows that it is gone.
  EXPECT_EQ(seen.back(), "own c+");
  // An unsynced apply is in the file once synced.
  ASSERT_TRUE(c.ApplyRaw("d", R"({"name":"4"})", false, false));
  ASSERT_TRUE(c.Sync());
  EXPECT_EQ(Lines(ReadFile(dir / "x.jsonl")).back(), R"({"k":"d","v":{"name":"4"}})");
}

TEST(CollectionBuffered, LinesWaitForTheNextFlushSyncCloseCompactOrPlainWrite) {
  const std::string a = line("a", R"({"name":"a"})"), b = line("b", R"({"name":"b"})");
  const std::string c3 = line("c", R"({"name":"c"})");
  // Pairs a way to end the buffering with the log expected after it. The cases run for durable and
  // other collections alike.
  struct Case {
    std::string name;
    std::function<Status(Collection<Rec>&)> end;
    std::string file;  // the log once the end has run
  } cases[] = {
      {"Flush", [](Collection<Rec>& c) { return c.Flush(); }, a + b},
      {"Sync", [](Collection<Rec>& c) { return c.Sync(); }, a + b},
      {"Close", [](Collection<Rec>& c) { return c.Close(); }, a + b},
      {"Compact", [](Collection<Rec>& c) { return c.Compact(); }, a + b},
      // A plain change comes after the buffered ones, in order.
      {"Put", [](Collection<Rec>& c) { return c.Put("c", Rec{"c"}); }, a + b + c3},
  };
  for (bool durable : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name + (durable ? " durable" : ""));
      TempDir dir;
      const std::string path = dir / "x.jsonl";
      auto c = open(path, durable);
      std::vector<std::string> heard;
      c.SetOnChange([&](const std::string& key, const Text&, bool) { heard.push_back(key); });
      ASSERT_TRUE(c.raw().PutBuffered("a", R"({"name":"a"})"));
      ASSERT_TRUE(c.raw().PutBuffered("b", R"({"name":"b"})"));
      ASSERT_TRUE(c.raw().PutBuffered("b", R"({"name":"b"})"));  // unchanged: no line
      // Seen at once, announced, counted, but not in the file yet.
      EXPECT_EQ(c.Get("a"), (Rec{"a"}));
      EXPECT_EQ(c.Get("b"), (Rec{"b"}));
      EXPECT_EQ(heard, (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(c.raw().Writes(), 2);
      // Holds for a durable collection too: PutBuffered does not write through, and a and b are in
      // memory alone until the case's end has run.
      EXPECT_EQ(ReadFile(path), "");
      ASSERT_TRUE(tc.end(c));
      EXPECT_EQ(ReadFile(path), tc.file);
      // In the Close case this is the second Close, which must succeed as well.
      ASSERT_TRUE(c.Close());
      // A second reading of the log shows that the lines are whole: a broken one would be counted
      // as skipped, and a torn one cut.
      auto again = open(path, durable);
      EXPECT_EQ(again.Get("b"), (Rec{"b"}));
      EXPECT_EQ(again.Skipped(), 0);
    }
  }
}

TEST(CollectionBuffered, AFullBufferIsWrittenWithoutBeingAsked) {
  TempDir dir;
  const std::string path = dir / "x.jsonl";
  auto c = open(path, false);
  const std::string big(1000, 'x');
  int n = 0;
  // Looks at the file after each put until something is in it; 200 merely stops the loop should
  // the buffer not empty itself.
  while (ReadFile(path).empty() && n < 200) {
    // PutBuffered takes JSON text, hence the quotes added by hand. A line is slightly over 1000
    // bytes, so a write within 100 puts means a buffer that holds less than about 100 KB.
    ASSERT_TRUE(c.raw().PutBuffered("k" + std::to_string(n++), "\"" + big + "\""));
  }
  // Whole lines only, and well before the buffer could hold 200 of them.
  EXPECT_LT(n, 100);
  const std::string text = ReadFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  ASSERT_TRUE(c.Flush());
  // The lines written early and those of the Flush add up to one per put, with none lost or
  // doubled between them.
  EXPECT_EQ(Lines(ReadFile(path)).size(), static_cast<size_t>(n));
}

TEST(CollectionText, MissionCotStringsKeepTheirMarkup) {
  TempDir dir;
  const std::string path = dir / "mission-cot.jsonl";
  const std::string xml = "<event uid=\"a&b\"><detail/></event>";
  {
    auto c = Collection<std::string>::Open(path, false);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Put(std::string("m\0u", 3), xml));
    ASSERT_TRUE(c->Close());
  }
  EXPECT_EQ(
      ReadFile(path),
      "{\"k\":\"m\\u0000u\",\"v\":\"\\u003cevent uid=\\\"a\\u0026b\\\"\\u003e\\u003cdetail/\\u003e\\u003c/"
      "event\\u003e\"}\n");
  auto c = Collection<std::string>::Open(path, false);
  EXPECT_EQ(*c->Get(std::string("m\0u", 3)), xml);
}

TEST(CollectionClose, ReadsGoOnAndWritesFailUntilCompact) {
  TempDir dir;
  const std::string path = dir / "x.jsonl";
  auto c = open(path);
  ASSERT_TRUE(c.Put("a", Rec{"1"}));
  ASSERT_TRUE(c.Close());
  // Closing again and syncing a closed collection succeed; the changes refused below are what a
  // closed collection does not allow.
  ASSERT_TRUE(c.Close());
  ASSERT_TRUE(c.Sync());
  int hooks = 0;
  c.SetOnChange([&](const std::string&, const Text&, bool) { ++hooks; });
  auto st = c.Put("a", Rec{"2"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrClosed));
  EXPECT_EQ(c.Get("a")->name, "1");  // a failed change leaves the record as it was
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(ReadFile(path), line("a", R"({"name":"1"})"));
  EXPECT_EQ(c.Keys(), std::vector<std::string>{"a"});
  // Compact takes a closed collection back into use. It writes the live record from memory, still
  // the old one, and the Put after it appends the second line.
  ASSERT_TRUE(c.Compact());
  ASSERT_TRUE(c.Put("a", Rec{"2"}));
  EXPECT_EQ(ReadFile(path), line("a", R"({"name":"1"})") + line("a", R"({"name":"2"})"));
}

TEST(CollectionConcurrency, GetDuringPutSeesWholeRecords) {
  TempDir dir;
  auto c = open(dir / "x.jsonl", false);
  // The two records differ in every field and in the length of the list, so a mixture of them
  // equals neither.
  const Rec a{"a", 1, std::vector<std::string>(50, "aaaa")};
  const Rec b{"b", 2, std::vector<std::string>(80, "bb")};
  ASSERT_TRUE(c.Put("k", a));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Starts with b, since k holds a, and then alternates, so no Put is skipped as unchanged. With
    // 2001 writes to one key the log also passes the bound for compaction on the way.
    for (int i = 0; i < 2000; ++i) EXPECT_TRUE(c.Put("k", i % 2 ? a : b));
    stop = true;
  });
  // Reads for as long as the writer runs; the flag is set after its last Put.
  while (!stop) {
    auto r = c.Get("k");
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r == a || *r == b);
  }
  writer.join();
}

}  // namespace
}  // namespace kelb::store
