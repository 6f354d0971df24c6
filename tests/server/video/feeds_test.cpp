// Feeds as values: URLs both ways, the XML, JSON and CoT forms and their
// fall-backs, and the store's own fields.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/proc.hpp"
#include "json/codec.hpp"
#include "server/video/feeds.hpp"

namespace kelb::server::test {
namespace {

TEST(VideoFeed, URLs) {
  struct Case {
    std::string protocol, address;
    int64_t port;
    std::string path, want;
  };
  for (const auto& c : std::vector<Case>{
           {"rtsp", "10.0.0.5", 554, "/cam1", "rtsp://10.0.0.5/cam1"},
           {"RTMP", "fd00::7", 1936, "live/x", "rtmp://[fd00::7]:1936/live/x"},
           {"rtmp", "srtp://elsewhere/x", 99, "/ignored", "srtp://elsewhere/x"},
           {"", "cam1", 0, "", "rtsp://cam1"},
           {"rtsps", "cam", 554, "/a", "rtsps://cam/a"},
           {"rtsps", "cam", 322, "/a", "rtsps://cam:322/a"},
           {"udp", "239.1.1.1", 1234, "", "udp://239.1.1.1"},
           {"rtsp", "", 554, "/a", ""},
       }) {
    VideoFeed f;
    f.Protocol = c.protocol;
    f.Address = c.address;
    f.Port = c.port;
    f.Path = c.path;
    EXPECT_EQ(f.URL(), c.want) << c.address;
  }
  // From a URL and back.
  struct Back {
    std::string url, protocol, address;
    int64_t port;
    std::string path, again;
  };
  for (const auto& b : std::vector<Back>{
           {"rtsp://cam.local:554/live?ch=1#frag", "rtsp", "cam.local", 554, "/live?ch=1",
            "rtsp://cam.local/live?ch=1"},
           {"cam1", "", "cam1", 0, "", "rtsp://cam1"},
           {"rtsps://cam/x", "rtsps", "cam", 554, "/x", "rtsps://cam/x"},
           {"rtsps://cam:322/x", "rtsps", "cam", 322, "/x", "rtsps://cam:322/x"},
           {"rtsp://us%40er:p%3Ass@[fe80::2]:8554/s", "rtsp", "us%40er:p%3Ass@fe80::2", 8554, "/s",
            "rtsp://us%40er:p%3Ass@[fe80::2]:8554/s"},
           {"  rtmp://h:0/a  ", "rtmp", "h", 1935, "/a", "rtmp://h/a"},
       }) {
    VideoFeed f = feedFromURL(b.url);
    EXPECT_EQ(f.Protocol, b.protocol) << b.url;
    EXPECT_EQ(f.Address, b.address) << b.url;
    EXPECT_EQ(f.Port, b.port) << b.url;
    EXPECT_EQ(f.Path, b.path) << b.url;
    EXPECT_EQ(f.URL(), b.again) << b.url;
  }
  EXPECT_EQ(liveFeedUID("cams/front"), "kelb-tak-live-cams-front");
}

TEST(VideoFeed, StreamURLCheck) {
  struct Case {
    std::string url;
    const ErrorId* want;  // null: accepted
  };
  using namespace std::string_literals;
  for (const auto& c : std::vector<Case>{
           {"rtsp://cam.example:8554/live/a", nullptr},
           {"  srt://10.0.0.1:8890?streamid=a  ", nullptr},
           {"cam1", nullptr},
           {"", &ErrNoStreamURL},
           {" \t\r\n ", &ErrNoStreamURL},
           {"javascript:alert(1)", &ErrNotStreamURL},
           {"  JavaScript:alert(1)", &ErrNotStreamURL},
           {"VBScript:msgbox", &ErrNotStreamURL},
           {"data:text/html,<b>x</b>", &ErrNotStreamURL},
           {"FILE:///etc/passwd", &ErrNotStreamURL},
           {"rtsp://cam/a\nb", &ErrNotStreamURL},
           {"rtsp://cam/a\x7f", &ErrNotStreamURL},
           {"rtsp://cam/a"s + '\0' + "b", &ErrNotStreamURL},
           {"java\tscript:alert(1)", &ErrNotStreamURL},
       }) {
    Status st = checkStreamURL(c.url);
    if (!c.want) {
      EXPECT_TRUE(st) << c.url;
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.url << ": " << st.error().message();
    }
  }
  EXPECT_EQ(Error(ErrNoStreamURL).message(), "a stream URL is required");
  EXPECT_EQ(Error(ErrNotStreamURL).message(), "that is not a stream URL");
}

TEST(VideoFeed, FallBacksDifferByForm) {
  VideoFeed f;
  f.UID = "u1";
  f.Address = "cam";
  f.Port = 554;
  f.Path = "/live";
  f.Active = false;
  EXPECT_EQ(vcmDocument({}), R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><videoConnections/>)");
  EXPECT_EQ(feedXML(f).String(),
            "<feed><protocol>rtsp</protocol><alias>u1</alias><uid>u1</uid><address>cam</address>"
            "<port>554</port><roverPort>-1</roverPort><ignoreEmbeddedKLV>false</ignoreEmbeddedKLV>"
            "<preferredMacAddress/><preferredInterfaceAddress/><path>/live</path><buffer/>"
            "<timeout>10000</timeout><rtspReliable>1</rtspReliable></feed>");
  auto js = json::Encode(videoJSON(f));
  ASSERT_TRUE(js);
  EXPECT_EQ(
      *js,
      R"({"active":true,"alias":"u1","classification":"","feeds":[{"active":true,"alias":"u1","bitrate":0,)"
      R"("bufferTime":"","classification":"","fov":"","heading":"","height":0,"ignoreEmbeddedKLV":"false",)"
      R"("latitude":"","longitude":"","macAddress":"","networkTimeout":"10000","order":0,"range":"",)"
      R"("roverPort":"-1","rtspReliable":"1","source":"rtsp://cam/live","thumbnail":"",)"
      R"("url":"rtsp://cam/live","uuid":"u1","width":0}],"thumbnail":"","uuid":"u1"})");
  cot::Event ev = VideoEvent(f);
  EXPECT_EQ(ev.Type, "b-i-v");
  EXPECT_EQ(ev.How, "m-g");
  EXPECT_EQ(ev.UID, "u1");
  EXPECT_NEAR(static_cast<double>((ev.Stale.UnixSeconds() - ev.Start.UnixSeconds())), 86400, 1);
  EXPECT_EQ(
      ev.Detail().String(),
      R"(<detail><contact callsign="u1"/><__video url="rtsp://cam/live"><ConnectionEntry )"
      R"(networkTimeout="12000" uid="u1" path="/live" protocol="rtsp" bufferTime="-1" address="cam" )"
      R"(port="554" roverPort="-1" rtspReliable="0" ignoreEmbeddedKLV="false" alias="u1"/></__video></detail>)");
}

TEST(VideoFeed, EventTakesOnlyFiniteCoordinatesInRange) {
  struct Case {
    std::string lat, lon;
    double wantLat, wantLon;
  };
  for (const auto& c : std::vector<Case>{{"51.5", "-0.12", 51.5, -0.12},
                                         {"NaN", "Inf", 0, 0},
                                         {"1e400", "-1e400", 0, 0},
                                         {"91", "-181", 0, 0},
                                         {"-90", "180", -90, 180},
                                         {"abc", "", 0, 0}}) {
    VideoFeed f;
    f.UID = "x";
    f.Lat = c.lat;
    f.Lon = c.lon;
    cot::Event ev = VideoEvent(f);
    EXPECT_EQ(ev.Point.Lat, c.wantLat) << c.lat;
    EXPECT_EQ(ev.Point.Lon, c.wantLon) << c.lon;
  }
}

TEST(Videos, PutDrawsUIDsAndStoresEveryKey) {
  std::string dir = kelb::testing::TempDir("kelb-videos");
  auto v = Videos::OpenVideos(dir);
  ASSERT_TRUE(v);
  VideoFeed f;
  f.Alias = "gate";
  f.Updated = cot::Time::FromUnix(5);
  auto uid = (*v)->Put(f);
  ASSERT_TRUE(uid);
  EXPECT_EQ(uid->size(), 36u);
  auto back = (*v)->Get(*uid);
  ASSERT_TRUE(back);
  EXPECT_GT(back->Updated.UnixSeconds(), 1700000000);
  (*v)->Close();
  std::ifstream in(std::filesystem::path(dir) / "db" / "video.jsonl");
  std::string line;
  std::getline(in, line);
  const char* keys[] = {"uid",
                        "alias",
                        "protocol",
                        "address",
                        "port",
                        "path",
                        "roverPort",
                        "ignoreEmbeddedKLV",
                        "preferredMacAddress",
                        "preferredInterfaceAddress",
                        "buffer",
                        "timeout",
                        "rtspReliable",
                        "classification",
                        "thumbnail",
                        "latitude",
                        "longitude",
                        "fov",
                        "heading",
                        "range",
                        "groups",
                        "creator",
                        "updated",
                        "active"};
  size_t pos = 0;
  for (const char* k : keys) {
    auto at = line.find(std::string("\"") + k + "\":", pos);
    ASSERT_NE(at, std::string::npos) << k << " in order in " << line;
    pos = at;
  }
  // RFC 3339 in UTC, trailing zeros of the fraction dropped.
  auto u = line.find("\"updated\":\"");
  ASSERT_NE(u, std::string::npos);
  std::string ts = line.substr(u + 11, line.find('"', u + 11) - u - 11);
  EXPECT_EQ(ts.back(), 'Z') << ts;
  if (auto dot = ts.find('.'); dot != std::string::npos) EXPECT_NE(ts[ts.size() - 2], '0') << ts;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelb::server::test
