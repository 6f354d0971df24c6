// The stream registry: paths, publish and unpublish, fan-out with per-reader
// drops, metadata and the KLV assembly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/registry.hpp"

namespace kelb::media {
namespace {

// Exercises the stream registry through its public calls: which paths are accepted, who holds a
// path, what queued readers receive and how metadata packets become units. One helper makes RTP
// packets with a fixed header, the other a description whose track order gives the indexes passed
// to Write. Streams come from Publish and end through Unpublish, and the tests keep using the
// ended objects to show what still works on them.
std::string rtp(bool marker, std::string_view payload, std::uint8_t pt = 98) {
  // Twelve header bytes whose sequence number, timestamp and SSRC never change, so the assembly
  // test depends on arrival order and the marker bit alone. With the marker, payload type 98 gives
  // 0x80 | 98 = 0xe2.
  std::string p = {char(0x80), char((marker ? 0x80 : 0) | pt), 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  return p + std::string(payload);
}

std::shared_ptr<const Description> desc(std::vector<std::string> codecs) {
  auto d = std::make_shared<Description>();
  for (auto& c : codecs) {
    Track t;
    t.Media = "video";
    t.Codec = c;
    d->Tracks.push_back(t);
  }
  return d;
}

TEST(Registry, CleanPath) {
  EXPECT_EQ(*CleanPath("/live/cam1/"), "live/cam1");
  EXPECT_EQ(*CleanPath("a~b.c-d_e/F9"), "a~b.c-d_e/F9");
  // 200 characters pass and the 201 in the list below fail, which fixes the limit from both sides.
  EXPECT_TRUE(CleanPath(std::string(200, 'a')));
  for (std::string bad : std::vector<std::string>{"a//b", "a/./b", "a/../b", "..", "", "///", "a b",
                                                  "caf\xc3\xa9", "a?b", std::string(201, 'a')}) {
    auto r = CleanPath(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              "stream paths use letters, numbers, dashes, dots, underscores and slashes");
  }
}

TEST(Registry, PublishListAndLimits) {
  Registry reg;
  reg.MaxStreams = 2;
  std::vector<std::string> published, unpublished;
  // The hook calls Get itself, so Publish cannot run it while holding a non-recursive lock that
  // Get takes.
  reg.OnPublish = [&](const StreamPtr& s) {
    EXPECT_TRUE(reg.Get(s->Name));  // listed before the hook runs
    published.push_back(s->Name);
  };
  reg.OnUnpublish = [&](const StreamPtr& s) { unpublished.push_back(s->Name); };

  auto a = reg.Publish("/live/cam1/", nullptr, "alice", "rtsp 127.0.0.1:1");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Name, "live/cam1");
  EXPECT_EQ(reg.Get("/live/cam1"), *a);
  EXPECT_EQ(reg.Get("live/cam1/"), *a);
  EXPECT_FALSE(reg.Get("Live/cam1"));
  EXPECT_FALSE(reg.Get("../x"));
  auto again = reg.Publish("live/cam1", nullptr, "bob", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "another stream is already being published at that path");
  // Paths are case-sensitive, so this takes the second and last slot; the refused attempt by bob
  // used none.
  ASSERT_TRUE(reg.Publish("Live/cam1", nullptr, "", ""));
  auto third = reg.Publish("b", nullptr, "", "");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "the server has reached its stream limit");
  EXPECT_FALSE(reg.Publish("a b", nullptr, "", ""));

  reg.Unpublish(*a);
  EXPECT_FALSE(reg.Get("live/cam1"));
  auto b = reg.Publish("live/cam1", nullptr, "", "");
  ASSERT_TRUE(b);
  // The variable a keeps the old stream alive, so the new one cannot have reused its address.
  EXPECT_NE(*b, *a);
  reg.Unpublish(*a);  // the old one again: the new one stays
  EXPECT_EQ(reg.Get("live/cam1"), *b);
  EXPECT_EQ(published, (std::vector<std::string>{"live/cam1", "Live/cam1", "live/cam1"}));
  // Both entries come from the two Unpublish calls on the old stream. The hook runs again for the
  // repeated call, even while a newer stream holds the path, so a handler that goes by name alone
  // would confuse the two.
  EXPECT_EQ(unpublished, (std::vector<std::string>{"live/cam1", "live/cam1"}));

  Registry open;
  for (auto n : {"b", "a/x", "A", "c", "d"}) ASSERT_TRUE(open.Publish(n, nullptr, "", ""));
  std::vector<std::string> names;
  for (auto& s : open.List()) names.push_back(s->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a/x", "b", "c", "d"}));
  open.CloseAll();
  EXPECT_TRUE(open.List().empty());
}

TEST(Registry, FanOutDropsForTheSlowReaderAlone) {
  Registry reg;
  auto s = *reg.Publish("cam", desc({"H264"}), "", "");
  EXPECT_EQ(s->LastPacket(), std::chrono::system_clock::time_point());
  auto slow = *s->Subscribe(1);
  auto fast = *s->Subscribe(16);
  EXPECT_EQ(s->Readers(), 2u);
  std::vector<PacketRef> got;
  for (int i = 0; i < 10; ++i) {
    auto p = MakePacket(0, i % 2 == 1, "packet" + std::to_string(i));
    const Packet* raw = p.get();
    s->Write(p);
    std::vector<PacketRef> one;
    // Emptying the fast reader after each write keeps at most one packet in its queue, so it loses
    // none.
    ASSERT_EQ(fast->C.Drain(one, 4), 1u);
    EXPECT_EQ(one[0].get(), raw);  // the same bytes, not a copy
    got.push_back(one[0]);
  }
  EXPECT_EQ(s->PacketsIn.load(), 10u);
  EXPECT_EQ(s->BytesIn.load(), 70u);
  EXPECT_NE(s->LastPacket(), std::chrono::system_clock::time_point());
  EXPECT_EQ(fast->Dropped.load(), 0u);
  // With room for one, slow keeps packet0 and loses the nine after it: a full queue refuses the
  // new packet and keeps the old.
  EXPECT_EQ(slow->Dropped.load(), 9u);
  std::vector<PacketRef> first;
  ASSERT_EQ(slow->C.Drain(first, 4), 1u);
  EXPECT_EQ(first[0]->Data, "packet0");
  EXPECT_TRUE(got[1]->RTCP);

  // A reader that leaves drops what it had queued; the stream's end leaves
  // the last packets to its readers.
  s->Write(0, false, "left behind");
  s->Unsubscribe(fast);
  EXPECT_TRUE(fast->Done());
  std::vector<PacketRef> none;
  EXPECT_EQ(fast->C.Drain(none, 4), 0u);
  EXPECT_FALSE(slow->Done());
  EXPECT_EQ(s->Readers(), 1u);
  std::vector<PacketRef> drop;
  // Takes out "left behind" so that the single slot is free for "last".
  ASSERT_EQ(slow->C.Drain(drop, 4), 1u);
  s->Write(0, false, "last");
  bool doneFired = false;
  s->Done().OnStop([&] { doneFired = true; });
  reg.Unpublish(s);
  // Checked at once, so the stop callback has to run before Unpublish returns.
  EXPECT_TRUE(doneFired);
  EXPECT_TRUE(slow->Done());
  EXPECT_EQ(s->Readers(), 0u);
  std::vector<PacketRef> tail;
  ASSERT_EQ(slow->C.Drain(tail, 4), 1u);
  EXPECT_EQ(tail[0]->Data, "last");
  EXPECT_EQ(slow->C.Drain(tail, 4), 0u);
  auto late = s->Subscribe(4);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "no stream is being published at that path");
  s->Write(0, false, "after");  // counted, reaches nobody
  // 10 from the loop, then "left behind", "last" and "after".
  EXPECT_EQ(s->PacketsIn.load(), 13u);
  EXPECT_EQ(slow->C.Drain(tail, 4), 0u);
  s->Unsubscribe(slow);  // harmless after the end
}

TEST(Registry, Meta) {
  Registry reg;
  auto s = *reg.Publish("cam", nullptr, "", "");
  EXPECT_FALSE(s->Meta("groups"));
  s->SetMeta("groups", std::make_shared<std::vector<std::string>>(std::vector<std::string>{"Blue"}));
  EXPECT_EQ(s->MetaAs<std::vector<std::string>>("groups")->at(0), "Blue");
  auto mine = std::make_shared<int>(1);
  auto [v, had] = s->LoadOrStoreMeta("live", mine);
  EXPECT_FALSE(had);
  EXPECT_EQ(v, mine);
  auto other = std::make_shared<int>(2);
  auto [v2, had2] = s->LoadOrStoreMeta("live", other);
  EXPECT_TRUE(had2);
  EXPECT_EQ(v2, mine);
  // The delete goes through only for the object that is stored, so a caller holding another one
  // cannot remove it.
  EXPECT_FALSE(s->CompareAndDeleteMeta("live", other));
  EXPECT_TRUE(s->CompareAndDeleteMeta("live", mine));
  EXPECT_FALSE(s->Meta("live"));
}

TEST(Registry, KLVAssembly) {
  Registry reg;
  std::vector<std::string> units;
  reg.OnMetadata = [&](const StreamPtr&, std::string u) { units.push_back(std::move(u)); };
  // Codec names match in either case. Tracks 1 and 2 both carry KLV, and only the first of them is
  // assembled.
  auto s = *reg.Publish("uav", desc({"H264", "smpte336M", "SMPTE336M"}), "", "");
  s->Write(1, false, rtp(false, "ab"));
  s->Write(0, false, rtp(true, "video"));   // another track
  s->Write(1, true, rtp(true, "rtcp"));     // RTCP of the KLV track
  s->Write(2, false, rtp(true, "second"));  // only the first KLV track
  s->Write(1, false, "garbage");            // does not parse
  s->Write(1, false, rtp(false, "cd"));
  // Three of the writes above had a marker and one was garbage, yet none of them ended the unit
  // begun with "ab".
  EXPECT_TRUE(units.empty());
  s->Write(1, false, rtp(true, "ef"));
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0], "abcdef");

  // Without markers a unit is handed over once it passes 64 KiB.
  std::string chunk(1000, 'k');
  // 65 packets make 65000 bytes, below 65536. The 66th makes 66000, and the unit goes out with
  // that packet included.
  for (int i = 0; i < 65; ++i) s->Write(1, false, rtp(false, chunk));
  EXPECT_EQ(units.size(), 1u);
  s->Write(1, false, rtp(false, chunk));
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[1].size(), 66000u);

  // A stopped stream hands over nothing more.
  reg.Unpublish(s);
  s->Write(1, false, rtp(true, "late"));
  EXPECT_EQ(units.size(), 2u);

  Registry quiet;  // no hook: nothing is assembled
  auto q = *quiet.Publish("uav", desc({"SMPTE336M"}), "", "");
  q->Write(0, false, rtp(true, "x"));
}

}  // namespace
}  // namespace kelb::media
