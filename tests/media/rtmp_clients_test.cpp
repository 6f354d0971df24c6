// RTMP ingest with real encoders: ffmpeg publishes H.264 and AAC with
// credentials on the URL and ffprobe and ffmpeg read the stream back over
// RTSP; GStreamer's rtmp2sink publishes too.
#include <gtest/gtest.h>

#include "rtmp_client.hpp"

namespace kelb::media::test {
namespace {

// Has installed encoders publish to the RTMP server while ffprobe and ffmpeg read the same stream
// from the RTSP server. Both servers share the registry owned by the RTMP rig, which is declared
// first and so is destroyed last. Each test starts an encoder in the background, waits for its
// path to appear in the registry, and reads it back while the encoder is still running. Both
// servers must be listening before the encoder starts, because their ports go into the command
// lines.
struct Both {
  RTMPRig rtmp;
  Rig rtsp;
  Both() {
    // One registry: the RTSP server reads what RTMP publishes.
    rtsp.srv->Registry = &rtmp.reg;
  }
};

TEST(RTMPClients, FfmpegPublishesH264AndAAC) {
  // A missing tool fails the test instead of skipping it.
  if (!have("ffmpeg") || !have("ffprobe")) GTEST_FAIL() << "ffmpeg is not installed";
  Both b;
  std::mutex mu;
  std::vector<std::string> users;
  b.rtmp.srv->Auth = [&](std::string_view u, std::string_view p, bool, std::string_view path,
                         std::string_view) -> Result<std::string> {
    // The path is compared without its query, so this also checks that the credentials were split
    // off before Auth is called.
    if (u != "alice" || p != "secret" || path != "live/cam1") return Fail("wrong password");
    // Auth is called by the server while the test body runs elsewhere, so the list is guarded.
    std::lock_guard lk(mu);
    users.emplace_back(u);
    return std::string(u);
  };
  b.rtmp.listen();
  b.rtsp.listen();
  std::string url = "rtmp://127.0.0.1:" + std::to_string(b.rtmp.port) + "/live/cam1?user=alice&pass=secret";
  // With -re the 20 seconds of media are sent in real time, which leaves the stream up while the
  // probe and the 3-second read run. A key frame every 30 frames at 30 per second means a late
  // reader waits about a second for one. The kill after 40 seconds bounds a hang.
  auto pub = start(
      "timeout -s KILL 40 ffmpeg -hide_banner -loglevel error -re -f lavfi -i testsrc2=size=640x360:rate=30 "
      "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 20 -c:v libx264 -preset ultrafast -tune "
      "zerolatency "
      "-g 30 -bf 0 -pix_fmt yuv420p -c:a aac -ac 2 -f flv -rtmp_app live -rtmp_playpath "
      "'cam1?user=alice&pass=secret' '" +
      url + "'");
  ASSERT_TRUE(eventually([&] { return b.rtmp.reg.Get("live/cam1") != nullptr; }, 20s));
  auto st = b.rtmp.reg.Get("live/cam1");
  EXPECT_EQ(st->Publisher, "alice");
  ASSERT_EQ(st->Desc->Tracks.size(), 2u);

  auto probe = run("timeout -s KILL 20 ffprobe -v error -rtsp_transport tcp -show_streams -of json " +
                   b.rtsp.url("live/cam1"));
  EXPECT_EQ(probe.rc, 0) << probe.out;
  EXPECT_NE(probe.out.find("\"codec_name\": \"h264\""), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("\"width\": 640"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("\"height\": 360"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("\"codec_name\": \"aac\""), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("\"sample_rate\": \"44100\""), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("\"channels\": 2"), std::string::npos) << probe.out;

  auto read = run("timeout -s KILL 25 ffmpeg -v error -rtsp_transport tcp -i " + b.rtsp.url("live/cam1") +
                  " -t 3 -f null -");
  EXPECT_EQ(read.rc, 0) << read.out;
  // Matches both "Error" and "error".
  EXPECT_EQ(read.out.find("rror"), std::string::npos) << read.out;
  pub.wait();
  // The encoder has exited by now, so its path has to be freed without any call from the test.
  EXPECT_TRUE(eventually([&] { return b.rtmp.reg.Get("live/cam1") == nullptr; }, 20s));

  // A wrong password is refused and nothing is published.
  auto bad = run(
      "timeout -s KILL 20 ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x240:rate=10 -t 2 "
      "-c:v libx264 -preset ultrafast -f flv -rtmp_app live -rtmp_playpath 'cam1?user=alice&pass=nope' "
      "'rtmp://127.0.0.1:" +
      std::to_string(b.rtmp.port) + "/live/cam1'");
  EXPECT_NE(bad.rc, 0) << bad.out;
  EXPECT_TRUE(b.rtmp.logs->has({"rtmp connection ended", "wrong password"}));
}

TEST(RTMPClients, GStreamerPublishes) {
  if (!have("gst-launch-1.0") || !have("ffprobe")) GTEST_FAIL() << "GStreamer is not installed";
  // The plugins are looked up separately, because GStreamer can be installed without them.
  if (run("gst-inspect-1.0 rtmp2sink >/dev/null && gst-inspect-1.0 x264enc >/dev/null").rc != 0)
    GTEST_FAIL() << "rtmp2sink or x264enc is missing";
  Both b;
  b.rtmp.listen();
  b.rtsp.listen();
  auto pub = start(
      "timeout -s KILL 40 gst-launch-1.0 -q -e videotestsrc is-live=true num-buffers=300 ! "
      "video/x-raw,width=320,height=240 ! x264enc tune=zerolatency key-int-max=30 ! h264parse ! "
      "flvmux streamable=true ! rtmp2sink location=rtmp://127.0.0.1:" +
      std::to_string(b.rtmp.port) + "/live/gst");
  ASSERT_TRUE(eventually([&] { return b.rtmp.reg.Get("live/gst") != nullptr; }, 20s));
  // No Auth is set in this test, and the publisher is then named "anonymous".
  EXPECT_EQ(b.rtmp.reg.Get("live/gst")->Publisher, "anonymous");
  auto probe = run("timeout -s KILL 20 ffprobe -v error -rtsp_transport tcp -show_streams -of json " +
                   b.rtsp.url("live/gst"));
  EXPECT_EQ(probe.rc, 0) << probe.out;
  EXPECT_NE(probe.out.find("\"width\": 320"), std::string::npos) << probe.out;
  pub.wait();
}

}  // namespace
}  // namespace kelb::media::test
