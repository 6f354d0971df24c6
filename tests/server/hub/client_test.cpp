// A client's queue and close, the geo filter, the shared encodings, and the
// read and delivery limits as the hub applies them.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub_fixture.hpp"

namespace kelb::server {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(Client, SendCountsOnlyFullQueueDrops) {
  // A length of 64 is taken as given, while the next test shows 10 falling back to 4096. Keeping
  // it this short lets the loop below fill the queue exactly.
  Hub hub(HubOptions{.queueLength = 64});
  ClientPtr c = hub.NewClient("tls", "x", MakeIdentity("u", kA, kA));
  MessagePtr m = NewMessage(Item("e", "a-h-G"), nullptr, kA);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(c->Send(m));
  EXPECT_FALSE(c->Send(m));
  EXPECT_EQ(c->drops.load(), 1u);
  // 64 slots plus the local m make 65, which also shows that the refused 65th Send kept no
  // reference behind.
  EXPECT_EQ(m->RefCount(), 65u);  // one pointer per queued slot, the message itself shared

  ClientPtr filtered = hub.NewClient("tls", "x", nullptr);
  // A message rejected by the filter makes Send return false as a full queue does, so callers
  // can't tell the two apart by the result; drops stays 0 because nothing wanted was lost.
  filtered->SetFilter([](const Message&) { return false; });
  EXPECT_FALSE(filtered->Send(m));
  EXPECT_EQ(filtered->drops.load(), 0u);

  int closes = 0;
  // The callback runs inside Close and calls back into the hub for a client that was never added
  // to it. Both that nested call and the second Close below must leave closes at 1.
  c->SetOnClose([&] {
    ++closes;
    hub.Remove(c);  // a transport may unregister from here; the inner close returns
  });
  c->Close();
  c->Close();
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(c->IsClosed());
  EXPECT_EQ(m->RefCount(), 1u);  // the queue let go of its references
  EXPECT_FALSE(c->Send(m));
  // A closed client refuses messages as well, but the count stays at the 1 left by the full queue.
  EXPECT_EQ(c->drops.load(), 1u);
}

TEST(Client, QueueLengthBelowMinimumFallsBack) {
  // 10 is below the accepted minimum, so the queue gets the same 4096 that a hub with default
  // options gives, rather than 10 or an error.
  Hub hub(HubOptions{.queueLength = 10});
  EXPECT_EQ(hub.NewClient("tls", "x", nullptr)->Out().Capacity(), 4096u);
  EXPECT_EQ(Hub().NewClient("tls", "x", nullptr)->Out().Capacity(), 4096u);
}

// Counts wake-ups so that a test can tell which pushes signalled the writer and which stayed
// silent.
struct Sink : QueueSink {
  std::atomic<int> wakes{0};
  void Wake() noexcept override { ++wakes; }
};

// How a transport's writer uses the queue: drain a batch, wait for Wake.
TEST(Client, WriterWakesOncePerBatchAndOnClose) {
  Hub hub;
  ClientPtr c = hub.NewClient("tls", "x", MakeIdentity("u", kA, kA));
  auto sink = std::make_shared<Sink>();
  c->Out().SetSink(sink);
  MessagePtr m = NewMessage(Item("e", "a-h-G"), nullptr, kA);
  for (int i = 0; i < 10; ++i) c->Send(m);
  // The first of the ten pushes ends the writer's wait; the other nine find it already woken and
  // add no signal.
  EXPECT_EQ(sink->wakes.load(), 1);
  std::vector<MessagePtr> batch;
  EXPECT_EQ(c->Out().Drain(batch, 64), 10u);
  // The empty result matters: a writer has to drain until it gets 0 before it waits, as that is
  // what makes the next Send wake it again.
  EXPECT_EQ(c->Out().Drain(batch, 64), 0u);
  c->Send(m);
  EXPECT_EQ(sink->wakes.load(), 2);
  c->Close();
  // The last message is still undrained and its wake already spent, yet Close signals once more,
  // so a waiting writer learns of the end.
  EXPECT_EQ(sink->wakes.load(), 3);
}

TEST(GeoFilter, Passes) {
  GeoFilter g;
  // The cases below fix the order of the numbers: latitude 10 to 11, longitude 20 to 21, with the
  // edges counted as inside.
  g.boxes = {{10, 20, 11, 21}};
  struct Case {
    const char* name;
    cot::Event ev;
    bool allTAK;
    bool want;
  };
  // The event comes in by value, so moving its point changes a copy and each case gets its own
  // position.
  auto at = [](cot::Event ev, double lat, double lon) {
    ev.Point.Lat = lat;
    ev.Point.Lon = lon;
    return ev;
  };
  // Outside the box, chats, alerts, control messages and addressed items still pass. A group-only
  // dest is enough here, unlike in the rate limit exemption tested further down. A position report
  // from outside needs allTAK.
  const Case cases[] = {
      {"marker inside", at(Item("m", "a-h-G"), 10.5, 20.5), false, true},
      {"marker on the edge", at(Item("m", "a-h-G"), 11, 20), false, true},
      {"marker outside", at(Item("m", "a-h-G"), 12, 20.5), false, false},
      {"chat from anywhere", at(Item("m", "b-t-f"), 50, 50), false, true},
      {"alert from anywhere", at(Item("m", "b-a-o-tbl"), 50, 50), false, true},
      {"control from anywhere", at(Item("m", "t-x-c-t"), 50, 50), false, true},
      {"addressed item", at(Addressed("m", "a-h-G", {{"", "", "", "Cyan"}}), 50, 50), false, true},
      {"position outside", at(SA("m", "M"), 50, 50), false, false},
      {"position outside with allTAK", at(SA("m", "M"), 50, 50), true, true},
  };
  for (const Case& c : cases) {
    g.allTAK = c.allTAK;
    MessagePtr m = NewMessage(c.ev, nullptr, kA);
    EXPECT_EQ(g.passes(*m), c.want) << c.name;
  }
  // With no boxes the filter restricts nothing, so a marker passes without its point being set.
  EXPECT_TRUE(GeoFilter{}.passes(*NewMessage(Item("m", "a-h-G"), nullptr, kA)));

  Hub hub;
  ClientPtr c = hub.NewClient("tls", "x", MakeIdentity("u", kA, kA));
  // The last case left allTAK on; it is reset before g is copied into the client's filter.
  g.allTAK = false;
  // The client gets its own copy, so later changes to g would not reach it.
  c->SetGeo(std::make_shared<GeoFilter>(g));
  // The point 0,0 lies outside the box. The geo filter refuses like SetFilter does: false from
  // Send, but no drop counted.
  EXPECT_FALSE(c->Send(NewMessage(at(Item("m", "a-h-G"), 0, 0), nullptr, kA)));
  EXPECT_EQ(c->drops.load(), 0u);
  // A null pointer removes the filter, and the same marker at 0,0 is then queued.
  c->SetGeo(nullptr);
  EXPECT_TRUE(c->Send(NewMessage(at(Item("m", "a-h-G"), 0, 0), nullptr, kA)));
}

// One message to a thousand clients, half of them on TAK protocol: each form
// is made once and every writer gets the same bytes.
TEST(Message, EncodedOncePerFormForAllRecipients) {
  Fixture f;
  ClientPtr src = f.Join("src", kA, kA);
  std::vector<ClientPtr> cs;
  for (int i = 0; i < 1000; ++i) {
    ClientPtr c = f.hub.NewClient("tls", "x", MakeIdentity("u" + std::to_string(i), kA, kA));
    c->SetProto(i % 2 == 0);
    ASSERT_TRUE(f.hub.Add(c));
    cs.push_back(c);
  }
  // Taken after the joins, so that anything encoded during setup is left out of the differences
  // below.
  const EncodingCounts before = Encodings();
  f.hub.Publish(From(src, SA("uid-src", "SRC")));
  std::vector<std::thread> writers;
  std::atomic<int> same{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Thread t takes clients t, t+4, t+8 and so on. Threads 0 and 2 therefore serve even, TAK
      // protocol clients and threads 1 and 3 the XML ones, so two threads compete for the first
      // encoding of each form.
      for (std::size_t i = t; i < cs.size(); i += 4) {
        for (const MessagePtr& m : Drain(cs[i])) {
          // ForceXML on a message overrides the client's choice of TAK protocol.
          const bool frames = cs[i]->UseProto() && !m->ForceXML;
          const std::string_view bytes = frames ? m->StreamFrame() : m->XML();
          // Every writer sees the one shared buffer of its form.
          if (bytes.data() == (frames ? m->StreamFrame() : m->XML()).data()) ++same;
        }
      }
    });
  }
  // The totals are final only once every writer has finished, so the joins come before both same
  // and the encoding counts are read.
  for (auto& w : writers) w.join();
  EXPECT_EQ(same.load(), 1000);
  const EncodingCounts after = Encodings();
  EXPECT_EQ(after.xml - before.xml, 1u);
  // The frame wraps the protobuf bytes, so 500 frame readers cost one proto and one frame encoding
  // between them.
  EXPECT_EQ(after.proto - before.proto, 1u);
  EXPECT_EQ(after.frame - before.frame, 1u);
}

TEST(Message, StreamFrameIsMagicLengthAndProto) {
  // Growing remarks vary the payload length, since a varint holds up to 127 in one byte and needs
  // two from 128 on.
  for (int remarks : {0, 40, 200}) {
    cot::Event ev = SA("uid", "CS");
    ev.Detail().AddNew("remarks").Text = std::string(remarks, 'x');
    MessagePtr m = NewMessage(ev, nullptr, kA);
    const std::string_view pb = m->Proto();
    const std::string_view fr = m->StreamFrame();
    // A frame has at least two bytes more than its payload: the magic byte and one or more length
    // bytes.
    ASSERT_GT(fr.size(), pb.size() + 1);
    // The cast is needed where char is signed, as 0xBF would otherwise compare as -65.
    EXPECT_EQ(static_cast<unsigned char>(fr[0]), 0xBF);
    std::uint64_t len = 0;
    std::size_t i = 1;
    // Decodes the varint, lowest seven bits first, with the high bit saying that another byte
    // follows. A length of 300 arrives as 0xAC 0x02: 44 from the first byte plus 2 shifted left by
    // 7, or 256.
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(fr[i++]);
      len |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    EXPECT_EQ(len, pb.size());
    // i now stands just past the length, and the rest must be the payload with nothing after it.
    EXPECT_EQ(fr.substr(i), pb);
    EXPECT_EQ(m->XML().substr(0, 6), "<event");
  }
}

TEST(Limits, ExemptionNeedsARealExplicitDest) {
  Hub hub;
  ClientPtr c = hub.NewClient("tls", "x", MakeIdentity("u", kA, kA));
  ClientPtr peer = hub.NewClient("peer", "x", MakeIdentity("p", kA, kA));
  struct Case {
    const char* name;
    MessagePtr m;
    bool exempt;
  };
  // The four strings of a dest are UID, callsign, mission and group, in that order. Either of the
  // first two names a real addressee and lifts the limit; a mission or group alone does not. The
  // peer case uses a plain position, so its exemption comes from the sender's kind.
  const Case cases[] = {
      {"position", From(c, SA("u", "U")), false},
      {"alert", From(c, Item("u", "b-a-o-tbl")), true},
      {"b-a prefix alone", From(c, Item("u", "b-a")), true},
      {"chat", From(c, Item("u", "b-t-f")), true},
      {"control", From(c, Item("u", "t-x-d-d")), true},
      {"uid dest", From(c, Addressed("u", "a-h-G", {{"x", "", "", ""}})), true},
      {"callsign dest", From(c, Addressed("u", "a-h-G", {{"", "X", "", ""}})), true},
      {"group-only dest", From(c, Addressed("u", "a-h-G", {{"", "", "", "Cyan"}})), false},
      {"mission-only dest", From(c, Addressed("u", "a-h-G", {{"", "", "m", ""}})), false},
      {"from a peer link", From(peer, SA("u", "U")), true},
  };
  for (const Case& k : cases) EXPECT_EQ(Hub::rateExempt(k.m.get()), k.exempt) << k.name;
  // A null message counts as exempt, so the check can be made without testing the pointer first.
  EXPECT_TRUE(Hub::rateExempt(nullptr));
}

TEST(Limits, ReadBucketAndDoSRule) {
  Hub hub;
  RateLimitConfig rl;
  rl.enabled = true;
  rl.readPerSec = 1;
  // A burst of 0 still leaves room for one token, so the first report passes and the second, sent
  // well within the same second, is refused.
  rl.readBurst = 0;
  hub.SetRateLimits(rl);
  ClientPtr c = hub.NewClient("tls", "x", MakeIdentity("u", kA, kA));
  hub.Add(c);
  EXPECT_TRUE(hub.allowRead(*c, *From(c, SA("u", "U"))));
  EXPECT_FALSE(hub.allowRead(*c, *From(c, SA("u", "U"))));
  // A group-only dest lifts no limit; chats and real addressees pass.
  EXPECT_FALSE(hub.allowRead(*c, *From(c, Addressed("u", "a-h-G", {{"", "", "", "Cyan"}}))));
  EXPECT_TRUE(hub.allowRead(*c, *From(c, Item("u", "b-t-f"))));
  EXPECT_TRUE(hub.allowRead(*c, *From(c, Addressed("u", "a-h-G", {{"", "X", "", ""}}))));
  // The two are the repeated position and the group-only item; exempt messages add nothing to the
  // count.
  EXPECT_EQ(hub.RateDropped.load(), 2u);
  ClientPtr peer = hub.NewClient("peer", "x", MakeIdentity("p", kA, kA));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(hub.allowRead(*peer, *From(peer, SA("p", "P"))));

  Hub dos;
  QoSConfig q;
  q.dosEnabled = true;
  // A threshold of 0 clients makes the rule apply from the start, with three messages allowed per
  // interval.
  q.dosRules = {{0, 3}};
  dos.SetQoS(q);
  ClientPtr d = dos.NewClient("tls", "x", MakeIdentity("u", kA, kA));
  dos.Add(d);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(dos.allowRead(*d, *From(d, Item("m", "a-h-G"))));
  EXPECT_FALSE(dos.allowRead(*d, *From(d, Item("m", "a-h-G"))));
  // A mission-only dest is refused like the plain marker before it, while the UID dest and the
  // alert below pass although the allowance is used up.
  EXPECT_FALSE(dos.allowRead(*d, *From(d, Addressed("m", "a-h-G", {{"", "", "m1", ""}}))));
  EXPECT_TRUE(dos.allowRead(*d, *From(d, Addressed("m", "a-h-G", {{"uid", "", "", ""}}))));
  EXPECT_TRUE(dos.allowRead(*d, *From(d, Item("m", "b-a-o-tbl"))));
  EXPECT_EQ(dos.RateDropped.load(), 2u);
}

TEST(Limits, ReadQoSRule) {
  Hub hub;
  QoSConfig q;
  q.readEnabled = true;
  hub.SetQoS(q);  // default rules start at 1000 clients
  ClientPtr c = hub.NewClient("tls", "x", MakeIdentity("u", kA, kA));
  hub.Add(c);
  // One client is far below the first threshold of 1000, so no rule is active and repeated reports
  // pass.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(hub.allowRead(*c, *From(c, SA("u", "U"))));
  // From one client on, a sender may report its position once in 60 seconds.
  q.readRules = {{1, 60}};
  hub.SetQoS(q);
  EXPECT_TRUE(hub.allowRead(*c, *From(c, SA("u", "U"))));
  EXPECT_FALSE(hub.allowRead(*c, *From(c, SA("u", "U"))));
  EXPECT_TRUE(hub.allowRead(*c, *From(c, Item("u", "a-h-G"))));  // only position reports
}

TEST(Limits, DeliveryQoSLimitsOneUIDPerClient) {
  Fixture f;
  ClientPtr a = f.Join("a", kA, kA);
  ClientPtr b = f.Join("b", kA, kA);
  QoSConfig q;
  q.deliveryEnabled = true;
  // From one client on, each receiver gets a given UID at most once in 120 seconds. The second
  // uid-a is held back, while uid-a2 has a window of its own.
  q.deliveryRules = {{1, 120}};
  f.hub.SetQoS(q);
  f.DrainAll();
  f.hub.Publish(From(a, SA("uid-a", "A")));
  f.hub.Publish(From(a, SA("uid-a", "A")));
  f.hub.Publish(From(a, SA("uid-a2", "A")));
  f.hub.Publish(From(a, Addressed("chat", "b-t-f", {{"uid-b", "", "", ""}})));
  std::vector<std::string> got;
  for (const MessagePtr& m : Drain(b)) got.push_back(m->Event.UID);
  EXPECT_THAT(got, ::testing::ElementsAre("uid-a", "uid-a2", "chat"));
  EXPECT_EQ(f.hub.RateDropped.load(), 1u);
  // Replay consults delivery QoS too.
  ClientPtr late = f.Add("late", MakeIdentity("late", kA, kA));
  EXPECT_EQ(f.hub.Replay(late, "all", -1), 2);
  // The first replay recorded its UIDs as delivered to this client, so an immediate second one
  // finds them still inside their windows.
  EXPECT_EQ(f.hub.Replay(late, "all", -1), 0);
}

// The delivery record of a client keeps no more UIDs than the cache: one
// forgotten early is delivered once more, the others wait out their window.
TEST(Limits, DeliveryQoSRecordIsBounded) {
  Fixture f(HubOptions{.cacheLimit = 3});
  ClientPtr a = f.Join("a", kA, kA);
  ClientPtr b = f.Join("b", kA, kA);
  QoSConfig q;
  q.deliveryEnabled = true;
  q.deliveryRules = {{1, 120}};
  f.hub.SetQoS(q);
  f.DrainAll();
  // The record holds three UIDs, so u4 pushes out u1. The second u1 then looks new and is
  // delivered, while u4 is still on record and its repeat is held back.
  for (const char* uid : {"u1", "u2", "u3", "u4", "u1", "u4"}) f.hub.Publish(From(a, SA(uid, "A")));
  std::vector<std::string> got;
  for (const MessagePtr& m : Drain(b)) got.push_back(m->Event.UID);
  EXPECT_THAT(got, ::testing::ElementsAre("u1", "u2", "u3", "u4", "u1"));
  // The record is guarded by this mutex, so even a look at its size takes the lock.
  std::lock_guard lk(b->qos.mu);
  EXPECT_EQ(b->qos.delivered.size(), 3u);
}

TEST(Limits, DeliveryBucketAndConnections) {
  Fixture f;
  RateLimitConfig rl;
  rl.enabled = true;
  rl.deliveryPerSec = 1;
  rl.deliveryBurst = 2;
  rl.connectPerMinute = 2;
  f.hub.SetRateLimits(rl);
  ClientPtr a = f.Join("a", kA, kA);
  ClientPtr b = f.Join("b", kA, kA);
  ClientPtr peer = f.Add("peer", MakeIdentity("p", kA, kA), "peer");
  f.DrainAll();
  // Five markers in quick succession meet a bucket of two tokens: b gets two and loses three,
  // while the peer link gets all five and adds no drops.
  for (int i = 0; i < 5; ++i) f.hub.Publish(From(a, Item("m" + std::to_string(i), "a-h-G")));
  EXPECT_EQ(Drain(b).size(), 2u);
  EXPECT_EQ(Drain(peer).size(), 5u);
  EXPECT_EQ(f.hub.RateDropped.load(), 3u);

  EXPECT_TRUE(f.hub.allowConnect("192.0.2.9"));
  EXPECT_TRUE(f.hub.allowConnect("192.0.2.9"));
  // The third attempt within the minute goes over the limit of 2. Each address has its own window,
  // and refusals go to RateRefused, apart from the message drops.
  EXPECT_FALSE(f.hub.allowConnect("192.0.2.9"));
  EXPECT_TRUE(f.hub.allowConnect("192.0.2.10"));
  EXPECT_EQ(f.hub.RateRefused.load(), 1u);
  rl.enabled = false;
  f.hub.SetRateLimits(rl);
  // Switching the limits off admits even the address that was refused a moment ago.
  EXPECT_TRUE(f.hub.allowConnect("192.0.2.9"));
}

}  // namespace
}  // namespace kelb::server
