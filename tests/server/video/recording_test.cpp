// Recordings on a running server: automatic by path and by request, the
// files and sidecars, reading them back with ffmpeg, ffprobe and mediainfo,
// the routes with curl (ranges, conditional requests), expiry, and a stop
// in the middle of a segment.
#include <sys/stat.h>

#include <future>

#include "fixture.hpp"
#include "media/registry.hpp"
#include "server/video/live_video.hpp"
#include "server/video/recording.hpp"

namespace kelb::server::test {
namespace {

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned modeOf(const std::string& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0 ? sb.st_mode & 0777 : 0;
}

std::vector<std::string> mp4Files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".mp4") out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class RecordingTest : public VideoServer {
 protected:
  void SetUp() override {
    if (!haveFFmpeg()) GTEST_FAIL() << "ffmpeg is not installed";
    begin();
  }
  void begin() {
    VideoPorts p;
    p.rtsp = kelb::testing::FreePort();
    p.more = R"(, "recordPaths": ["/cams/ ", " // "], "recordMinutes": 0, "recordDays": 7)";
    rtsp_ = p.rtsp;
    start(p);
  }
  void TearDown() override {
    stop();
    for (auto& f : publishers_) f.wait();
  }
  void publish(const std::string& path, int seconds) {
    std::string cmd = fmt::format(
        "timeout -s KILL {} ffmpeg -hide_banner -loglevel error -re -f lavfi -i "
        "testsrc2=size=320x240:rate=30 "
        "-t {} -c:v libx264 -preset ultrafast -tune zerolatency -g 30 -bf 0 -pix_fmt yuv420p "
        "-f rtsp -rtsp_transport tcp rtsp://alice:alice-pass-1@127.0.0.1:{}/{}",
        seconds + 20, seconds, rtsp_, path);
    publishers_.push_back(std::async(std::launch::async, [cmd] { return sh(cmd); }));
    ASSERT_TRUE(until([&] { return srv_->LiveVideoService()->Registry().Get(path) != nullptr; }));
  }
  Recordings& rec() { return srv_->LiveVideoService()->recordingService(); }
  std::string folder() { return root_ + "/recordings"; }
  int rtsp_ = 0;
  std::vector<std::future<std::pair<int, std::string>>> publishers_;
};

TEST(RecordingNames, PathsAndDownloadNames) {
  std::string dir = kelb::testing::TempDir("kelb-recnames");
  auto t = std::chrono::system_clock::from_time_t(1740823200);  // 2025-03-01 10:00:00 UTC
  std::string first = segmentPath(dir, "cams/front", t);
  EXPECT_EQ(first, dir + "/cams/front/20250301-100000.mp4");
  fs::create_directories(dir + "/cams/front");
  std::ofstream(first) << "x";
  EXPECT_EQ(segmentPath(dir, "cams/front", t), dir + "/cams/front/20250301-100000-1.mp4");
  std::ofstream(dir + "/cams/front/20250301-100000-1.mp4.json") << "{}";
  EXPECT_EQ(segmentPath(dir, "cams/front", t), dir + "/cams/front/20250301-100000-2.mp4");
  fs::remove_all(dir);

  RecordingMeta m;
  m.path = "cams/front";
  m.file = "20250301-100000.mp4";
  EXPECT_EQ(recordingDownloadName(m), "cams-front-20250301-100000.mp4");
  m.path = "a b\"c";
  m.file = "x;;y.mp4";
  EXPECT_EQ(recordingDownloadName(m), "a_b_c-x_y.mp4");
  EXPECT_EQ(utcTime(std::chrono::system_clock::from_time_t(1740823200) + std::chrono::milliseconds(500)),
            "2025-03-01T10:00:00.5Z");
}

TEST_F(RecordingTest, RecordsListsServesAndDeletes) {
  EXPECT_EQ(parseJSON(call("GET", "/api/video/recordings", "alice").body), parseJSON("[]"));
  EXPECT_TRUE(rec().shouldRecord("cams"));
  EXPECT_TRUE(rec().shouldRecord("cams/front"));
  EXPECT_FALSE(rec().shouldRecord("camshaft"));
  publish("cams/front", 30);
  publish("camshaft", 30);
  ASSERT_TRUE(until([&] { return logged({"recording started", "cams/front"}); }, 20s));
  auto list = parseJSON(call("GET", "/api/video/streams", "alice").body);
  for (const auto& s : list.at("streams").as_array()) {
    EXPECT_EQ(s.at("recording").as_bool(), s.at("path").as_string() == "cams/front") << s;
  }
  // On request too: once, then 409.
  EXPECT_EQ(call("POST", "/api/video-record/camshaft", admin_).status, 204);
  auto again = call("POST", "/api/video-record/camshaft", admin_);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(parseJSON(again.body).at("error"), "that stream is already being recorded");
  EXPECT_EQ(parseJSON(call("POST", "/api/video-record/none", admin_).body).at("error"),
            "no live stream at that path");
  EXPECT_EQ(call("POST", "/api/video-record/camshaft", "alice").status, 403);
  std::this_thread::sleep_for(4s);

  // Stopping (a trailing "/" names the same stream): 204 while the segment
  // is finished, 404 once the recording ended.
  EXPECT_EQ(call("DELETE", "/api/video-record/cams/front/", admin_).status, 204);
  ASSERT_TRUE(until([&] { return call("DELETE", "/api/video-record/cams/front", admin_).status == 404; }));
  EXPECT_EQ(parseJSON(call("DELETE", "/api/video-record/cams/front", admin_).body).at("error"),
            "that stream is not being recorded");
  EXPECT_TRUE(until([&] { return logged({"recording stopped", "cams/front"}); }));
  EXPECT_EQ(call("DELETE", "/api/video-record/camshaft", admin_).status, 204);
  ASSERT_TRUE(until([&] { return !rec().isRecording("camshaft"); }));

  auto files = mp4Files(folder());
  ASSERT_EQ(files.size(), 2u);
  const std::string seg = files[0].find("/camshaft/") == std::string::npos ? files[0] : files[1];
  ASSERT_NE(seg.find("/recordings/cams/front/"), std::string::npos) << seg;
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(folder() + "/cams"), 0700u);
  EXPECT_EQ(modeOf(seg + ".json"), 0600u);
  std::string side = readFile(seg + ".json");
  EXPECT_TRUE(side.starts_with("{\n  \"path\": \"cams/front\",\n  \"file\": ")) << side;
  EXPECT_NE(side.back(), '\n');
  auto meta = parseJSON(side);
  EXPECT_EQ(meta.at("groups"), parseJSON(R"(["A"])"));
  EXPECT_EQ(meta.at("width").as_int64(), 320);
  EXPECT_EQ(meta.at("publisher").as_string(), "alice");
  EXPECT_EQ(meta.at("size").as_int64(), static_cast<int64_t>(fs::file_size(seg)));

  // Outside readers: every frame decodes, the duration agrees, the index
  // stands before the media.
  auto decode = sh("timeout -s KILL 30 ffmpeg -v error -xerror -i " + seg + " -f null -");
  EXPECT_EQ(decode.first, 0) << decode.second;
  auto dur = sh("ffprobe -v error -show_entries format=duration -of csv=p=0 " + seg);
  EXPECT_NEAR(std::atof(dur.second.c_str()), meta.at("duration").to_number<double>(), 1.0 / 30 + 0.001);
  EXPECT_GT(meta.at("duration").to_number<double>(), 2.0);
  if (sh("command -v mediainfo").first == 0) {
    auto mi = parseJSON(sh("mediainfo --Output=JSON " + seg).second);
    const auto& tracks = mi.at("media").at("track").as_array();
    EXPECT_EQ(tracks[0].at("IsStreamable"), "Yes");
    EXPECT_EQ(tracks[1].at("Format"), "AVC");
    EXPECT_EQ(tracks[1].at("Width"), "320");
    EXPECT_EQ(tracks[1].at("Height"), "240");
  }
  auto read = independentRead("file", seg);
  ASSERT_TRUE(read.is_object()) << "node could not read " << seg;
  EXPECT_EQ(read.at("ok"), true) << read;
  EXPECT_EQ(read.at("fragmented"), false) << read;
  EXPECT_EQ(read.at("tracks"), 1) << read;
  EXPECT_EQ(read.at("stss"), true) << read;
  EXPECT_EQ(read.at("co64"), true) << read;
  EXPECT_EQ(read.at("boxes"), parseJSON(R"(["ftyp","moov","mdat"])")) << read;
  EXPECT_GT(read.at("samples").as_int64(), 60) << read;
  EXPECT_GE(read.at("syncSamples").as_int64(), 2) << read;

  // Listing: newest first, by group.
  auto all = parseJSON(call("GET", "/api/video/recordings", "alice").body).as_array();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_GE(all[0].at("start").as_string(), all[1].at("start").as_string());
  EXPECT_EQ(parseJSON(call("GET", "/api/video/recordings", "bob").body), parseJSON("[]"));
  EXPECT_EQ(parseJSON(call("GET", "/api/video/recordings", admin_).body).as_array().size(), 2u);

  // Serving: download name, ranges, conditional requests, HEAD.
  const std::string file = meta.at("file").as_string().c_str();
  const std::string rest = "/api/video/recordings/cams/front/" + file;
  auto dl = call("GET", rest + "?download=1", "alice");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.headers["content-disposition"], "attachment; filename=\"cams-front-" + file + "\"");
  EXPECT_EQ(dl.headers["content-type"], "video/mp4");
  EXPECT_EQ(dl.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(dl.headers["accept-ranges"], "bytes");
  EXPECT_EQ(dl.body, readFile(seg));
  EXPECT_FALSE(call("GET", rest + "?download=", "alice").headers.count("content-disposition"));
  auto range = call("GET", rest, "alice", "", "", {"-r", "0-99"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, readFile(seg).substr(0, 100));
  auto two = call("GET", rest, "alice", "", "", {"-r", "0-9,20-29"});
  EXPECT_EQ(two.status, 206);
  EXPECT_TRUE(two.headers["content-type"].starts_with("multipart/byteranges")) << two.headers["content-type"];
  EXPECT_EQ(call("GET", rest, "alice", "", "", {"-r", "99999999-"}).status, 416);
  auto headOnly = curl({"-u", "alice:alice-pass-1", "-I", url(rest)});
  EXPECT_EQ(headOnly.status, 200);
  EXPECT_TRUE(headOnly.body.empty());
  const std::string lastMod = dl.headers["last-modified"];
  ASSERT_FALSE(lastMod.empty());
  EXPECT_EQ(call("GET", rest, "alice", "", "", {"-H", "If-Modified-Since: " + lastMod}).status, 304);
  EXPECT_EQ(call("GET", rest, "bob").status, 404);

  // Names that are no recording.
  std::ofstream(folder() + "/cams/front/.recording-abc") << "x";
  std::ofstream(folder() + "/cams/front/bad.mp4.json") << "not json";
  std::ofstream(folder() + "/cams/front/bad.mp4") << "x";
  std::ofstream(root_ + "/db.mp4.json") << side;
  for (const std::string& bad :
       {std::string("../x.mp4"), std::string("%2e%2e/x.mp4"), std::string("cams/front/..%2Fdb.mp4"),
        std::string("cams/front/..%5C..%5Cdb.mp4"), std::string("cams/front/.recording-abc"),
        std::string("cams/front/") + file + ".json", std::string("cams/front/bad.mp4"),
        std::string("nofolder.mp4"), std::string("cams/../../db.mp4")}) {
    auto r = call("GET", "/api/video/recordings/" + bad, "alice", "", "", {"--path-as-is"});
    // The frame itself redirects a path with dot segments to its clean form.
    if (r.status == 301 && (bad.find("..") != std::string::npos || bad.find("%2e%2e") != std::string::npos))
      continue;
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(parseJSON(r.body), parseJSON(R"({"error":"recording not found"})")) << bad << r.body;
  }

  // Deleting: administrators only.
  auto refused = call("DELETE", rest, "alice");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(parseJSON(refused.body).at("error"), "administrators only");
  EXPECT_EQ(call("DELETE", rest, admin_).status, 204);
  EXPECT_FALSE(fs::exists(seg));
  EXPECT_FALSE(fs::exists(seg + ".json"));
  EXPECT_TRUE(logged({"recording deleted", "cams/front"}));
  EXPECT_EQ(call("DELETE", rest, admin_).status, 404);
}

TEST_F(RecordingTest, StopMidSegmentFinishesTheFile) {
  publish("cams/front", 40);
  ASSERT_TRUE(until([&] { return logged({"recording started", "cams/front"}); }, 20s));
  std::this_thread::sleep_for(3s);
  srv_->Stop();
  auto files = mp4Files(folder());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(fs::exists(files[0] + ".json"));
  auto decode = sh("timeout -s KILL 30 ffmpeg -v error -xerror -i " + files[0] + " -f null -");
  EXPECT_EQ(decode.first, 0) << decode.second;
}

TEST_F(RecordingTest, Expiry) {
  const std::string dir = folder() + "/cams/old";
  fs::create_directories(dir);
  auto sidecar = [&](const std::string& name, const std::string& start, const std::string& end) {
    std::ofstream(dir + "/" + name) << "media";
    // The record's own path and file point elsewhere: they are not used.
    std::ofstream(dir + "/" + name + ".json")
        << fmt::format(R"({{"path":"..","file":"config.json","start":"{}","end":"{}","duration":1,"size":5,)"
                       R"("publisher":"","groups":null,"width":1,"height":1}})",
                       start, end);
  };
  auto ago = [](int days) {
    return utcTime(std::chrono::system_clock::now() - std::chrono::hours(24 * days));
  };
  sidecar("gone.mp4", ago(10), ago(8));
  sidecar("kept.mp4", ago(10), ago(6));  // began before the limit, ended after
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 9);
  std::ofstream(dir + "/bare.mp4") << "x";
  fs::last_write_time(dir + "/bare.mp4", old);
  std::ofstream(dir + "/young.mp4") << "x";
  std::ofstream(dir + "/.recording-stale") << "x";
  fs::last_write_time(dir + "/.recording-stale", fs::file_time_type::clock::now() - std::chrono::hours(30));
  std::ofstream(dir + "/.final-fresh") << "x";
  srv_->expireRecordings();
  EXPECT_FALSE(fs::exists(dir + "/gone.mp4"));
  EXPECT_FALSE(fs::exists(dir + "/gone.mp4.json"));
  EXPECT_TRUE(fs::exists(dir + "/kept.mp4.json"));
  EXPECT_FALSE(fs::exists(dir + "/bare.mp4"));
  EXPECT_TRUE(fs::exists(dir + "/young.mp4"));
  EXPECT_FALSE(fs::exists(dir + "/.recording-stale"));
  EXPECT_TRUE(fs::exists(dir + "/.final-fresh"));
  EXPECT_TRUE(fs::exists(root_ + "/config.json"));
  EXPECT_TRUE(logged({"old recordings removed", "count=2", "days=7"}));
}

}  // namespace
}  // namespace kelb::server::test
