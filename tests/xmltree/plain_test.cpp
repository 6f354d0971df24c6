#include "xmltree/plain.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "xmltree/node.hpp"
#include "xmltree/parse.hpp"

namespace kelb::xmltree {
namespace {

bool plain(std::string_view in) {
  return PlainElementSize(in, 0, 0) == in.size();
}

// Plain elements are exactly those that read back into a tree that writes
// them unchanged; everything the writer would write differently is not.
TEST(XmlPlain, WhatIsPlain) {
  const char* yes[] = {
      "<a/>",
      "<a b=\"1\"/>",
      "<a b=\"1\" c=\"x y/z\"/>",
      "<a>text</a>",
      "<a>tab\tand\nline \"quoted\" 'single'</a>",
      "<a><b/><c d=\"\"/></a>",
      "<ns:a-b.c_d x:y=\"v\"><e>t</e></ns:a-b.c_d>",
      "<a b=\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"/>",
      "<a>\xEF\xBF\xBD</a>",
      "<a b=\"\x7F\"/>",
  };
  for (const char* in : yes) {
    EXPECT_TRUE(plain(in)) << in;
    auto n = Parse(in);
    ASSERT_TRUE(n) << in;
    EXPECT_EQ(n->String(), in);
  }
  const char* no[] = {
      "<a></a>",               // written self-closed
      "<a />",                 // space before "/"
      "<a  b=\"1\"/>",         // two spaces
      "<a b = \"1\"/>",        // space around "="
      "<a b='1'/>",            // single quotes
      "<a b=\"1\" b=\"2\"/>",  // a name twice
      "<a b=\"&amp;\"/>",      // a reference
      "<a b=\"<\"/>",          // escaped on output
      "<a b=\">\"/>",
      "<a b=\"\t\"/>",
      "<a b=\"\n\"/>",
      "<a b=\"\r\"/>",
      "<a>x&amp;y</a>",
      "<a>x>y</a>",
      "<a>x\ry</a>",
      "<a>\x01</a>",
      "<a b=\"\xC3\"/>",          // cut UTF-8
      "<a b=\"\xED\xA0\x80\"/>",  // a surrogate
      "<a b=\"\xEF\xBF\xBE\"/>",  // U+FFFE
      "<a>text<b/></a>",          // text and children
      "<a><b/>text</a>",
      "<a> <b/></a>",  // white space between children
      "<a><!-- c --></a>",
      "<a><![CDATA[x]]></a>",
      "<a><?pi x?></a>",
      "<a\xC3\xA9/>",  // a name that is not ASCII
      "<1a/>",
      "<a b=\"1\"></a >",
      "<a><b></a></b>",
      "<a><b/>",  // cut
      "<a b=\"1",
      "<a",
      "<a>",
  };
  for (const char* in : no) EXPECT_FALSE(plain(in)) << in;
  // The size is that of the first element alone.
  EXPECT_EQ(PlainElementSize("<a/><b/>", 0, 0), 4u);
  EXPECT_EQ(PlainElementSize("x<a/>", 1, 0), 4u);
  EXPECT_EQ(PlainElementSize("x<a/>", 0, 0), 0u);
}

TEST(XmlPlain, NestingAsDeepAsTheReaderAllows) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    s += "t";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  EXPECT_TRUE(plain(nested(kMaxDepth)));
  EXPECT_FALSE(plain(nested(kMaxDepth + 1)));
  // Enclosing elements count.
  EXPECT_EQ(PlainElementSize(nested(kMaxDepth - 2), 0, 2), nested(kMaxDepth - 2).size());
  EXPECT_EQ(PlainElementSize(nested(kMaxDepth - 2), 0, 3), 0u);
  EXPECT_FALSE(Parse(nested(kMaxDepth + 1)));
}

TEST(XmlPlain, WalkingAndLookups) {
  const std::string content =
      "<contact endpoint=\"*:-1:stcp\" callsign=\"A/B\"/><remarks>hi there</remarks>"
      "<marti><dest callsign=\"X\"/><dest uid=\"u2\"/></marti><empty/>";
  std::string_view rest = content;
  PlainElement e;
  ASSERT_TRUE(NextPlain(rest, e));
  EXPECT_EQ(e.Name, "contact");
  EXPECT_EQ(e.Attr("callsign"), "A/B");
  EXPECT_EQ(e.Attr("endpoint"), "*:-1:stcp");
  EXPECT_EQ(e.Attr("call"), "");
  EXPECT_TRUE(e.HasAttr("endpoint"));
  EXPECT_FALSE(e.HasAttr("end"));
  EXPECT_EQ(e.Whole, "<contact endpoint=\"*:-1:stcp\" callsign=\"A/B\"/>");
  EXPECT_TRUE(e.Content.empty());
  ASSERT_TRUE(NextPlain(rest, e));
  EXPECT_EQ(e.Name, "remarks");
  EXPECT_EQ(e.Text(), "hi there");
  EXPECT_FALSE(e.HasChildren());
  ASSERT_TRUE(NextPlain(rest, e));
  EXPECT_EQ(e.Name, "marti");
  EXPECT_TRUE(e.HasChildren());
  EXPECT_EQ(e.Text(), "");
  EXPECT_EQ(e.Content, "<dest callsign=\"X\"/><dest uid=\"u2\"/>");
  ASSERT_TRUE(NextPlain(rest, e));
  EXPECT_EQ(e.Name, "empty");
  EXPECT_EQ(e.Attrs, "");
  EXPECT_FALSE(NextPlain(rest, e));

  ASSERT_TRUE(FindPlain(content, "marti", e));
  PlainElement d;
  ASSERT_TRUE(FindPlain(e.Content, "dest", d));
  EXPECT_EQ(d.Attr("callsign"), "X");
  EXPECT_FALSE(FindPlain(content, "dest", d));  // only direct children
  // A name that only starts like the one looked for, elements with content
  // before it, and white space between elements.
  const std::string more =
      "<contacts a=\"1\"/> <contact><x><contact/></x></contact>\n<contact callsign=\"C\"/>";
  ASSERT_TRUE(FindPlain(more, "contact", d));
  EXPECT_EQ(d.Whole, "<contact><x><contact/></x></contact>");
  ASSERT_TRUE(FindPlain(more, "contacts", d));
  EXPECT_EQ(d.Attr("a"), "1");
  EXPECT_FALSE(FindPlain(more, "x", d));
  EXPECT_FALSE(FindPlain(more, "contactsx", d));

  // The tree built from plain content is the one the reader builds.
  Node built("detail");
  BuildPlain(built, content);
  auto read = Parse("<detail>" + content + "</detail>");
  ASSERT_TRUE(read);
  EXPECT_EQ(built, *read);
  // Spaced content: the white space between elements is left out.
  std::string spaced;
  AppendPlainContent(spaced, " <a/>\n\t<b>t</b>  ", true);
  EXPECT_EQ(spaced, "<a/><b>t</b>");
}

// The index answers every lookup as a walk of the bytes does, for contents of
// a few elements and of more than it notes; built from the positions a
// reader found it is the same as built by walking.
TEST(XmlPlain, IndexAgreesWithWalking) {
  auto content = [](int fillers, bool big) {
    std::string c = "<contact callsign=\"A\"/>";
    for (int i = 0; i < fillers; ++i)
      c += "<f" + std::to_string(i % 3) + " n=\"" + std::to_string(i) + "\"/>";
    c += "<marti><dest uid=\"u1\"/></marti><remarks>text</remarks>";
    if (big) c += "<big v=\"" + std::string(70000, 'x') + "\"/><after/>";
    c += "<f1/><empty></empty>";
    return c;
  };
  const std::string names[] = {"contact", "f0",    "f1",    "f2",   "marti", "remarks",
                               "big",     "after", "empty", "dest", "con",   "nothing"};
  for (int fillers : {0, 3, 9, 10, 11, 12, 20}) {
    for (bool big : {false, true}) {
      const std::string c = content(fillers, big);
      PlainIndex built, added;
      built.Build(c);
      added.Clear();
      std::string_view rest = c;
      for (PlainElement e; NextPlain(rest, e);)
        added.Add(c, static_cast<size_t>(e.Whole.data() - c.data()), e.Whole.size());
      const std::string ctx = std::to_string(fillers) + (big ? " big" : "");
      for (const PlainIndex* index : {&built, &added}) {
        for (const auto& name : names) {
          PlainElement want, got;
          const bool found = FindPlain(c, name, want);
          ASSERT_EQ(index->Find(c, name, got), found) << ctx << " " << name;
          if (!found) continue;
          EXPECT_EQ(got.Whole, want.Whole) << ctx << " " << name;
          EXPECT_EQ(got.Whole.data(), want.Whole.data()) << ctx << " " << name;
          EXPECT_EQ(got.Name, want.Name);
          EXPECT_EQ(got.Attrs, want.Attrs) << ctx << " " << name;
          EXPECT_EQ(got.Content, want.Content) << ctx << " " << name;
        }
        std::vector<std::string_view> walked, each;
        rest = c;
        for (PlainElement e; NextPlain(rest, e);) walked.push_back(e.Whole);
        index->Each(c, [&](const PlainElement& e) { each.push_back(e.Whole); });
        EXPECT_EQ(each, walked) << ctx;
      }
    }
  }
  PlainIndex empty;
  empty.Build("");
  PlainElement e;
  EXPECT_FALSE(empty.Find("", "a", e));
  int calls = 0;
  empty.Each("", [&](const PlainElement&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(XmlPlain, LeavesAreWrittenOnlyWhenPlain) {
  std::string buf = "x";
  const std::string_view kv[] = {"a", "1", "b", "two words"};
  ASSERT_TRUE(AppendPlainLeaf(buf, "e", kv, 4));
  EXPECT_EQ(buf, "x<e a=\"1\" b=\"two words\"/>");
  const std::string_view bad[][2] = {{"a", "x&y"}, {"a", "x\"y"}, {"a b", "1"}, {"", "1"}, {"a", "\xFF"}};
  for (const auto& p : bad) {
    EXPECT_FALSE(AppendPlainLeaf(buf, "e", p, 2)) << p[0] << "=" << p[1];
    EXPECT_EQ(buf, "x<e a=\"1\" b=\"two words\"/>");
  }
  const std::string_view twice[] = {"a", "1", "a", "2"};
  EXPECT_FALSE(AppendPlainLeaf(buf, "e", twice, 4));
}

// The scanner never takes for plain what the writer would write otherwise:
// every byte of a plain document changed to a byte of interest, one at a
// time; whatever the scanner still accepts reads and writes back unchanged,
// and the reader refuses nothing it accepts.
TEST(XmlPlain, NothingChangedIsTakenForPlain) {
  const std::string seed =
      "<d><takv os=\"34\" version=\"4.10 (x).1-CIV\" device=\"P\"/><contact endpoint=\"*:-1:stcp\" "
      "callsign=\"W\xC3\xA9\"/><r>a\tb c</r><m><x y=\"1\"/></m></d>";
  ASSERT_TRUE(plain(seed));
  const char bytes[] = {'<', '>', '/', '"', '\'', '=',  ' ',    '\t',   '\n',   '\r',   '&',
                        'a', '1', '-', '!', '?',  '\0', '\x01', '\x7F', '\x80', '\xC3', '\xFF'};
  int accepted = 0;
  for (size_t i = 0; i < seed.size(); ++i) {
    for (char b : bytes) {
      std::string s = seed;
      s[i] = b;
      if (!plain(s)) continue;
      ++accepted;
      auto n = Parse(s);
      ASSERT_TRUE(n) << s;
      ASSERT_EQ(n->String(), s);
    }
  }
  EXPECT_GT(accepted, 0);
  // Random cuts and insertions as well.
  std::mt19937 rng(7);
  for (int k = 0; k < 20000; ++k) {
    std::string s = seed;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s.erase(at, 1 + rng() % 3);
          break;
        case 1:
          s.insert(at, 1, bytes[rng() % sizeof bytes]);
          break;
        default:
          s[at] = bytes[rng() % sizeof bytes];
          break;
      }
      if (s.empty()) s = seed;
    }
    if (!plain(s)) continue;
    auto n = Parse(s);
    ASSERT_TRUE(n) << s;
    ASSERT_EQ(n->String(), s);
  }
}

}  // namespace
}  // namespace kelb::xmltree
