/*
 * Drives the event history from recording to reading back. Events enter through the hub or
 * straight through Record, a writer thread puts them as JSON lines into one file per day of
 * receipt, and Query, Each, LatestOf, Track, Tracks and the KML export read them again, under a
 * visibility filter where one is given. HistoryFixture owns the folder, the history and the
 * thread. Recording is asynchronous, so a test has to wait for the Written counter, or stop the
 * writer, before it looks at results. Group masks and the group names kept in the lines are
 * translated by a pair of small helpers that must agree.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "json/value.hpp"
#include "server/history/history.hpp"
#include "server/hub/hub_fixture.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::From;
using testing::kA;
using testing::kB;

using testing::TempDir;

// Builds a time from calendar parts. The milliseconds become nanoseconds, so 900 gives 900000000,
// and the largest sensible value, 999, still fits an int. The hour defaults to noon for tests that
// care only about the day.
cot::Time at(int y, int mo, int d, int h = 12, int mi = 0, int s = 0, int ms = 0) {
  cot::CivilTime c{y, mo, d, h, mi, s, ms * 1000000};
  return cot::Time::FromCivil(c);
}

// A file that is missing or cannot be opened gives an empty list, so the size checks report it
// before a line is indexed.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A hub with a history attached, over a temporary folder. Nothing is written until Start() is
// called, which lets a test prepare the folder or fill the queue first.
struct HistoryFixture : testing::Fixture {
  HistoryFixture() {
    h = std::move(*History::Open(dir.path + "/history"));
    // Names the groups of a mask for the stored lines. mask() below is its inverse, and a group
    // added to one has to be added to the other or the filters will not match what was written.
    h->names = [](const GroupMask& g) {
      std::vector<std::string> n;
      if (g.Intersects(kA)) n.push_back("Alpha");
      if (g.Intersects(kB)) n.push_back("Bravo");
      return n;
    };
    // Connects the two, so that events published on the hub are recorded without the test calling
    // Record.
    InstallHistory(hub, *h);
  }
  // Ends Run() and waits for the thread, after which the queued events are in their files. The
  // joinable() test lets it be called twice, or without Start() ever having been called.
  void Stop() {
    h->Stop();
    if (writer.joinable()) writer.join();
  }
  // A std::thread destroyed while still joinable ends the program, and Run() uses h, so the thread
  // must be joined before any member goes, also when an ASSERT leaves the test early.
  ~HistoryFixture() { Stop(); }
  void Start() {
    writer = std::thread([this] { h->Run(); });
  }
  // Lets a test choose the time of receipt, which decides the day file and what the query windows
  // compare against, independently of the clock.
  MessagePtr Msg(cot::Event ev, GroupMask g, cot::Time received) {
    MessagePtr m = NewMessage(std::move(ev), nullptr, std::move(g));
    m->Received = received;
    return m;
  }
  // Declared first and therefore destroyed last, so the folder outlives the history that has files
  // in it.
  TempDir dir;
  std::unique_ptr<History> h;
  std::thread writer;
};

// The way back from stored names to a mask, handed to historyFilter. A name it does not know adds
// no group and so opens nothing.
GroupMask mask(const std::vector<std::string>& names) {
  GroupMask g;
  for (const auto& n : names) {
    if (n == "Alpha") g = g.Union(kA);
    if (n == "Bravo") g = g.Union(kB);
  }
  return g;
}

TEST(History, LinesDaysAndRecording) {
  HistoryFixture fx;
  fx.Start();
  ClientPtr a = fx.Join("a", kA, kA);
  fx.hub.Publish(From(a, testing::Item("ping", "t-x-c-t")));
  fx.hub.Publish(From(a, cot::DeleteFor("gone")));
  fx.hub.Publish(From(a, testing::Item("marker", "a-f-G")));
  MessagePtr quiet = From(a, testing::Item("quiet", "a-f-G"));
  // Set before publishing. This event and the ping must leave no trace, so only the delete notice,
  // the marker and the two direct records make up the 4 counted below.
  quiet->NoHistory = true;
  fx.hub.Publish(quiet);
  MessagePtr all = fx.Msg(testing::Item("everyone", "b-m-p"), GroupMask{}, at(2024, 3, 1, 23, 59, 59, 900));
  all->Everyone = true;
  fx.h->Record(all);
  // Received 200 ms after the event before it, but past midnight, so the two land in different day
  // files.
  fx.h->Record(fx.Msg(testing::Item("nobody", "b-m-p"), GroupMask{}, at(2024, 3, 2, 0, 0, 0, 100)));
  // The files are read directly from here on, so the writer must have finished first.
  fx.Stop();

  auto first = lines(fx.dir.path + "/history/2024-03-01.jsonl");
  ASSERT_EQ(first.size(), 1u);
  auto o = json::Parse(first[0])->as_object();
  EXPECT_EQ(o["t"].as_string(), "2024-03-01T23:59:59.900Z");
  EXPECT_TRUE(o["a"].as_bool());
  // With no groups the key is left out altogether rather than written as an empty list; the second
  // line shows the same for a when the message is not for everyone.
  EXPECT_FALSE(o.contains("g"));
  // The event's XML is stored inside a JSON string with its angle brackets escaped, so a plain
  // search for "<event" in a day file finds nothing.
  EXPECT_NE(first[0].find("\\u003cevent"), std::string::npos);
  auto second = lines(fx.dir.path + "/history/2024-03-02.jsonl");
  ASSERT_EQ(second.size(), 1u);
  o = json::Parse(second[0])->as_object();
  EXPECT_FALSE(o.contains("a"));
  EXPECT_FALSE(o.contains("g"));

  // Today's file: the delete notice and the marker, with groups and sender.
  std::string today;
  // The two hub events carry the real time of receipt, so their file is found as the one that is
  // not named after a fixed day.
  for (auto& e : fs::directory_iterator(fx.dir.path + "/history")) {
    auto n = e.path().filename().string();
    if (n != "2024-03-01.jsonl" && n != "2024-03-02.jsonl") today = e.path().string();
  }
  auto now = lines(today);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(json::Parse(now[0])->as_object()["y"].as_string(), "t-x-d-d");
  o = json::Parse(now[1])->as_object();
  EXPECT_EQ(o["u"].as_string(), "marker");
  EXPECT_EQ(o["g"].as_array().size(), 1u);
  EXPECT_EQ(o["s"].as_string(), "uid-a");
  EXPECT_EQ(fx.h->Written.load(), 4u);
  struct stat st {};
  ASSERT_EQ(::stat(today.c_str(), &st), 0);
  // The mask drops the file type bits. Day files can be written by the owner, read by the group
  // and not opened by others.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(History, FullQueueCountsADrop) {
  HistoryFixture fx;  // the writer never runs
  // The <= makes this kQueue + 1 events. With no writer to empty the queue the last finds no room,
  // and Record must count it and return instead of waiting.
  for (size_t i = 0; i <= History::kQueue; ++i) {
    fx.h->Record(fx.Msg(testing::Item("m" + std::to_string(i), "a-f-G"), kA, cot::Now()));
  }
  EXPECT_EQ(fx.h->Dropped.load(), 1u);
}

// Each streams exactly what Query collects, in the same order.
void expectEachAsQuery(History& h, const HistoryQuery& q) {
  // Several events share a UID, so the remarks are added to tell them apart and make a wrong order
  // visible.
  std::vector<std::string> streamed, queried;
  const std::size_t n =
      h.Each(q, [&](const cot::Event& ev) { streamed.push_back(ev.UID + "/" + std::string(ev.Remarks())); });
  for (const cot::Event& ev : h.Query(q)) queried.push_back(ev.UID + "/" + std::string(ev.Remarks()));
  EXPECT_EQ(streamed, queried);
  EXPECT_EQ(n, streamed.size());
}

TEST(History, QueryLatestLimitAndCleanup) {
  HistoryFixture fx;
  fx.Start();
  for (int d = 1; d <= 3; ++d) {
    for (int i = 0; i < 2; ++i) {
      cot::Event ev = testing::Item("u1", "a-f-G");
      ev.Detail().AddNew("remarks").Text = fmt::format("d{}i{}", d, i);
      fx.h->Record(fx.Msg(std::move(ev), kA, at(2024, 3, d, 10, i)));
    }
  }
  fx.h->Record(fx.Msg(testing::Item("u2", "b-m-p"), kA, at(2024, 3, 3, 11)));
  // Waits up to a second (200 times 5 ms) for 7 events: two on each of three days for u1, and one
  // for u2.
  for (int i = 0; i < 200 && fx.h->Written.load() < 7; ++i) std::this_thread::sleep_for(5ms);

  HistoryQuery latest;
  latest.UID = "u1";
  latest.Latest = true;
  auto got = fx.h->Query(latest);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Remarks(), "d3i1");
  // From 2 March on u1 has d2i0, d2i1, d3i0 and d3i1. The limit keeps the newest two but returns
  // them oldest first, so d3i0 leads.
  HistoryQuery limited;
  limited.UID = "u1";
  limited.Limit = 2;
  limited.Start = at(2024, 3, 2, 0);
  got = fx.h->Query(limited);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Remarks(), "d3i0");
  // The type is matched as a prefix: "b-" finds the one b-m-p event.
  HistoryQuery typed;
  typed.Type = "b-";
  EXPECT_EQ(fx.h->Query(typed).size(), 1u);
  // Only d2i1 at 10:01 on 2 March and d3i0 at 10:00 on 3 March fall between the two half minutes.
  HistoryQuery windowed;
  windowed.Start = at(2024, 3, 2, 10, 0, 30);
  windowed.End = at(2024, 3, 3, 10, 0, 30);
  EXPECT_EQ(fx.h->Query(windowed).size(), 2u);
  for (const HistoryQuery& q : {limited, typed, windowed, HistoryQuery{}}) expectEachAsQuery(*fx.h, q);
  // Only four events match, so this covers a limit that is never reached.
  HistoryQuery beyond = limited;
  beyond.Limit = 50;
  expectEachAsQuery(*fx.h, beyond);

  // Zero days means keep everything. With 30 days counted back from 31 March the file of 1 March
  // goes and that of 2 March stays, and the result is the number of files removed.
  EXPECT_EQ(fx.h->Cleanup(0, at(2024, 3, 31)), 0);
  EXPECT_EQ(fx.h->Cleanup(30, at(2024, 3, 31, 12)), 1);
  EXPECT_FALSE(fs::exists(fx.dir.path + "/history/2024-03-01.jsonl"));
  EXPECT_TRUE(fs::exists(fx.dir.path + "/history/2024-03-02.jsonl"));
  auto use = fx.h->Usage();
  // Entries are day files, not events: two files remain, holding five events.
  EXPECT_EQ(use.entries, 2);
  EXPECT_GT(use.bytes, 0);
}

TEST(History, KeepCountsBeforeTheLimitAndLatestOfReadsOnePass) {
  HistoryFixture fx;
  fx.Start();
  // Friendly events first, then many hostile ones.
  for (int i = 0; i < 3; ++i) {
    cot::Event ev = testing::Item("f" + std::to_string(i), "a-f-G");
    fx.h->Record(fx.Msg(std::move(ev), kA, at(2024, 3, 1, 10, i)));
  }
  for (int i = 0; i < 20; ++i) fx.h->Record(fx.Msg(testing::Item("h", "a-h-G"), kA, at(2024, 3, 2, 10, i)));
  // A second, later f1 that only Bravo may see. It is the newest friendly event, so it shows
  // whether a filter is applied before or after the limit.
  cot::Event secret = testing::Item("f1", "a-f-G");
  fx.h->Record(fx.Msg(std::move(secret), kB, at(2024, 3, 3, 10)));
  for (int i = 0; i < 400 && fx.h->Written.load() < 24; ++i) std::this_thread::sleep_for(5ms);

  HistoryQuery q;
  q.Limit = 2;
  q.Keep = [](const cot::Event& ev) { return ev.Is("a-f"); };
  auto got = fx.h->Query(q);
  // Of four friendly events the newest two, however many others follow them.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].UID, "f2");
  EXPECT_EQ(got[1].UID, "f1");
  // Without the Bravo line the newest two are f1 and f2 of 1 March. Were the limit counted before
  // Can, only one of them would be left.
  q.Can = [](const LineMeta& l) { return l.groups == std::vector<std::string>{"Alpha"}; };
  got = fx.h->Query(q);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].UID, "f1");
  EXPECT_EQ(got[1].UID, "f2");
  q.Latest = true;
  got = fx.h->Query(q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].UID, "f2");
  HistoryQuery plain;
  plain.Limit = 5;
  EXPECT_EQ(fx.h->Query(plain).size(), 5u);
  q.Latest = false;
  for (const HistoryQuery& each : {q, plain}) expectEachAsQuery(*fx.h, each);

  // f1 must come from its older Alpha line, since the newer one is hidden by the filter. A UID
  // without a visible event is left out of the result, hence three entries for four UIDs.
  auto latest = fx.h->LatestOf({"f0", "f1", "h", "none"}, q.Can);
  ASSERT_EQ(latest.size(), 3u);
  EXPECT_EQ(latest.at("h").UID, "h");
  EXPECT_EQ(latest.at("f1").UID, "f1");
  EXPECT_FALSE(latest.count("none"));
  EXPECT_EQ(
      fx.h->LatestOf({"f1"}, [](const LineMeta& l) { return l.groups == std::vector<std::string>{"Bravo"}; })
          .size(),
      1u);
  EXPECT_TRUE(fx.h->LatestOf({"f1"}, [](const LineMeta&) { return false; }).empty());
}

// The bytes this process has read so far (whatever the page cache held).
std::int64_t bytesRead() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::int64_t v = 0;
  // The file is a list of pairs such as "rchar: 1234", so reading a word and a number in turn
  // walks through it. If it cannot be read the result is -1.
  while (in >> key >> v)
    if (key == "rchar:") return v;
  return -1;
}

// A query reads its window of a day, not the day: the window's start is
// found by time, also past a line received out of order, and the reading
// ends past its end. Each window gets exactly what a reading of every line
// would give.
TEST(History, AWindowIsFoundByTimeAndReadAlone) {
  HistoryFixture fx;
  fx.Start();
  const cot::Time day = at(2024, 3, 1, 0);
  struct Rec {
    cot::Time t;
    std::string uid;
  };
  std::vector<Rec> recs;
  // A report every 2 s of one of three UIDs over 12 hours (about 7 MB).
  const int n = 12 * 3600 / 2;
  for (int i = 0; i < n; ++i) {
    // The 0 to 6 ms added make the times uneven without changing their order, since reports are 2
    // s apart.
    cot::Time t = day + std::chrono::seconds(2 * i) + std::chrono::milliseconds(i % 7);
    // One line received 30 s before the one written ahead of it.
    if (i == 9000) t = t - std::chrono::seconds(30);
    // The index in recs is also the event's remark, so each stored line can be traced to its
    // record. Report 9000 belongs to u0 and is moved from just after 05:00:00 to just after
    // 04:59:30.
    recs.push_back({t, "u" + std::to_string(i % 3)});
    cot::Event ev = testing::Item(recs.back().uid, "a-f-G");
    ev.Detail().AddNew("remarks").Text = std::to_string(i);
    fx.h->Record(fx.Msg(std::move(ev), kA, t));
    // A full queue drops events, so the loop pauses every 4000 reports, and after the last, until
    // the writer has caught up, for at most 10 s each time.
    if (i % 4000 == 3999 || i == n - 1)
      for (int w = 0; w < 2000 && fx.h->Written.load() < static_cast<std::uint64_t>(i + 1); ++w)
        std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(fx.h->Written.load(), static_cast<std::uint64_t>(n));
  // Puts buffered lines into the file, so that the size the reads are measured against is the full
  // one.
  fx.h->flush();
  const std::int64_t size = fs::file_size(fx.dir.path + "/history/2024-03-01.jsonl");

  // Both ends of a window are inclusive, as the window of a single instant shows, and an empty end
  // leaves it open. The last report is at 11:59:58, so 13:00 to 14:00 must find nothing. In the
  // open window from 05:00 the late line sits among the matching lines but must be left out.
  struct Case {
    cot::Time from, to;
    std::string uid;
  } cases[] = {
      {day + 3h, day + 3h + 60s, "u1"},
      {day + 3h, day + 3h + 60s, ""},
      {recs[9000].t - 1s, recs[9000].t + 1s, ""},  // the late line
      {recs[9000].t, recs[9000].t, "u0"},
      {day, day + 10s, ""},
      {day - 1h, day + 1s, ""},
      {day + 11h + 59min, day + 13h, "u2"},
      {day + 13h, day + 14h, ""},
      {day + 5h, {}, "u0"},
  };
  // The expected result comes from a plain pass over recs with the same conditions, independent of
  // how the history finds its window.
  for (const Case& c : cases) {
    std::vector<std::string> want;
    for (size_t i = 0; i < recs.size(); ++i) {
      const Rec& r = recs[i];
      if (r.t < c.from || (!c.to.IsZero() && r.t > c.to) || (!c.uid.empty() && r.uid != c.uid)) continue;
      want.push_back(std::to_string(i));
    }
    HistoryQuery q;
    q.UID = c.uid;
    q.Start = c.from;
    q.End = c.to;
    // Read directly before and after the query, so that the extra queries of expectEachAsQuery are
    // not counted.
    const std::int64_t before = bytesRead();
    std::vector<std::string> got;
    for (const cot::Event& ev : fx.h->Query(q)) got.push_back(std::string(ev.Remarks()));
    const std::int64_t read = bytesRead() - before;
    // Both sides are sorted because this check is about which events are found, not about where
    // the late line is placed.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << cot::FormatTime(c.from);
    // A short window costs its lines and the slack around them.
    if (!c.to.IsZero() && c.to - c.from <= std::chrono::hours(1))
      EXPECT_LT(read, size / 10) << cot::FormatTime(c.from) << " read " << read << " of " << size;
    expectEachAsQuery(*fx.h, q);
  }
  // Stored tracks follow their window the same way.
  const std::int64_t before = bytesRead();
  auto tracks = fx.h->Tracks({"u1"}, day + 6h, day + 6h + 59s, 0, {});
  EXPECT_LT(bytesRead() - before, size / 10);
  // Every third report is from u1, one each 6 s: 06:00:02, 06:00:08 and so on to 06:00:56, ten in
  // the 59 s.
  EXPECT_EQ(tracks["u1"].points.size(), 10u);
}

TEST(History, Visibility) {
  auto id = [](GroupMask in, GroupMask out, bool admin = false, std::string name = "bob") {
    return testing::MakeIdentity(std::move(name), std::move(in), std::move(out), admin);
  };
  // One line for a group, one for everyone, and two sent by alice within Alpha to a single
  // recipient, given once by UID and once by callsign.
  LineMeta groupA{{"Alpha"}, false, "", "", {}};
  LineMeta everyone{{}, true, "", "", {}};
  LineMeta addressed{{"Alpha"}, false, "uid-alice", "alice", {{"uid-bob", "", "", ""}}};
  LineMeta byCallsign{{"Alpha"}, false, "uid-alice", "alice", {{"", "BOB", "", ""}}};
  // The callsign is in lower case here and in upper case in the line, so the match has to ignore
  // case.
  const std::vector<ViewerDevice> bobs{{"uid-bob", "bob"}};
  struct Case {
    const char* name;
    IdentityPtr who;
    std::vector<ViewerDevice> devices;
    LineMeta line;
    bool want;
  };
  // Reading is decided by the second mask, the out groups. An addressed line needs both the group
  // and being its recipient, while its sender and an administrator see it without the group.
  const Case cases[] = {
      {"reader of the group", id(GroupMask{}, kA), {}, groupA, true},
      {"writer only: no", id(kA, kB), {}, groupA, false},
      {"anyone sees everyone", id(kB, kB), {}, everyone, true},
      {"no identity: everyone", nullptr, {}, everyone, true},
      {"no identity: no group", nullptr, {}, groupA, false},
      {"admin", id(GroupMask{}, GroupMask{}, true), {}, addressed, true},
      {"group member, not addressed", id(kA, kA, false, "carol"), {}, addressed, false},
      {"the recipient", id(kA, kA), bobs, addressed, true},
      {"the recipient by callsign", id(kA, kA), bobs, byCallsign, true},
      {"the recipient without the group", id(kB, kB), bobs, addressed, false},
      {"the sender", id(kB, kB, false, "alice"), {}, addressed, true},
  };
  for (const Case& c : cases) {
    Visibility v = historyFilter(c.who.get(), mask, c.devices);
    // An empty filter is allowed and means that nothing is hidden, so it must be tested before it
    // is called.
    EXPECT_EQ(!v || v(c.line), c.want) << c.name;
  }
}

TEST(History, AddressedLinesInQueries) {
  HistoryFixture fx;
  fx.Start();
  ClientPtr alice = fx.Join("alice", kA, kA);
  fx.hub.Publish(From(alice, testing::Addressed("dm", "b-t-f", {{"uid-bob", "", "", ""}})));
  for (int i = 0; i < 200 && fx.h->Written.load() < 1; ++i) std::this_thread::sleep_for(5ms);
  HistoryQuery q;
  // Carol is in the right group but is not addressed. Bob is found through his device, and alice
  // as the sender although her groups do not match.
  q.Can = historyFilter(testing::MakeIdentity("carol", kA, kA).get(), mask);
  EXPECT_TRUE(fx.h->Query(q).empty());
  q.Can = historyFilter(testing::MakeIdentity("bob", kA, kA).get(), mask, {{"uid-bob", "BOB"}});
  EXPECT_EQ(fx.h->Query(q).size(), 1u);
  q.Can = historyFilter(testing::MakeIdentity("user-alice", kB, kB).get(), mask);
  EXPECT_EQ(fx.h->Query(q).size(), 1u);
}

TEST(History, WriteFailureIsCounted) {
  HistoryFixture fx;
  // A folder with the name of the day file makes every attempt to open it fail, also where file
  // permissions would not stop the process.
  fs::create_directories(fx.dir.path + "/history/2024-03-01.jsonl");  // cannot be opened as a file
  fx.Start();
  for (int i = 0; i < 3; ++i) fx.h->Record(fx.Msg(testing::Item("x", "a-f-G"), kA, at(2024, 3, 1)));
  fx.h->Record(fx.Msg(testing::Item("y", "a-f-G"), kA, at(2024, 3, 2)));
  fx.Stop();
  // Each of the three lost lines is counted, and the failure of one day must not keep the next
  // day's line from being written.
  EXPECT_EQ(fx.h->WriteFailed.load(), 3u);
  EXPECT_EQ(lines(fx.dir.path + "/history/2024-03-02.jsonl").size(), 1u);
}

// Sets the event's own time, which is what a track point carries; the time of receipt is given
// separately to Msg.
cot::Event pos(std::string uid, double lat, double lon, cot::Time t) {
  cot::Event ev = testing::Item(std::move(uid), "a-f-G");
  ev.Time = t;
  ev.Point.Lat = lat;
  ev.Point.Lon = lon;
  return ev;
}

TEST(Tracks, IndexAndKML) {
  HistoryFixture fx;
  fx.Start();
  const cot::Time t0 = cot::Now();
  // A position of exactly 0, 0 is taken as no position and gives no point, while 0.0001 degrees
  // away is a real one.
  fx.h->Record(fx.Msg(pos("zero", 0, 0, t0), kA, t0));
  fx.h->Record(fx.Msg(pos("tiny", 0.0001, 0, t0), kA, t0));
  // A unit that does not move gets few points: of the reports at 0, 20, 40 and 61 s only two are
  // kept.
  for (int s : {0, 20, 40, 61})
    fx.h->Record(fx.Msg(pos("still", 10, 12, t0 + std::chrono::seconds(s)), kA, t0));
  cot::Event hidden = pos("hidden", 5, 5, t0);
  fx.h->Record(fx.Msg(std::move(hidden), kB, t0));
  for (int i = 0; i < 200 && fx.h->Written.load() < 7; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fx.h->Track("zero", {}, {}).second.empty());
  EXPECT_EQ(fx.h->Track("tiny", {}, {}).second.size(), 1u);
  EXPECT_EQ(fx.h->Track("still", {}, {}).second.size(), 2u);
  Visibility alphaOnly = historyFilter(testing::MakeIdentity("r", kA, kA).get(), mask);
  // The first part is checked too, since a hidden unit must not give away even its name.
  auto h = fx.h->Track("hidden", {}, alphaOnly);
  EXPECT_TRUE(h.first.empty());
  EXPECT_TRUE(h.second.empty());

  std::string kml = tracksKML(*fx.h, "KELB & Co", {"still", "hidden", "nothing"}, {}, alphaOnly, {});
  EXPECT_TRUE(kml.starts_with(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><kml xmlns=\"http://www.opengis.net/kml/2.2\""));
  EXPECT_NE(kml.find("<name>KELB &amp; Co tracks</name>"), std::string::npos);
  // KML puts longitude first, so latitude 10 and longitude 12 appear as 12.0 10.0.
  EXPECT_NE(kml.find("<gx:coord>12.0 10.0 0.0</gx:coord>"), std::string::npos);
  EXPECT_EQ(kml.find("hidden"), std::string::npos);
  EXPECT_EQ(
      tracksKML(*fx.h, "S", {}, {}, {}, {}),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><kml xmlns=\"http://www.opengis.net/kml/2.2\" "
      "xmlns:gx=\"http://www.google.com/kml/ext/2.2\"><Document><name>S tracks</name></Document></kml>");
  // From the day files over a window.
  std::string windowed = tracksKML(*fx.h, "S", {"still"}, t0 - 1h, {}, {});
  EXPECT_NE(windowed.find("<when>"), std::string::npos);
}

TEST(Tracks, StoredTracksOfManyUIDsInOnePass) {
  HistoryFixture fx;
  fx.Start();
  const cot::Time t0 = cot::Now();
  const std::string odd = "a&b\"c";  // escaped in the day file
  for (int i = 0; i < 3; ++i) {
    for (const std::string& uid : {std::string("one"), odd, std::string("two")}) {
      fx.h->Record(fx.Msg(pos(uid, 1 + i, 2, t0 + std::chrono::seconds(i)), kA, t0));
    }
    fx.h->Record(fx.Msg(pos("hidden", 1 + i, 2, t0), kB, t0));
  }
  for (int i = 0; i < 200 && fx.h->Written.load() < 12; ++i) std::this_thread::sleep_for(5ms);
  Visibility alphaOnly = historyFilter(testing::MakeIdentity("r", kA, kA).get(), mask);
  // The limit of 2 keeps the newest points, so of latitudes 1, 2 and 3 the last two remain, oldest
  // first.
  auto got = fx.h->Tracks({"two", odd, "hidden", "absent"}, t0 - 1h, {}, 2, alphaOnly);
  EXPECT_FALSE(got.count("one"));
  ASSERT_EQ(got["two"].points.size(), 2u);
  EXPECT_EQ(got["two"].points[0].lat, 2);
  EXPECT_EQ(got["two"].points[1].lat, 3);
  EXPECT_EQ(got[odd].points.size(), 2u);
  // Indexing adds an empty track when the UID is missing, so this holds whether the UID was left
  // out or returned without points.
  EXPECT_TRUE(got["hidden"].points.empty());
  EXPECT_TRUE(got["absent"].points.empty());

  std::string kml = tracksKML(*fx.h, "S", {"two", odd, "hidden"}, t0 - 1h, alphaOnly, {});
  const size_t two = kml.find("<name>two</name>"), amp = kml.find("<name>a&amp;b&quot;c</name>");
  ASSERT_NE(two, std::string::npos) << kml;
  ASSERT_NE(amp, std::string::npos) << kml;
  // Tracks follow the order of the request; sorted by name, the one beginning with a would come
  // first.
  EXPECT_LT(two, amp);
  EXPECT_EQ(kml.find("hidden"), std::string::npos);
}

TEST(Tracks, Limits) {
  HistoryFixture fx;
  fx.Start();
  const cot::Time t0 = cot::Now();
  // One report more than the index keeps per unit, each at a new place so that none is dropped for
  // standing still. The oldest gives way, and the track begins at second 1.
  for (int i = 0; i < 721; ++i) {
    fx.h->Record(fx.Msg(pos("long", 1 + i * 0.001, 1, t0 + std::chrono::seconds(i)), kA, t0));
  }
  for (int i = 0; i < 200 && fx.h->Written.load() < 721; ++i) std::this_thread::sleep_for(5ms);
  auto pts = fx.h->Track("long", {}, {}).second;
  ASSERT_EQ(pts.size(), History::kMaxPoints);
  EXPECT_EQ(pts.front().t, t0 + std::chrono::seconds(1));
}

}  // namespace
}  // namespace kelb::server
