// The MPEG-TS demuxer and publisher on hand-built transport streams, and
// the input's own failures.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "media/h264.hpp"
#include "media/mpegts.hpp"
#include "media/registry.hpp"
#include "media/rtp.hpp"
#include "server/runtime/runtime.hpp"
#include "ts_builder.hpp"

namespace kelb::media::test {
namespace {

using namespace std::chrono_literals;

constexpr int kPMT = 0x1000, kVideo = 0x100, kKLV = 0x101;

struct Got {
  std::vector<std::pair<std::int64_t, std::string>> video, klv;
};

TSDemuxer demuxer(Got& g) {
  return TSDemuxer([&g](std::int64_t pts, std::string_view b) { g.video.emplace_back(pts, b); },
                   [&g](std::int64_t pts, std::string_view b) { g.klv.emplace_back(pts, b); });
}

std::string header() {
  return pat({{1, kPMT}}) + pmt(kPMT, {{0x1b, kVideo, ""}, {0x15, kKLV, ""}});
}

TEST(TSDemuxer, ReadsPacketsAcrossDatagramsAndResynchronises) {
  Got g;
  auto d = demuxer(g);
  d.Write(header());
  // Six one-packet KLV units: 1000 bytes hold five, 60 wait for the next write.
  std::string units;
  for (int i = 0; i < 6; ++i) units += tsPacket(kKLV, true, pes(0xfc, 90 * i, "unit" + std::to_string(i)));
  d.Write(std::string_view(units).substr(0, 1000));
  EXPECT_EQ(g.klv.size(), 5u);
  EXPECT_EQ(d.Pending(), 60u);
  d.Write(std::string_view(units).substr(1000));
  ASSERT_EQ(g.klv.size(), 6u);
  EXPECT_EQ(g.klv[5].second, "unit5");
  EXPECT_EQ(g.klv[5].first, 450);
  EXPECT_EQ(d.Pending(), 0u);

  // Garbage in front is skipped; a datagram without a sync byte goes whole.
  d.Write(std::string(37, '\x11') + tsPacket(kKLV, true, pes(0xfc, 1, "after-garbage")));
  ASSERT_EQ(g.klv.size(), 7u);
  EXPECT_EQ(g.klv[6].second, "after-garbage");
  d.Write(std::string(400, '\x22'));
  EXPECT_EQ(d.Pending(), 0u);
  EXPECT_EQ(g.klv.size(), 7u);
}

TEST(TSDemuxer, TakesVideoAndKLVOfTheFirstProgram) {
  Got g;
  auto d = demuxer(g);
  // The network PID entry (program 0) comes first and is passed over.
  d.Write(pat({{0, 0x10}, {1, kPMT}, {2, 0x1200}}));
  EXPECT_EQ(d.PMTPID(), kPMT);
  d.Write(pmt(kPMT, {{0x1b, 0x100, ""},
                     {0x0f, 0x102, ""},
                     {0x06, 0x103, klvaDescriptor()},
                     {0x06, 0x104, std::string("\x05\x04XXXX", 6)},
                     {0x06, 0x105, std::string("\x05\x09KLVA", 6)}}));  // cut off: not read
  EXPECT_EQ(d.StreamType(0x100), 27);
  EXPECT_EQ(d.StreamType(0x102), 0);
  EXPECT_EQ(d.StreamType(0x103), 21);
  EXPECT_EQ(d.StreamType(0x104), 0);
  EXPECT_EQ(d.StreamType(0x105), 0);
  // A PMT cannot take more than a bounded number of PIDs.
  std::vector<ES> many;
  for (int i = 0; i < 30; ++i) many.push_back({0x1b, 0x200 + i, ""});
  d.Write(pmt(kPMT, many));
  EXPECT_EQ(d.PIDs(), TSDemuxer::kMaxPIDs);
}

TEST(TSDemuxer, OpenVideoPESEndsAtTheNextUnitStartAndOversizedOnesAreDropped) {
  Got g;
  auto d = demuxer(g);
  d.Write(header());
  std::string big(1000, 'v');
  d.Write(pesPackets(kVideo, pes(0xe0, 3000, big, false)));
  EXPECT_TRUE(g.video.empty());
  d.Write(pesPackets(kVideo, pes(0xe0, 6000, "next", false)));
  ASSERT_EQ(g.video.size(), 1u);
  EXPECT_EQ(g.video[0].first, 3000);
  // Open PES packets carry their stuffing-free payload in full.
  EXPECT_EQ(g.video[0].second.substr(0, 1000), big);

  // A PES past the bound is dropped and its PID ignored until the next start.
  std::string huge = pesPackets(kVideo, pes(0xe0, 9000, std::string(TSDemuxer::kMaxPES + 4096, 'x'), false));
  d.Write(huge);
  d.Write(pesPackets(kVideo, pes(0xe0, 12000, "after", false)));
  d.Write(pesPackets(kVideo, pes(0xe0, 15000, "end", false)));
  // "next" ended at the oversized start; the oversized one never arrives.
  ASSERT_EQ(g.video.size(), 3u);
  EXPECT_EQ(g.video[1].first, 6000);
  EXPECT_EQ(g.video[2].first, 12000);
  EXPECT_EQ(g.video[2].second.substr(0, 5), "after");
}

const std::string kTSSPS("\x67\x42\xc0\x1e\xd9\x00\xa0\x47\xfe\xc8", 10);
const std::string kTSPPS("\x68\xce\x3c\x80", 4);
const std::string kIDR = std::string("\x65\x88\x84", 3) + std::string(3000, '\x21');
const std::string kP = std::string("\x41\x9a", 2) + std::string(100, '\x22');

struct PubRig {
  Registry reg;
  SubscriberPtr sub;
  std::vector<std::string> early;
  PubRig() {
    reg.OnPublish = [this](const StreamPtr& s) { sub = *s->Subscribe(4096); };
    reg.OnMetadata = [this](const StreamPtr& s, std::string unit) {
      if (!s->Desc) early.push_back(unit);
    };
  }
  std::vector<PacketRef> drain() {
    std::vector<PacketRef> out;
    if (sub) sub->C.Drain(out, 100000);
    return out;
  }
};

TEST(TSPublisher, PublishesAtTheFirstKeyFrameWithParameterSets) {
  PubRig rig;
  TSPublisher pub(rig.reg, "drone/1", "drone", "udp 127.0.0.1:5600");
  pub.klv(-1, "early-klv");
  EXPECT_EQ(rig.early, std::vector<std::string>{"early-klv"});
  pub.video(100, annexB({kP}));
  pub.video(200, annexB({std::string("\x09\xf0", 2), kTSSPS, kTSPPS}));  // parameter sets, no IDR
  EXPECT_EQ(rig.reg.Get("drone/1"), nullptr);
  pub.video(300, annexB({std::string("\x09\xf0", 2), kTSSPS, kTSPPS, kIDR}));
  auto s = rig.reg.Get("drone/1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Source, "udp 127.0.0.1:5600");
  ASSERT_EQ(s->Desc->Tracks.size(), 2u);
  EXPECT_EQ(s->Desc->Tracks[0].Codec, "H264");
  EXPECT_EQ(s->Desc->Tracks[0].Fmtp.at("profile-level-id"), "42c01e");
  EXPECT_EQ(s->Desc->Tracks[1].Codec, "SMPTE336M");

  // The first key frame arrives with its parameter sets, the delimiter left out.
  auto depack = [](const std::vector<PacketRef>& pkts) {
    std::vector<AccessUnit> aus;
    H264Depacketizer d;
    d.OnAU = [&](AccessUnit au) { aus.push_back(std::move(au)); };
    for (const auto& p : pkts) {
      if (p->Track != 0) continue;
      auto r = ParseRTP(p->Data);
      EXPECT_TRUE(r);
      EXPECT_EQ(r->Header.PayloadType, 96);
      EXPECT_LE(r->Payload.size(), kMaxRTPPayload);
      d.Push(r->Header, r->Payload);
    }
    return aus;
  };
  // A later key frame without SPS gets the stored ones in front.
  pub.video(-1, annexB({kIDR}));
  pub.video(400, annexB({kP}));
  auto aus = depack(rig.drain());
  ASSERT_GE(aus.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(aus[i].NALUs.size(), 3u);
    EXPECT_EQ(aus[i].NALUs[0], kTSSPS);
    EXPECT_EQ(aus[i].NALUs[1], kTSPPS);
    EXPECT_EQ(aus[i].NALUs[2], kIDR);
    EXPECT_EQ(aus[i].Timestamp, 300u);  // no PTS keeps the last one
  }

  // KLV now travels as RTP on track 1: 3000 bytes in 1400, 1400 and 200.
  pub.klv(-1, std::string(3000, 'k'));
  std::vector<std::size_t> sizes;
  std::vector<bool> markers;
  for (const auto& p : rig.drain()) {
    ASSERT_EQ(p->Track, 1);
    auto r = ParseRTP(p->Data);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header.PayloadType, 98);
    EXPECT_EQ(r->Header.Timestamp, 400u);
    sizes.push_back(r->Payload.size());
    markers.push_back(r->Header.Marker);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1400, 1400, 200}));
  EXPECT_EQ(markers, (std::vector<bool>{false, false, true}));

  // A second input at the same path fails once it has a key frame.
  TSPublisher second(rig.reg, "drone/1", "drone", "udp 127.0.0.1:5601");
  second.video(1, annexB({kTSSPS, kTSPPS, kIDR}));
  ASSERT_FALSE(second.err());
  EXPECT_TRUE(second.err().error().Is(ErrPathTaken));
}

TEST(PullTS, RefusesAddressesWithoutPortAndKeepsListeningThroughSilence) {
  EXPECT_TRUE(IsTSURL("UDP://239.1.1.1:5600"));
  EXPECT_TRUE(IsTSURL("rtp://0.0.0.0:5600"));
  EXPECT_FALSE(IsTSURL("rtsp://cam/live"));
  EXPECT_FALSE(IsTSURL("not a url"));

  server::Runtime rt(1, 1);
  rt.Run();
  Registry reg;
  server::StopSignal stop;
  auto noPort = boost::asio::co_spawn(rt.io(), PullTS(rt, stop, reg, "udp://0.0.0.0", "ts", "ts", 30s),
                                      boost::asio::use_future)
                    .get();
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().message(), "the UDP address needs a port, for example udp://0.0.0.0:5600");
  // A silence is told once and the input goes on; a stop ends it without an
  // error.
  std::mutex mu;
  std::vector<std::string> told;
  auto onState = [&](const Status& s) {
    std::lock_guard lk(mu);
    told.push_back(s ? "ok" : s.error().message());
  };
  auto f =
      boost::asio::co_spawn(rt.io(), PullTS(rt, stop, reg, "udp://127.0.0.1:0", "ts", "ts", 100ms, onState),
                            boost::asio::use_future);
  auto toldCount = [&] {
    std::lock_guard lk(mu);
    return told.size();
  };
  auto end = std::chrono::steady_clock::now() + 10s;
  while (toldCount() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.wait_for(300ms), std::future_status::timeout) << "the input ended with its silence";
  stop.Fire();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(told, std::vector<std::string>{"no MPEG-TS data received for 30 seconds"});
  rt.Join();
}

}  // namespace
}  // namespace kelb::media::test
