/*
 * Pins down how an Event is read from XML, given defaults, changed in memory and written back,
 * mostly by comparing exact output bytes. Input goes through Parse, by way of parsed() where
 * success is expected and directly where the error or result itself is examined. FromNode is the
 * second way in, from an element tree, and must agree with Parse. Several tests feed String()
 * output to Parse again, so reader and writer are checked against each other.
 */
#include "cot/event.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "xmltree/parse.hpp"

namespace kelb::cot {
namespace {

using namespace std::chrono_literals;

// Spelled exactly as the writer spells it, so tests can compare bytes.
// FromNodeTakesTheDetailItself also counts on the layout: point, then detail, with contact as its
// first child and callsign as contact's second attribute.
const std::string kCanonical =
    "<event version=\"2.0\" uid=\"U1\" type=\"a-f-G-U-C\" how=\"m-g\" time=\"2024-01-02T03:04:05.678Z\" "
    "start=\"2024-01-02T03:04:05.678Z\" stale=\"2024-01-02T03:06:05.678Z\"><point lat=\"45.5\" "
    "lon=\"-122.25\" hae=\"9999999.0\" ce=\"9999999.0\" le=\"9999999.0\"/><detail><contact "
    "endpoint=\"*:-1:stcp\" callsign=\"Alpha\"/><__group name=\"Cyan\" role=\"Team "
    "Member\"/><remarks>hi</remarks></detail></event>";

// Uses EXPECT because a fatal ASSERT cannot stand in a function that returns a value. After a
// failed parse the test goes on with an empty Event.
Event parsed(std::string_view in) {
  auto r = Parse(in);
  EXPECT_TRUE(r) << in << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : Event();
}

std::string wrap(std::string_view attrs, std::string_view body = "") {
  return "<event uid=\"u\" type=\"t\" " + std::string(attrs) + ">" + std::string(body) + "</event>";
}

TEST(CotEvent, CanonicalRoundTrip) {
  const Event ev = parsed(kCanonical);
  EXPECT_EQ(ev.String(), kCanonical);
  EXPECT_EQ(parsed("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n" + kCanonical).String(),
            kCanonical);
  EXPECT_EQ(ev.UID, "U1");
  EXPECT_EQ(ev.Point.Lat, 45.5);
  EXPECT_EQ(ev.Stale - ev.Start, 2min);
  std::string buf = "x";
  EXPECT_EQ(&ev.AppendXML(buf), &buf);
  EXPECT_EQ(buf, "x" + kCanonical);
}

// Whatever the detail holds that the server does not know goes out as it
// came in.
TEST(CotEvent, UnknownDetailPassesThrough) {
  // The escapes are the ones the writer itself picks, with the apostrophe left bare; another valid
  // spelling of the same text would fail the byte comparison.
  const std::string detail =
      "<detail><ns:thing xmlns:ns=\"urn:x\" a=\"&lt;&amp;&gt;&quot;\" b=\"it's\"><deeper level=\"2\">some "
      "text &amp; more<leaf/></deeper><empty/></ns:thing><__video url=\"rtsp://10.0.0.1:554/live\"/><sensor "
      "azimuth=\"270.5\" fov=\"45\"/><remarks>  spaced   out  </remarks><archive/></detail>";
  const std::string in = kCanonical.substr(0, kCanonical.find("<detail>")) + detail + "</event>";
  EXPECT_EQ(parsed(in).String(), in);
}

TEST(CotEvent, Errors) {
  // The uid is checked before the type, so an event with neither reports the uid. A uid made of
  // character 1, which XML forbids, gives the same error as an empty one.
  struct Case {
    std::string in, err;
  } cases[] = {
      {"<evt uid=\"u\" type=\"t\"/>", "cot: root element is not <event>"},
      {"<Event uid=\"u\" type=\"t\"/>", "cot: root element is not <event>"},
      {"<event/>", "cot: event has no uid"},
      {"<event type=\"t\"/>", "cot: event has no uid"},
      {"<event uid=\"\" type=\"t\"/>", "cot: event has no uid"},
      {"<event uid=\"&#1;\" type=\"t\"/>", "cot: event has no uid"},
      {"<event uid=\"u\"/>", "cot: event has no type"},
      {"<event uid=\"u\" type=\"t\">", "xml: unexpected end of input"},
      {"", "xml: no root element"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
  EXPECT_TRUE(Parse("<event/>").error().Is(ErrNoUID));
  EXPECT_TRUE(Parse("<x/>").error().Is(ErrNotEvent));
  EXPECT_TRUE(Parse("<event").error().Is(xmltree::ErrUnexpectedEOF));
}

TEST(CotEvent, AttributesAndExtra) {
  const Event ev = parsed(
      "<event xmlns=\"urn:x\" uid=\"u\" type=\"t\" releaseableTo=\"USA\" access=\"Undefined\" qos=\"1-r-c\" "
      "opex=\"e\" caveat=\"c\" foo=\"1\" version=\"2.1\" how=\"h\" bar=\"2\" uid=\"u2\"/>");
  EXPECT_EQ(ev.UID, "u2");  // a later attribute of a known name wins
  EXPECT_EQ(ev.Version, "2.1");
  EXPECT_EQ(ev.Releasable, "USA");
  ASSERT_EQ(ev.Extra.size(), 3u);
  EXPECT_EQ(ev.Extra[0].Name, "xmlns");
  EXPECT_EQ(ev.Extra[2].Name, "bar");
  const std::string out = ev.String();
  const std::string head = out.substr(0, out.find('>'));
  // The times default to the clock here, so the check starts past the stale value: 7 characters
  // for the name with its space and equals sign, plus 26 for a quoted 24-character time, makes 33.
  EXPECT_EQ(
      head.substr(head.find(" stale=") + 33),
      " access=\"Undefined\" qos=\"1-r-c\" opex=\"e\" caveat=\"c\" releasableTo=\"USA\" xmlns=\"urn:x\" "
      "foo=\"1\" bar=\"2\"");
}

TEST(CotEvent, ExtraNeverRepeatsAnAttribute) {
  Event ev = New("u", "t", "h", 1min);
  // On reading, a later uid wins, so an extra one written out would replace the real one. Names
  // the event owns are dropped, a repeated extra keeps its first value, and the & in a name
  // becomes an underscore.
  ev.Extra = {{"uid", "evil"}, {"x", "1"}, {"x", "2"}, {"releaseableTo", "y"}, {"a&", "3"}};
  const std::string out = ev.String();
  EXPECT_EQ(out.find("evil"), std::string::npos);
  EXPECT_EQ(out.find("x=\"2\""), std::string::npos);
  EXPECT_EQ(out.find("releaseableTo"), std::string::npos);
  EXPECT_NE(out.find(" x=\"1\" a_=\"3\"><point"), std::string::npos);
  auto back = Parse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->UID, "u");
}

TEST(CotEvent, DefaultsForTimes) {
  {
    const Event ev =
        parsed(wrap("time=\"garbage\" start=\"2024-01-02T03:04:05Z\" stale=\"2024-01-02T03:05:05Z\""));
    EXPECT_EQ(ev.Time, ev.Start);
    EXPECT_EQ(FormatTime(ev.Stale), "2024-01-02T03:05:05.000Z");
  }
  {
    // The default comes from the clock, so it can only be bounded by readings taken before and
    // after. The rest chains from it: start equals time, and stale is start plus two minutes.
    const Time before = Time::Now();
    const Event ev = parsed(wrap(""));
    EXPECT_GE(ev.Time, before);
    EXPECT_LE(ev.Time, Time::Now());
    EXPECT_EQ(ev.Start, ev.Time);
    EXPECT_EQ(ev.Stale, ev.Start + 2min);
    EXPECT_EQ(ev.Version, "2.0");
  }
  {
    const Event ev = parsed(wrap("time=\"2024-01-02T03:04:05Z\""));
    EXPECT_EQ(ev.Start, ev.Time);
    EXPECT_EQ(FormatTime(ev.Stale), "2024-01-02T03:06:05.000Z");
  }
  {
    // A later bad value of the same name unsets the field again.
    const Event ev = parsed(wrap("start=\"2024-01-02T03:04:05Z\" time=\"2020-01-01T00:00:00Z\" time=\"x\""));
    EXPECT_EQ(ev.Time, ev.Start);
  }
  {
    // A time within the first millisecond of year 1 is the unset time.
    const Event ev = parsed(wrap("time=\"0001-01-01T00:00:00.0004Z\" start=\"2024-01-02T03:04:05Z\""));
    EXPECT_EQ(ev.Time, ev.Start);
  }
}

TEST(CotEvent, PointDefaults) {
  // Missing or unreadable lat and lon become 0, while hae, ce and le become kUnknown; a negative
  // le is kept. The first lat and the first point win, the reverse of the event's own attributes,
  // where the last wins.
  struct Case {
    std::string point;
    Point want;
  } cases[] = {
      {"<point lat=\"1\" lon=\"2\"/>", {1, 2, kUnknown, kUnknown, kUnknown}},
      {"<point lat=\"north\" lon=\" 2.5 \" hae=\"NaN\" ce=\"1e400\" le=\"-4\"/>",
       {0, 2.5, kUnknown, kUnknown, -4}},
      {"<point lat=\"1\" lat=\"9\" hae=\"+10\"/><point lat=\"3\"/>", {1, 0, 10, kUnknown, kUnknown}},
      {"", {0, 0, kUnknown, kUnknown, kUnknown}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(wrap("", c.point)).Point, c.want) << c.point;
}

TEST(CotEvent, DetailsMerge) {
  const Event ev =
      parsed(wrap("", "<detail a=\"1\"><x/></detail>text<other/><detail b=\"2\">t<y/><z/></detail>"));
  // Children of both details are joined in order. Nothing else joins them: not the second detail's
  // attribute or text, nor the text and element between the two.
  ASSERT_EQ(ev.Detail().Children.size(), 3u);
  EXPECT_EQ(ev.Detail().Children[2].Name, "z");
  EXPECT_EQ(ev.Detail().Attrs.size(), 1u);
  EXPECT_EQ(ev.Detail().Attr("a"), "1");
  EXPECT_EQ(ev.String().substr(ev.String().find("<detail")), "<detail a=\"1\"><x/><y/><z/></detail></event>");
}

TEST(CotEvent, DetailForms) {
  Event ev = New("u", "t", "h", 1min);
  EXPECT_NE(ev.String().find("/><detail/></event>"), std::string::npos);
  ev.Detail().SetAttr("k", "v");
  EXPECT_NE(ev.String().find("/><detail k=\"v\"/></event>"), std::string::npos);
  // The writer uses a fixed name for this element, so neither this name nor the empty one of the
  // fresh Node below reaches the output.
  ev.Detail().Name = "other";
  ev.Detail().AddNew("c");
  EXPECT_NE(ev.String().find("/><detail k=\"v\"><c/></detail></event>"), std::string::npos);
  ev.Detail() = xmltree::Node();
  EXPECT_NE(ev.String().find("/><detail/></event>"), std::string::npos);
}

TEST(CotEvent, FromNodeTakesTheDetailItself) {
  auto root = xmltree::Parse(kCanonical);
  ASSERT_TRUE(root);
  // The address is taken before the move empties root. A text as short as Alpha is commonly stored
  // inside the string object, so an equal address later means that even the object stayed in
  // place.
  const std::string* callsign = &root->Children[1].Children[0].Attrs[1].Value;
  const char* data = callsign->data();
  auto ev = FromNode(std::move(*root));
  ASSERT_TRUE(ev);
  // Moved, not copied: the strings of the tree are the event's now.
  EXPECT_EQ(ev->Callsign().data(), data);
}

// The reader takes a start equal to the time without reading it again; the
// times come out as the element tree reading gives them, whatever the order,
// repeats and spellings.
TEST(CotEvent, TimesReadInAnyOrderAsByTheTree) {
  const std::string a = "2024-01-02T03:04:05.678Z", b = "2024-01-02T03:04:09.000Z";
  // Each case has a stale and a readable time or start, so neither reader falls back to the clock,
  // which would give two different values. The third changes time after start has matched it, and
  // start must stay at a. The x and the leading space make texts that nearly match.
  const std::string cases[] = {
      "time=\"" + a + "\" start=\"" + a + "\" stale=\"" + b + "\"",
      "start=\"" + a + "\" time=\"" + a + "\" stale=\"" + b + "\"",
      "time=\"" + a + "\" start=\"" + a + "\" time=\"" + b + "\" stale=\"" + b + "\"",
      "time=\"" + a + "\" time=\"" + b + "\" start=\"" + a + "\" stale=\"" + b + "\"",
      "time=\"" + a + "\" start=\"" + b + "\" stale=\"" + b + "\"",
      "time=\"" + a + "\" start=\" " + a + "\" stale=\"" + b + "\"",
      "time=\"" + a + "x\" start=\"" + a + "\" stale=\"" + b + "\"",
      "time=\"" + a + "\" start=\"" + a + "x\" stale=\"" + b + "\"",
      "time=\"" + a + "\" start=\"" + a + "\" stale=\"" + a + "\"",
  };
  for (const auto& attrs : cases) {
    const std::string in = wrap(attrs);
    const Event direct = parsed(in);
    auto root = xmltree::Parse(in);
    ASSERT_TRUE(root) << attrs;
    auto viaTree = FromNode(std::move(*root));
    ASSERT_TRUE(viaTree) << attrs;
    EXPECT_EQ(direct.Time, viaTree->Time) << attrs;
    EXPECT_EQ(direct.Start, viaTree->Start) << attrs;
    EXPECT_EQ(direct.Stale, viaTree->Stale) << attrs;
  }
}

TEST(CotEvent, NewAndClone) {
  const Time before = Time::Now();
  Event ev = New("uid-1", "a-f-G", "h-e", 30s);
  EXPECT_EQ(ev.Version, "2.0");
  EXPECT_GE(ev.Time, before);
  EXPECT_EQ(ev.Start, ev.Time);
  EXPECT_EQ(ev.Stale - ev.Time, 30s);
  EXPECT_EQ(ev.Point, Point{});
  EXPECT_EQ(ev.Detail().Name, "detail");
  EXPECT_TRUE(ev.Detail().Leaf());
  ev.Detail().AddNew("contact", "callsign", "A");
  ev.Extra.push_back({"x", "1"});
  Event c = ev.Clone();
  c.Detail().Children[0].SetAttr("callsign", "B");
  c.Extra[0].Value = "2";
  EXPECT_EQ(ev.Callsign(), "A");
  EXPECT_EQ(ev.Extra[0].Value, "1");
  EXPECT_EQ(c.Callsign(), "B");
}

TEST(CotEvent, TypeTests) {
  Event ev;
  ev.Type = "t-x-c-t";
  EXPECT_TRUE(ev.IsPing());
  EXPECT_TRUE(ev.IsControl());
  EXPECT_TRUE(ev.Is(""));
  EXPECT_FALSE(ev.IsDelete());
  ev.Type = "t-x-d-d";
  EXPECT_TRUE(ev.IsDelete());
  EXPECT_FALSE(ev.IsPing());
  ev.Type = "b-t-f-d";
  EXPECT_TRUE(ev.IsChat());
  EXPECT_FALSE(ev.IsControl());
  EXPECT_FALSE(ev.IsStale(Time::Now()));  // unset stale never makes an event stale
  ev.Stale = Time::FromUnix(1000);
  // The stale moment itself still counts as fresh; the event turns stale just after it.
  EXPECT_FALSE(ev.IsStale(Time::FromUnix(1000)));
  EXPECT_TRUE(ev.IsStale(Time::FromUnix(1000, 1)));
}

// Whatever bytes a client sends, what the server writes is well-formed and
// valid UTF-8 and reads back to the same text.
TEST(CotEvent, HostileContentIsRepairedOnOutput) {
  const std::string in =
      "<event uid=\"u\xFF\" type=\"t\" bad\xFE&name=\"v\x01\"><detail><a\xC0\xAF&b x\xFF=\"\xED\xA0\x80\">"
      "t\xFF&#xFFFE;</a\xC0\xAF&b><c>&#13;&#9;]]&gt;</c></detail></event>";
  const Event ev = parsed(in);
  const std::string out = ev.String();
  EXPECT_TRUE(utf8::Valid(out));
  // EF BF BD is U+FFFD, the replacement character. A run of bad bytes gives one mark, not one per
  // byte: the overlong form C0 AF and the encoded surrogate ED A0 80 each shrink to a single one.
  EXPECT_NE(out.find("<a\xEF\xBF\xBD_b x\xEF\xBF\xBD=\"\xEF\xBF\xBD\">t\xEF\xBF\xBD</a\xEF\xBF\xBD_b>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" bad\xEF\xBF\xBD_name=\"v\""), std::string::npos) << out;
  // The carriage return stays a reference because an XML reader turns a bare one into a newline,
  // and ]]> may not stand unescaped in text.
  EXPECT_NE(out.find("<c>&#13;\t]]&gt;</c>"), std::string::npos) << out;
  EXPECT_EQ(parsed(out).String(), out);
}

// Text that needs repair takes the writer's general path; it must write what
// the usual path writes for the repaired text.
TEST(CotEvent, RepairPathWritesTheSame) {
  Event ev = parsed(kCanonical);
  ev.Access = "a\tb";
  ev.Extra = {{"x", "1"}};
  ev.Point.Hae = 1.25;
  Event bad = ev;
  // The twin below holds the three bytes of U+FFFD that this one bad byte is repaired to, so both
  // must print alike.
  bad.How = "m\xFFg";
  Event fixed = ev;
  fixed.How = "m\xEF\xBF\xBDg";
  EXPECT_EQ(bad.String(), fixed.String());
  ev.Detail() = xmltree::Node();
  bad.Detail() = xmltree::Node();
  fixed.Detail() = xmltree::Node();
  EXPECT_EQ(bad.String(), fixed.String());
}

// Year 1 is what the reader takes as unset, so reading this output back would fill the times from
// the clock, as in DefaultsForTimes.
TEST(CotEvent, UnsetTimesAndVersionAreWritten) {
  Event ev;
  ev.UID = "u";
  ev.Type = "t";
  EXPECT_EQ(ev.String(),
            "<event version=\"2.0\" uid=\"u\" type=\"t\" how=\"\" time=\"0001-01-01T00:00:00.000Z\" "
            "start=\"0001-01-01T00:00:00.000Z\" stale=\"0001-01-01T00:00:00.000Z\"><point lat=\"0.0\" "
            "lon=\"0.0\" hae=\"9999999.0\" ce=\"9999999.0\" le=\"9999999.0\"/><detail/></event>");
}

}  // namespace
}  // namespace kelb::cot
