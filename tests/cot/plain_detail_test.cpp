// An event read from a document keeps a plain detail as its bytes; whatever
// form it holds, it must behave exactly as the tree read from the same
// document does.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cot/event.hpp"
#include "xmltree/parse.hpp"

namespace kelb::cot {
namespace {

const std::string kHead =
    "<event version=\"2.0\" uid=\"ANDROID-1\" type=\"a-f-G-U-C\" how=\"m-g\" "
    "time=\"2024-01-02T03:04:05.678Z\" "
    "start=\"2024-01-02T03:04:05.678Z\" stale=\"2024-01-02T03:06:05.678Z\"><point lat=\"45.5\" "
    "lon=\"-122.25\" hae=\"9999999.0\" ce=\"9999999.0\" le=\"9999999.0\"/>";

const std::string kSADetail =
    "<detail><takv os=\"34\" version=\"4.10.0 (x).1-CIV\" device=\"PIXEL\" platform=\"ATAK-CIV\"/><contact "
    "endpoint=\"*:-1:stcp\" callsign=\"WOLF-1\" phone=\"+1555\"/><uid Droid=\"WOLF-1\"/><__group role=\"Team "
    "Lead\" name=\"Cyan\"/><status battery=\"87\"/><track course=\"112.4\" speed=\"1.5\"/><remarks>on "
    "the ridge</remarks><link uid=\"L1\" type=\"a-f\" relation=\"p-p\" parent_callsign=\"P\"/><marti><dest "
    "callsign=\"BEAR\"/><dest/><dest uid=\"U9\" mission=\"M\" group=\"G\"/></marti><_flow-tags_ "
    "TAK-Server-1=\"2024-01-02T03:04:05.700Z\"/><emergency cancel=\"TRUE\">WOLF-1</emergency></detail>";

// Elements of no meaning, to put the known ones far into the detail.
std::string manyFillers(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "<filler n=\"" + std::to_string(i) + "\"/>";
  return out;
}

std::string doc(std::string_view detail) {
  return kHead + std::string(detail) + "</event>";
}

// The same event by way of the element tree, which never keeps plain bytes.
Result<Event> viaTree(std::string_view xml) {
  auto n = xmltree::Parse(xml);
  if (!n) return Fail(n.error());
  return FromNode(std::move(*n));
}

// Everything a reader of the event can see, compared.
void expectSame(const Event& a, const Event& b, const std::string& ctx) {
  EXPECT_EQ(a.XML(), b.XML()) << ctx;
  EXPECT_EQ(a.Detail(), b.Detail()) << ctx;
  EXPECT_EQ(a.Callsign(), b.Callsign()) << ctx;
  EXPECT_EQ(a.Endpoint(), b.Endpoint()) << ctx;
  EXPECT_EQ(a.Remarks(), b.Remarks()) << ctx;
  EXPECT_EQ(a.Team().Name, b.Team().Name) << ctx;
  EXPECT_EQ(a.Team().Role, b.Team().Role) << ctx;
  EXPECT_EQ(a.Takv().Device, b.Takv().Device) << ctx;
  EXPECT_EQ(a.Takv().Version, b.Takv().Version) << ctx;
  EXPECT_EQ(a.Dests(), b.Dests()) << ctx;
  EXPECT_EQ(a.Links(), b.Links()) << ctx;
  EXPECT_EQ(a.FlowTag("TAK-Server-1"), b.FlowTag("TAK-Server-1")) << ctx;
  EXPECT_EQ(a.IsSA(), b.IsSA()) << ctx;
  EXPECT_EQ(a.EmergencyCancel(), b.EmergencyCancel()) << ctx;
  EXPECT_EQ(a.HasDetail("track"), b.HasDetail("track")) << ctx;
  EXPECT_EQ(a.DetailAttr("track", "speed"), b.DetailAttr("track", "speed")) << ctx;
  EXPECT_EQ(a.DetailAttr("status", "battery"), b.DetailAttr("status", "battery")) << ctx;
}

TEST(CotPlainDetail, EveryFormReadsAsTheTree) {
  struct Case {
    std::string detail;
    bool plain;  // whether the event keeps it as bytes
  } cases[] = {
      {kSADetail, true},
      {"<detail/>", true},
      {"<detail></detail>", true},
      {"", true},
      {"<detail>\n  <contact callsign=\"A\"/>\n  <remarks>x</remarks>\n</detail>", true},
      {"<detail><contact callsign=\"A\"/></detail  >", true},
      {"<detail a=\"1\"><contact callsign=\"A\"/></detail>", false},
      {"<detail>text</detail>", false},
      {"<detail>  </detail>", false},
      {"<detail>text<contact callsign=\"A\"/></detail>", false},
      {"<detail><contact callsign='A'/></detail>", false},
      {"<detail><contact callsign=\"A &amp; B\"/></detail>", false},
      {"<detail><remarks>a &lt; b</remarks></detail>", false},
      {"<detail><contact callsign=\"A\" /></detail>", false},
      {"<detail><a><!-- note --></a></detail>", false},
      {"<detail><remarks></remarks></detail>", false},
      {"<detail><contact callsign=\"A\" callsign=\"B\"/></detail>", false},
      {"<detail><contact callsign=\"\xFF\"/></detail>", false},
      {"<detail><contact callsign=\"caf\xC3\xA9\"/></detail>", true},
      // Later detail elements add their children, in every mix of forms.
      {"<detail><contact callsign=\"A\"/></detail><detail><remarks>r</remarks></detail>", true},
      {"<detail><contact callsign=\"A\"/></detail><detail><remarks>r &amp; s</remarks></detail>", false},
      {"<detail><remarks>r &amp; s</remarks></detail><detail><contact callsign=\"A\"/></detail>", false},
      {"<detail x=\"1\"/><detail><contact callsign=\"A\"/></detail>", false},
      // More elements than the index of the bytes notes: what lies past it
      // is found all the same.
      {"<detail>" + manyFillers(14) + kSADetail.substr(8), true},
      {"<detail>" + manyFillers(9) + kSADetail.substr(8), true},
      {"<detail><x/></detail><detail>" + manyFillers(20) + kSADetail.substr(8), true},
  };
  for (const auto& c : cases) {
    const std::string xml = doc(c.detail);
    auto a = Parse(xml);
    auto b = viaTree(xml);
    ASSERT_TRUE(a) << xml;
    ASSERT_TRUE(b) << xml;
    EXPECT_EQ(a->PlainDetail() != nullptr, c.plain) << c.detail;
    expectSame(*a, *b, c.detail);
    // Its own output reads back as the same output.
    auto again = Parse(a->XML());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->XML(), a->XML()) << c.detail;
  }
}

// Any change inside the detail of a plain report: the reader gives what the
// tree gives, error for error.
TEST(CotPlainDetail, ChangedDocumentsReadAsTheTree) {
  const std::string seed = doc(kSADetail);
  const size_t from = kHead.size();
  const size_t to = seed.size() - std::string_view("</event>").size();
  const char bytes[] = {'<', '>', '/', '"',  '\'',   '=',    ' ',   '\n',
                        '&', ';', 'a', '\0', '\x01', '\xC3', '\xFF'};
  std::mt19937 rng(3);
  int plainSeen = 0, treeSeen = 0, errors = 0;
  for (int k = 0; k < 6000; ++k) {
    std::string s = seed;
    const int edits = 1 + static_cast<int>(rng() % 2);
    for (int e = 0; e < edits; ++e) {
      const size_t at = from + rng() % (to - from);
      if (rng() % 4 == 0) {
        s.erase(at, 1);
      } else {
        s[at] = bytes[rng() % sizeof bytes];
      }
    }
    auto a = Parse(s);
    auto b = viaTree(s);
    ASSERT_EQ(a.has_value(), b.has_value()) << s;
    if (!a) {
      ASSERT_EQ(a.error().message(), b.error().message()) << s;
      ++errors;
      continue;
    }
    (a->PlainDetail() != nullptr ? plainSeen : treeSeen)++;
    expectSame(*a, *b, s);
    if (HasFailure()) return;
  }
  EXPECT_GT(plainSeen, 0);
  EXPECT_GT(treeSeen, 0);
  EXPECT_GT(errors, 0);
}

TEST(CotPlainDetail, ChangingTheDetailLeavesTheBytes) {
  Event ev = *Parse(doc(kSADetail));
  ASSERT_NE(ev.PlainDetail(), nullptr);
  const Event copy = ev;
  ASSERT_NE(copy.PlainDetail(), nullptr);
  // Reading the tree keeps the bytes.
  EXPECT_EQ(std::as_const(ev).Detail().Children.size(), 11u);
  EXPECT_NE(ev.PlainDetail(), nullptr);
  ev.Detail().RemoveAll("marti");
  EXPECT_EQ(ev.PlainDetail(), nullptr);
  EXPECT_TRUE(ev.Dests().empty());
  EXPECT_EQ(ev.XML().find("<marti>"), std::string::npos);
  // The copy is untouched.
  EXPECT_EQ(copy.Dests().size(), 2u);
  EXPECT_NE(copy.XML().find("<marti>"), std::string::npos);
  // Relay marks are set on the bytes, as on the tree: a new name added, a
  // known one changed in place, a first one in a new element at the end.
  const std::string noTags =
      doc("<detail><contact callsign=\"A\"/><_flow-tags_/><remarks>r</remarks></detail>");
  for (const std::string& xml :
       {doc(kSADetail), noTags, doc("<detail><contact callsign=\"A\"/></detail>"), doc("<detail/>")}) {
    Event onBytes = *Parse(xml);
    Event onTree = onBytes;
    onTree.Detail();
    const std::pair<const char*, int> steps[] = {
        {"TAK-Server-2", 1}, {"TAK-Server-1", 2}, {"TAK-Server-2", 3}};
    for (auto [name, sec] : steps) {
      onBytes.AddFlowTag(name, Time::FromUnix(sec));
      onTree.AddFlowTag(name, Time::FromUnix(sec));
      ASSERT_NE(onBytes.PlainDetail(), nullptr);
      EXPECT_EQ(onBytes.XML(), onTree.XML());
      EXPECT_EQ(onBytes.FlowTag(name), FormatTime(Time::FromUnix(sec)));
    }
    // A name that the bytes cannot hold goes by way of the tree.
    onBytes.AddFlowTag("not a name", Time::FromUnix(4));
    onTree.AddFlowTag("not a name", Time::FromUnix(4));
    EXPECT_EQ(onBytes.PlainDetail(), nullptr);
    EXPECT_EQ(onBytes.XML(), onTree.XML());
  }
  // A moved event keeps its bytes, and the one moved from is empty.
  Event from = copy;
  Event moved = std::move(from);
  ASSERT_NE(moved.PlainDetail(), nullptr);
  EXPECT_EQ(moved.XML(), copy.XML());
  EXPECT_TRUE(std::as_const(from).Detail().Children.empty());  // NOLINT(bugprone-use-after-move)
  // Plain bytes set and added by a codec.
  Event built;
  built.SetPlainDetail("<contact callsign=\"C\"/>");
  built.AppendPlainDetail(" <remarks>r</remarks> ", true);
  EXPECT_EQ(built.Callsign(), "C");
  EXPECT_EQ(built.Remarks(), "r");
  EXPECT_EQ(*built.PlainDetail(), "<contact callsign=\"C\"/><remarks>r</remarks>");
  built.Detail().AddNew("archive");
  built.AppendPlainDetail("<status battery=\"5\"/>");
  EXPECT_EQ(built.Detail().Children.size(), 4u);
  EXPECT_EQ(built.Detail().Children[3].Attr("battery"), "5");
}

// Many threads reading the tree of one shared event at once all get the one
// tree, built once.
TEST(CotPlainDetail, TreeBuiltOnceForManyReaders) {
  for (int round = 0; round < 20; ++round) {
    const Event ev = *Parse(doc(kSADetail));
    std::vector<const xmltree::Node*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        const xmltree::Node& d = ev.Detail();
        seen[i] = &d;
        EXPECT_EQ(d.Children.size(), 11u);
        EXPECT_EQ(ev.Callsign(), "WOLF-1");
      });
    }
    for (auto& t : threads) t.join();
    for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_NE(ev.PlainDetail(), nullptr);
  }
}

}  // namespace
}  // namespace kelb::cot
