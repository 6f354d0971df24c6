// The pictures players decode from a stream with B-frames, each compared
// with the source: a clip encoded once with reordering (x264, 25 frames a
// second, a key frame every 2 seconds) is published by ffmpeg over RTSP and
// read back by GStreamer over TCP and over UDP and by ffmpeg; every picture
// each of them decodes must be one of the clip's own pictures, in order
// without a gap, beginning at a key frame.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "harness.hpp"

namespace kelb::media::test {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 320, kHeight = 240, kRate = 25, kGOP = 50, kSeconds = 10;
constexpr std::size_t kLuma = static_cast<std::size_t>(kWidth) * kHeight;
constexpr std::size_t kPicture = kLuma * 3 / 2;  // I420
// Mean absolute difference of the luma samples within which two pictures
// are the same: both sides decode the same bits, so any real fault (a
// picture decoded against missing references) is far above it, and the
// clip's neighbouring pictures are checked to be far apart too.
constexpr double kSame = 0.5;

// The luma planes of a raw I420 file.
std::vector<std::string> lumaPlanes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (std::size_t at = 0; at + kPicture <= all.size(); at += kPicture) out.push_back(all.substr(at, kLuma));
  return out;
}

double difference(const std::string& a, const std::string& b) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kLuma; ++i) {
    sum += static_cast<std::uint64_t>(
        std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i])));
  }
  return static_cast<double>(sum) / kLuma;
}

// The source picture each decoded picture is, or -1 for none.
std::vector<int> identify(const std::vector<std::string>& source, const std::vector<std::string>& decoded) {
  std::vector<int> out;
  int next = -1;
  for (const auto& d : decoded) {
    int found = -1;
    // Most often the one after the last, so the whole clip is searched only
    // for a picture out of place.
    if (next >= 0 && next < static_cast<int>(source.size()) && difference(source[next], d) <= kSame)
      found = next;
    for (int i = 0; found < 0 && i < static_cast<int>(source.size()); ++i) {
      if (difference(source[i], d) <= kSame) found = i;
    }
    out.push_back(found);
    if (found >= 0) next = found + 1;
  }
  return out;
}

std::string describe(const std::vector<int>& ids) {
  std::string s;
  for (int i : ids) s += (i < 0 ? std::string("?") : std::to_string(i)) + " ";
  return s;
}

class Pictures : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ffmpeg", "ffprobe", "gst-launch-1.0", "gst-inspect-1.0"}) {
      if (!have(tool)) GTEST_FAIL() << tool << " is not installed (scripts/setup installs it)";
    }
    if (run("gst-inspect-1.0 avdec_h264").rc != 0)
      GTEST_FAIL() << "GStreamer's libav plugin is not installed";
    dir_ = fs::temp_directory_path() / fmt::format("kelb-pictures-{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(Pictures, PlayersDecodeEveryPictureOfABFrameStream) {
  auto enc = run(fmt::format(
      "timeout -s KILL 120 ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size={}x{}:rate={} -t "
      "{} "
      "-c:v libx264 -preset veryfast -bf 3 -g {} -keyint_min {} -sc_threshold 0 -pix_fmt yuv420p {}",
      kWidth, kHeight, kRate, kSeconds, kGOP, kGOP, at("clip.mp4")));
  ASSERT_EQ(enc.rc, 0) << enc.out;
  auto dec =
      run(fmt::format("timeout -s KILL 60 ffmpeg -hide_banner -loglevel error -y -i {} -f rawvideo "
                      "-pix_fmt yuv420p {}",
                      at("clip.mp4"), at("source.yuv")));
  ASSERT_EQ(dec.rc, 0) << dec.out;
  const auto source = lumaPlanes(at("source.yuv"));
  ASSERT_EQ(source.size(), static_cast<std::size_t>(kRate * kSeconds));
  for (std::size_t i = 0; i + 1 < source.size(); ++i) {
    ASSERT_GT(difference(source[i], source[i + 1]), 2 * kSame) << "pictures " << i << " and " << i + 1;
  }
  // Picture types and key frames in presentation order.
  auto types =
      run("timeout -s KILL 60 ffprobe -v error -select_streams v -show_entries frame=key_frame,pict_type "
          "-of csv=p=0 " +
          at("clip.mp4"));
  ASSERT_EQ(types.rc, 0) << types.out;
  std::vector<bool> key;
  int bFrames = 0;
  std::istringstream rows(types.out);
  for (std::string row; std::getline(rows, row);) {
    if (row.empty()) continue;
    key.push_back(row.starts_with("1"));
    bFrames += row.find(",B") != std::string::npos;
  }
  ASSERT_EQ(key.size(), source.size()) << types.out;
  ASSERT_GT(bFrames, kRate * kSeconds / 2) << "the clip should be mostly B-frames";

  Rig rig;
  rig.listen();
  ASSERT_GT(rig.listenUDP(), 0);
  const std::string url = rig.url("live/bf");
  auto pub =
      start(fmt::format("timeout -s KILL 60 ffmpeg -hide_banner -loglevel error -re -i {} -c copy -f rtsp "
                        "-rtsp_transport tcp {}",
                        at("clip.mp4"), url));
  ASSERT_TRUE(eventually([&] { return rig.reg.Get("live/bf") != nullptr; }, 20s));
  // Past the first key frame, so the players join between two.
  auto st = rig.reg.Get("live/bf");
  ASSERT_TRUE(st);
  ASSERT_TRUE(eventually([&] { return st->PacketsIn.load() > 40; }, 20s));

  struct Player {
    std::string name, file;
    std::unique_ptr<kelb::testing::Proc> proc;
  };
  std::vector<Player> players;
  for (const char* protocols : {"tcp", "udp"}) {
    const std::string file = at(fmt::format("gst-{}.yuv", protocols));
    players.push_back({fmt::format("GStreamer over {}", protocols), file,
                       std::make_unique<kelb::testing::Proc>(
                           "/usr/bin/gst-launch-1.0",
                           std::vector<std::string>{
                               "-q", "-e", "rtspsrc", "location=" + url,
                               std::string("protocols=") + protocols, "!", "rtph264depay", "!", "avdec_h264",
                               "!", "video/x-raw,format=I420", "!", "filesink", "location=" + file})});
  }
  players.push_back({"ffmpeg", at("ffmpeg.yuv"),
                     std::make_unique<kelb::testing::Proc>(
                         "/usr/bin/ffmpeg",
                         std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-rtsp_transport",
                                                  "tcp", "-i", url, "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                                  "-fps_mode", "passthrough", at("ffmpeg.yuv")})});

  auto published = pub.get();
  EXPECT_EQ(published.rc, 0) << published.out;
  ASSERT_TRUE(eventually([&] { return rig.reg.Get("live/bf") == nullptr; }, 20s));
  for (auto& p : players) {
    SCOPED_TRACE(p.name);
    // The server ends every player's connection with the stream. Over UDP,
    // GStreamer takes that for a lost connection and waits half a minute
    // for media before it gives up: once its pictures stop coming it is
    // told to finish (a picture cut off at the end would only shorten the
    // run that is checked).
    if (p.name.ends_with("udp")) {
      std::uintmax_t size = 0;
      auto still = std::chrono::steady_clock::now();
      eventually(
          [&] {
            std::error_code ec;
            auto now = fs::file_size(p.file, ec);
            if (ec || now != size) {
              size = ec ? 0 : now;
              still = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - still > 4s;
          },
          40s);
      p.proc->Signal(SIGINT);
    }
    const int rc = p.proc->Wait(60s);
    const auto ids = identify(source, lumaPlanes(p.file));
    ASSERT_GE(ids.size(), static_cast<std::size_t>(4 * kRate))
        << "exit " << rc << ": " << p.proc->out << p.proc->err << describe(ids);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_GE(ids[i], 0) << "picture " << i << " is no picture of the source: " << describe(ids);
      if (i > 0) ASSERT_EQ(ids[i], ids[i - 1] + 1) << "picture " << i << ": " << describe(ids);
    }
    EXPECT_TRUE(key[static_cast<std::size_t>(ids[0])])
        << "the first picture is no key frame: " << describe(ids);
  }
}

}  // namespace
}  // namespace kelb::media::test
