/*
 * Exercises an XML element tree from editing, lookup and walking through to the text it is written
 * as. Trees are built by hand or read through parsed(), changed through methods or public fields,
 * and then compared as trees or as exact output. A node may hold repeated names, bad bytes or
 * malformed names; the writer repairs or drops them on the way out, so the tree and its output can
 * differ.
 */
#include "xmltree/node.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "xmltree/parse.hpp"

namespace kelb::xmltree {
namespace {

// A failed parse is recorded with its input and message, and an empty node comes back so the
// caller's own checks still run.
Node parsed(std::string_view in) {
  auto r = Parse(in);
  EXPECT_TRUE(r) << in << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : Node();
}

TEST(XmlNode, AttributeEditing) {
  Node n("a");
  n.SetAttr("x", "1").SetAttr("y", "2").SetAttr("x", "3");
  ASSERT_EQ(n.Attrs.size(), 2u);
  EXPECT_EQ(n.Attrs[0], (Attr{"x", "3"}));
  EXPECT_TRUE(n.HasAttr("y"));
  EXPECT_FALSE(n.HasAttr("z"));
  EXPECT_EQ(n.Attr("z"), "");
  // Pushing past SetAttr leaves y in the list twice. RemoveAttr has to drop both: x, y, y, z
  // becomes x, z, which puts z at index 1.
  n.Attrs.push_back({"y", "4"});
  n.SetAttr("z", "");
  EXPECT_TRUE(n.HasAttr("z"));
  n.RemoveAttr("y");
  ASSERT_EQ(n.Attrs.size(), 2u);
  EXPECT_EQ(n.Attrs[1].Name, "z");
}

TEST(XmlNode, AbsentNodeLookups) {
  const Node* none = nullptr;
  EXPECT_EQ(AttrOf(none, "x"), "");
  EXPECT_FALSE(HasAttrOf(none, "x"));
  EXPECT_EQ(ChildOf(none, "x"), nullptr);
  Node n("a");
  n.AddNew("b", "k", "v");
  EXPECT_EQ(AttrOf(ChildOf(&n, "b"), "k"), "v");
  EXPECT_EQ(AttrOf(ChildOf(&n, "c"), "k"), "");
}

TEST(XmlNode, ChildrenByNameAndIdentity) {
  Node n("root");
  n.AddNew("x", "i", "1");
  n.AddNew("y");
  n.AddNew("x", "i", "2", "dangling");
  // Add returns the child as stored in the tree, so the attribute set here shows up in xs[2]
  // below.
  n.Add(Node("x")).SetAttr("i", "3");
  EXPECT_EQ(n.Child("x")->Attr("i"), "1");
  EXPECT_EQ(n.Child("nope"), nullptr);
  auto xs = n.All("x");
  ASSERT_EQ(xs.size(), 3u);
  EXPECT_EQ(xs[1]->Attrs.size(), 1u);  // the trailing name without a value is ignored
  EXPECT_EQ(xs[2]->Attr("i"), "3");

  // Remove takes that very object out, not the first of its name.
  Node twin = n.Children[2];
  // The twin is equal in value but lives outside Children, so it does not match.
  EXPECT_FALSE(n.Remove(&twin));
  EXPECT_TRUE(n.Remove(n.Children[2]));
  ASSERT_EQ(n.Children.size(), 3u);
  EXPECT_EQ(n.Children[0].Attr("i"), "1");
  EXPECT_EQ(n.Children[2].Attr("i"), "3");

  EXPECT_EQ(n.RemoveAll("x"), 2u);
  ASSERT_EQ(n.Children.size(), 1u);
  EXPECT_EQ(n.Children[0].Name, "y");
  EXPECT_EQ(n.RemoveAll("x"), 0u);
}

TEST(XmlNode, FindFollowsPath) {
  Node n = parsed("<a><b/><b><c k=\"v\"/></b></a>");
  EXPECT_EQ(n.Find(), &n);
  EXPECT_NE(n.Find("b"), nullptr);
  // The first b has no c: the path takes the first match at each step.
  EXPECT_EQ(n.Find("b", "c"), nullptr);
  EXPECT_EQ(n.Find("x", "c"), nullptr);
  const Node& cn = n;
  EXPECT_EQ(cn.Find("b"), &n.Children[0]);
}

TEST(XmlNode, CloneSharesNothing) {
  Node n = parsed("<a k=\"1\"><b><c/></b>text</a>");
  Node c = n.Clone();
  EXPECT_EQ(c, n);
  c.Children[0].Children[0].SetAttr("z", "1");
  c.SetAttr("k", "2");
  c.Text = "other";
  // A node holds its text in one string, so it is written ahead of the children although it
  // followed b in the input.
  EXPECT_EQ(n.String(), "<a k=\"1\">text<b><c/></b></a>");
  EXPECT_EQ(c.String(), "<a k=\"2\">other<b><c z=\"1\"/></b></a>");
}

TEST(XmlNode, WalkSkipsDescendantsOnFalse) {
  Node n = parsed("<a><b><c/></b><d/></a>");
  std::vector<std::string> seen;
  n.Walk([&](const Node& x) {
    seen.push_back(x.Name);
    return x.Name != "b";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "d"}));
  // The visitor may edit what it is given, such as removing children first.
  n.Walk([](Node& x) {
    // At b this removes c before the walk goes down, so Walk must look at Children after the
    // visitor has returned.
    x.RemoveAll("c");
    x.SetAttr("seen", "1");
    return true;
  });
  EXPECT_EQ(n.String(), "<a seen=\"1\"><b seen=\"1\"/><d seen=\"1\"/></a>");
}

TEST(XmlNode, LeafIgnoresAttributes) {
  Node n("a");
  n.SetAttr("x", "1");
  EXPECT_TRUE(n.Leaf());
  n.Text = " ";
  EXPECT_FALSE(n.Leaf());
}

TEST(XmlWrite, EscapingTable) {
  // Text and attribute output differ for tab, newline and double quote: XML readers turn a raw tab
  // or newline in an attribute into a space, so those go out as references. A carriage return is a
  // reference in both, since a raw one would be read as a newline. Forbidden characters vanish,
  // while the invalid run FF FE becomes one U+FFFD.
  struct Case {
    std::string in, text, attr;
  } cases[] = {
      {"a&b<c>d", "a&amp;b&lt;c&gt;d", "a&amp;b&lt;c&gt;d"},
      {"\t\n\r\"'", "\t\n&#13;\"'", "&#9;&#10;&#13;&quot;'"},
      {"x\x01y\x1Fz", "xyz", "xyz"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF.\xEF\xBF\xBD", ".\xEF\xBF\xBD", ".\xEF\xBF\xBD"},
      {"a\xFF\xFE<b", "a\xEF\xBF\xBD&lt;b", "a\xEF\xBF\xBD&lt;b"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"]]>", "]]&gt;", "]]&gt;"},
  };
  for (const auto& c : cases) {
    std::string t, a;
    EscapeText(t, c.in);
    EscapeAttr(a, c.in);
    EXPECT_EQ(t, c.text) << c.in;
    EXPECT_EQ(a, c.attr) << c.in;
  }
}

TEST(XmlWrite, ElementForms) {
  // White space alone is dropped beside child elements but kept when it is the whole content. Text
  // around a child is joined, and the first of a repeated attribute is written.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<a/>", "<a/>"},
      {"<a></a>", "<a/>"},
      {"<a x=\"1\"></a>", "<a x=\"1\"/>"},
      {"<a>\n  <b/>\n</a>", "<a><b/></a>"},
      {"<a>x<b/>y</a>", "<a>xy<b/></a>"},
      {"<a><![CDATA[<&>]]></a>", "<a>&lt;&amp;&gt;</a>"},
      {"<a b='x\"y' c=\"1\" c=\"2\"/>", "<a b=\"x&quot;y\" c=\"1\"/>"},
      {"<a v=\"&#9;&#10;&#13;\">\t\n&#13;</a>", "<a v=\"&#9;&#10;&#13;\">\t\n&#13;</a>"},
      {"<a> </a>", "<a> </a>"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.in).String(), c.out) << c.in;
}

TEST(XmlWrite, TextThatEscapingDropsSelfCloses) {
  Node n("a");
  // The short form is chosen by what is left after escaping, here nothing, and not by Text being
  // empty.
  n.Text = "\x01";
  EXPECT_EQ(n.String(), "<a/>");
  n.AddNew("b");
  EXPECT_EQ(n.String(), "<a><b/></a>");
}

TEST(XmlWrite, AppendsToCallersBuffer) {
  Node n = parsed("<a k=\"v\"><b/></a>");
  std::string buf = "prefix:";
  std::string& same = n.AppendXML(buf);
  EXPECT_EQ(&same, &buf);
  EXPECT_EQ(buf, "prefix:<a k=\"v\"><b/></a>");
  std::string other;
  n.AppendXMLAs(other, "detail");
  EXPECT_EQ(other, "<detail k=\"v\"><b/></detail>");
}

// Names come from outside as raw bytes; written back they must still make a
// well-formed document for every strict reader downstream.
TEST(XmlWrite, NamesAreRepaired) {
  // A disallowed character becomes one underscore, so a!?b gets two, while an invalid run becomes
  // one U+FFFD, which XML permits in names. A bad first character is replaced, not prefixed: 1abc
  // gives _abc.
  struct Case {
    std::string name, out;
  } cases[] = {
      {"contact", "contact"},
      {"__group", "__group"},
      {"ns:x.y-z1", "ns:x.y-z1"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", "_"},
      {"1abc", "_abc"},
      {"-x", "_x"},
      {"a&b;c", "a_b_c"},
      {"a\xFF\xFE"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\x01"
       "b",
       "a_b"},
      {"a!?b", "a__b"},
      {"\xC2\xB7x", "_x"},  // U+00B7 may follow but not start a name
      {"x\xC2\xB7", "x\xC2\xB7"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendName(out, c.name);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_TRUE(utf8::Valid(out));
  }
  Node n("a&b");
  n.SetAttr("x\xFF", "1");
  n.AddNew("", "", "2");
  EXPECT_EQ(n.String(), "<a_b x\xEF\xBF\xBD=\"1\"><_ _=\"2\"/></a_b>");
}

// The general path (taken for text that needs repair, names that need
// repair or many attributes) writes what the usual path writes.
TEST(XmlWrite, RepairPathWritesTheSame) {
  Node good = parsed("<a k=\"v&amp;\" k=\"dup\" t=\"&#9;\">text &lt;<b x=\"1\"/>more</a>");
  // The trees differ in one value: bad holds a raw invalid byte, fixed already holds its
  // replacement. Equal output shows that both paths agree on everything around it.
  Node bad = good;
  bad.Attrs[0].Value = "v&\xFF";
  Node fixed = good;
  fixed.Attrs[0].Value = "v&\xEF\xBF\xBD";
  EXPECT_EQ(bad.String(), fixed.String());
  bad.Text = "x\xC0";
  fixed.Text = "x\xEF\xBF\xBD";
  EXPECT_EQ(bad.String(), fixed.String());
  Node many("m");
  for (int i = 0; i < 40; ++i) many.Attrs.push_back({"a" + std::to_string(i), "&" + std::to_string(i)});
  std::string want = "<m";
  for (int i = 0; i < 40; ++i) want += " a" + std::to_string(i) + "=\"&amp;" + std::to_string(i) + "\"";
  EXPECT_EQ(many.String(), want + "/>");
}

TEST(XmlWrite, RepeatedWrittenNamesAppearOnce) {
  Node n("a");
  // Repeats are judged by the written name: x& and x; both become x_, so the first value, 1, wins.
  n.Attrs = {{"x&", "1"}, {"x;", "2"}, {"y", "3"}, {"y", "4"}};
  EXPECT_EQ(n.String(), "<a x_=\"1\" y=\"3\"/>");
  // Many attributes take the other path and keep the same rule.
  Node m("m");
  // The names k0 to k19 come round twice. Value 19 is the first for k19 and must stay; value 20 is
  // the second for k0 and must go.
  for (int i = 0; i < 40; ++i) m.Attrs.push_back({"k" + std::to_string(i % 20), std::to_string(i)});
  const std::string s = m.String();
  EXPECT_NE(s.find("k19=\"19\""), std::string::npos);
  EXPECT_EQ(s.find("=\"20\""), std::string::npos);
}

TEST(XmlWrite, AppendAttrsExcludes) {
  std::vector<Attr> attrs = {{"uid", "x"}, {"xmlns", "u"}, {"b", "1"}};
  const std::string_view exclude[] = {"uid"};
  std::string out;
  AppendAttrs(out, attrs, exclude);
  EXPECT_EQ(out, " xmlns=\"u\" b=\"1\"");
}

TEST(XmlSanitize, RepairsAndFilters) {
  EXPECT_EQ(Sanitize("plain text\t\n\r"), "plain text\t\n\r");
  EXPECT_EQ(Sanitize(std::string("a\0b", 3)), "ab");
  EXPECT_EQ(Sanitize("\xFF\xFEok\xEF\xBF\xBF"), "\xEF\xBF\xBDok");
  EXPECT_EQ(Sanitize("\xE2\x82\xAC"), "\xE2\x82\xAC");
  EXPECT_TRUE(IsClean("\xE2\x82\xAC ok"));
  // The vertical tab 0x0B is what fails here, since XML allows 0x7F.
  EXPECT_FALSE(IsClean("\x7F\x0B"));
  EXPECT_TRUE(ValidXMLRune(0x10FFFF));
  EXPECT_FALSE(ValidXMLRune(0xFFFE));
  EXPECT_FALSE(ValidXMLRune(0xD800));
  EXPECT_FALSE(ValidXMLRune(0x0B));
}

TEST(XmlRoundTrip, WriteParseWriteIsStable) {
  const std::string inputs[] = {
      "<a b=\"&amp;&lt;\t\n\r\">x<![CDATA[ y ]]><c d='&#x1F600;'/>z\xFF</a>",
      "<\xFF\x01x a\xFE=\"1\" a\xFD=\"2\"><1/></\xFF\x01x>",
      "<r>\r\n  <s>&#13;</s>\r\n</r>",
  };
  for (const auto& in : inputs) {
    // The first pass may change the input: in the second one, two attribute names are written
    // alike and one is dropped. The next pass must change nothing.
    const std::string once = parsed(in).String();
    EXPECT_TRUE(utf8::Valid(once)) << in;
    EXPECT_EQ(parsed(once).String(), once) << in;
  }
}

}  // namespace
}  // namespace kelb::xmltree
