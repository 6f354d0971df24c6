// Live playback on a running server: ffmpeg publishes over RTSP, ffprobe
// and ffmpeg read the HLS playlist, curl the endless MP4; the answers that
// wait, and every error of the route. The end of a stream published over
// RTSP, RTMP or MPEG-TS reaches HLS players whole, and its playlist stays
// for a while.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "fixture.hpp"
#include "media/h264.hpp"
#include "media/live.hpp"
#include "media/registry.hpp"
#include "server/video/live_video.hpp"

namespace kelb::server::test {
namespace {

std::string basicHeader(const std::string& user, const std::string& pass) {
  return sh("printf '%s' '" + user + ":" + pass + "' | base64 -w0").second;
}

class Playback : public VideoServer {
 protected:
  void SetUp() override {
    ASSERT_TRUE(haveFFmpeg()) << "ffmpeg is not installed (scripts/setup installs it)";
    VideoPorts p;
    p.rtsp = kelb::testing::FreePort();
    rtsp_ = p.rtsp;
    start(p);
  }
  void TearDown() override {
    for (auto& f : publishers_) f.wait();
    stop();
  }
  // ffmpeg publishing a test picture over RTSP as alice (group A) for seconds.
  void publish(const std::string& path, int seconds,
               const std::string& codec =
                   "-c:v libx264 -preset ultrafast "
                   "-tune zerolatency -g 30 -bf 0 "
                   "-pix_fmt yuv420p") {
    std::string cmd = fmt::format(
        "timeout -s KILL {} ffmpeg -hide_banner -loglevel error -re -f lavfi -i "
        "testsrc2=size=320x240:rate=30 "
        "-t {} {} -f rtsp -rtsp_transport tcp rtsp://alice:alice-pass-1@127.0.0.1:{}/{}",
        seconds + 20, seconds, codec, rtsp_, path);
    publishers_.push_back(std::async(std::launch::async, [cmd] { return sh(cmd); }));
    ASSERT_TRUE(until([&] { return srv_->LiveVideoService()->Registry().Get(path) != nullptr; }));
  }
  std::string live(const std::string& rest) const { return "/api/video/live/" + rest; }
  media::Registry& reg() { return srv_->LiveVideoService()->Registry(); }
  int rtsp_ = 0;
  std::vector<std::future<std::pair<int, std::string>>> publishers_;
};

TEST_F(Playback, HLSAndProgressiveWithRealPlayers) {
  publish("live/cam1", 25);
  const std::string auth = "Authorization: Basic " + basicHeader("alice", "alice-pass-1");
  auto probe = sh(fmt::format(
      "timeout -s KILL 30 ffprobe -v error -headers '{}\r\n' -show_entries stream=codec_name,width,height "
      "-of csv=p=0 {}",
      auth, url(live("live/cam1/index.m3u8"))));
  EXPECT_EQ(probe.first, 0) << probe.second;
  EXPECT_NE(probe.second.find("h264,320,240"), std::string::npos) << probe.second;

  const std::string hls = root_ + "/hls.mp4";
  auto copy = sh(fmt::format("timeout -s KILL 40 ffmpeg -v error -headers '{}\r\n' -i {} -t 6 -c copy -y {}",
                             auth, url(live("live/cam1/index.m3u8")), hls));
  EXPECT_EQ(copy.first, 0) << copy.second;
  auto frames =
      sh("ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames -of "
         "csv=p=0 " +
         hls);
  EXPECT_GE(std::atoi(frames.second.c_str()), 60) << frames.second;

  // The endless MP4: curl stops it after 6 s (exit 28).
  const std::string mp4 = root_ + "/live.mp4", head = root_ + "/head.txt";
  auto got = sh(fmt::format("curl -s -u alice:alice-pass-1 --max-time 6 -D {} -o {} {}", head, mp4,
                            url(live("live/cam1/live.mp4"))));
  EXPECT_EQ(got.first, 28) << got.second;
  std::ifstream hin(head);
  std::string headers((std::istreambuf_iterator<char>(hin)), std::istreambuf_iterator<char>());
  EXPECT_NE(headers.find("HTTP/1.1 200"), std::string::npos) << headers;
  // The codec string of the stream's SPS, in both headers.
  auto at = headers.find("X-Codec: avc1.");
  ASSERT_NE(at, std::string::npos) << headers;
  const std::string codec = headers.substr(at + 9, 11);
  EXPECT_NE(headers.find("Content-Type: video/mp4; codecs=\"" + codec + "\""), std::string::npos) << headers;
  EXPECT_NE(headers.find("Cache-Control: no-store"), std::string::npos) << headers;
  auto read =
      sh("ffprobe -v error -select_streams v -count_frames -show_entries "
         "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
         mp4);
  EXPECT_EQ(read.first, 0) << read.second;
  EXPECT_NE(read.second.find("h264,320,240,"), std::string::npos) << read.second;
  auto comma = read.second.rfind(',');
  EXPECT_GE(std::atoi(read.second.substr(comma + 1).c_str()), 100) << read.second;
  // The client left: its viewer is released.
  auto l = media::CurrentLive(reg().Get("live/cam1"));
  ASSERT_TRUE(l);
  EXPECT_TRUE(until([&] { return l->Viewers() == 0; }, 5s));
}

TEST_F(Playback, AnswersAndErrors) {
  publish("live/cam1", 25);
  // The first playlist request waits for the packager and its first segment.
  auto pl = call("GET", live("live/cam1/index.m3u8"), "alice");
  ASSERT_EQ(pl.status, 200) << pl.body;
  EXPECT_EQ(pl.headers["content-type"], "application/vnd.apple.mpegurl");
  EXPECT_EQ(pl.headers["cache-control"], "no-store");
  EXPECT_EQ(pl.headers["x-content-type-options"], "nosniff");
  ASSERT_TRUE(pl.body.starts_with("#EXTM3U\n#EXT-X-VERSION:7\n")) << pl.body;
  auto first = pl.body.find("seg");
  ASSERT_NE(first, std::string::npos);
  const int n = std::atoi(pl.body.c_str() + first + 3);

  auto init = call("GET", live("live/cam1/init.mp4"), "alice");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.headers["content-type"], "video/mp4");
  EXPECT_EQ(init.body.substr(4, 4), "ftyp");
  auto seg = call("GET", live(fmt::format("live/cam1/seg00{}.m4s", n)), "alice");
  EXPECT_EQ(seg.status, 200);
  EXPECT_EQ(seg.headers["content-type"], "video/iso.segment");
  EXPECT_EQ(seg.headers["cache-control"], "no-store");
  EXPECT_EQ(seg.body.substr(4, 4), "moof");
  // An administrator sees every stream.
  EXPECT_EQ(call("GET", live("live/cam1/init.mp4"), admin_).status, 200);

  struct Case {
    std::string rest, user;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"index.m3u8", "alice", 404, "not found"},
      {"live/cam1/Seg7.m4s", "alice", 404, "not found"},
      {"live/cam1/index.M3U8", "alice", 404, "not found"},
      {"live/cam1/other.txt", "alice", 404, "not found"},
      {"live/cam1/seg.m4s", "alice", 404, "segment expired"},
      {"live/cam1/segX.m4s", "alice", 404, "segment expired"},
      {"live/cam1/seg-1.m4s", "alice", 404, "segment expired"},
      {"live/cam1/seg999999.m4s", "alice", 404, "segment expired"},
      {"live/cam1/seg000000000000000000000000999999.m4s", "alice", 404, "segment expired"},
      {"live/cam1/seg123456789012345678901234567890.m4s", "alice", 404, "segment expired"},
      {"live/cam1/index.m3u8", "bob", 404, "no live stream at that path"},
      {"live/none/index.m3u8", "alice", 404, "no live stream at that path"},
  };
  for (const Case& c : cases) {
    auto r = call("GET", live(c.rest), c.user);
    EXPECT_EQ(r.status, c.status) << c.rest;
    EXPECT_EQ(parseJSON(r.body), parseJSON(fmt::format(R"({{"error":"{}"}})", c.error))) << c.rest << r.body;
  }
  EXPECT_EQ(call("GET", live("live/cam1/index.m3u8"), "").status, 401);
}

TEST_F(Playback, WaitsHoldNoThread) {
  // A stream with an H.264 track that sends nothing, one that sent a
  // single key frame, and one without video.
  auto desc = [](const char* media, const char* codec) {
    auto d = std::make_shared<media::Description>();
    media::Track t;
    t.Media = media;
    t.Codec = codec;
    t.ClockRate = 90000;
    d->Tracks.push_back(t);
    return d;
  };
  auto quiet = reg().Publish("quiet/cam", desc("video", "H264"), "", "test");
  auto once = reg().Publish("once/cam", desc("video", "H264"), "", "test");
  auto audio = reg().Publish("audio/cam", desc("audio", "MPEG4-GENERIC"), "", "test");
  ASSERT_TRUE(quiet && once && audio);
  auto r415 = call("GET", live("audio/cam/index.m3u8"), "alice");
  EXPECT_EQ(r415.status, 415);
  EXPECT_EQ(parseJSON(r415.body).at("error"), "the stream has no H.264 video");

  // More waiting players than the blocking pool has threads.
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::future<CurlResult>> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(
        std::async(std::launch::async, [&] { return call("GET", live("quiet/cam/index.m3u8"), "alice"); }));
  }
  auto first =
      std::async(std::launch::async, [&] { return call("GET", live("once/cam/index.m3u8"), "alice"); });
  // The key frame arrives once the packager exists.
  auto sps = std::string(
      "\x67\x42\xc0\x0d\xd9\x01\x41\xfb\x01\x10\x00\x00\x03\x00\x10\x00\x00\x03\x03\xc0\xf1\x42\xa4\x80", 24);
  ASSERT_TRUE(until([&] { return (*once)->Meta("live") != nullptr; }));
  media::AccessUnit au;
  au.Key = true;
  au.NALUs = {sps, std::string("\x68\xcb\x83\xcb\x20", 5), std::string("\x65\x88\x84", 3)};
  uint16_t seq = 0;
  for (auto& p : media::PacketizeH264(au, 96, 1, seq, 1400)) (*once)->Write(0, false, std::move(p));
  au.Key = false;
  au.Timestamp = 3000;
  au.NALUs = {std::string("\x41\x9a", 2)};
  for (auto& p : media::PacketizeH264(au, 96, 1, seq, 1400)) (*once)->Write(0, false, std::move(p));

  // Meanwhile blocking routes answer at once.
  std::this_thread::sleep_for(1s);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/api/video/recordings", "alice").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  for (auto& w : waiting) {
    auto r = w.get();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(parseJSON(r.body).at("error"), "no video arrived from the stream yet");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - began, 7s);
  auto r = first.get();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(parseJSON(r.body).at("error"), "the first segment is not ready yet");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  EXPECT_EQ(call("GET", live("once/cam/init.mp4"), "alice").status, 200);
  // The service off.
  stop();
  start();
  auto off = call("GET", live("live/cam1/index.m3u8"), "alice");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(parseJSON(off.body).at("error"), "the video server is off");
}

// The live outputs read by independent parsers: the playlist by m3u8-parser,
// the initialization segment and the listed segments by MP4Box.js.
TEST_F(Playback, IndependentParsersReadTheLiveOutputs) {
  publish("live/np", 25);
  const std::string auth = "Authorization: Basic " + basicHeader("alice", "alice-pass-1");
  ASSERT_TRUE(until([&] { return call("GET", live("live/np/index.m3u8"), "alice").status == 200; }, 20s));
  // Three segments kept, so the list has a few entries.
  ASSERT_TRUE(until(
      [&] {
        auto b = call("GET", live("live/np/index.m3u8"), "alice").body;
        return std::count(b.begin(), b.end(), '\n') >= 12;
      },
      20s));
  const std::string dir = root_ + "/np";
  std::filesystem::create_directories(dir);
  auto fetch = [&](const std::string& name) {
    auto r = call("GET", live("live/np/" + name), "alice");
    EXPECT_EQ(r.status, 200) << name;
    std::ofstream(dir + "/" + name, std::ios::binary) << r.body;
    return dir + "/" + name;
  };
  auto pl = independentRead("playlist", fetch("index.m3u8"));
  ASSERT_TRUE(pl.is_object()) << "node could not run";
  const auto& segs = pl.at("segments").as_array();
  ASSERT_GE(segs.size(), 2u) << pl;
  EXPECT_EQ(segs[0].at("uri").as_string(), fmt::format("seg{}.m4s", pl.at("mediaSequence").as_int64())) << pl;
  EXPECT_EQ(segs[0].at("map"), "init.mp4") << pl;
  double longest = 0;
  std::string files = fetch("init.mp4");
  for (const auto& s : segs) {
    longest = std::max(longest, s.at("duration").to_number<double>());
    EXPECT_GE(s.at("duration").to_number<double>(), 2.0) << s;
    files += " " + fetch(std::string(s.at("uri").as_string()));
  }
  EXPECT_EQ(pl.at("targetDuration").as_int64(), static_cast<long long>(std::ceil(longest))) << pl;
  auto mp4 = independentRead("fragmented", files);
  EXPECT_EQ(mp4.at("ok"), true) << mp4;
  EXPECT_EQ(mp4.at("fragmented"), true) << mp4;
  EXPECT_EQ(mp4.at("tracks"), 1) << mp4;
  EXPECT_EQ(mp4.at("width"), 320) << mp4;
  EXPECT_TRUE(mp4.at("codec").as_string().starts_with("avc1.")) << mp4;
  // 30 frames a second, every segment starting at a key frame (-g 30).
  EXPECT_GE(mp4.at("samples").as_int64(), static_cast<long long>(segs.size()) * 60) << mp4;
  EXPECT_GE(mp4.at("syncSamples").as_int64(), static_cast<long long>(segs.size())) << mp4;
}

// A default x264 stream sends B-frames: frames arrive in decode order with
// their presentation times out of order. Both outputs must carry rising
// decode times, one frame interval apart, and show every frame at its own
// presentation time.
TEST_F(Playback, BFramesKeepPresentationOrder) {
  publish("live/bf", 25, "-c:v libx264 -preset veryfast -bf 3 -g 30 -pix_fmt yuv420p");
  const std::string auth = "Authorization: Basic " + basicHeader("alice", "alice-pass-1");
  const std::string hls = root_ + "/bf-hls.mp4", mp4 = root_ + "/bf-live.mp4";
  // The HLS bytes as served: the initialization segment and every listed
  // segment, joined into one fragmented MP4.
  ASSERT_TRUE(until(
      [&] {
        auto b = call("GET", live("live/bf/index.m3u8"), "alice").body;
        return std::count(b.begin(), b.end(), '\n') >= 10;
      },
      20s));
  {
    std::ofstream out(hls, std::ios::binary);
    out << call("GET", live("live/bf/init.mp4"), "alice").body;
    std::istringstream pl(call("GET", live("live/bf/index.m3u8"), "alice").body);
    for (std::string line; std::getline(pl, line);) {
      if (line.ends_with(".m4s")) out << call("GET", live("live/bf/" + line), "alice").body;
    }
  }
  auto got = sh(
      fmt::format("curl -s -u alice:alice-pass-1 --max-time 6 -o {} {}", mp4, url(live("live/bf/live.mp4"))));
  EXPECT_EQ(got.first, 28) << got.second;
  for (const std::string& file : {mp4, hls}) {
    // pts,dts of every packet in file order (decode order), in 1/90000 s.
    auto pk = sh("ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 " + file);
    ASSERT_EQ(pk.first, 0) << file << pk.second;
    std::vector<std::pair<long long, long long>> p;
    std::istringstream in(pk.second);
    for (std::string line; std::getline(in, line);) {
      long long a = 0, b = 0;
      if (std::sscanf(line.c_str(), "%lld,%lld", &a, &b) == 2) p.emplace_back(a, b);
    }
    ASSERT_GE(p.size(), 50u) << file;
    std::vector<long long> pts;
    int reordered = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      pts.push_back(p[i].first);
      EXPECT_LE(p[i].second, p[i].first) << file << " shown before decoded at " << i;
      if (i > 0) {
        EXPECT_GT(p[i].second, p[i - 1].second) << file << " decode time not rising at " << i;
        if (p[i].first < p[i - 1].first) ++reordered;
      }
    }
    EXPECT_GT(reordered, 5) << file << ": the stream should carry B-frames";
    std::sort(pts.begin(), pts.end());
    // Presentation times are one frame (1/30 s) apart; the ends may be cut.
    const long long step = file == mp4 ? 3000 : pts[1] - pts[0];
    int off = 0;
    std::string offs;
    for (std::size_t i = 1; i < pts.size(); ++i) {
      if (pts[i] - pts[i - 1] == step) continue;
      ++off;
      offs += fmt::format(" {}@{}", pts[i] - pts[i - 1], i);
    }
    std::string head;
    for (std::size_t i = 0; i < std::min<std::size_t>(p.size(), 14); ++i)
      head += fmt::format(" {}/{}", p[i].first, p[i].second);
    EXPECT_LE(off, 2) << file << " step " << step << ":" << offs << "; first pts/dts:" << head;
  }
}

// The number of video frames in a file.
int framesIn(const std::string& file) {
  auto r =
      sh("ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
         file);
  return r.first == 0 ? std::atoi(r.second.c_str()) : -1;
}

// The ways a publisher reaches the server, and the path its stream gets.
struct Input {
  std::string name, path;
};
void PrintTo(const Input& i, std::ostream* os) {
  *os << i.name;
}

class StreamEnd : public VideoServer, public ::testing::WithParamInterface<Input> {
 protected:
  static constexpr int kFrames = 150;
  void SetUp() override {
    ASSERT_TRUE(haveFFmpeg()) << "ffmpeg is not installed (scripts/setup installs it)";
    VideoPorts p;
    p.rtsp = rtsp_ = kelb::testing::FreePort();
    p.rtmp = rtmp_ = kelb::testing::FreePort();
    ts_ = kelb::testing::FreePort();
    p.sources = fmt::format(
        R"([{{"name": "ts", "url": "udp://127.0.0.1:{}", "path": "ts/cam", "groups": ["A"], "enabled": true}}])",
        ts_);
    // An MPEG-TS input ends with its silence.
    Server::SetVideoWaits(idle_, 4s);
    start(p);
  }
  void TearDown() override {
    stop();
    Server::SetVideoWaits(0ms, 0ms);
  }
  // ffmpeg sending exactly kFrames pictures in real time to the input.
  std::future<std::pair<int, std::string>> publish(const std::string& input, int frames = kFrames) {
    std::string out;
    if (input == "rtsp") {
      out = fmt::format("-f rtsp -rtsp_transport tcp rtsp://alice:alice-pass-1@127.0.0.1:{}/live/cam", rtsp_);
    } else if (input == "rtmp") {
      out = fmt::format("-f flv 'rtmp://127.0.0.1:{}/live/cam?user=alice&pass=alice-pass-1'", rtmp_);
    } else {
      // Sent once the source listens, so that no picture goes to a closed port.
      EXPECT_TRUE(until([&] { return udpTaken(ts_); }, 20s));
      out = fmt::format("-f mpegts 'udp://127.0.0.1:{}?pkt_size=1316'", ts_);
    }
    std::string cmd = fmt::format(
        "timeout -s KILL 60 ffmpeg -hide_banner -loglevel error -re -f lavfi -i "
        "testsrc2=size=320x240:rate=30 "
        "-frames:v {} -c:v libx264 -preset ultrafast -tune zerolatency -g 30 -bf 0 -pix_fmt yuv420p {}",
        frames, out);
    return std::async(std::launch::async, [cmd] { return sh(cmd); });
  }
  // ffmpeg reading the HLS of a path from its first segment into a file,
  // until the playlist says it ended.
  std::future<std::pair<int, std::string>> play(const std::string& path, const std::string& file) {
    const std::string auth = "Authorization: Basic " + basicHeader("alice", "alice-pass-1");
    std::string cmd = fmt::format(
        "timeout -s KILL 60 ffmpeg -v error -headers '{}\r\n' -live_start_index 0 -i {} -c copy -y {}", auth,
        url("/api/video/live/" + path + "/index.m3u8"), file);
    return std::async(std::launch::async, [cmd] { return sh(cmd); });
  }
  media::Registry& reg() { return srv_->LiveVideoService()->Registry(); }
  int rtsp_ = 0, rtmp_ = 0, ts_ = 0;
  std::chrono::milliseconds idle_{0};
};

TEST_P(StreamEnd, EveryPictureReachesHLSAndTheEndedPlaylistStays) {
  const Input in = GetParam();
  auto publisher = publish(in.name);
  ASSERT_TRUE(until([&] { return reg().Get(in.path) != nullptr; }, 20s)) << in.name;
  // A player that joins while the stream runs ends with it, by itself.
  const std::string during = root_ + "/during.mp4";
  auto player = play(in.path, during);
  auto published = publisher.get();
  ASSERT_EQ(published.first, 0) << published.second;
  auto played = player.get();
  ASSERT_EQ(played.first, 0) << played.second;
  EXPECT_EQ(framesIn(during), kFrames) << in.name;

  // Gone from the streams, its playlist stays: ended, from its first
  // segment, every segment still served.
  ASSERT_TRUE(until([&] { return reg().Get(in.path) == nullptr; }, 20s));
  auto pl = call("GET", "/api/video/live/" + in.path + "/index.m3u8", "alice");
  ASSERT_EQ(pl.status, 200) << pl.body;
  EXPECT_TRUE(pl.body.ends_with("#EXT-X-ENDLIST\n")) << pl.body;
  EXPECT_NE(pl.body.find("#EXT-X-MEDIA-SEQUENCE:0\n"), std::string::npos) << pl.body;
  std::istringstream lines(pl.body);
  int segments = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.ends_with(".m4s")) continue;
    ++segments;
    auto seg = call("GET", "/api/video/live/" + in.path + "/" + line, "alice");
    EXPECT_EQ(seg.status, 200) << line;
    EXPECT_EQ(seg.body.substr(4, 4), "moof") << line;
  }
  EXPECT_EQ(segments, 3) << pl.body;  // five seconds in segments of two or more
  EXPECT_EQ(call("GET", "/api/video/live/" + in.path + "/init.mp4", "alice").status, 200);
  // It is still the stream's: others do not see it; no endless MP4 of it.
  EXPECT_EQ(call("GET", "/api/video/live/" + in.path + "/index.m3u8", "bob").status, 404);
  auto mp4 = call("GET", "/api/video/live/" + in.path + "/live.mp4", "alice");
  EXPECT_EQ(mp4.status, 404);
  EXPECT_EQ(parseJSON(mp4.body).at("error"), "no live stream at that path");

  // A player that comes after the end reads the whole stream as well.
  const std::string after = root_ + "/after.mp4";
  auto late = play(in.path, after).get();
  ASSERT_EQ(late.first, 0) << late.second;
  EXPECT_EQ(framesIn(after), kFrames) << in.name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, StreamEnd,
                         ::testing::Values(Input{"rtsp", "live/cam"}, Input{"rtmp", "live/cam"},
                                           Input{"mpegts", "ts/cam"}),
                         [](const ::testing::TestParamInfo<Input>& i) { return i.param.name; });

// The ended playlist is forgotten once an unused packager would be.
class ShortStreamEnd : public StreamEnd {
 protected:
  void SetUp() override {
    idle_ = 3s;
    StreamEnd::SetUp();
  }
};

TEST_F(ShortStreamEnd, TheEndedPlaylistIsForgottenAfterItsTime) {
  auto publisher = publish("rtsp", 90);
  ASSERT_TRUE(until([&] { return reg().Get("live/cam") != nullptr; }, 20s));
  auto player = play("live/cam", root_ + "/short.mp4");
  ASSERT_EQ(publisher.get().first, 0);
  ASSERT_EQ(player.get().first, 0);
  ASSERT_TRUE(until([&] { return reg().Get("live/cam") == nullptr; }, 20s));
  auto pl = call("GET", "/api/video/live/live/cam/index.m3u8", "alice");
  ASSERT_EQ(pl.status, 200) << pl.body;
  EXPECT_TRUE(pl.body.ends_with("#EXT-X-ENDLIST\n")) << pl.body;
  ASSERT_TRUE(
      until([&] { return call("GET", "/api/video/live/live/cam/index.m3u8", "alice").status == 404; }, 20s));
  auto gone = call("GET", "/api/video/live/live/cam/seg0.m4s", "alice");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(parseJSON(gone.body).at("error"), "no live stream at that path");
}

}  // namespace
}  // namespace kelb::server::test
