// The hub features of a running server, driven from outside: the message
// filter on real CoT streams (thumbnails, dropped types, drop rules), the
// event image route, the history day files and the device register on disk,
// chats stored for a device that is away, repeated messages after sign-in
// and through their routes and job, and an interceptor attached over a real
// WebSocket.
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../http/support.hpp"
#include "cmd/proc.hpp"
#include "json/writer.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/devices/chats.hpp"
#include "server/devices/devices.hpp"
#include "server/filter/images.hpp"
#include "server/filter/interceptors.hpp"
#include "server/filter/message_filter.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/transport/tak_client.hpp"
#include "websocket/dial.hpp"

namespace kelb::server::test {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using kelb::testing::Received;
using kelb::testing::TakClient;

// An event of a type and UID at a point; detail is the inside of <detail>.
std::string event(const std::string& uid, const std::string& type, const std::string& detail = {},
                  const std::string& point = R"(lat="50.1" lon="8.25")") {
  return fmt::format(R"(<event version="2.0" uid="{}" type="{}" how="m-g" time="2026-01-01T00:00:00.000Z" )"
                     R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
                     R"(<point {} hae="10" ce="5" le="5"/><detail>{}</detail></event>)",
                     uid, type, point, detail);
}

// A device's own position report: it identifies the connection.
std::string selfReport(const std::string& uid, const std::string& callsign) {
  return event(
      uid, "a-f-G-U-C",
      fmt::format(R"(<contact callsign="{}" endpoint="*:-1:stcp"/><__group name="Cyan" role="Team Member"/>)"
                  R"(<takv platform="ATAK" version="5.1"/>)",
                  callsign));
}

class HubFeatures : public ::testing::Test {
 protected:
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    if (srv_) srv_->Stop();
    srv_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // A server with the TCP stream port and the HTTP port; extra are further
  // members of config.json. alice and bob are in group A, carol in group B.
  void Start(const std::string& extra = "") {
    root_ = kelb::testing::TempDir("kelb-hubfeat");
    tcp_ = kelb::testing::FreePort();
    http_ = kelb::testing::FreePort();
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "allowAnonymous": false, "mesh": {{"enabled": false}},
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                       "websocket": 0, "api": 0}}{}}})",
        tcp_, http_, extra);
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    ASSERT_TRUE(srv_->EnsureAdmin("admin-pass-1"));
    Directory& d = srv_->Directory();
    ASSERT_TRUE(d.EnsureGroup("A", "", false));
    ASSERT_TRUE(d.EnsureGroup("B", "", false));
    ASSERT_TRUE(d.AddUser("alice", "alice-pass-1", false, {"A"}));
    ASSERT_TRUE(d.AddUser("bob", "bob-pass-1", false, {"A"}));
    ASSERT_TRUE(d.AddUser("carol", "carol-pass-1", false, {"B"}));
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // A signed-in stream client of user (password "<user>-pass-1").
  std::unique_ptr<TakClient> client(const std::string& user) {
    auto c = std::make_unique<TakClient>();
    EXPECT_TRUE(c->Connect(tcp_, false));
    EXPECT_TRUE(
        c->Send(fmt::format(R"(<auth><cot username="{}" password="{}-pass-1"/></auth>)", user, user)));
    EXPECT_TRUE(c->WaitType("t-x-takp-v"));
    return c;
  }
  // Waits until the hub knows a client with that UID.
  bool identified(const std::string& uid) {
    for (int i = 0; i < 250; ++i) {
      if (srv_->Hub().ByUID(uid)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool goneFromHub(const std::string& uid) {
    for (int i = 0; i < 250; ++i) {
      if (!srv_->Hub().ByUID(uid)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool Logged(std::string_view text) {
    for (int i = 0; i < 150; ++i) {
      for (const auto& l : srv_->Logs().Tail()) {
        if (l.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static std::optional<Received> waitUID(TakClient& c, const std::string& uid,
                                         std::chrono::milliseconds limit = 5s) {
    return c.WaitFor([&](const Received& r) { return r.ev.UID == uid; }, limit);
  }
  static bool receivedUID(const TakClient& c, const std::string& uid) {
    for (const auto& r : c.got) {
      if (r.ev.UID == uid) return true;
    }
    return false;
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", http_, path); }

  template <typename T>
  T wait(net::awaitable<T> a) {
    auto f = net::co_spawn(io_, std::move(a), net::use_future);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }

  std::string root_;
  std::unique_ptr<Server> srv_;
  int tcp_ = 0, http_ = 0;
  net::io_context io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// A JPEG of w by h pixels, as the base64 text of an image element.
std::string jpegBase64(int w, int h) {
  Picture p;
  p.width = w;
  p.height = h;
  p.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    p.rgba[i] = static_cast<uint8_t>(i % 251);
    p.rgba[i + 3] = 255;
  }
  auto jpeg = encodeJPEG(p);
  EXPECT_TRUE(jpeg);
  std::string out;
  json::AppendBase64(out, jpeg ? *jpeg : std::string());
  return out;
}

TEST_F(HubFeatures, FilterChangesAndDropsAtTheServer) {
  Start(R"(, "filters": {"images": {"thumbnail": true, "thumbnailPixels": 16},
                         "dropTypes": [" a-h-* "],
                         "dropRules": [{"type": "a-n-G", "threshold": 1}, {"type": "a-u-G", "detail": "remarks"}]})");
  auto watcher = client("bob");
  auto sender = client("alice");
  ASSERT_TRUE(sender->Send(selfReport("ALICE-1", "Alice")));
  ASSERT_TRUE(identified("ALICE-1"));

  const std::string big = jpegBase64(64, 32);
  ASSERT_TRUE(sender->Send(event("PIC-1", "a-f-G", "<image>" + big + "</image>")));
  auto pic = waitUID(*watcher, "PIC-1");
  ASSERT_TRUE(pic) << "the event with an image did not arrive";
  const xmltree::Node* img = pic->ev.Detail().Child("image");
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->Attr("mime"), "image/jpeg");
  std::string bytes;
  ASSERT_TRUE(json::DecodeBase64(img->Text, bytes));
  auto size = imageSize(bytes);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair<uint32_t, uint32_t>{16, 8})) << "the recipient got no thumbnail";

  // What passes and what the server drops, sent in one order; a last marker
  // shows that everything before it had its chance to arrive.
  struct Case {
    std::string uid, type, detail;
    bool arrives;
  };
  const std::vector<Case> cases = {
      {"HOSTILE-1", "a-h-G", "", false},            // dropType, pattern with blanks
      {"NEUTRAL-1", "a-n-G", "", true},             // first within the rule's threshold
      {"NEUTRAL-2", "a-n-G", "", false},            // over it
      {"UNKNOWN-1", "a-u-G", "", true},             // the rule's detail is missing
      {"UNKNOWN-2", "a-u-G", "<remarks/>", false},  // threshold 0 drops every match
      {"FRIEND-1", "a-f-G", "", true},
  };
  for (const Case& c : cases) ASSERT_TRUE(sender->Send(event(c.uid, c.type, c.detail)));
  ASSERT_TRUE(waitUID(*watcher, "FRIEND-1"));
  for (const Case& c : cases) EXPECT_EQ(receivedUID(*watcher, c.uid), c.arrives) << c.uid;
  EXPECT_GE(srv_->Filter().Filtered.load(), 3u);

  // The cached event carries the thumbnail; the route serves it to those
  // who may see the object, and answers the same 404 to everyone else.
  auto ok = curl({"-u", "bob:bob-pass-1", url("/api/cot/PIC-1/image")});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.headers["content-type"], "image/jpeg");
  EXPECT_EQ(ok.headers["content-security-policy"], "sandbox");
  EXPECT_EQ(ok.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(ok.body, bytes);
  auto hidden = curl({"-u", "carol:carol-pass-1", url("/api/cot/PIC-1/image")});
  auto missing = curl({"-u", "bob:bob-pass-1", url("/api/cot/NO-SUCH/image")});
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(hidden.body, missing.body);
  EXPECT_NE(missing.body.find("no image for that object"), std::string::npos);
}

// With links asked for, the image and its thumbnail are stored files whose
// addresses download them.
TEST_F(HubFeatures, ImagesAreLinkedToStoredFiles) {
  Start(R"(, "filters": {"images": {"thumbnail": true, "thumbnailPixels": 16, "urlAdd": true}})");
  auto watcher = client("bob");
  auto sender = client("alice");
  const std::string big = jpegBase64(64, 32);
  std::string original;
  ASSERT_TRUE(json::DecodeBase64(big, original));
  ASSERT_TRUE(sender->Send(event("PIC-2", "a-f-G", "<image>" + big + "</image>")));
  auto pic = waitUID(*watcher, "PIC-2");
  ASSERT_TRUE(pic);
  const xmltree::Node* img = pic->ev.Detail().Child("image");
  ASSERT_NE(img, nullptr);
  const std::string prefix = fmt::format("http://127.0.0.1:{}/Marti/sync/content?hash=", http_);
  const std::string link(img->Attr("url")), thumb(img->Attr("thumburl"));
  ASSERT_TRUE(link.starts_with(prefix + "image-")) << link;
  ASSERT_TRUE(thumb.starts_with(prefix + "thumb-")) << thumb;
  auto full = curl({"-u", "carol:carol-pass-1", link});
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.body, original);
  EXPECT_EQ(full.headers["content-type"], "image/jpeg");
  auto small = curl({"-u", "carol:carol-pass-1", thumb});
  ASSERT_EQ(small.status, 200);
  std::string shown;
  ASSERT_TRUE(json::DecodeBase64(img->Text, shown));
  EXPECT_EQ(small.body, shown);
}

TEST_F(HubFeatures, HistoryAndDeviceRegisterReachTheDisk) {
  Start();
  auto alice = client("alice");
  ASSERT_TRUE(alice->Send(selfReport("ALICE-1", "Alice")));
  ASSERT_TRUE(identified("ALICE-1"));
  ASSERT_TRUE(alice->Send(event("PING-1", "t-x-c-t")));
  ASSERT_TRUE(alice->Send(event("MARK-1", "a-h-G")));
  ASSERT_TRUE(alice->Send(event("GONE-1", "t-x-d-d", R"(<link uid="MARK-1" relation="none"/>)")));
  // A last event from bob: once it is routed, alice's went before it.
  auto bob = client("bob");
  ASSERT_TRUE(bob->Send(event("LAST-1", "a-f-G")));
  ASSERT_TRUE(waitUID(*alice, "LAST-1"));
  alice->Close();
  ASSERT_TRUE(goneFromHub("ALICE-1"));

  // The disconnect reached the register's file at once.
  std::string devices;
  for (int i = 0; i < 100; ++i) {
    devices = kelb::testing::ReadAll(fs::path(root_) / "db" / "devices.jsonl");
    if (devices.find("Disconnected") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(devices.find(R"("uid":"ALICE-1")"), std::string::npos) << devices;
  EXPECT_NE(devices.find(R"("user":"alice")"), std::string::npos) << devices;
  EXPECT_NE(devices.find(R"("lastStatus":"Disconnected")"), std::string::npos) << devices;
  ASSERT_NE(srv_->DeviceRegister(), nullptr);
  auto dev = srv_->DeviceRegister()->Get("ALICE-1");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->callsign, "Alice");
  EXPECT_EQ(dev->platform, "ATAK");

  // The cleanup job removes day files past the retention.
  const fs::path old = fs::path(root_) / "history" / "2020-01-01.jsonl";
  std::ofstream(old) << "{}\n";
  auto run = srv_->LocalRequest("POST", "/api/jobs/cleanup/run", "");
  ASSERT_EQ(run.status, 200) << run.body;
  for (int i = 0; i < 250 && fs::exists(old); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(old)) << "the cleanup job kept an old day file";
  EXPECT_TRUE(Logged("old history removed"));

  // Stopping drains the writer's queue into the day file.
  srv_->Stop();
  std::vector<std::string> lines;
  for (const auto& e : fs::directory_iterator(fs::path(root_) / "history")) {
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  auto lineOf = [&](const std::string& uid) -> std::optional<boost::json::object> {
    for (const auto& l : lines) {
      auto v = boost::json::parse(l).as_object();
      if (v.at("u").as_string() == uid) return v;
    }
    return std::nullopt;
  };
  for (const char* uid : {"ALICE-1", "MARK-1", "GONE-1", "LAST-1"}) EXPECT_TRUE(lineOf(uid)) << uid;
  EXPECT_FALSE(lineOf("PING-1")) << "a ping is not history";
  auto mark = lineOf("MARK-1");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->at("y").as_string(), "a-h-G");
  EXPECT_EQ(boost::json::serialize(mark->at("g")), R"(["A"])");
  EXPECT_FALSE(mark->contains("a"));
  EXPECT_NE(std::string(mark->at("x").as_string()).find(R"(uid="MARK-1")"), std::string::npos);
  EXPECT_NE(lines.front().find(R"(\u003cevent)"), std::string::npos) << "the XML is written HTML-safe";
}

TEST_F(HubFeatures, ChatForADeviceThatIsAwayArrivesWhenItComesBack) {
  Start(R"(, "metrics": {"enabled": true})");
  // bob's device is known to the register, then leaves.
  {
    auto bob = client("bob");
    ASSERT_TRUE(bob->Send(selfReport("BOB-1", "Bob")));
    ASSERT_TRUE(identified("BOB-1"));
  }
  ASSERT_TRUE(goneFromHub("BOB-1"));

  auto alice = client("alice");
  ASSERT_TRUE(alice->Send(selfReport("ALICE-1", "Alice")));
  ASSERT_TRUE(identified("ALICE-1"));
  const std::string chat = event("GeoChat.ALICE-1.BOB-1.1", "b-t-f",
                                 R"(<__chat chatroom="Bob" senderCallsign="Alice"/>)"
                                 R"(<marti><dest uid="BOB-1"/></marti><remarks>are you there</remarks>)");
  ASSERT_TRUE(alice->Send(chat));
  std::string stored;
  for (int i = 0; i < 250 && stored.find("are you there") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    stored = kelb::testing::ReadAll(fs::path(root_) / "db" / "pending-chat.jsonl");
  }
  ASSERT_NE(stored.find("are you there"), std::string::npos) << "the chat was not stored";
  // The count follows the file write, so poll it too.
  auto metrics = srv_->LocalRequest("GET", "/metrics", "");
  for (int i = 0; i < 250 && metrics.body.find("kelb_tak_pending_chats 1") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    metrics = srv_->LocalRequest("GET", "/metrics", "");
  }
  EXPECT_NE(metrics.body.find("kelb_tak_pending_chats 1"), std::string::npos) << metrics.body;

  // Someone else taking that UID gets nothing; bob's device gets the chat.
  {
    auto carol = client("carol");
    ASSERT_TRUE(carol->Send(selfReport("BOB-1", "Bob")));
    ASSERT_TRUE(identified("BOB-1"));
    EXPECT_FALSE(waitUID(*carol, "GeoChat.ALICE-1.BOB-1.1", 500ms));
  }
  ASSERT_TRUE(goneFromHub("BOB-1"));
  auto bob = client("bob");
  ASSERT_TRUE(bob->Send(selfReport("BOB-1", "Bob")));
  auto got = waitUID(*bob, "GeoChat.ALICE-1.BOB-1.1");
  ASSERT_TRUE(got) << "the stored chat was not delivered";
  EXPECT_EQ(got->ev.Type, "b-t-f");
  ASSERT_NE(srv_->StoredChats(), nullptr);
  for (int i = 0; i < 250 && !srv_->StoredChats()->PendingChats().empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(srv_->StoredChats()->PendingChats().empty()) << "a delivered chat stays stored";
}

TEST_F(HubFeatures, RepeatedObjectsReachClientsAtSignInAndEveryRun) {
  // Without replay a new client learns of the object only through the repeat.
  Start(R"(, "replay": "none")");
  auto alice = client("alice");
  ASSERT_TRUE(alice->Send(event("ALERT-1", "a-h-G", R"(<contact callsign="Roadblock"/>)")));
  ASSERT_TRUE(alice->Send(event("SYNC-1", "a-f-G")));
  for (int i = 0; i < 250 && !srv_->Hub().CachedEvent("SYNC-1"); ++i) std::this_thread::sleep_for(20ms);

  const std::vector<std::string> admin = {"-u", "admin:admin-pass-1"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), admin.begin(), admin.end());
    return curl(args);
  };
  auto none = with({"-X", "POST", url("/api/repeated/NOT-CACHED")});
  EXPECT_EQ(none.status, 404);
  EXPECT_NE(none.body.find("it must be on the map to repeat it"), std::string::npos) << none.body;
  EXPECT_EQ(curl({"-u", "alice:alice-pass-1", "-X", "POST", url("/api/repeated/ALERT-1")}).status, 403);
  auto added = with({"-X", "POST", url("/api/repeated/ALERT-1")});
  ASSERT_EQ(added.status, 200) << added.body;
  auto list = with({url("/api/repeated")});
  ASSERT_EQ(list.status, 200);
  auto records = boost::json::parse(list.body).as_array();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("uid").as_string(), "ALERT-1");
  EXPECT_EQ(records[0].at("callsign").as_string(), "Roadblock");
  EXPECT_EQ(records[0].at("xml").as_string(), "") << "the list never carries the XML";

  // A member of the object's group gets it right after signing in, with
  // fresh times; someone outside the group does not.
  auto bob = client("bob");
  auto first = waitUID(*bob, "ALERT-1", 2s);
  ASSERT_TRUE(first) << "no repeated object after sign-in";
  EXPECT_GT(first->ev.Time, cot::Now() - std::chrono::minutes(1));
  auto carol = client("carol");
  EXPECT_FALSE(waitUID(*carol, "ALERT-1", 300ms));

  // The job sends it again to those connected.
  auto run = with({"-X", "POST", url("/api/jobs/repeated/run")});
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_TRUE(waitUID(*bob, "ALERT-1")) << "the job did not send the object again";

  // Removing it tells the clients to drop it, once.
  EXPECT_EQ(with({"-X", "DELETE", url("/api/repeated/ALERT-1")}).status, 204);
  auto notice = bob->WaitFor([](const Received& r) {
    return r.ev.Type == "t-x-d-d" && r.ev.Detail().Child("link") &&
           r.ev.Detail().Child("link")->Attr("uid") == "ALERT-1";
  });
  EXPECT_TRUE(notice) << "no delete notice";
  auto again = with({"-X", "DELETE", url("/api/repeated/ALERT-1")});
  EXPECT_EQ(again.status, 404);
  EXPECT_NE(again.body.find("that object is not being repeated"), std::string::npos);
}

TEST_F(HubFeatures, InterceptorOverAWebSocketDropsAndReplaces) {
  Start();
  EXPECT_EQ(curl({"-u", "alice:alice-pass-1", url("/api/plugins/intercept")}).status, 403);

  auto conn = wait(websocket::Dial(
      io_.get_executor(),
      fmt::format("ws://admin:admin-pass-1@127.0.0.1:{}/api/plugins/intercept?types=a-f-*&timeoutMs=3000",
                  http_),
      websocket::DialOptions()));
  ASSERT_TRUE(conn) << conn.error().message();
  websocket::ConnPtr ws = *conn;
  for (int i = 0; i < 250 && srv_->Interceptors().active()->empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(srv_->Interceptors().active()->size(), 1u);

  auto watcher = client("bob");
  auto sender = client("alice");
  // Asked about each a-f- event in turn: drops the first, replaces the second.
  auto verdicts = std::async(std::launch::async, [&]() -> std::vector<std::string> {
    std::vector<std::string> uids;
    for (int n = 0; n < 2; ++n) {
      auto req = wait([](websocket::ConnPtr c) -> net::awaitable<Result<websocket::Message>> {
        c->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
        co_return co_await c->ReadMessage();
      }(ws));
      if (!req) return uids;
      auto o = boost::json::parse(req->data).as_object();
      uids.emplace_back(o.at("uid").as_string());
      std::string reply;
      if (n == 0) {
        reply = fmt::format(R"({{"id": {}, "action": "DROP"}})", o.at("id").as_int64());
      } else {
        std::string xml = event("REPLACED-1", "a-f-G", R"(<remarks>changed by the plugin</remarks>)");
        reply = fmt::format(R"({{"id": {}, "action": "replace", "xml": {}}})", o.at("id").as_int64(),
                            boost::json::serialize(boost::json::value(xml)));
      }
      auto st = wait([](websocket::ConnPtr c, std::string text) -> net::awaitable<Status> {
        co_return co_await c->WriteText(text);
      }(ws, reply));
      if (!st) return uids;
    }
    return uids;
  });
  ASSERT_TRUE(sender->Send(event("FRIEND-1", "a-f-G")));
  ASSERT_TRUE(sender->Send(event("FRIEND-2", "a-f-G")));
  // Not a type it asked for: passes without a question, after the others.
  ASSERT_TRUE(sender->Send(event("NEUTRAL-1", "a-n-G")));
  auto asked = verdicts.get();
  EXPECT_EQ(asked, (std::vector<std::string>{"FRIEND-1", "FRIEND-2"}));
  auto replaced = waitUID(*watcher, "REPLACED-1");
  ASSERT_TRUE(replaced) << "the replacement did not arrive";
  EXPECT_NE(replaced->data.find("changed by the plugin"), std::string::npos);
  ASSERT_TRUE(waitUID(*watcher, "NEUTRAL-1"));
  EXPECT_FALSE(receivedUID(*watcher, "FRIEND-1")) << "the dropped event arrived";
  EXPECT_FALSE(receivedUID(*watcher, "FRIEND-2")) << "the replaced event arrived as it was";

  // Stopping the server closes the interceptor's socket.
  auto start = std::chrono::steady_clock::now();
  srv_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  auto end = wait([](websocket::ConnPtr c) -> net::awaitable<Result<websocket::Message>> {
    c->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    co_return co_await c->ReadMessage();
  }(ws));
  EXPECT_FALSE(end);
  if (!end) {
    EXPECT_FALSE(end.error().Is(websocket::ErrTimeout)) << "the socket stayed open";
  }
}

}  // namespace
}  // namespace kelb::server::test
