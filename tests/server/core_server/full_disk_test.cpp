// A running server whose data folder lies on a small tmpfs that fills up
// while clients stream and upload: the history keeps whole lines and finds
// the first event once the room is back, also after a restart; refused
// writes are answered 507 with a sentence that names no file and logged
// once with their route; below the reserve, uploads and the history stop
// while sign-in and missions still write.
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../http/support.hpp"
#include "../transport/tak_client.hpp"
#include "base/no_space.hpp"
#include "cmd/proc.hpp"
#include "json/value.hpp"
#include "server/core/server.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/history/history.hpp"
#include "support/small_disk.hpp"

namespace kelb::server::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelb::testing::SmallDisk;
using kelb::testing::TakClient;

std::string diskEvent(const std::string& uid, size_t pad = 0) {
  return fmt::format(
      R"(<event version="2.0" uid="{}" type="a-f-G" how="m-g" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="50.1" lon="8.25" hae="10" ce="5" le="5"/><detail><remarks>{}</remarks>)"
      R"(</detail></event>)",
      uid, std::string(pad, 'r'));
}

class FullDisk : public ::testing::Test {
 protected:
  void TearDown() override {
    if (srv_) srv_->Stop();
    srv_.reset();
    disk_.reset();  // unmounted whatever the test left
    if (!outside_.empty()) fs::remove_all(outside_);
  }

  // A 40 MiB disk holding the data folder; limits are members of
  // config.json's "limits".
  void Start(const std::string& limits) {
    auto d = SmallDisk::Tmpfs(40 << 20);
    ASSERT_TRUE(d) << d.error().message();
    disk_ = std::move(*d);
    root_ = disk_->path() + "/data";
    outside_ = kelb::testing::TempDir("kelb-fulldisk");
    http_ = kelb::testing::FreePort();
    tcp_ = kelb::testing::FreePort();
    fs::create_directories(root_);
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "allowAnonymous": true, "mesh": {{"enabled": false}},
             "metrics": {{"enabled": true}}, "limits": {{{}}},
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                       "websocket": 0, "api": 0}}}})",
        limits, tcp_, http_);
    Boot();
  }
  void Boot() {
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    ASSERT_TRUE(srv_->EnsureAdmin("admin-pass-1"));
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  void Restart() {
    srv_->Stop();
    srv_.reset();
    Boot();
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", http_, path); }
  CurlResult admin(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-u", "admin:admin-pass-1"});
    return curl(args);
  }
  // A file of n bytes outside the small disk, to upload.
  std::string payload(size_t n) const {
    const std::string p = outside_ + "/up-" + std::to_string(n);
    std::ofstream(p, std::ios::binary) << std::string(n, 'u');
    return p;
  }
  std::vector<std::string> logLines(std::initializer_list<std::string_view> texts) {
    std::vector<std::string> out;
    for (const auto& l : srv_->Logs().Tail()) {
      bool all = true;
      for (auto t : texts) all = all && l.find(t) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  bool found(const std::string& uid) const {
    auto r = admin({url("/Marti/api/cot/xml/" + uid + "/all")});
    return r.status == 200 && r.body.find("uid=\"" + uid + "\"") != std::string::npos;
  }
  // Each day file ends with its line feed and holds JSON objects only.
  void expectWholeLines() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(root_) / "history", ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_TRUE(text.empty() || text.back() == '\n') << e.path();
      size_t n = 0;
      for (size_t at = 0; at < text.size(); ++n) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        auto v = json::Parse(std::string_view(text).substr(at, nl - at));
        EXPECT_TRUE(v && v->is_object()) << e.path() << " line " << n + 1;
        at = nl + 1;
      }
    }
  }

  std::unique_ptr<SmallDisk> disk_;
  std::unique_ptr<Server> srv_;
  std::string root_, outside_;
  int http_ = 0, tcp_ = 0;
};

TEST_F(FullDisk, HistoryFindsTheFirstEventAfterRoomIsBackAlsoAfterARestart) {
  Start(R"("diskReserveMB": 0)");
  TakClient client;
  ASSERT_TRUE(client.Connect(tcp_, false));
  std::atomic<bool> streaming{true};
  std::thread stream([&] {
    for (int i = 0; streaming; ++i) {
      if (!client.Send(diskEvent("s-" + std::to_string(i), 600))) return;
      std::this_thread::sleep_for(1ms);
    }
  });
  // The disk runs full while the events come in.
  std::this_thread::sleep_for(300ms);
  auto filled = disk_->FillTo(0);
  History* h = srv_->CoTHistory();
  ASSERT_NE(h, nullptr);
  const bool lost = kelb::testing::PollUntil([&] { return h->Unwritten.load() > 0; }, 60s);
  streaming = false;
  stream.join();
  ASSERT_TRUE(filled) << filled.error().message();
  ASSERT_TRUE(lost) << "no event went unwritten on a full disk";
  expectWholeLines();

  disk_->Free();
  ASSERT_TRUE(client.Send(diskEvent("after-room")));
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return found("after-room"); }, 60s))
      << "written " << h->Written.load() << ", unwritten " << h->Unwritten.load();
  expectWholeLines();
  // Once an episode: the server's other writers may free a page for a
  // moment (a compaction that gave up), so there may be more than one.
  const size_t episodes = logLines({"history write failed"}).size();
  EXPECT_GE(episodes, 1u);
  EXPECT_EQ(logLines({"history written again", "unwritten="}).size(), episodes);
  auto status = admin({url("/api/status")});
  EXPECT_NE(status.body.find("\"historyUnwritten\":" + std::to_string(h->Unwritten.load())),
            std::string::npos)
      << status.body;

  client.Close();
  Restart();
  EXPECT_TRUE(found("after-room"));
  expectWholeLines();
}

TEST_F(FullDisk, RefusedWritesAre507WithoutAPathAndLoggedOnceWithTheirRoute) {
  Start(R"("diskReserveMB": 0)");
  const std::string sentence(ErrNoSpace.text);
  // The spooled body fits, its stored copy does not.
  ASSERT_TRUE(disk_->FillTo(3 << 20));
  const std::string big = payload(2 << 20);
  auto stored = admin({"-F", "assetfile=@" + big, url("/Marti/sync/upload")});
  EXPECT_EQ(stored.status, 507);
  EXPECT_EQ(stored.body, "upload failed: " + sentence);

  ASSERT_TRUE(disk_->FillTo(0));
  // Now not even the body finds room while it streams in.
  auto spooled = admin({"-F", "assetfile=@" + big, url("/Marti/sync/upload")});
  EXPECT_EQ(spooled.status, 507);
  EXPECT_EQ(spooled.body, sentence);

  // A record may still fit into the end of its log's last page: the next
  // ones are refused once none does.
  auto untilRefused = [&](const std::function<CurlResult(int)>& attempt) {
    CurlResult r;
    for (int i = 0; i < 300; ++i) {
      r = attempt(i);
      if (r.status != 200 && r.status != 201) break;
    }
    return r;
  };
  auto mission = untilRefused([&](int i) {
    return admin({"-X", "PUT", url(fmt::format("/Marti/api/missions/full-{}?creatorUid=ADM", i))});
  });
  EXPECT_EQ(mission.status, 507) << mission.body;
  EXPECT_NE(mission.body.find(sentence), std::string::npos) << mission.body;
  auto user = untilRefused([&](int i) {
    return admin({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                  fmt::format(R"({{"name":"u{}","password":"user-pass-{}"}})", i, i), url("/api/users")});
  });
  EXPECT_EQ(user.status, 507) << user.body;
  EXPECT_NE(user.body.find(sentence), std::string::npos) << user.body;

  // A handler that hands a file's error on as it came (a data feed saved
  // into config.json) is answered the same way.
  auto feed = admin({"-X", "POST", "-H", "Content-Type: application/json", "-d", R"({"name":"full-feed"})",
                     url("/Marti/api/datafeeds")});
  EXPECT_EQ(feed.status, 507) << feed.body;
  EXPECT_NE(feed.body.find(sentence), std::string::npos) << feed.body;

  for (const CurlResult* r : {&stored, &spooled, &mission, &user, &feed}) {
    EXPECT_EQ(r->body.find(disk_->path()), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find(".jsonl"), std::string::npos) << r->body;
  }
  // One line for each route, with the cause the reply leaves out.
  const auto uploads = logLines({"request refused: no room left on the disk", "POST /Marti/sync/upload"});
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].find("no space left on device"), std::string::npos) << uploads[0];
  EXPECT_NE(uploads[0].find(root_ + "/files/.upload-"), std::string::npos) << uploads[0];
  const auto missions = logLines({"request refused: no room left on the disk", "/Marti/api/missions/"});
  ASSERT_EQ(missions.size(), 1u);
  EXPECT_NE(missions[0].find(root_ + "/db/"), std::string::npos) << missions[0];
  const auto users = logLines({"request refused: no room left on the disk", "POST /api/users"});
  ASSERT_EQ(users.size(), 1u);
  EXPECT_NE(users[0].find(root_ + "/db/users.jsonl"), std::string::npos) << users[0];
  const auto feeds = logLines({"request refused: no room left on the disk", "POST /Marti/api/datafeeds"});
  ASSERT_EQ(feeds.size(), 1u);
  EXPECT_NE(feeds[0].find("space left on device"), std::string::npos) << feeds[0];

  // The room back, the same writes go through.
  disk_->Free();
  EXPECT_EQ(admin({"-F", "assetfile=@" + big, url("/Marti/sync/upload")}).status, 200);
  EXPECT_EQ(admin({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                   R"({"name":"later","password":"later-pass-1"})", url("/api/users")})
                .status,
            200);
}

// The default reserve of a 40 MiB disk is 5 % of it: below that, uploads
// are refused and the history holds back, while accounts and missions are
// still written.
TEST_F(FullDisk, BelowTheReserveUploadsAndHistoryStopWhileRecordsGoOn) {
  Start("");
  TakClient client;
  ASSERT_TRUE(client.Connect(tcp_, false));
  ASSERT_TRUE(disk_->FillTo(1 << 20));
  auto up = admin({"-F", "assetfile=@" + payload(10 << 10), url("/Marti/sync/upload")});
  EXPECT_EQ(up.status, 507);
  EXPECT_NE(up.body.find("uploads stop while less than 2 MB is free"), std::string::npos) << up.body;
  const auto said = logLines({"request refused: no room left on the disk", "POST /Marti/sync/upload"});
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("MB kept in reserve"), std::string::npos) << said[0];

  ASSERT_TRUE(client.Send(diskEvent("held")));
  History* h = srv_->CoTHistory();
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return h->Paused.load(); }, 30s));
  EXPECT_NE(admin({url("/api/status")}).body.find("\"historyPaused\":true"), std::string::npos);
  EXPECT_NE(admin({url("/metrics")}).body.find("kelb_tak_history_paused 1"), std::string::npos);
  EXPECT_EQ(logLines({"history paused"}).size(), 1u);

  EXPECT_EQ(admin({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                   R"({"name":"signs-in","password":"signs-in-pass-1"})", url("/api/users")})
                .status,
            200);
  EXPECT_EQ(admin({"-X", "PUT", url("/Marti/api/missions/kept?creatorUid=ADM")}).status, 201);

  disk_->Free();
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return found("held"); }, 30s));
  EXPECT_FALSE(h->Paused.load());
  EXPECT_EQ(logLines({"history resumed"}).size(), 1u);
  EXPECT_EQ(admin({"-F", "assetfile=@" + payload(10 << 10), url("/Marti/sync/upload")}).status, 200);
}

}  // namespace
}  // namespace kelb::server::test
