// The RTSP server with real clients: ffmpeg and GStreamer publish, ffprobe,
// ffmpeg and GStreamer read, over TCP and UDP, and over RTSPS with a
// certificate of our own CA.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <openssl/ssl.h>

#include "harness.hpp"
#include "pki/pki.hpp"
#include "pki/tls.hpp"

namespace kelb::media::test {
namespace {

std::string publisher(const std::string& url, const std::string& transport, int seconds = 8) {
  return "timeout -s KILL 30 ffmpeg -hide_banner -loglevel error -re -f lavfi -i "
         "testsrc2=size=640x360:rate=30 -t " +
         std::to_string(seconds) +
         " -c:v libx264 -preset ultrafast -tune zerolatency -g 30 -bf 0 -pix_fmt yuv420p -f rtsp "
         "-rtsp_transport " +
         transport + " " + url;
}

// Frames ffmpeg decoded, from the last frame= line of -progress.
int framesOf(const std::string& out) {
  int n = -1;
  std::size_t pos = 0;
  while ((pos = out.find("frame=", pos)) != std::string::npos) {
    pos += 6;
    n = std::atoi(out.c_str() + pos);
  }
  return n;
}

void expect640x360(const std::string& json) {
  EXPECT_NE(json.find("\"codec_name\": \"h264\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"width\": 640"), std::string::npos) << json;
  EXPECT_NE(json.find("\"height\": 360"), std::string::npos) << json;
}

class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_FAIL() << "ffmpeg is not installed";
  }
};

TEST_F(Clients, FfmpegPublishesOverTcpAndPlayersRead) {
  Rig rig;
  rig.listen();
  int udp = rig.listenUDP();
  ASSERT_GT(udp, 0);
  std::string pubURL = "rtsp://alice:secret@127.0.0.1:" + std::to_string(rig.port) + "/live/cam1";
  // Long enough for three players to start one after another on a busy machine.
  auto pub = start(publisher(pubURL, "tcp", 20));
  ASSERT_TRUE(eventually([&] { return rig.reg.Get("live/cam1") != nullptr; }, 15s));
  EXPECT_TRUE(eventually([&] {
    return rig.logs->has({"video stream started", "path=live/cam1", "user=anonymous", "remote=127.0.0.1:"});
  }));

  auto probe = run("timeout -s KILL 20 ffprobe -v error -rtsp_transport tcp -show_streams -of json " +
                   rig.url("live/cam1"));
  EXPECT_EQ(probe.rc, 0) << probe.out;
  expect640x360(probe.out);

  auto read = run("timeout -s KILL 20 ffmpeg -v error -rtsp_transport udp -i " + rig.url("live/cam1") +
                  " -frames:v 60 -f null - -progress pipe:1");
  EXPECT_EQ(read.rc, 0) << read.out;
  EXPECT_EQ(framesOf(read.out), 60) << read.out;

  if (have("gst-launch-1.0")) {
    std::string dir = std::filesystem::temp_directory_path() / ("kelb-gst-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto g =
        // Ends after 30 frames, however long the machine takes to get them.
        run("cd " + dir +
            " && timeout -s KILL 30 gst-launch-1.0 -e rtspsrc location=" + rig.url("live/cam1") +
            " protocols=tcp ! rtph264depay ! h264parse ! identity eos-after=30 ! mp4mux ! filesink "
            "location=out.mp4");
    auto probeFile = run("timeout -s KILL 20 ffprobe -v error -show_streams -of json " + dir + "/out.mp4");
    EXPECT_EQ(probeFile.rc, 0) << g.out << probeFile.out;
    expect640x360(probeFile.out);
    std::filesystem::remove_all(dir);
  }

  auto done = pub.get();
  EXPECT_EQ(done.rc, 0) << done.out;
  EXPECT_TRUE(eventually([&] { return rig.logs->has({"video stream stopped", "path=live/cam1"}); }));
  EXPECT_TRUE(eventually([&] { return rig.reg.Get("live/cam1") == nullptr; }));
}

// ffmpeg sends nothing on the RTSP connection while it records over UDP:
// its media alone must keep the connection, shorter idle limit or not.
TEST_F(Clients, FfmpegPublishesOverUdp) {
  Rig rig;
  rig.srv->IdleTimeout = 3s;
  rig.listen();
  int udp = rig.listenUDP();
  ASSERT_GT(udp, 0);
  auto pub = start(publisher(rig.url("live/cam1"), "udp", 16));
  ASSERT_TRUE(eventually([&] { return rig.reg.Get("live/cam1") != nullptr; }, 15s));
  auto read = run("timeout -s KILL 20 ffmpeg -v error -rtsp_transport tcp -i " + rig.url("live/cam1") +
                  " -frames:v 60 -f null - -progress pipe:1");
  EXPECT_EQ(read.rc, 0) << read.out;
  EXPECT_EQ(framesOf(read.out), 60) << read.out;
  auto st = rig.reg.Get("live/cam1");
  ASSERT_TRUE(st);
  auto seen = st->PacketsIn.load();
  auto since = std::chrono::steady_clock::now();
  // Two more idle limits of media only.
  EXPECT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - since > 3500ms || st->Closed(); }));
  EXPECT_FALSE(st->Closed()) << rig.logs->lines();
  EXPECT_GT(st->PacketsIn.load(), seen);
  pub.get();
  EXPECT_TRUE(eventually([&] { return rig.reg.Get("live/cam1") == nullptr; }));
}

TEST_F(Clients, GStreamerPublishes) {
  if (!have("gst-launch-1.0")) GTEST_FAIL() << "GStreamer is not installed";
  Rig rig;
  rig.listen();
  auto pub = start(
      "timeout -s KILL 30 gst-launch-1.0 -e videotestsrc is-live=true num-buffers=150 ! "
      "video/x-raw,width=640,height=360 ! x264enc tune=zerolatency key-int-max=30 ! h264parse ! "
      "rtspclientsink location=" +
      rig.url("live/gst") + " protocols=tcp");
  ASSERT_TRUE(eventually([&] { return rig.reg.Get("live/gst") != nullptr; }, 15s));
  auto probe = run("timeout -s KILL 20 ffprobe -v error -rtsp_transport tcp -show_streams -of json " +
                   rig.url("live/gst"));
  EXPECT_EQ(probe.rc, 0) << probe.out;
  expect640x360(probe.out);
  pub.get();
  EXPECT_TRUE(eventually([&] { return rig.reg.Get("live/gst") == nullptr; }));
}

TEST_F(Clients, Rtsps) {
  std::string dir = std::filesystem::temp_directory_path() / ("kelb-rtsps-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  pki::Options o;
  o.keyBits = 2048;
  pki::ServerNames names;
  names.address = "127.0.0.1";
  names.name = "test";
  auto opened = pki::OpenPKI(dir, o, names);
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<const pki::PKI> p = *opened;
  std::ofstream(dir + "/ca.pem") << p->CA().CertPEM;
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  ASSERT_TRUE(raw);
  auto ctx = std::make_shared<pki::SslContext>(raw);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  ASSERT_TRUE(pki::UseServerCert(raw, p));

  Rig rig;
  rig.listen(ctx);
  auto check =
      run("echo | timeout -s KILL 10 openssl s_client -connect 127.0.0.1:" + std::to_string(rig.port) +
          " -CAfile " + dir + "/ca.pem -verify_return_error");
  EXPECT_EQ(check.rc, 0) << check.out;
  EXPECT_NE(check.out.find("Verify return code: 0 (ok)"), std::string::npos) << check.out;

  std::string url = "rtsps://127.0.0.1:" + std::to_string(rig.port) + "/live/cam1";
  auto pub = start(publisher(url, "tcp", 10));
  ASSERT_TRUE(eventually([&] { return rig.reg.Get("live/cam1") != nullptr; }, 15s));
  auto probe = run("timeout -s KILL 20 ffprobe -v error -show_streams -of json " + url);
  EXPECT_EQ(probe.rc, 0) << probe.out;
  expect640x360(probe.out);
  pub.get();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelb::media::test
