// The history writer against its disk: a day file holds whole lines
// whatever a full disk or a crash left in it, the first event after the
// room is back is found by a query and after a restart, what could not be
// written is counted and said once per episode, and below the reserve the
// writer holds back until the room is back.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cmd/proc.hpp"
#include "json/value.hpp"
#include "server/history/history.hpp"
#include "server/hub/hub_fixture.hpp"
#include "support/small_disk.hpp"

namespace kelb::server {
namespace {

using namespace std::chrono_literals;

struct HistoryLog : LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view b) override {
    std::lock_guard lk(mu);
    lines.emplace_back(b);
  }
  // The lines that hold every one of the texts.
  std::vector<std::string> with(std::initializer_list<std::string_view> texts) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      bool all = true;
      for (auto t : texts) all = all && l.find(t) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
};

// One writer over dir, as a server runs it; a second one over the same
// folder is the history after a restart.
struct DiskWriter {
  explicit DiskWriter(const std::string& dir) : log(std::make_shared<HistoryLog>()) {
    auto opened = History::Open(dir, NewLogger(log));
    EXPECT_TRUE(opened) << opened.error().message();
    h = std::move(*opened);
  }
  ~DiskWriter() { Stop(); }
  void Start() {
    writer = std::thread([this] { h->Run(); });
  }
  void Stop() {
    h->Stop();
    if (writer.joinable()) writer.join();
  }
  std::vector<cot::Event> Find(const std::string& uid) {
    HistoryQuery q;
    q.UID = uid;
    return h->Query(q);
  }
  std::shared_ptr<HistoryLog> log;
  std::unique_ptr<History> h;
  std::thread writer;
};

cot::Time day0(int minute) {
  cot::CivilTime c{2024, 3, 1, 10, minute, 0, 0};
  return cot::Time::FromCivil(c);
}

// An event of about size bytes once written, received at t.
MessagePtr eventAt(const std::string& uid, cot::Time t, size_t size = 0) {
  cot::Event ev = testing::Item(uid, "a-f-G");
  if (size > 0) ev.Detail().AddNew("remarks", "text", std::string(size, 'r'));
  MessagePtr m = NewMessage(std::move(ev), nullptr, testing::kA);
  m->Received = t;
  return m;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every line of a day file, which must end in a line feed, each one a
// JSON object.
std::vector<std::string> wholeLines(const std::string& path) {
  const std::string text = readAll(path);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << path << " ends in a torn line";
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    auto v = json::Parse(out.back());
    EXPECT_TRUE(v && v->is_object()) << "line " << out.size() << " of " << path;
    at = nl + 1;
  }
  return out;
}

TEST(HistoryDisk, TornDayFileIsCutBackBeforeTheNextLine) {
  struct Case {
    const char* what;
    bool before;  // two whole lines ahead of the torn piece
    std::string torn;
  } cases[] = {
      {"half a line after two", true, R"({"t":"2024-03-01T10:05:00.000Z","u":"half)"},
      {"a line without its line feed", true, R"({"t":"2024-03-01T10:05:00.000Z","u":"x","y":"a","x":""})"},
      {"nothing but a torn line", false, R"({"t":"2)"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string folder = dir.path + "/history";
    const std::string file = folder + "/2024-03-01.jsonl";
    if (c.before) {
      DiskWriter first(folder);
      first.Start();
      first.h->Record(eventAt("one", day0(1)));
      first.h->Record(eventAt("two", day0(2)));
      first.Stop();
    } else {
      std::filesystem::create_directories(folder);
    }
    std::ofstream(file, std::ios::binary | std::ios::app) << c.torn;

    DiskWriter after(folder);
    after.Start();
    after.h->Record(eventAt("three", day0(3)));
    ASSERT_TRUE(kelb::testing::PollUntil([&] { return after.h->Written.load() == 1; }, 10s)) << c.what;
    EXPECT_EQ(after.Find("three").size(), 1u) << c.what;
    after.Stop();
    EXPECT_EQ(wholeLines(file).size(), c.before ? 3u : 1u) << c.what;
    const auto warned = after.log->with({"torn line", "file=" + file});
    ASSERT_EQ(warned.size(), 1u) << c.what;
    EXPECT_NE(warned[0].find(" bytes=" + std::to_string(c.torn.size())), std::string::npos) << warned[0];
    if (c.before) EXPECT_EQ(after.Find("one").size(), 1u) << c.what;
  }
}

// Fills a small disk while events stream in: the short write is taken back
// to whole lines, the lines that found no room are counted, and the first
// event after the room is back is found now and after a restart.
TEST(HistoryDisk, FullDiskKeepsWholeLinesAndFindsTheNextEvent) {
  auto disk = kelb::testing::SmallDisk::Tmpfs(2 << 20);
  ASSERT_TRUE(disk) << disk.error().message();
  const std::string folder = (*disk)->path() + "/history";
  const std::string file = folder + "/2024-03-01.jsonl";
  {
    DiskWriter w(folder);
    w.Start();
    ASSERT_TRUE((*disk)->FillTo(60 << 10));
    constexpr int kStreamed = 400;  // about 400 KiB, against 60 KiB of room
    for (int i = 0; i < kStreamed; ++i) w.h->Record(eventAt("s" + std::to_string(i), day0(10), 1000));
    ASSERT_TRUE(kelb::testing::PollUntil(
        [&] {
          return w.h->Written.load() + w.h->Unwritten.load() == kStreamed && w.h->WriteFailed.load() > 0;
        },
        20s))
        << "written " << w.h->Written.load() << ", unwritten " << w.h->Unwritten.load();
    w.h->flush();
    EXPECT_GT(w.h->Unwritten.load(), 0u);
    // What reached the disk is whole lines, however the last write ended.
    const size_t onDisk = wholeLines(file).size();
    EXPECT_GT(onDisk, 0u);

    (*disk)->Free();
    w.h->Record(eventAt("after-room", day0(11)));
    ASSERT_TRUE(kelb::testing::PollUntil([&] { return w.Find("after-room").size() == 1; }, 20s));
    // The lines held back while the disk was full followed once it was not.
    EXPECT_EQ(wholeLines(file).size(), w.h->Written.load());
    EXPECT_EQ(w.h->Written.load() + w.h->Unwritten.load(), kStreamed + 1u);
    EXPECT_EQ(w.log->with({"history write failed", "no space left on device"}).size(), 1u);
    const auto again = w.log->with({"history written again"});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].find("unwritten=" + std::to_string(w.h->Unwritten.load())), std::string::npos)
        << again[0];
  }
  DiskWriter restarted(folder);
  EXPECT_EQ(restarted.Find("after-room").size(), 1u);
  EXPECT_TRUE(restarted.log->with({"torn line"}).empty());
  wholeLines(file);
}

TEST(HistoryDisk, BelowTheReserveTheWriterHoldsBackUntilRoomIsBack) {
  testing::TempDir dir;
  DiskWriter w(dir.path + "/history");
  std::atomic<std::int64_t> reserveMB{std::int64_t{1} << 40};  // more than any disk has
  w.h->reserveMB = [&] { return reserveMB.load(); };
  w.Start();
  w.h->Record(eventAt("held", day0(20)));
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return w.h->Written.load() == 1; }, 10s));
  EXPECT_TRUE(w.Find("held").empty());
  EXPECT_TRUE(w.h->Paused.load());
  EXPECT_EQ(w.h->Pauses.load(), 1u);
  // More than the writer's buffer holds: the newest find no room.
  for (int i = 0; i < 200; ++i) w.h->Record(eventAt("more" + std::to_string(i), day0(21), 1000));
  ASSERT_TRUE(
      kelb::testing::PollUntil([&] { return w.h->Written.load() + w.h->Unwritten.load() == 201; }, 10s));
  EXPECT_GT(w.h->Unwritten.load(), 0u);
  const auto paused = w.log->with({"history paused", "reserveMB=1099511627776"});
  EXPECT_EQ(paused.size(), 1u);

  reserveMB = 0;
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return w.Find("held").size() == 1; }, 10s));
  EXPECT_FALSE(w.h->Paused.load());
  const auto resumed = w.log->with({"history resumed"});
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_NE(resumed[0].find("unwritten=" + std::to_string(w.h->Unwritten.load())), std::string::npos)
      << resumed[0];
  EXPECT_EQ(wholeLines(dir.path + "/history/2024-03-01.jsonl").size(), w.h->Written.load());

  // A second episode is a second pause.
  reserveMB = std::int64_t{1} << 40;
  w.h->Record(eventAt("late", day0(22)));
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return w.h->Pauses.load() == 2; }, 10s));
  EXPECT_EQ(w.log->with({"history paused"}).size(), 2u);
}

}  // namespace
}  // namespace kelb::server
