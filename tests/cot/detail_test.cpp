/*
 * Checks how an event's detail element is read and rewritten, and what the builders of ping,
 * delete and chat events put into it. Most tests wrap a piece of detail XML in a minimal event,
 * parse it and ask the readers for values; missing elements must read as empty, not fail. Changes
 * and built events are checked by writing nodes back to text, so the order of elements and
 * attributes counts as well as their values. Tables of cases pin down the yes-or-no questions,
 * such as whether a chat is for everyone.
 */
#include <gtest/gtest.h>

#include "cot/event.hpp"

namespace kelb::cot {
namespace {

using namespace std::chrono_literals;

// Both arguments go into the XML as they are, so the type must be fit for an attribute and the
// detail must be well formed. A failed parse is reported and an empty event returned, because an
// ASSERT cannot be used in a function that returns a value; the test then goes on with that event.
Event withDetail(std::string_view type, std::string_view detail) {
  auto r = Parse("<event uid=\"u\" type=\"" + std::string(type) + "\"><detail>" + std::string(detail) +
                 "</detail></event>");
  EXPECT_TRUE(r) << detail;
  return r ? std::move(*r) : Event();
}

TEST(CotDetail, Readers) {
  const Event ev =
      withDetail("a-f-G-U-C",
                 "<contact callsign=\"Alpha\" endpoint=\"10.0.0.1:4242:tcp\"/><contact callsign=\"Second\"/>"
                 "<__group name=\"Cyan\" role=\"HQ\"/><takv device=\"Pixel\" platform=\"ATAK-CIV\" os=\"34\" "
                 "version=\"5.1\"/><remarks source=\"x\"> two  words </remarks><_flow-tags_ "
                 "srv=\"2024-01-02T03:04:05.000Z\"/>");
  // The addresses are compared, not the contents: D points into the event's own tree. With no name
  // it gives the detail element itself.
  EXPECT_EQ(ev.D(), &ev.Detail());
  // There are two contact elements and the first one counts; "Second" is not seen by Callsign
  // either.
  EXPECT_EQ(ev.D("contact"), &ev.Detail().Children[0]);
  EXPECT_EQ(ev.Callsign(), "Alpha");
  EXPECT_EQ(ev.Endpoint(), "10.0.0.1:4242:tcp");
  const auto [name, role] = ev.Team();
  EXPECT_EQ(name, "Cyan");
  EXPECT_EQ(role, "HQ");
  const TakvInfo t = ev.Takv();
  EXPECT_EQ(t.Device, "Pixel");
  EXPECT_EQ(t.Platform, "ATAK-CIV");
  EXPECT_EQ(t.OS, "34");
  EXPECT_EQ(t.Version, "5.1");
  // The spaces at the ends and the double space inside are kept.
  EXPECT_EQ(ev.Remarks(), " two  words ");
  EXPECT_EQ(ev.FlowTag("srv"), "2024-01-02T03:04:05.000Z");
  EXPECT_EQ(ev.FlowTag("other"), "");

  const Event empty = withDetail("a-f-G", "");
  EXPECT_EQ(empty.D("contact"), nullptr);
  // A lookup below an element that is itself missing also ends in nullptr.
  EXPECT_EQ(empty.D("contact", "x"), nullptr);
  EXPECT_EQ(empty.Callsign(), "");
  EXPECT_EQ(empty.Team().Name, "");
  EXPECT_EQ(empty.Takv().Version, "");
  EXPECT_EQ(empty.Remarks(), "");
  EXPECT_TRUE(empty.Dests().empty());
  EXPECT_TRUE(empty.Links().empty());
}

TEST(CotDetail, DestsInDocumentOrder) {
  const Event ev = withDetail("b-t-f",
                              "<marti><dest callsign=\"A\"/><dest uid=\"u2\" mission=\"m\"/><dest/></marti>"
                              "<other/><marti><dest group=\"g\"/><x uid=\"no\"/></marti>");
  // The fields stand in the order uid, callsign, mission, group. Both marti elements are read, the
  // dest without attributes is skipped, and x is ignored because it is not a dest, which leaves
  // three entries.
  const std::vector<Dest> want = {{"", "A", "", ""}, {"u2", "", "m", ""}, {"", "", "", "g"}};
  EXPECT_EQ(ev.Dests(), want);
}

TEST(CotDetail, SetDests) {
  Event ev = withDetail("b-t-f", "<marti><dest uid=\"old\"/></marti><remarks/><marti/>");
  const std::vector<Dest> dests = {{"", "Bravo", "", ""}, {"u1", "C", "m", "g"}, {}};
  ev.SetDests(dests);
  // Both old marti elements are gone and one new one stands at the end, after the remarks that
  // were kept: two children.
  ASSERT_EQ(ev.Detail().Children.size(), 2u);
  EXPECT_EQ(ev.Detail().Children[0].Name, "remarks");
  EXPECT_EQ(ev.Detail().Children[1].String(),
            "<marti><dest callsign=\"Bravo\"/><dest uid=\"u1\" callsign=\"C\" mission=\"m\" group=\"g\"/>"
            "<dest/></marti>");
  // The third, empty entry was written as a bare dest element, but reading skips it, so only two
  // of the three come back.
  EXPECT_EQ(ev.Dests(), (std::vector<Dest>{dests[0], dests[1]}));
  // An empty list removes marti altogether and does not leave an empty element behind.
  ev.SetDests({});
  EXPECT_EQ(ev.Detail().Children.size(), 1u);
  EXPECT_TRUE(ev.Dests().empty());
}

TEST(CotDetail, Links) {
  const Event ev =
      withDetail("t", "<link uid=\"a\" type=\"t1\" relation=\"p-p\" parent_callsign=\"P\"/><link/>");
  // Unlike an empty dest, a link without attributes is kept, as an entry with four empty fields.
  const std::vector<Link> want = {{"a", "t1", "p-p", "P"}, {}};
  EXPECT_EQ(ev.Links(), want);
}

TEST(CotDetail, FlowTags) {
  Event ev = New("u", "a-f-G", "m-g", 1min);
  const Time t1 = Time::FromUnixMillis(1'000);
  const Time t2 = Time::FromUnixMillis(2'000);
  ev.AddFlowTag("srvA", t1);
  ev.AddFlowTag("srvB", t1);
  // A second stamp for the same name replaces the first in place: srvA goes from 1 s to 2 s and
  // still stands before srvB, all within one element.
  ev.AddFlowTag("srvA", t2);
  ASSERT_EQ(ev.Detail().Children.size(), 1u);
  EXPECT_EQ(ev.Detail().Children[0].String(),
            "<_flow-tags_ srvA=\"1970-01-01T00:00:02.000Z\" srvB=\"1970-01-01T00:00:01.000Z\"/>");
  EXPECT_EQ(ev.FlowTag("srvA"), "1970-01-01T00:00:02.000Z");
}

// The type must start with a lower-case "a-", and the detail must directly hold either a takv or a
// contact with an endpoint attribute. Presence is enough: an empty endpoint counts, a callsign
// alone does not, and a contact nested in another element is not found.
TEST(CotDetail, IsSA) {
  struct Case {
    std::string type, detail;
    bool sa;
  } cases[] = {
      {"a-f-G-U-C", "<contact endpoint=\"\"/>", true},
      {"a-f-G-U-C", "<contact callsign=\"A\"/>", false},
      {"a-f-G-U-C", "<contact callsign=\"A\"/><takv/>", true},
      {"a-h-G", "<takv/>", true},
      {"b-t-f", "<contact endpoint=\"x\"/><takv/>", false},
      {"A-f-G", "<takv/>", false},
      {"a-f-G", "<other><contact endpoint=\"x\"/></other>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(withDetail(c.type, c.detail).IsSA(), c.sa) << c.type << c.detail;
}

// The two answers are independent. An emergency needs both an alarm type and the emergency
// element; a cancel needs either the type b-a-o-can or cancel="true" in any letter case. So
// b-a-o-can with cancel="false" is both, while "yes" cancels nothing.
TEST(CotDetail, Emergencies) {
  struct Case {
    std::string type, detail;
    bool emergency, cancel;
  } cases[] = {
      {"b-a-o-tbl", "<emergency type=\"911 Alert\">A</emergency>", true, false},
      {"b-a-o-tbl", "<emergency cancel=\"TRUE\"/>", true, true},
      {"b-a-o-tbl", "<emergency cancel=\"yes\"/>", true, false},
      {"a-f-G", "<emergency/>", false, false},
      {"a-f-G", "<emergency cancel=\"true\"/>", false, true},
      {"b-a-o-can", "", false, true},
      {"b-a-o-can", "<emergency cancel=\"false\"/>", true, true},
      {"b-a-o-tbl", "", false, false},
  };
  for (const auto& c : cases) {
    const Event ev = withDetail(c.type, c.detail);
    EXPECT_EQ(ev.IsEmergency(), c.emergency) << c.type << c.detail;
    EXPECT_EQ(ev.EmergencyCancel(), c.cancel) << c.type << c.detail;
  }
}

TEST(CotBuild, Ping) {
  const Event p = Ping("srv-uid");
  EXPECT_EQ(p.UID, "srv-uid");
  EXPECT_EQ(p.Type, "t-x-c-t");
  EXPECT_EQ(p.How, "h-g-i-g-o");
  EXPECT_EQ(p.Stale - p.Time, 20s);
  // The type alone carries the meaning of a ping; the detail has neither children nor attributes.
  EXPECT_TRUE(p.Detail().Leaf());
  EXPECT_TRUE(p.Detail().Attrs.empty());
  EXPECT_TRUE(p.IsPing());
}

TEST(CotBuild, DeleteFor) {
  const Event d = DeleteFor("item-1", "a-h-G");
  // The delete event gets a fresh UID of its own, 36 characters as in a UUID's text form. The item
  // to delete is named in the link, not by the event's UID.
  EXPECT_EQ(d.UID.size(), 36u);
  EXPECT_EQ(d.Type, "t-x-d-d");
  EXPECT_EQ(d.How, "h-g-i-g-o");
  EXPECT_EQ(d.Stale - d.Start, 20s);
  EXPECT_EQ(d.Point, Point{});
  ASSERT_EQ(d.Detail().Children.size(), 1u);
  EXPECT_EQ(d.Detail().Children[0].String(), "<link uid=\"item-1\" relation=\"p-p\" type=\"a-h-G\"/>");
  const Event e = DeleteFor("item-2");
  // Without a type the attribute is left out, not written empty.
  EXPECT_EQ(e.Detail().Children[0].String(), "<link uid=\"item-2\" relation=\"p-p\"/>");
  EXPECT_NE(DeleteFor("x").UID, e.UID);
}

TEST(CotBuild, Chat) {
  const std::vector<Dest> dests = {{"", "Bravo", "", ""}};
  const Event c = Chat("S-UID", "Alpha", "Bravo", "B-UID", "hello <there> & all", dests);
  EXPECT_EQ(c.Type, "b-t-f");
  EXPECT_EQ(c.How, "h-g-i-g-o");
  EXPECT_EQ(c.Stale - c.Time, 24h);
  const xmltree::Node* chat = c.D("__chat");
  ASSERT_NE(chat, nullptr);
  // A reference into the event's tree, good only while c lives; c is const, so nothing moves it.
  const std::string& id = chat->Attr("messageId");
  EXPECT_EQ(id.size(), 36u);
  // The event's UID joins sender, receiver and message id, so it has to carry the same id as the
  // __chat element.
  EXPECT_EQ(c.UID, "GeoChat.S-UID.B-UID." + id);
  ASSERT_EQ(c.Detail().Children.size(), 5u);
  const std::string time = FormatTime(c.Time);
  EXPECT_EQ(c.Detail().Children[0].String(),
            "<__chat parent=\"RootContactGroup\" groupOwner=\"false\" messageId=\"" + id +
                "\" chatroom=\"Bravo\" id=\"B-UID\" senderCallsign=\"Alpha\"><chatgrp uid0=\"S-UID\" "
                "uid1=\"B-UID\" id=\"B-UID\"/></__chat>");
  EXPECT_EQ(c.Detail().Children[1].String(), "<link uid=\"S-UID\" type=\"a-f-G-U-C\" relation=\"p-p\"/>");
  // Markup characters are escaped in the written text, while Remarks below gives back the plain
  // message.
  EXPECT_EQ(c.Detail().Children[2].String(), "<remarks source=\"BAO.F.ATAK.S-UID\" to=\"B-UID\" time=\"" +
                                                 time + "\">hello &lt;there&gt; &amp; all</remarks>");
  EXPECT_EQ(c.Detail().Children[3].String(),
            "<__serverdestination destinations=\"0.0.0.0:4242:tcp:S-UID\"/>");
  EXPECT_EQ(c.Detail().Children[4].Name, "marti");
  EXPECT_EQ(c.Dests(), dests);
  EXPECT_EQ(c.Remarks(), "hello <there> & all");
  // The remarks time is the event's time attribute, as written.
  const std::string xml = c.String();
  EXPECT_NE(xml.find("time=\"" + time + "\""), std::string::npos);

  const Event all = Chat("S", "A", "All Chat Rooms", "All Chat Rooms", "hi");
  // Without destinations no marti is added, so there are four children instead of five.
  EXPECT_EQ(all.Detail().Children.size(), 4u);
  EXPECT_TRUE(all.Dests().empty());
  auto back = Parse(all.String());
  ASSERT_TRUE(back);
  // Reading the written event and writing it again must give the same text.
  EXPECT_EQ(back->String(), all.String());
}

// Whether a chat is for everyone, as the bridges decide it: read from the
// plain detail as parsed and from a built tree alike.
TEST(CotDetail, BroadcastChat) {
  const struct {
    const char* detail;
    bool everyone;
  } cases[] = {
      {R"(<__chat id="All Chat Rooms" chatroom="All Chat Rooms"/><marti><dest callsign="B"/></marti>)", true},
      {R"(<__chat id="" chatroom="all chat rooms"/>)", true},
      {R"(<__chat id="ALL CHAT ROOMS" chatroom="Ops"/>)", true},
      {R"(<__chat id="Ops" chatroom="Ops"/><marti><dest callsign="Carol"/></marti>)", false},
      {R"(<__chat id="B-UID" chatroom="Bravo"/><marti><dest uid="B-UID"/></marti>)", false},
      {R"(<__chat id="Ops" chatroom="Ops"/>)", true},
      {R"(<remarks>no chat element</remarks>)", true},
      {R"(<marti><dest/></marti>)", true},
      {R"(<marti><dest group="Ops"/></marti>)", false},
  };
  for (const auto& c : cases) {
    const Event ev = withDetail("b-t-f", c.detail);
    EXPECT_EQ(BroadcastChat(ev), c.everyone) << c.detail;
    // Works on a copy, so ev stays as it was parsed. The added element has nothing to do with chat
    // and must not change the answer.
    Event tree = ev;
    (void)tree.Detail();  // the tree form
    tree.Detail().AddNew("x");
    EXPECT_EQ(BroadcastChat(tree), c.everyone) << c.detail;
  }
  EXPECT_TRUE(BroadcastChat(Chat("S", "A", "All Chat Rooms", "All Chat Rooms", "hi")));
  const std::vector<Dest> one = {{"B-UID", "", "", ""}};
  EXPECT_FALSE(BroadcastChat(Chat("S", "A", "Bravo", "B-UID", "hi", one)));
}

}  // namespace
}  // namespace kelb::cot
