// The live video service in the running server: its ports, the access
// decision, live feeds of streams published with ffmpeg over RTSP and
// RTMP, the stream list and the stop route, and the sources (MPEG-TS from
// ffmpeg over UDP and RTP, a camera pulled over RTSP, a failing camera).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "fixture.hpp"
#include "media/registry.hpp"
#include "media/rtsp_server.hpp"
#include "server/transport/netns.hpp"
#include "server/video/feeds.hpp"
#include "server/video/live_video.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {
namespace {

// A UDP socket held on an even port whose next port is free too.
struct HeldUDP {
  int fd = -1, port = 0;
  HeldUDP() {
    for (int tries = 0; tries < 200 && port == 0; ++tries) {
      int p = kelb::testing::FreePort() & ~1;
      int a = ::socket(AF_INET, SOCK_DGRAM, 0), b = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<uint16_t>(p));
      bool ok = ::bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      sa.sin_port = htons(static_cast<uint16_t>(p + 1));
      ok = ok && ::bind(b, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(b);
      if (ok) {
        fd = a;
        port = p;
      } else {
        ::close(a);
      }
    }
  }
  ~HeldUDP() {
    if (fd >= 0) ::close(fd);
  }
  void release() {
    ::close(fd);
    fd = -1;
  }
};

bool tcpOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

std::string ffmpegH264(const std::string& out, int seconds, const std::string& extra = "") {
  return fmt::format(
      "timeout -s KILL 40 ffmpeg -hide_banner -loglevel error -re -f lavfi -i testsrc2=size=320x240:rate=30 "
      "{} "
      "-t {} -c:v libx264 -preset ultrafast -tune zerolatency -g 30 -bf 0 -pix_fmt yuv420p {}",
      extra.empty() ? "" : extra, seconds, out);
}

std::string ffprobe(const std::string& url) {
  return fmt::format(
      "timeout -s KILL 20 ffprobe -v quiet -rtsp_transport tcp -select_streams v:0 -show_entries "
      "stream=codec_name,width -of csv=p=0 '{}'",
      url);
}

class LiveVideoTest : public VideoServer {
 protected:
  VideoPorts ports(std::string sources = "[]") {
    VideoPorts p;
    p.rtsp = kelb::testing::FreePort();
    p.rtmp = kelb::testing::FreePort();
    p.sources = std::move(sources);
    return p;
  }
  bj::value streams(const std::string& user, std::vector<std::string> extra = {}) {
    return parseJSON(call("GET", "/api/video/streams", user, "", "", std::move(extra)).body);
  }
  const bj::object* streamAt(const bj::value& list, std::string_view path) {
    for (const auto& s : list.at("streams").as_array()) {
      if (s.at("path").as_string() == path) return &s.as_object();
    }
    return nullptr;
  }
  std::string rtsp(const std::string& userinfo, const std::string& path) const {
    return fmt::format("rtsp://{}127.0.0.1:{}/{}", userinfo, rtspPort_, path);
  }
  void startWith(const VideoPorts& p) {
    rtspPort_ = p.rtsp;
    rtmpPort_ = p.rtmp;
    start(p);
  }
  int rtspPort_ = 0, rtmpPort_ = 0;
};

TEST(SourceBackoff, DoublesToAMinuteAndRestartsAfterALongAttempt) {
  using namespace std::chrono;
  SourceBackoff b;
  std::vector<long> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(duration_cast<seconds>(b.after(2s)).count());
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  // A camera that played for over a minute is retried at once, then the
  // waits grow from there.
  EXPECT_EQ(b.after(61s), 1s);
  EXPECT_EQ(b.after(1s), 2s);
  EXPECT_EQ(b.after(60s), 4s);  // exactly a minute is not over one
  SourceBackoff shortened{50ms, 50ms};
  EXPECT_EQ(shortened.after(0s), 50ms);
  EXPECT_EQ(shortened.after(1s), 100ms);
  EXPECT_EQ(shortened.after(4s), 50ms);  // over 60 units
}

// Cameras over RTSPS: this server's own RTSPS port plays the camera. Its
// certificate comes from the server's own authority, which the system store
// does not hold: verified pulls fail with the TLS error, "insecure" ones play.
TEST_F(LiveVideoTest, RTSPSPullsVerifyUnlessInsecure) {
  if (!haveFFmpeg()) GTEST_FAIL() << "ffmpeg is not installed";
  VideoPorts p = ports();
  p.rtsps = kelb::testing::FreePort();
  p.sources = fmt::format(
      R"([{{"name": "verified", "url": "rtsps://alice:alice-pass-1@127.0.0.1:{0}/live/cam", "path": "pulled/verified",
            "enabled": true}},
          {{"name": "trusting", "url": "rtsps://alice:alice-pass-1@127.0.0.1:{0}/live/cam", "path": "pulled/trusting",
            "insecure": true, "enabled": true}}])",
      p.rtsps);
  startWith(p);
  auto cam = std::async(std::launch::async, [&] {
    return sh(ffmpegH264("-f rtsp -rtsp_transport tcp " + rtsp("alice:alice-pass-1@", "live/cam"), 15));
  });
  LiveVideo& live = *srv_->LiveVideoService();
  ASSERT_TRUE(until([&] { return live.Registry().Get("pulled/trusting") != nullptr; }, 20s));
  EXPECT_EQ(live.Registry().Get("pulled/trusting")->Source,
            fmt::format("pull rtsps://127.0.0.1:{}/live/cam", p.rtsps));
  EXPECT_EQ(sh(ffprobe(rtsp("alice:alice-pass-1@", "pulled/trusting"))).second, "h264,320\n");
  ASSERT_TRUE(until([&] {
    auto e = live.sourceError("verified");
    return e && e->find("certificate verify failed") != std::string::npos;
  })) << live.sourceError("verified").value_or("(none)");
  EXPECT_EQ(live.Registry().Get("pulled/verified"), nullptr);
  EXPECT_EQ(live.sourceError("verified")->find("alice-pass-1"), std::string::npos);
  cam.wait();
}

// MPEG-TS sent to a multicast group, received on the interface the source
// names; in a network namespace of its own so that nothing leaves the host.
TEST_F(LiveVideoTest, MulticastMPEGTSInANamespace) {
  if (!haveFFmpeg()) GTEST_FAIL() << "ffmpeg is not installed";
  NetNs ns(true);
  ASSERT_TRUE(ns.ok()) << ns.why();
  const int port = kelb::testing::FreePort();
  VideoPorts p = ports(fmt::format(
      R"([{{"name": "mc", "url": "udp://239.255.7.1:{}?iface=lo", "path": "drone/mc", "enabled": true}}])",
      port));
  startWith(p);
  auto ts = std::async(std::launch::async, [&] {
    return sh(ffmpegH264(fmt::format("-f mpegts 'udp://239.255.7.1:{}?pkt_size=1316&ttl=1'", port), 10));
  });
  LiveVideo& live = *srv_->LiveVideoService();
  ASSERT_TRUE(until([&] { return live.Registry().Get("drone/mc") != nullptr; }, 20s))
      << live.sourceError("mc").value_or("(no error)");
  EXPECT_TRUE(live.Registry().Get("drone/mc")->Source.starts_with("udp "))
      << live.Registry().Get("drone/mc")->Source;
  EXPECT_EQ(sh(ffprobe(rtsp("", "drone/mc"))).second, "h264,320\n");
  ts.wait();
}

// A listening MPEG-TS source keeps its port through silences longer than
// the one that ends its stream (1 s here, 30 s by default): a sender that
// starts a little after the stream ended, or much later, is seen at once,
// and each silence is logged once and shown as the source's state.
TEST_F(LiveVideoTest, ListeningMPEGTSSourceHearsASenderAfterAnySilence) {
  if (!haveFFmpeg()) GTEST_FAIL() << "ffmpeg is not installed";
  struct Waits {
    Waits() { Server::SetVideoWaits(0ms, 1s); }
    ~Waits() { Server::SetVideoWaits(0ms, 0ms); }
  } waits;
  const int port = kelb::testing::FreePort();
  startWith(ports(fmt::format(
      R"([{{"name": "quiet", "url": "udp://127.0.0.1:{}", "path": "drone/quiet", "enabled": true}}])",
      port)));
  LiveVideo& live = *srv_->LiveVideoService();
  const auto silences = [&] { return loggedCount({"video source is silent; still listening", "quiet"}); };
  // The port stays taken through the whole span; a poll, not a pause.
  const auto heldFor = [&](std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      if (!udpTaken(port)) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  const auto sendAndEnd = [&](int round) {
    auto ts = std::async(std::launch::async, [&] {
      return sh(ffmpegH264(fmt::format("-f mpegts 'udp://127.0.0.1:{}?pkt_size=1316'", port), 2));
    });
    EXPECT_TRUE(until([&] { return live.Registry().Get("drone/quiet") != nullptr; }, 20s))
        << "round " << round;
    EXPECT_EQ(live.sourceError("quiet").value_or("(none)"), "") << "round " << round;
    EXPECT_TRUE(until([&] { return loggedCount({"video source receives again", "quiet"}) >= round; }));
    EXPECT_EQ(ts.get().first, 0);
    // The stream ends with the silence after the sender; the port stays.
    EXPECT_TRUE(until([&] { return live.Registry().Get("drone/quiet") == nullptr; }, 20s))
        << "round " << round;
    EXPECT_TRUE(until([&] { return silences() >= round + 1; })) << "round " << round;
    EXPECT_TRUE(udpTaken(port));
  };

  // Nothing comes at first: one silence, logged once, the port held.
  ASSERT_TRUE(until([&] { return udpTaken(port); }));
  ASSERT_TRUE(until([&] { return silences() == 1; }));
  EXPECT_EQ(live.sourceError("quiet").value_or("(none)"), "no MPEG-TS data received for 30 seconds");
  ASSERT_TRUE(heldFor(1200ms));
  EXPECT_EQ(silences(), 1) << "one silence is logged once";
  sendAndEnd(1);
  // A longer gap: more than twice the silence, when a retry would be due.
  ASSERT_TRUE(heldFor(2500ms));
  sendAndEnd(2);
}

bool haveGStreamerRTSP() {
  return sh("/usr/bin/python3 -c 'import gi; gi.require_version(\"GstRtspServer\", \"1.0\")' 2>/dev/null && "
            "gst-inspect-1.0 x264enc >/dev/null 2>&1")
             .first == 0;
}

// A real camera stand-in: GStreamer's RTSP server (tests/server/video/
// scripts/gst_camera.py), signing in by Basic or by Digest, and over TLS.
TEST_F(LiveVideoTest, PullsAGStreamerCamera) {
  if (!haveFFmpeg()) GTEST_FAIL() << "ffmpeg is not installed";
  if (!haveGStreamerRTSP()) GTEST_FAIL() << "GStreamer's RTSP server is not installed";
  const std::string dir = kelb::testing::TempDir("kelb-gst-cam");
  ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + dir +
               "/key.pem -out " + dir + "/cert.pem 2>&1")
                .first,
            0);
  const int basic = kelb::testing::FreePort(), digest = kelb::testing::FreePort(),
            tls = kelb::testing::FreePort();
  const std::string script = ::kelb::testing::SourceDir() + "/tests/server/video/scripts/gst_camera.py";
  kelb::testing::Proc b("/usr/bin/python3", {script, std::to_string(basic), "cam", "op", "pw-1", "basic"});
  kelb::testing::Proc d("/usr/bin/python3", {script, std::to_string(digest), "cam", "op", "pw-2", "digest"});
  kelb::testing::Proc t("/usr/bin/python3", {script, std::to_string(tls), "cam", "op", "pw-3", "basic",
                                             dir + "/cert.pem", dir + "/key.pem"});
  for (auto* p : {&b, &d, &t}) ASSERT_TRUE(p->WaitFor("ready", 20s));
  VideoPorts p = ports(fmt::format(
      R"([{{"name": "basic", "url": "rtsp://op:pw-1@127.0.0.1:{}/cam", "path": "gst/basic", "enabled": true}},
          {{"name": "digest", "url": "rtsp://op:pw-2@127.0.0.1:{}/cam", "path": "gst/digest", "enabled": true}},
          {{"name": "wrong", "url": "rtsp://op:nope@127.0.0.1:{}/cam", "path": "gst/wrong", "enabled": true}},
          {{"name": "tls", "url": "rtsps://op:pw-3@127.0.0.1:{}/cam", "path": "gst/tls", "insecure": true,
            "enabled": true}}])",
      basic, digest, digest, tls));
  startWith(p);
  LiveVideo& live = *srv_->LiveVideoService();
  for (const char* path : {"gst/basic", "gst/digest", "gst/tls"}) {
    ASSERT_TRUE(until([&] { return live.Registry().Get(path) != nullptr; }, 30s)) << path;
    EXPECT_EQ(sh(ffprobe(rtsp("", path))).second, "h264,320\n") << path;
  }
  ASSERT_TRUE(until([&] {
    auto e = live.sourceError("wrong");
    return e && !e->empty();
  }));
  EXPECT_EQ(live.Registry().Get("gst/wrong"), nullptr);
  EXPECT_EQ(live.sourceError("wrong")->find("nope"), std::string::npos) << *live.sourceError("wrong");
  stop();
  std::filesystem::remove_all(dir);
}

TEST_F(LiveVideoTest, PortsThatCannotOpen) {
  {
    // A taken RTP port leaves RTSP over TCP running.
    HeldUDP held;
    ASSERT_GT(held.port, 0);
    VideoPorts p = ports();
    p.rtp = held.port;
    startWith(p);
    EXPECT_TRUE(logged({"video server UDP transport unavailable, TCP still works"}));
    EXPECT_TRUE(logged({"video server listening", std::to_string(p.rtsp)}));
    EXPECT_TRUE(tcpOpen(p.rtsp));
    EXPECT_TRUE(tcpOpen(p.rtmp));
    EXPECT_EQ(streams("alice").at("enabled"), true);
    stop();
  }
  {
    // A taken RTSP port: nothing of the service runs.
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    VideoPorts p = ports();
    sa.sin_port = htons(static_cast<uint16_t>(p.rtsp));
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    startWith(p);
    EXPECT_TRUE(logged({"video server could not start; change the RTSP port under Settings"}));
    EXPECT_FALSE(tcpOpen(p.rtmp));
    auto s = streams("alice");
    EXPECT_EQ(s.at("enabled"), false);
    EXPECT_TRUE(s.at("streams").as_array().empty());
    auto off = call("DELETE", "/api/video/streams/live/x", admin_);
    EXPECT_EQ(off.status, 404);
    EXPECT_EQ(parseJSON(off.body).at("error"), "the video server is off");
    ::close(taken);
    stop();
  }
  {
    // RTSP off, RTMP on: the service runs.
    VideoPorts p = ports();
    p.rtsp = 0;
    startWith(p);
    EXPECT_TRUE(tcpOpen(p.rtmp));
    EXPECT_EQ(streams("alice").at("enabled"), true);
  }
}

TEST_F(LiveVideoTest, AccessDecisions) {
  startWith(
      ports(R"([{"name": "front", "url": "rtsp://127.0.0.1:1/x", "path": "cams/front", "enabled": false}])"));
  LiveVideo& live = *srv_->LiveVideoService();
  Directory& dir = srv_->Directory();
  auto code = dir.CreateToken("bob", "enroll", "enrollment code", 1h, 1);
  ASSERT_TRUE(code);
  auto api = dir.CreateToken("bob", "api", "script", 1h, 0);
  ASSERT_TRUE(api);
  // A stream published by alice carries her groups.
  ASSERT_TRUE(live.rtspAuth("alice", "alice-pass-1", true, "live/a", "127.0.0.1:5000"));
  auto s = live.Registry().Publish("live/a", nullptr, "alice", "rtsp 127.0.0.1:5000");
  ASSERT_TRUE(s);
  auto groups = (*s)->MetaAs<std::vector<std::string>>("groups");
  ASSERT_TRUE(groups);
  EXPECT_EQ(*groups, std::vector<std::string>{"A"});
  struct Case {
    std::string name, user, pass;
    bool publish;
    std::string path, want;  // the user name, or the error
  };
  auto run = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto r = live.rtspAuth(c.user, c.pass, c.publish, c.path, "127.0.0.1:5000");
      EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.name;
    }
  };
  const Case signedIn[] = {
      {"wrong password", "alice", "nope", false, "live/none", "forbidden"},
      {"signed-in reader, unpublished path", "bob", "bob-pass-1", false, "live/none", "bob"},
      {"reader outside the groups", "bob", "bob-pass-1", false, "live/a", "forbidden"},
      {"reader in the groups", "alice", "alice-pass-1", false, "/live/a/", "alice"},
      {"reader receiving the group", "rita", "rita-pass-1", false, "live/a", "rita"},
      {"administrator", admin_, "admin-pass-1", false, "live/a", admin_},
      {"enrollment code as password", "bob", code->secret, true, "live/b", "bob"},
      {"enrollment code, read outside the groups", "bob", code->secret, false, "live/a", "forbidden"},
      {"enrollment code of another user", "alice", code->secret, true, "live/b", "forbidden"},
      {"API token as password", "bob", api->secret, true, "live/b", "forbidden"},
      {"publisher at a source's path", "alice", "alice-pass-1", true, "cams/front/", "forbidden"},
  };
  // With anonymous reading on (the built-in default) a player without
  // credentials reads every stream, whatever its groups.
  run({
      {"anonymous player, no stream", "", "", false, "live/none", ""},
      {"anonymous player, stream of A", "", "", false, "live/a", ""},
      {"password without user", "", "alice-pass-1", false, "live/a", ""},
      {"anonymous publisher", "", "", true, "live/b", "sign in required"},
  });
  run({std::begin(signedIn), std::end(signedIn)});
  // The code was only looked at: it signs in again and stays listed.
  EXPECT_TRUE(live.rtspAuth("bob", code->secret, false, "live/none", "127.0.0.1:5000"));
  auto tokens = dir.Tokens();
  EXPECT_TRUE(
      std::any_of(tokens.begin(), tokens.end(), [&](const Token& t) { return t.id == code->token.id; }));

  // The settings apply to the next decision; signed-in callers are decided
  // alike whatever they say.
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) -> Status {
    c.videoServer.anonymousRead = false;
    c.videoServer.anonymousPublish = true;
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  run({
      {"anonymous player, off", "", "", false, "live/a", "sign in required"},
      {"anonymous player, off, no stream", "", "", false, "live/none", "sign in required"},
      {"password without user, off", "", "alice-pass-1", false, "live/a", "sign in required"},
      {"anonymous publisher, on", "", "", true, "live/b", ""},
      {"anonymous publisher at a source's path", "", "", true, "cams/front", "forbidden"},
      {"publisher with credentials, anonymous on", "alice", "alice-pass-1", true, "live/c", "alice"},
      {"publisher with a wrong password, anonymous on", "alice", "nope", true, "live/c", "forbidden"},
  });
  run({std::begin(signedIn), std::end(signedIn)});
  live.Registry().Unpublish(*s);
}

// A publisher's groups are those of its account when the stream starts: a
// change after the sign-in counts, an account in no group gives a stream
// without groups, and an anonymous stream has none.
TEST_F(LiveVideoTest, PublishedStreamsTakeTheAccountsGroupsAtPublish) {
  startWith(ports());
  LiveVideo& live = *srv_->LiveVideoService();
  Directory& dir = srv_->Directory();
  ASSERT_TRUE(live.rtspAuth("alice", "alice-pass-1", true, "live/a", "127.0.0.1:5000"));
  ASSERT_TRUE(dir.SetGroups("alice", {"A", "B"}, {"A", "B"}));
  ASSERT_TRUE(dir.AddUser("nogroup", "nogroup-pass-1", false, {}));
  ASSERT_TRUE(dir.SetGroups("nogroup", {}, {}));
  ASSERT_TRUE(dir.AddUser("carol", "carol-pass-1", false, {"C"}));
  auto carol = dir.Identity("carol", "password");
  ASSERT_TRUE(carol);
  for (const auto& [path, user, want] :
       std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
           {"live/a", "alice", {"A", "B"}},
           {"live/n", "nogroup", {}},
           {"live/r", "rita", {}},  // receives A, sends to no group
           {"live/anon", "anonymous", {}},
           {"live/gone", "nobody", {}},
       }) {
    auto s = live.Registry().Publish(path, nullptr, user, "rtsp 127.0.0.1:5000");
    ASSERT_TRUE(s) << path;
    EXPECT_FALSE((*s)->Closed()) << path;
    auto groups = (*s)->MetaAs<std::vector<std::string>>("groups");
    ASSERT_TRUE(groups) << path;
    EXPECT_EQ(*groups, want) << path;
    // Without groups the stream is everybody's; with them, theirs.
    EXPECT_EQ(live.streamVisible(*carol, **s), want.empty()) << path;
    live.Registry().Unpublish(*s);
  }
}

// ffprobe as a TAK client or an operator runs it: what it reads, or the
// RTSP status that refused it.
std::string probe(const std::string& url) {
  auto [rc, out] = sh(
      fmt::format("timeout -s KILL 20 ffprobe -v error -rtsp_transport tcp -select_streams v:0 -show_entries "
                  "stream=codec_name,width -of csv=p=0 '{}'",
                  url));
  if (rc == 0) return out;
  for (const char* status : {"401", "403", "404"}) {
    if (out.find(status) != std::string::npos) return status;
  }
  return "failed: " + out;
}

// Real publishers and players sign in with a password or an enrollment
// code, over RTSP and RTMP, with anonymous access on and off.
TEST_F(LiveVideoTest, PublishersAndPlayersSignInFromOutside) {
  if (!haveFFmpeg()) GTEST_FAIL() << "ffmpeg is not installed";
  startWith(ports());
  Directory& dir = srv_->Directory();
  ASSERT_TRUE(dir.AddUser("carol", "carol-pass-1", false, {"C"}));
  // Codes as the dashboard's QR enrollment makes them: one use each.
  auto carolCode = dir.CreateToken("carol", "enroll", "enrollment code", 1h, 1);
  auto bobCode = dir.CreateToken("bob", "enroll", "enrollment code", 1h, 1);
  ASSERT_TRUE(carolCode && bobCode);
  Videos& videos = *srv_->VideoFeeds();
  auto rtmpURL = [&](const std::string& name, const std::string& query) {
    return fmt::format("'rtmp://127.0.0.1:{}/live/{}{}'", rtmpPort_, name, query);
  };
  auto publishRTSP = [&](const std::string& userinfo, const std::string& path) {
    return std::async(std::launch::async, [this, url = rtsp(userinfo, path)] {
      return sh(ffmpegH264("-f rtsp -rtsp_transport tcp " + url, 40));
    });
  };
  auto publishRTMP = [&](const std::string& name, const std::string& query) {
    return std::async(std::launch::async,
                      [url = rtmpURL(name, query)] { return sh(ffmpegH264("-f flv " + url, 40)); });
  };
  auto feedOf = [&](const std::string& path) { return videos.Get(liveFeedUID(path)); };
  auto stopAll = [&](std::vector<std::future<std::pair<int, std::string>>>& publishers,
                     std::initializer_list<std::string> paths) {
    for (const auto& p : paths) EXPECT_EQ(call("DELETE", "/api/video/streams/" + p, admin_).status, 204) << p;
    for (auto& f : publishers) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    publishers.clear();
  };

  {
    // Enrollment codes as passwords; anonymous publishing is off, so both
    // publishers are asked to sign in.
    std::vector<std::future<std::pair<int, std::string>>> pubs;
    pubs.push_back(publishRTSP("carol:" + carolCode->secret + "@", "live/c"));
    pubs.push_back(publishRTMP("b", "?user=bob&pass=" + bobCode->secret));
    ASSERT_TRUE(until([&] { return feedOf("live/c") && feedOf("live/b"); }, 30s));
    EXPECT_EQ(feedOf("live/c")->Creator, "carol");
    EXPECT_EQ(feedOf("live/c")->Groups, std::vector<std::string>{"C"});
    EXPECT_EQ(feedOf("live/b")->Creator, "bob");
    EXPECT_EQ(feedOf("live/b")->Groups, std::vector<std::string>{"B"});
    // Signing in left the one-use codes unspent.
    auto tokens = dir.Tokens();
    for (const auto* code : {&*carolCode, &*bobCode}) {
      EXPECT_TRUE(
          std::any_of(tokens.begin(), tokens.end(), [&](const Token& t) { return t.id == code->token.id; }));
    }

    // Anonymous reading on (the built-in default): a player without
    // credentials, as a TAK client taps a feed, reads a group's stream; a
    // signed-in player outside its groups is refused.
    EXPECT_EQ(probe(rtsp("", "live/c")), "h264,320\n");
    EXPECT_EQ(probe(rtsp("alice:alice-pass-1@", "live/c")), "403");
    EXPECT_EQ(probe(rtsp("alice:wrong@", "live/c")), "403");
    EXPECT_EQ(probe(rtsp("carol:" + carolCode->secret + "@", "live/c")), "h264,320\n");
    EXPECT_EQ(probe(rtsp("bob:bob-pass-1@", "live/b")), "h264,320\n");

    // Off: streams are for signed-in readers of their groups.
    auto [cfg, st] = srv_->UpdateConfig([](Config& c) -> Status {
      c.videoServer.anonymousRead = false;
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(probe(rtsp("", "live/c")), "401");
    EXPECT_EQ(probe(rtsp("alice:alice-pass-1@", "live/c")), "403");
    EXPECT_EQ(probe(rtsp("carol:carol-pass-1@", "live/c")), "h264,320\n");
    stopAll(pubs, {"live/c", "live/b"});
  }
  {
    // Anonymous publishing on: a publisher with credentials is still signed
    // in and its stream keeps its account's groups; one without is anonymous.
    auto [cfg, st] = srv_->UpdateConfig([](Config& c) -> Status {
      c.videoServer.anonymousPublish = true;
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    std::vector<std::future<std::pair<int, std::string>>> pubs;
    pubs.push_back(publishRTSP("alice:alice-pass-1@", "live/pa"));
    pubs.push_back(publishRTSP("carol:" + carolCode->secret + "@", "live/pc"));
    pubs.push_back(publishRTSP("", "live/pn"));
    pubs.push_back(publishRTMP("pb", "?user=bob&pass=bob-pass-1"));
    ASSERT_TRUE(until(
        [&] { return feedOf("live/pa") && feedOf("live/pc") && feedOf("live/pn") && feedOf("live/pb"); },
        30s));
    for (const auto& [path, creator, groups] :
         std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
             {"live/pa", "alice", {"A"}},
             {"live/pc", "carol", {"C"}},
             {"live/pn", "anonymous", {}},
             {"live/pb", "bob", {"B"}},
         }) {
      EXPECT_EQ(feedOf(path)->Creator, creator) << path;
      EXPECT_EQ(feedOf(path)->Groups, groups) << path;
    }
    auto list = streams(admin_);
    const bj::object *pn = streamAt(list, "live/pn"), *pa = streamAt(list, "live/pa");
    ASSERT_TRUE(pn && pa);
    EXPECT_FALSE(pn->contains("groups"));
    EXPECT_EQ(pa->contains("groups") ? pa->at("groups") : bj::value(), bj::array{"A"});
    stopAll(pubs, {"live/pa", "live/pc", "live/pn", "live/pb"});
  }
}

// The start warns of what anyone who reaches the video ports may do
// without a sign-in, naming the setting and only the ports that serve it.
TEST_F(LiveVideoTest, AnonymousVideoAccessIsWarnedAtStart) {
  struct Case {
    std::string name;
    bool enabled, read, publish, rtsp;
    bool wantRead, wantPublish;
  };
  for (const auto& c : std::vector<Case>{
           {"reading on", true, true, false, true, true, false},
           {"both on", true, true, true, true, true, true},
           {"both off", true, false, false, true, false, false},
           {"no RTSP: nothing to watch, RTMP publishes", true, true, true, false, false, true},
           {"video off", false, true, true, true, false, false},
       }) {
    VideoPorts p = ports();
    p.enabled = c.enabled;
    p.anonymousRead = c.read;
    if (!c.rtsp) p.rtsp = 0;
    p.more = fmt::format(R"(, "anonymousPublish": {})", c.publish);
    startWith(p);
    const std::string rtspAt = fmt::format("rtsp {}", p.rtsp), rtmpAt = fmt::format("rtmp {}", p.rtmp);
    EXPECT_EQ(logged({"every live video stream can be watched without a sign-in on " + rtspAt,
                      "videoServer.anonymousRead"}),
              c.wantRead)
        << c.name;
    EXPECT_EQ(loggedCount({"without a sign-in", "videoServer.anonymousRead"}), c.wantRead ? 1 : 0) << c.name;
    EXPECT_EQ(
        logged({"live video can be published without a sign-in", rtmpAt, "videoServer.anonymousPublish"}),
        c.wantPublish)
        << c.name;
    if (c.wantPublish && c.rtsp)
      EXPECT_TRUE(logged({"published without a sign-in on " + rtspAt + ", " + rtmpAt}));
    stop();
  }
}

TEST_F(LiveVideoTest, PublishedStreamsBecomeLiveFeedsAndCanBeStopped) {
  if (!haveFFmpeg()) GTEST_FAIL() << "ffmpeg is not installed";
  startWith(ports());
  auto publisher = std::async(std::launch::async, [&] {
    return sh(ffmpegH264("-f rtsp -rtsp_transport tcp " + rtsp("alice:alice-pass-1@", "cams/front"), 30));
  });
  auto rtmp = std::async(std::launch::async, [&] {
    return sh(
        ffmpegH264(fmt::format("-f flv 'rtmp://127.0.0.1:{}/live/x?user=bob&pass=bob-pass-1'", rtmpPort_), 30,
                   "-f lavfi -i sine=frequency=440 -c:a aac"));
  });
  Videos& videos = *srv_->VideoFeeds();
  ASSERT_TRUE(until(
      [&] { return videos.Get("kelb-tak-live-cams-front") && videos.Get("kelb-tak-live-live-x"); }, 20s));
  auto f = *videos.Get("kelb-tak-live-cams-front");
  EXPECT_EQ(f.Alias, "cams/front");
  EXPECT_EQ(f.Address, "127.0.0.1");
  EXPECT_EQ(f.Port, rtspPort_);
  EXPECT_EQ(f.Path, "/cams/front");
  EXPECT_EQ(f.Buffer, "-1");
  EXPECT_EQ(f.Timeout, "5000");
  EXPECT_EQ(f.RTSPReliable, "1");
  EXPECT_EQ(f.Groups, std::vector<std::string>{"A"});
  EXPECT_EQ(f.Creator, "alice");
  EXPECT_TRUE(logged({"live video stream available", "cams/front", "alice"}));

  // The list: alice sees her stream and not bob's.
  auto list = streams("alice", {"-H", "Host: [::1]"});
  const bj::object* s = streamAt(list, "cams/front");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(streamAt(list, "live/x"), nullptr);
  EXPECT_EQ(s->at("publisher"), "alice");
  EXPECT_EQ(s->at("rtsp"), bj::value(fmt::format("rtsp://[::1]:{}/cams/front", rtspPort_)));
  EXPECT_EQ(s->at("hls"), "/api/video/live/cams/front/index.m3u8");
  EXPECT_EQ(s->at("browser"), true);
  EXPECT_EQ(s->at("groups"), bj::array{"A"});
  std::vector<std::string> keys;
  for (const auto& kv : *s) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"path", "publisher", "source", "started", "readers", "bytes", "codecs",
                                      "rtsp", "hls", "browser", "groups", "lastData", "recording"}));
  EXPECT_EQ(list.at("rtmpURL"),
            bj::value(fmt::format("rtmp://[::1]:{}/live/NAME?user=USER&pass=PASSWORD", rtmpPort_)));
  auto all = streams(admin_);
  ASSERT_NE(streamAt(all, "live/x"), nullptr);
  EXPECT_EQ(streamAt(all, "live/x")->at("codecs"), (bj::array{"H264", "MPEG4-GENERIC"}));

  // Players: the owner's group reads, other signed-in users are refused,
  // and with anonymous reading on a player without credentials reads.
  EXPECT_EQ(sh(ffprobe(rtsp("alice:alice-pass-1@", "cams/front"))).second, "h264,320\n");
  EXPECT_NE(sh(ffprobe(rtsp("bob:bob-pass-1@", "cams/front"))).first, 0);
  EXPECT_EQ(sh(ffprobe(rtsp("", "cams/front"))).second, "h264,320\n");

  // Stopping ends the publisher and removes the feed.
  // A path with ".." never reaches the route (the frame redirects it).
  EXPECT_NE(call("DELETE", "/api/video/streams/cams/../front", admin_, "", "", {"--path-as-is"}).status, 204);
  for (const char* bad : {"/api/video/streams/cams%00front", "/api/video/streams/nothing/here"}) {
    auto r = call("DELETE", bad, admin_, "", "", {"--path-as-is"});
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(parseJSON(r.body).at("error"), "no live stream at that path") << bad;
  }
  EXPECT_EQ(call("DELETE", "/api/video/streams/cams/front", "alice").status, 403);
  EXPECT_EQ(call("DELETE", "/api/video/streams/cams/front", admin_).status, 204);
  EXPECT_TRUE(until([&] { return !videos.Get("kelb-tak-live-cams-front"); }));
  ASSERT_EQ(publisher.wait_for(20s), std::future_status::ready) << "the publisher kept its connection";
  EXPECT_NE(publisher.get().first, 0);
  EXPECT_EQ(call("DELETE", "/api/video/streams/live/x", admin_).status, 204);
  ASSERT_EQ(rtmp.wait_for(20s), std::future_status::ready) << "the RTMP publisher kept its connection";
  EXPECT_TRUE(until([&] { return !videos.Get("kelb-tak-live-live-x"); }));
}

TEST_F(LiveVideoTest, SourcesPublishAndFailuresAreShownWithoutPasswords) {
  if (!haveFFmpeg()) GTEST_FAIL() << "ffmpeg is not installed";
  const int udp = kelb::testing::FreePort(), rtp = kelb::testing::FreePort(),
            closed = kelb::testing::FreePort();
  VideoPorts p = ports();
  // The camera pulled here is a stream of this very server.
  p.sources = fmt::format(
      R"([{{"name": "drone", "url": "udp://127.0.0.1:{}", "groups": ["B"], "enabled": true}},
          {{"name": "rtp", "url": "RTP://127.0.0.1:{}", "path": "drone/rtp", "enabled": true}},
          {{"name": "front", "url": "rtsp://alice:alice-pass-1@127.0.0.1:{}/live/cam", "path": "cams/front",
            "groups": ["A"], "enabled": true}},
          {{"name": "gate", "url": "rtsp://cam:hunter2@127.0.0.1:{}/x", "enabled": true}},
          {{"name": "bad", "url": "rtsp://127.0.0.1:{}/x", "path": "../up", "enabled": true}},
          {{"name": "off", "url": "rtsp://127.0.0.1:{}/x", "enabled": false}}])",
      udp, rtp, p.rtsp, closed, closed, closed);
  startWith(p);
  EXPECT_TRUE(logged({"video source has a bad path", "bad"}));
  auto ts = std::async(std::launch::async, [&] {
    return sh(ffmpegH264(fmt::format("-f mpegts 'udp://127.0.0.1:{}?pkt_size=1316'", udp), 12));
  });
  auto tsRTP = std::async(std::launch::async, [&] {
    return sh(ffmpegH264(fmt::format("-f rtp_mpegts rtp://127.0.0.1:{}", rtp), 12));
  });
  auto cam = std::async(std::launch::async, [&] {
    return sh(ffmpegH264("-f rtsp -rtsp_transport tcp " + rtsp("alice:alice-pass-1@", "live/cam"), 15));
  });
  LiveVideo& live = *srv_->LiveVideoService();
  ASSERT_TRUE(until([&] { return live.Registry().Get("drone") && live.Registry().Get("drone/rtp"); }, 20s));
  auto drone = live.Registry().Get("drone");
  EXPECT_TRUE(drone->Source.starts_with("udp 127.0.0.1:")) << drone->Source;
  EXPECT_EQ(drone->Publisher, "drone");
  EXPECT_EQ(*drone->MetaAs<std::vector<std::string>>("groups"), std::vector<std::string>{"B"});
  EXPECT_EQ(sh(ffprobe(rtsp("bob:bob-pass-1@", "drone"))).second, "h264,320\n");
  EXPECT_EQ(sh(ffprobe(rtsp("", "drone/rtp"))).second, "h264,320\n");

  ASSERT_TRUE(until([&] { return live.Registry().Get("cams/front") != nullptr; }, 20s));
  auto front = live.Registry().Get("cams/front");
  EXPECT_EQ(front->Source, fmt::format("pull rtsp://127.0.0.1:{}/live/cam", p.rtsp));
  ASSERT_TRUE(until([&] { return srv_->VideoFeeds()->Get("kelb-tak-live-cams-front").has_value(); }));
  EXPECT_EQ(srv_->VideoFeeds()->Get("kelb-tak-live-cams-front")->Groups, std::vector<std::string>{"A"});
  EXPECT_EQ(sh(ffprobe(rtsp("alice:alice-pass-1@", "cams/front"))).second, "h264,320\n");

  // The failing camera retries; its error is for administrators, scrubbed.
  ASSERT_TRUE(until([&] {
    auto e = live.sourceError("gate");
    return e && !e->empty();
  }));
  auto adminList = streams(admin_);
  std::string gateErr;
  for (const auto& s : adminList.at("sources").as_array()) {
    if (s.at("name") == "gate") gateErr = std::string(s.at("error").as_string());
    if (s.at("name") == "off") {
      EXPECT_FALSE(s.as_object().contains("error"));
    }
    if (s.at("name") == "drone") {
      EXPECT_EQ(s.at("live"), true);
    }
  }
  EXPECT_FALSE(gateErr.empty());
  EXPECT_EQ(gateErr.find("hunter2"), std::string::npos) << gateErr;
  auto bobList = streams("bob");
  std::vector<std::string> names;
  for (const auto& s : bobList.at("sources").as_array()) {
    names.emplace_back(s.at("name").as_string());
    EXPECT_FALSE(s.as_object().contains("error"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"drone", "rtp", "gate", "bad", "off"}));
  EXPECT_EQ(scrubPassword("connect rtsp://cam:hunter2@h/x: refused", "rtsp://cam:hunter2@h/x"),
            "connect rtsp://cam:***@h/x: refused");
  EXPECT_EQ(scrubPassword("bad url rtsp://cam:s%20p@[h/x", "rtsp://cam:s%20p@[h/x"),
            "bad url rtsp://***@[h/x");
  stop();  // ends the camera's publisher; the MPEG-TS senders end on their own
  cam.wait();
  ts.wait();
  tsRTP.wait();
}

}  // namespace
}  // namespace kelb::server::test
