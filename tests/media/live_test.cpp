// The live packager fed with access units directly (timing, segments,
// viewers) and through a published stream's RTP packets (its task: idle
// stop, format change, unpublishing).
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "media/fmp4.hpp"
#include "media/live.hpp"
#include "mp4_boxes.hpp"

namespace kelb::media::test {
namespace {

// The SPS of a 320x240 Baseline stream, for a change of format.
const std::string kSmallSPS = unhex("6742c00dd90141fb0110000003001000000303c0f142a480");
const std::string kSmallPPS = unhex("68cb83cb20");

std::shared_ptr<const Description> videoDesc(std::string codec = "H264", std::string media = "video") {
  auto d = std::make_shared<Description>();
  Track t;
  t.Media = std::move(media);
  t.Codec = std::move(codec);
  t.ClockRate = 90000;
  t.PayloadType = 96;
  d->Tracks.push_back(t);
  return d;
}

AccessUnit unit(uint32_t ts, bool key, std::string body = "frame") {
  AccessUnit au;
  au.Timestamp = ts;
  au.Key = key;
  au.NALUs.push_back(std::string(1, key ? '\x65' : '\x41') + body);
  return au;
}

struct Fed {
  StreamPtr st = std::make_shared<Stream>("cams/front", videoDesc(), "alice", "test");
  LivePtr live = std::make_shared<Live>(st, 0, LiveOptions{});
  Fed() { live->Seed(kHighSPS, kHighPPS); }
  // Units at a steady step, key frames every keyEvery units (0: only the first).
  void feed(int from, int n, uint32_t step, int keyEvery) {
    for (int i = from; i < from + n; ++i) {
      live->onAU(unit(static_cast<uint32_t>(i) * step, keyEvery ? i % keyEvery == 0 : i == 0));
    }
  }
};

std::vector<std::string> fragments(std::string_view data) {
  std::vector<std::string> out;
  std::string cur;
  (void)boxes(data, [&](std::string_view type, std::string_view payload) -> Status {
    std::string b(8, '\0');
    uint32_t n = static_cast<uint32_t>(payload.size() + 8);
    b[0] = char(n >> 24), b[1] = char(n >> 16), b[2] = char(n >> 8), b[3] = char(n);
    b.replace(4, 4, type);
    cur += b + std::string(payload);
    if (type == "mdat") out.push_back(std::exchange(cur, {}));
    return Ok();
  });
  return out;
}

uint64_t decodeTime(std::string_view frag) {
  return be(*findBox(frag, "moof/traf/tfdt"), 4, 8);
}
uint32_t duration(std::string_view frag) {
  return static_cast<uint32_t>(be(*findBox(frag, "moof/traf/trun"), 12, 4));
}
uint32_t sequence(std::string_view frag) {
  return static_cast<uint32_t>(be(*findBox(frag, "moof/mfhd"), 4, 4));
}

std::vector<std::string> drain(const ViewerPtr& v) {
  std::vector<FragmentRef> got;
  v->C.Drain(got, kViewerQueue);
  std::vector<std::string> out;
  for (auto& f : got) out.push_back(f->Data);
  return out;
}

TEST(Live, SegmentsAtTwoSecondsOfKeyFrameIntervals) {
  Fed f;
  EXPECT_TRUE(f.live->Init().empty());
  EXPECT_FALSE(f.live->Playlist());
  f.feed(0, 61, 3000, 30);  // ends with the third key frame (unit 60)
  EXPECT_EQ(f.live->Codec(), "avc1.640028");
  EXPECT_FALSE(f.live->Playlist());
  f.feed(61, 1, 3000, 30);
  auto pl = f.live->Playlist();
  ASSERT_TRUE(pl);
  EXPECT_EQ(*pl,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:2.000,\nseg0.m4s\n");
  auto seg = f.live->Segment(0);
  ASSERT_TRUE(seg);
  auto frags = fragments(*seg);
  ASSERT_EQ(frags.size(), 60u);
  for (size_t i = 0; i < frags.size(); ++i) {
    EXPECT_EQ(sequence(frags[i]), i);
    EXPECT_EQ(decodeTime(frags[i]), i * 3000);
  }
  // The first fragment is a key frame with the parameter sets in front.
  std::string sample = f.live->Init().empty() ? "" : frags[0].substr(108);
  EXPECT_EQ(sample.substr(4, kHighSPS.size()), kHighSPS);
  EXPECT_EQ(sample.substr(8 + kHighSPS.size(), kHighPPS.size()), kHighPPS);

  // The eighth segment pushes the first one out.
  f.feed(62, 60 * 7, 3000, 30);
  pl = f.live->Playlist();
  ASSERT_TRUE(pl);
  EXPECT_NE(pl->find("#EXT-X-MEDIA-SEQUENCE:1\n"), std::string::npos) << *pl;
  EXPECT_EQ(std::count(pl->begin(), pl->end(), '\n'), 6 + 2 * 7);
  EXPECT_FALSE(f.live->Segment(0));
  EXPECT_TRUE(f.live->Segment(7));
  EXPECT_FALSE(f.live->Segment(-1));
  EXPECT_NE(pl->find("seg7.m4s\n"), std::string::npos);
}

TEST(Live, SegmentDurations) {
  struct Case {
    const char* name;
    int keyEvery;
    std::function<uint32_t(int)> ts;
    std::string extinf;
    int target;
  };
  const std::vector<Case> cases = {
      {"key every 5 s", 150, [](int i) { return uint32_t(i) * 3000; }, "#EXTINF:5.000,", 5},
      // 2.0004 s: one step of 3036 ticks in the first interval.
      {"rounded down, ceiling up", 30, [](int i) { return uint32_t(i) * 3000 + (i >= 10 ? 36 : 0); },
       "#EXTINF:2.000,", 3},
  };
  for (const Case& c : cases) {
    Fed f;
    for (int i = 0; i <= 2 * c.keyEvery + 1; ++i) f.live->onAU(unit(c.ts(i), i % c.keyEvery == 0));
    auto pl = f.live->Playlist();
    ASSERT_TRUE(pl) << c.name;
    EXPECT_NE(pl->find(c.extinf + "\nseg0.m4s"), std::string::npos) << c.name << *pl;
    EXPECT_NE(pl->find(fmt::format("#EXT-X-TARGETDURATION:{}\n", c.target)), std::string::npos)
        << c.name << *pl;
  }
}

TEST(Live, OddTimingGivesOneThirtiethOfASecond) {
  Fed f;
  auto v = f.live->Watch();
  // 0, 3000, 3000 (equal), 3000 + 6 s, then steady; a step back as well.
  for (uint32_t ts : {0u, 3000u, 3000u, 543000u, 546000u, 540000u, 543000u}) f.live->onAU(unit(ts, ts == 0));
  auto got = drain(v);
  ASSERT_EQ(got.size(), 6u);
  std::vector<uint32_t> durs;
  for (auto& g : got) durs.push_back(duration(g));
  EXPECT_EQ(durs, (std::vector<uint32_t>{3000, 3000, 3000, 3000, 3000, 3000}));
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(decodeTime(got[i]), decodeTime(got[i - 1]) + durs[i - 1]);
  // RTP time wraps around.
  Fed w;
  auto wv = w.live->Watch();
  for (uint32_t ts : {0xFFFFF000u, 0xFFFFF000u + 3000u, 0xFFFFF000u + 6000u})
    w.live->onAU(unit(ts, ts == 0xFFFFF000u));
  auto wrapped = drain(wv);
  ASSERT_EQ(wrapped.size(), 2u);
  EXPECT_EQ(duration(wrapped[1]), 3000u);
}

TEST(Live, KeyFrameWithItsOwnSPSStaysAsItIs) {
  Fed f;
  auto v = f.live->Watch();
  AccessUnit k = unit(0, true);
  k.NALUs.insert(k.NALUs.begin(), {kHighSPS, kHighPPS});
  f.live->onAU(k);
  f.live->onAU(unit(3000, false));
  auto got = drain(v);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 108u + 4 * 3 + kHighSPS.size() + kHighPPS.size() + 6);
}

TEST(Live, Viewers) {
  Fed f;
  f.feed(0, 45, 3000, 30);
  // Joining mid-interval: the backlog from that interval's key frame.
  auto mid = f.live->Watch();
  auto backlog = drain(mid);
  ASSERT_EQ(backlog.size(), 14u);  // units 30 to 43 (44 is still pending)
  EXPECT_EQ(sequence(backlog[0]), 30u);
  EXPECT_EQ(be(*findBox(backlog[0], "moof/traf/trun"), 20, 4), 0x02000000u);
  f.live->Unwatch(mid);
  EXPECT_TRUE(mid->Done());
  EXPECT_EQ(f.live->Viewers(), 0u);

  // A viewer that never reads is dropped at the 857th fragment.
  Fed g;
  auto idle = g.live->Watch();
  g.feed(0, 857, 3000, 0);
  EXPECT_FALSE(idle->Done());
  EXPECT_EQ(idle->C.Size(), 856u);
  g.feed(857, 1, 3000, 0);
  EXPECT_TRUE(idle->Done());
  EXPECT_EQ(g.live->Viewers(), 0u);

  // A viewer of an empty backlog waits for the next key frame; units
  // before the first key frame are never packed.
  Fed k;
  auto early = k.live->Watch();
  k.live->onAU(unit(0, false));
  k.feed(1, 3, 3000, 1);
  auto got = drain(early);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(sequence(got[0]), 0u);
  EXPECT_EQ(decodeTime(got[0]), 0u);
}

TEST(Live, BoundsWithoutKeyFrames) {
  // Past 30 s without a key frame the segment in progress is given up;
  // the backlog keeps at most 600 fragments, viewers are not affected.
  Fed f;
  auto v = f.live->Watch();
  f.feed(0, 1000, 3000, 0);
  EXPECT_TRUE(v->Done());  // its queue filled up
  auto late = f.live->Watch();
  EXPECT_EQ(drain(late).size(), kGOPFragments);
  f.live->onAU(unit(1000 * 3000, true));
  f.feed(1001, 61, 3000, 30);
  f.live->onAU(unit(1062 * 3000, true));
  EXPECT_FALSE(f.live->Playlist());
  f.live->onAU(unit(1063 * 3000, false));
  ASSERT_TRUE(f.live->Playlist());
  // The first finished segment begins at the key frame after the cut.
  auto seg = f.live->Segment(0);
  ASSERT_TRUE(seg);
  auto frags = fragments(*seg);
  ASSERT_EQ(frags.size(), 62u);
  EXPECT_EQ(sequence(frags[0]), 1000u);
}

TEST(Live, LiveForSharesOneAndRefusesOtherCodecs) {
  Registry reg;
  for (auto [codec, media] : {std::pair{"H264", "audio"}, std::pair{"H265", "video"}}) {
    auto s = *reg.Publish(fmt::format("x/{}", codec), videoDesc(codec, media), "", "");
    auto l = LiveFor(s, {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), "the stream has no H.264 video");
  }
  auto s = *reg.Publish("cam", videoDesc(), "", "");
  auto a = LiveFor(s, {});
  auto b = LiveFor(s, {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(s->Readers(), 1u);
  EXPECT_EQ(CurrentLive(s).get(), a->get());
  (*a)->stop();
  auto c = LiveFor(s, {});
  ASSERT_TRUE(c);
  EXPECT_NE(c->get(), a->get());
  // Unpublished before the first request: no Live is left behind.
  auto ended = *reg.Publish("ended", videoDesc(), "", "");
  reg.Unpublish(ended);
  auto gone = LiveFor(ended, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no stream is being published at that path");
  EXPECT_FALSE(ended->Meta("live"));
  // The stream names its Live without keeping it: once both are let go, a
  // Live that was never stopped is freed with its stream.
  const std::weak_ptr<Stream> stream = s;
  const std::weak_ptr<Live> live = *c;
  reg.Unpublish(s);
  s.reset();
  a = b = c = LivePtr();
  EXPECT_TRUE(live.expired());
  EXPECT_TRUE(stream.expired());
}

// The packager's task on a runtime, fed with RTP packets.
class LiveTask : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::make_unique<server::Runtime>(1, 1);
    rt_->Run();  // starts the loop's thread and returns
  }
  void TearDown() override {
    reg_.CloseAll();
    rt_->stop().Fire();
    (void)rt_->tasks().Wait(std::chrono::seconds(10));
    rt_->Join();
  }
  void send(const StreamPtr& s, const AccessUnit& au) {
    for (auto& p : PacketizeH264(au, 96, 1, seq_, 1400)) s->Write(0, false, std::move(p));
  }
  std::unique_ptr<server::Runtime> rt_;
  Registry reg_;
  uint16_t seq_ = 0;
};

TEST_F(LiveTask, IdleStopAndUnpublish) {
  auto s = *reg_.Publish("cam", videoDesc(), "", "");
  LiveOptions o{
      .rt = rt_.get(), .idle = std::chrono::milliseconds(300), .tick = std::chrono::milliseconds(50)};
  auto l = LiveFor(s, o);
  ASSERT_TRUE(l);
  LivePtr live = *l;
  EXPECT_EQ(live->Wait(std::chrono::milliseconds(100)).error().message(),
            "no video arrived from the stream yet");
  AccessUnit k = unit(0, true);
  k.NALUs.insert(k.NALUs.begin(), {kHighSPS, kHighPPS});
  send(s, k);
  send(s, unit(3000, false));
  EXPECT_TRUE(live->Wait(std::chrono::seconds(10)));
  // A viewer keeps it; without one it stops after the idle time.
  auto v = live->Watch();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(live->Stopped());
  live->Unwatch(v);
  EXPECT_TRUE(eventually([&] { return live->Stopped(); }));
  EXPECT_EQ(s->Readers(), 0u);
  auto again = LiveFor(s, o);
  ASSERT_TRUE(again);
  EXPECT_NE(again->get(), live.get());

  // Unpublishing before any key frame: the waiting caller learns it.
  auto viewer = (*again)->Watch();
  reg_.Unpublish(s);
  EXPECT_EQ((*again)->Wait(std::chrono::seconds(10)).error().message(), "the stream ended");
  EXPECT_TRUE(eventually([&] { return viewer->Done(); }));
}

TEST_F(LiveTask, FormatChangeEndsTheLive) {
  auto s = *reg_.Publish("cam", videoDesc(), "", "");
  LiveOptions o{.rt = rt_.get()};
  LivePtr live = *LiveFor(s, o);
  AccessUnit k = unit(0, true);
  k.NALUs.insert(k.NALUs.begin(), {kHighSPS, kHighPPS});
  send(s, k);
  send(s, unit(3000, false));
  ASSERT_TRUE(live->Wait(std::chrono::seconds(10)));
  auto v = live->Watch();
  // Same format again: nothing happens; another size: the Live ends.
  send(s, k);
  send(s, unit(6000, false));
  AccessUnit small = unit(9000, true);
  small.NALUs.insert(small.NALUs.begin(), {kSmallSPS, kSmallPPS});
  send(s, small);
  send(s, unit(12000, false));
  EXPECT_TRUE(eventually([&] { return live->Stopped(); }));
  EXPECT_TRUE(v->Done());
  LivePtr next = *LiveFor(s, o);
  send(s, small);
  send(s, unit(15000, false));
  ASSERT_TRUE(next->Wait(std::chrono::seconds(10)));
  EXPECT_EQ(next->Codec(), "avc1.42C00D");
  EXPECT_EQ(next->Params()->info.Width, 320);
}

}  // namespace
}  // namespace kelb::media::test
