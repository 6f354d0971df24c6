// Drone telemetry end to end: MPEG-TS fixtures written by the Python
// fixture writer (an ffmpeg H.264 video with a KLV PID at 10 Hz) reach the
// running server from ffmpeg into a configured source, from a plain UDP
// sender before any video, and from GStreamer over RTSP with a KLV track;
// TAK clients of the groups A, B and C see what their groups allow, once a
// second, and nothing after the stream is stopped or with "hideUAS".
#include <future>
#include <regex>

#include "../transport/tak_client.hpp"
#include "fixture.hpp"
#include "media/registry.hpp"
#include "server/video/live_video.hpp"
#include "server/video/uas.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {
namespace {

using kelb::testing::Received;
using kelb::testing::TakClient;

const std::string kWriter = ::kelb::testing::SourceDir() + "/tests/klv/st0601.py";

// Telemetry of the fixtures: the aircraft with heading, speed, sensor and
// pointing, the frame centre and four full corners.
constexpr const char* kValues = R"({"Designation": "Alpha 1", "Heading": 20, "GroundSpeed": 45,
  "SensorLat": 38.5, "SensorLon": -77.25, "SensorAlt": 1500, "SensorHAE": 1466.25, "HFOV": 30, "VFOV": 20,
  "SensorRelAzimuth": 350, "SlantRange": 2500, "FrameLat": 38.49, "FrameLon": -77.24, "FrameElev": 10,
  "CornerLat1": 38.495, "CornerLon1": -77.245, "CornerLat2": 38.495, "CornerLon2": -77.235,
  "CornerLat3": 38.485, "CornerLon3": -77.235, "CornerLat4": 38.485, "CornerLon4": -77.245})";

bool haveTools() {
  return sh("command -v ffmpeg && command -v ffprobe && command -v python3 && command -v xmllint").first == 0;
}

class UASStreamTest : public VideoServer {
 protected:
  void SetUp() override {
    if (!haveTools()) GTEST_FAIL() << "ffmpeg, python3 or xmllint is not installed";
    dir_ = kelb::testing::TempDir("kelb-uas");
    auto [rc, out] =
        sh(fmt::format("cd {} && timeout -s KILL 60 ffmpeg -hide_banner -loglevel error -f lavfi -i "
                       "testsrc2=size=320x240:rate=30 "
                       "-t 8 -c:v libx264 -preset ultrafast -g 30 -bf 0 -pix_fmt yuv420p -f mpegts video.ts",
                       dir_));
    ASSERT_EQ(rc, 0) << out;
    std::ofstream(fs::path(dir_) / "values.json") << kValues;
  }
  void TearDown() override {
    VideoServer::TearDown();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A fixture of the writer in the test folder; returns its path.
  std::string fixture(const std::string& name, const std::string& options, const std::string& values = "") {
    std::string v = "values.json";
    if (!values.empty()) {
      v = name + ".json";
      std::ofstream(fs::path(dir_) / v) << values;
    }
    auto [rc, out] =
        sh(fmt::format("cd {} && python3 {} ts video.ts {} {} {}", dir_, kWriter, name, v, options));
    EXPECT_EQ(rc, 0) << out;
    return (fs::path(dir_) / name).string();
  }

  void startServer(VideoPorts p) {
    p.tcp = kelb::testing::FreePort();
    if (p.rtsp == 0) p.rtsp = kelb::testing::FreePort();
    tcp_ = p.tcp;
    rtsp_ = p.rtsp;
    start(p);
    ASSERT_TRUE(srv_->Directory().AddUser("carol", "carol-pass-1", false, {"C"}));
  }

  std::unique_ptr<TakClient> client(const std::string& user) {
    auto c = std::make_unique<TakClient>();
    EXPECT_TRUE(c->Connect(tcp_, false));
    EXPECT_TRUE(
        c->Send(fmt::format(R"(<auth><cot username="{}" password="{}"/></auth>)", user, password(user))));
    EXPECT_TRUE(c->WaitType("t-x-takp-v"));
    return c;
  }

  // A client's events of one uid, in arrival order.
  static std::vector<Received> of(TakClient& c, const std::string& uid) {
    std::vector<Received> out;
    for (const Received& r : c.got) {
      if (r.ev.UID == uid) out.push_back(r);
    }
    return out;
  }
  static bool anyUAS(TakClient& c) {
    for (const Received& r : c.got) {
      if (r.ev.UID.starts_with("uas-")) return true;
    }
    return false;
  }
  // Waits until the client has n aircraft events of the path.
  static bool aircraft(TakClient& c, std::size_t n, const std::string& uid = "uas-drones-alpha") {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (of(c, uid).size() >= n) return true;
      c.Drain(100ms);
    }
    return of(c, uid).size() >= n;
  }

  bool wellFormed(const std::string& xml) {
    const std::string f = (fs::path(dir_) / "event.xml").string();
    std::ofstream(f, std::ios::trunc) << xml;
    return sh("xmllint --noout " + f).first == 0;
  }

  // ffmpeg sends the file in real time to the UDP port, as an encoder would.
  static std::future<std::pair<int, std::string>> ffmpegInto(const std::string& ts, int udp) {
    return std::async(std::launch::async, [ts, udp] {
      return sh(fmt::format(
          "timeout -s KILL 40 ffmpeg -hide_banner -loglevel error -re -i {} -map 0 -c copy -f mpegts "
          "'udp://127.0.0.1:{}?pkt_size=1316'",
          ts, udp));
    });
  }

  std::string source(int udp, const std::string& groups) const {
    return fmt::format(
        R"([{{"name": "drone", "path": "drones/alpha", "url": "udp://127.0.0.1:{}", "groups": {},
                           "enabled": true}}])",
        udp, groups);
  }

  std::string dir_;
  int tcp_ = 0, rtsp_ = 0;
};

std::string attr(const xmltree::Node* n, std::string_view name) {
  return xmltree::AttrOf(n, name);
}

TEST_F(UASStreamTest, TSSourceReachesItsGroupsOncePerSecond) {
  const std::string ts = fixture("klva.ts", "--type 6");
  // The outside check of the fixture: ffprobe finds its KLV data stream.
  auto [prc, probe] = sh("ffprobe -hide_banner -show_streams " + ts);
  ASSERT_EQ(prc, 0) << probe;
  EXPECT_NE(probe.find("codec_name=klv"), std::string::npos) << probe;
  const int udp = kelb::testing::FreePort();
  startServer({.sources = source(udp, R"(["A", "B"])")});
  auto alice = client("alice"), bob = client("bob"), carol = client("carol");
  auto sender = ffmpegInto(ts, udp);
  ASSERT_TRUE(aircraft(*alice, 3)) << alice->got.size() << " messages";

  // One update a second from a 10 Hz feed: aircraft events a second apart,
  // each with its point of interest and footprint.
  auto air = of(*alice, "uas-drones-alpha");
  for (std::size_t i = 1; i < air.size(); ++i) {
    auto gap = air[i].ev.Time - air[i - 1].ev.Time;
    EXPECT_GE(gap, 990ms) << i;
    EXPECT_LT(gap, 5s) << i;
  }
  alice->Drain(300ms);
  EXPECT_GE(of(*alice, "uas-drones-alpha-spi").size() + 1, of(*alice, "uas-drones-alpha").size());
  EXPECT_GE(of(*alice, "uas-drones-alpha-footprint").size() + 1, of(*alice, "uas-drones-alpha").size());

  const Received a = of(*alice, "uas-drones-alpha")[0];
  EXPECT_TRUE(wellFormed(a.data)) << a.data;
  EXPECT_EQ(a.ev.Type, "a-f-A-M-F-Q");
  EXPECT_EQ(a.ev.How, "m-g");
  EXPECT_NEAR(a.ev.Point.Lat, 38.5, 1e-6);
  EXPECT_NEAR(a.ev.Point.Lon, -77.25, 1e-6);
  EXPECT_NEAR(a.ev.Point.Hae, 1466.25, 0.2);
  EXPECT_EQ(a.ev.Point.Ce, 10);
  EXPECT_EQ(a.ev.Point.Le, 10);
  EXPECT_EQ(a.ev.Stale - a.ev.Time, 15s);
  EXPECT_EQ(a.ev.Callsign(), "Alpha 1");
  EXPECT_EQ(attr(a.ev.D("track"), "course"), "20.0");
  EXPECT_EQ(attr(a.ev.D("track"), "speed"), "45.0");
  EXPECT_EQ(attr(a.ev.D("__video"), "url"), fmt::format("rtsp://127.0.0.1:{}/drones/alpha", rtsp_));
  EXPECT_EQ(attr(a.ev.D("__video"), "uid"), "kelb-tak-live-drones-alpha");
  EXPECT_EQ(attr(a.ev.D("sensor"), "azimuth"), "10.0");
  EXPECT_EQ(attr(a.ev.D("sensor"), "fov"), "30.00");
  EXPECT_EQ(attr(a.ev.D("sensor"), "vfov"), "20.00");
  EXPECT_EQ(attr(a.ev.D("sensor"), "range"), "2500");
  EXPECT_EQ(a.ev.Remarks(), "Drone telemetry from video drones/alpha");

  const Received spi = of(*alice, "uas-drones-alpha-spi")[0];
  EXPECT_TRUE(wellFormed(spi.data)) << spi.data;
  EXPECT_EQ(spi.ev.Type, "b-m-p-s-p-i");
  EXPECT_NEAR(spi.ev.Point.Lat, 38.49, 1e-6);
  EXPECT_NEAR(spi.ev.Point.Hae, 10, 0.2);
  EXPECT_EQ(spi.ev.Callsign(), "Alpha 1 SPI");
  EXPECT_EQ(attr(spi.ev.D("link"), "uid"), "uas-drones-alpha");
  EXPECT_EQ(attr(spi.ev.D("link"), "relation"), "p-p");
  EXPECT_EQ(attr(spi.ev.D("precisionlocation"), "geopointsrc"), "Calc");

  const Received fp = of(*alice, "uas-drones-alpha-footprint")[0];
  EXPECT_TRUE(wellFormed(fp.data)) << fp.data;
  EXPECT_EQ(fp.ev.Type, "u-d-f");
  EXPECT_EQ(fp.ev.How, "h-e");
  EXPECT_NEAR(fp.ev.Point.Lat, 38.49, 1e-6);
  EXPECT_NEAR(fp.ev.Point.Lon, -77.24, 1e-6);
  auto links = fp.ev.Detail().All("link");
  ASSERT_EQ(links.size(), 5u);
  const std::regex point(R"(-?\d+\.\d{7},-?\d+\.\d{7})");
  const double want[4][2] = {{38.495, -77.245}, {38.495, -77.235}, {38.485, -77.235}, {38.485, -77.245}};
  for (std::size_t i = 0; i < 5; ++i) {
    const std::string p = links[i]->Attr("point");
    EXPECT_TRUE(std::regex_match(p, point)) << p;
    EXPECT_NEAR(std::stod(p), want[i % 4][0], 1e-6) << p;
    EXPECT_NEAR(std::stod(p.substr(p.find(',') + 1)), want[i % 4][1], 1e-6) << p;
  }
  EXPECT_EQ(links[0]->Attr("point"), links[4]->Attr("point"));
  EXPECT_EQ(attr(fp.ev.D("strokeColor"), "value"), "-256");
  EXPECT_EQ(attr(fp.ev.D("fillColor"), "value"), "855703296");
  EXPECT_EQ(attr(fp.ev.D("labels_on"), "value"), "false");

  // The source's groups: B sees the drone, C does not.
  EXPECT_TRUE(aircraft(*bob, 1));
  carol->Drain(200ms);
  EXPECT_FALSE(anyUAS(*carol));
  sender.wait();
}

// A sender of telemetry without video (stream type 0x15): the source's
// stream is never published, and its groups still hold.
TEST_F(UASStreamTest, TelemetryBeforeAnyVideoGoesToTheSourceGroups) {
  const std::string ts =
      fixture("meta.ts", "--type 21 --no-video",
              R"({"Designation": " ", "TailNumber": "N42", "SensorLat": 10.5, "SensorLon": 20.25,
                                     "FrameLat": 10.51, "FrameLon": 20.26})");
  const int udp = kelb::testing::FreePort();
  startServer({.sources = source(udp, R"(["A", "B"])")});
  auto alice = client("alice"), carol = client("carol");
  auto sender = std::async(std::launch::async, [&] {
    return sh(fmt::format("timeout -s KILL 40 python3 {} send {} 127.0.0.1 {} 4", kWriter, ts, udp));
  });
  ASSERT_TRUE(aircraft(*alice, 2));
  auto a = of(*alice, "uas-drones-alpha")[0];
  EXPECT_EQ(a.ev.Callsign(), "N42");
  EXPECT_EQ(a.ev.D("track"), nullptr);
  EXPECT_EQ(a.ev.D("sensor"), nullptr);
  EXPECT_EQ(a.ev.Point.Hae, cot::kUnknown);
  alice->Drain(200ms);
  EXPECT_FALSE(of(*alice, "uas-drones-alpha-spi").empty());
  EXPECT_TRUE(of(*alice, "uas-drones-alpha-footprint").empty());
  EXPECT_EQ(srv_->LiveVideoService()->Registry().Get("drones/alpha"), nullptr);
  carol->Drain(200ms);
  EXPECT_FALSE(anyUAS(*carol));
  sender.wait();
}

// GStreamer publishes the fixture over RTSP with an H.264 and a KLV track
// (RFC 6597) as alice: her group A sees the drone, B does not; after the
// stop route no event made later arrives.
TEST_F(UASStreamTest, RTSPPublisherWithAKLVTrackUntilStopped) {
  if (sh("gst-inspect-1.0 rtpklvpay && gst-inspect-1.0 rtspclientsink && gst-inspect-1.0 tsdemux").first !=
      0) {
    GTEST_FAIL() << "GStreamer with rtpklvpay, rtspclientsink and tsdemux is not installed";
  }
  const std::string ts = fixture("klva.ts", "--type 6");
  startServer({});
  auto alice = client("alice"), bob = client("bob");
  auto sender = std::async(std::launch::async, [&] {
    return sh(
        fmt::format("timeout -s KILL 40 gst-launch-1.0 -q filesrc location={} ! tsdemux name=d d. ! queue ! "
                    "h264parse ! s.sink_0 "
                    "d. ! queue ! meta/x-klv ! s.sink_1 rtspclientsink name=s protocols=tcp "
                    "location=rtsp://alice:alice-pass-1@127.0.0.1:{}/drones/alpha",
                    ts, rtsp_));
  });
  ASSERT_TRUE(aircraft(*alice, 2)) << alice->got.size() << " messages";
  bob->Drain(200ms);
  EXPECT_FALSE(anyUAS(*bob));

  auto r = call("DELETE", "/api/video/streams/drones/alpha", admin_);
  ASSERT_EQ(r.status, 204) << r.body;
  const cot::Time stopped = cot::Time::Now();
  EXPECT_EQ(srv_->LiveVideoService()->uas().tracked(), 0u);
  alice->Drain(2500ms);
  for (const Received& e : of(*alice, "uas-drones-alpha")) EXPECT_LE(e.ev.Time, stopped);
  sender.wait();
}

TEST_F(UASStreamTest, HiddenTelemetryPublishesNothing) {
  const std::string ts = fixture("klva.ts", "--type 6");
  const int udp = kelb::testing::FreePort();
  startServer({.sources = source(udp, "[]"), .more = R"(, "hideUAS": true)"});
  auto alice = client("alice");
  auto sender = ffmpegInto(ts, udp);
  // Published, and telemetry flowing for more than two of its seconds.
  media::StreamPtr s;
  ASSERT_TRUE(
      until([&] { return (s = srv_->LiveVideoService()->Registry().Get("drones/alpha")) != nullptr; }, 20s));
  ASSERT_TRUE(until([&] { return std::chrono::system_clock::now() - s->Started > 2500ms; }, 10s));
  EXPECT_GT(s->PacketsIn.load(), 20u);
  alice->Drain(100ms);
  EXPECT_FALSE(anyUAS(*alice));
  sender.wait();
}

}  // namespace
}  // namespace kelb::server::test
