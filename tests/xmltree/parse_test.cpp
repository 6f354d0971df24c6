/*
 * Exercises the XML reader through its three entry points, from accepted input to the exact error
 * texts. Parse returns one tree or an error, ParseFragment gathers sibling elements and keeps
 * those finished before an error, and ParseRoot hands the root's pieces to a sink, building nodes
 * just for children the sink does not claim. Tables pair an input with the expected text or
 * message, and the last tests hold ParseRoot to the same verdicts as Parse.
 */
#include "xmltree/parse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelb::xmltree {
namespace {

// Success is turned into the word "ok", so an input that should fail but parses shows up as a
// plain mismatch.
std::string errOf(std::string_view in) {
  auto r = Parse(in);
  return r ? std::string("ok") : r.error().message();
}

// White space of every kind and amount around names, "=" and values reads
// alike; a cut anywhere inside the tag is an unfinished document, and a byte
// that is not white space before a value or the end of the tag is a syntax
// error.
TEST(XmlParse, AttributeSpacing) {
  const std::string forms[] = {
      "<a b=\"1\" c='2'/>",        "<a  b = \"1\"\tc\n=\n'2' />", "<a\nb=\"1\"\r\nc='2'\n/>",
      "<a b=\"1\"c='2'/>",         "<a b =\"1\" c= '2'  />",      "<a\tb\t=\t\"1\"\t\tc='2'>\n</a>",
      "<a b=\"1\"   c='2'></a  >",
  };
  for (const auto& in : forms) {
    auto r = Parse(in);
    ASSERT_TRUE(r) << in;
    ASSERT_EQ(r->Attrs.size(), 2u) << in;
    EXPECT_EQ(r->Attr("b"), "1") << in;
    EXPECT_EQ(r->Attr("c"), "2") << in;
    EXPECT_TRUE(r->Children.empty()) << in;
    const size_t end = in.find('>');
    // Cuts start at 2 because a lone "<" is a syntax error, not an unfinished tag. The last cut,
    // at end, leaves out just the ">" that closes the start tag.
    for (size_t cut = 2; cut <= end; ++cut) {
      EXPECT_EQ(errOf(in.substr(0, cut)), "xml: unexpected end of input") << in.substr(0, cut);
    }
  }
  // Neither 0x01 nor the vertical tab 0x0B is white space in XML.
  for (const char* in : {"<a b=\x01\"1\"/>", "<a b=\"1\"\x0b/>"}) {
    EXPECT_EQ(errOf(in), "xml: syntax error") << in;
  }
}

TEST(XmlParse, ErrorTexts) {
  // Input that stops inside a construct is an unexpected end, but "<" with no name after it is a
  // syntax error. An end tag's name is compared before its end is looked for, so "</ab" against
  // abc is a mismatch even when cut, while "</a " matches and is merely unfinished. A DOCTYPE is
  // accepted ahead of the root and refused inside it.
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", "xml: no root element"},
      {"  \n<!-- c -->\t<?pi x?>", "xml: no root element"},
      {"word<a/>", "xml: syntax error"},
      {"<", "xml: syntax error"},
      {"</a>", "xml: syntax error"},
      {"< a/>", "xml: syntax error"},
      {"<a b>", "xml: syntax error"},
      {"<a b=1>", "xml: syntax error"},
      {"<a =\"1\">", "xml: syntax error"},
      {"<a/b>", "xml: syntax error"},
      {"<a b=\"1/>", "xml: unexpected end of input"},
      {"<a", "xml: unexpected end of input"},
      {"<a /", "xml: unexpected end of input"},
      {"<a b", "xml: unexpected end of input"},
      {"<a b=", "xml: unexpected end of input"},
      {"<a>text", "xml: unexpected end of input"},
      {"<a>", "xml: unexpected end of input"},
      {"<a><!-- open", "xml: unexpected end of input"},
      {"<a><![CDATA[x", "xml: unexpected end of input"},
      {"<a><?pi", "xml: unexpected end of input"},
      {"<!-- open", "xml: unexpected end of input"},
      {"<?xml version='1.0'", "xml: unexpected end of input"},
      {"<!DOCTYPE a [ <!ENTITY x 'y'> ", "xml: unexpected end of input"},
      {"<a><!DOCTYPE b></a>", "xml: syntax error"},
      {"<a></b>", "xml: mismatched end tag"},
      {"<a></a x=\"1\">", "xml: syntax error"},
      {"<a></a ", "xml: unexpected end of input"},
      {"<abc></", "xml: mismatched end tag"},
      {"<abc></ab", "xml: mismatched end tag"},
      {"<a><", "xml: syntax error"},
      {"<a><b></a>", "xml: mismatched end tag"},
  };
  for (const auto& c : cases) EXPECT_EQ(errOf(c.in), c.err) << c.in;
}

TEST(XmlParse, ErrorsHaveIdentity) {
  EXPECT_TRUE(Parse("<a></b>").error().Is(ErrMismatchedEndTag));
  EXPECT_TRUE(Parse("").error().Is(ErrNoRoot));
}

TEST(XmlParse, PrologueSkippedAndTrailerIgnored) {
  // The ">" in the comment and those within the DOCTYPE's brackets must not end either construct
  // early. Reading stops after the root, so the broken tag behind it raises no error.
  const std::string in =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a > comment -->"
      "<!DOCTYPE event [ <!ELEMENT event (point)> <!ATTLIST event uid CDATA #IMPLIED> ]>"
      "\xEF\xBB\xBF <event uid=\"x\"/> trailing <garbage";
  auto r = Parse(in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "event");
  EXPECT_EQ(r->Attr("uid"), "x");
}

TEST(XmlParse, AttributesQuotesAndDuplicates) {
  auto r = Parse("<a b='say \"hi\" <x>'c=\"1\"d=\"2\" c=\"3\"/>");
  ASSERT_TRUE(r);
  // The tree keeps both c attributes; Attr returns the first, and dropping the repeat is left to
  // the writer.
  ASSERT_EQ(r->Attrs.size(), 4u);
  EXPECT_EQ(r->Attrs[0].Name, "b");
  EXPECT_EQ(r->Attrs[0].Value, "say \"hi\" <x>");
  EXPECT_EQ(r->Attrs[1].Name, "c");
  EXPECT_EQ(r->Attrs[2].Name, "d");
  EXPECT_EQ(r->Attr("c"), "1");
  EXPECT_TRUE(r->Leaf());
}

TEST(XmlParse, NamesAreRawBytes) {
  auto r = Parse("<ns:a x.y-z=\"1\" \xFF&=\"2\"><_flow-tags_/></ns:a>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "ns:a");
  EXPECT_EQ(r->Attrs[0].Name, "x.y-z");
  // Names are stored as read, invalid bytes included; they are repaired when written.
  EXPECT_EQ(r->Attrs[1].Name, "\xFF&");
  ASSERT_NE(r->Child("_flow-tags_"), nullptr);
}

TEST(XmlParse, TextRules) {
  // White space is dropped when it is all the text beside child elements; once there is a word, it
  // stays, as in " x  ". References are decoded once, so "&amp;lt;" yields "&lt;". Unknown or
  // out-of-range ones stay as written, a surrogate becomes U+FFFD, and a forbidden character such
  // as "&#0;" disappears. In "&verylongnamex;" the ";" is the 14th byte after the "&", out of
  // reach, so the "&lt;" behind it is still decoded; in "&ab&#65;" it is the 7th, and the whole
  // stays literal.
  struct Case {
    std::string in, text;
    size_t children;
  } cases[] = {
      {"<a>\n  <b/>\n</a>", "", 1},
      {"<a>  word  </a>", "  word  ", 0},
      {"<a> </a>", " ", 0},
      {"<a></a>", "", 0},
      {"<a>x<b/>y</a>", "xy", 1},
      {"<a> x <b/> </a>", " x  ", 1},
      {"<a>\xC2\xA0<b/></a>", "", 1},  // a no-break space is white space too
      {"<a>one<!-- gone -->two</a>", "onetwo", 0},
      {"<a>x<![CDATA[<&>]]>y</a>", "x<&>y", 0},
      {"<a>p<?pi stuff?>q</a>", "pq", 0},
      {"<a>&amp;lt;</a>", "&lt;", 0},
      {"<a>&#65;&#x42;&#X43;</a>", "ABC", 0},
      {"<a>&nbsp;|&#;|&#x110000;|&#xD800;</a>", "&nbsp;|&#;|&#x110000;|\xEF\xBF\xBD", 0},
      {"<a>&#0;&#1;z</a>", "z", 0},
      {"<a>\xFF</a>", "\xEF\xBF\xBD", 0},
      {"<a>b\x01\x02"
       "c\xEF\xBF\xBE</a>",
       "bc", 0},
      {"<a>&#x41x;</a>", "&#x41x;", 0},
      // A ";" within 12 bytes closes a reference, even when what lies between
      // holds a valid reference of its own.
      {"<a>&ab&#65;</a>", "&ab&#65;", 0},
      // No ";" in reach: the "&" stays and the text after it is read again.
      {"<a>& and more &#65;</a>", "& and more A", 0},
      {"<a>&verylongnamex;&lt;</a>", "&verylongnamex;<", 0},
      {"<a>&</a>", "&", 0},
      {"<a>&#1114111;</a>", "\xF4\x8F\xBF\xBF", 0},
      {"<a>&#00000065;</a>", "A", 0},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->Text, c.text) << c.in;
    EXPECT_EQ(r->Children.size(), c.children) << c.in;
  }
}

TEST(XmlParse, AttributeValuesDecodedAndSanitized) {
  auto r = Parse("<a v=\"&lt;&#9;&#1;\xFF&quot;x\" w=\"\x01ok\"/>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Attr("v"), "<\t\xEF\xBF\xBD\"x");
  EXPECT_EQ(r->Attr("w"), "ok");
}

std::string nested(int open, bool innerSelfClosed) {
  std::string s;
  for (int i = 0; i < open; ++i) s += "<e>";
  if (innerSelfClosed) s += "<leaf/>";
  for (int i = 0; i < open; ++i) s += "</e>";
  return s;
}

TEST(XmlParse, NestingLimit) {
  EXPECT_TRUE(Parse(nested(128, false)));
  // The self-closed leaf sits inside 128 open elements and still passes: it does not count against
  // the limit.
  EXPECT_TRUE(Parse(nested(128, true)));
  EXPECT_EQ(errOf(nested(129, false)), "xml: nesting too deep");
  // Deep input is refused as soon as the limit is passed.
  std::string deep;
  // With no end tags, reading to the end would report unexpected end of input instead.
  for (int i = 0; i < 20000; ++i) deep += "<e>";
  EXPECT_EQ(errOf(deep), "xml: nesting too deep");
}

TEST(XmlParse, FragmentCollectsElements) {
  {
    auto f = ParseFragment("");
    EXPECT_TRUE(f.Elements.empty());
    EXPECT_FALSE(f.Err);
  }
  {
    auto f = ParseFragment("  <!-- only -->  ");
    EXPECT_TRUE(f.Elements.empty());
    EXPECT_FALSE(f.Err);
  }
  {
    auto f = ParseFragment("word<a/>");
    // Text ahead of the first element is skipped here, where Parse calls it a syntax error.
    ASSERT_EQ(f.Elements.size(), 1u);
    EXPECT_EQ(f.Elements[0].Name, "a");
    EXPECT_FALSE(f.Err);
  }
  {
    auto f = ParseFragment("<?xml version=\"1.0\"?><a x=\"1\"/>\njunk\n<b><c/></b><d><e>");
    // The unfinished d is left out, but a and b, completed before the error, are kept.
    ASSERT_EQ(f.Elements.size(), 2u);
    EXPECT_EQ(f.Elements[1].Children.size(), 1u);
    ASSERT_TRUE(f.Err);
    EXPECT_EQ(f.Err->message(), "xml: unexpected end of input");
  }
  {
    auto f = ParseFragment("<a/>text only");
    EXPECT_EQ(f.Elements.size(), 1u);
    EXPECT_FALSE(f.Err);
  }
  {
    auto f = ParseFragment("<a/></b><c/>");
    EXPECT_EQ(f.Elements.size(), 1u);
    // A stray end tag stops the reading, so c is not collected.
    ASSERT_TRUE(f.Err);
    EXPECT_EQ(f.Err->message(), "xml: syntax error");
  }
}

// Names, values and texts of every length read back exactly (the short ones
// are copied by hand).
TEST(XmlParse, PiecesOfEveryLength) {
  for (size_t n = 0; n <= 40; ++n) {
    std::string piece;
    // Neighbouring letters differ, so a copy that is short or shifted by a byte shows. The "n" put
    // in front keeps the name valid when the piece is empty.
    for (size_t i = 0; i < n; ++i) piece += static_cast<char>('a' + i % 26);
    const std::string name = "n" + piece;
    auto r = Parse("<" + name + " " + name + "=\"" + piece + "\" z=\"" + piece + "\">" + piece + "</" + name +
                   ">");
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->Name, name);
    ASSERT_EQ(r->Attrs.size(), 2u);
    EXPECT_EQ(r->Attrs[0].Name, name);
    EXPECT_EQ(r->Attrs[0].Value, piece);
    EXPECT_EQ(r->Attrs[1].Value, piece);
    EXPECT_EQ(r->Text, piece);
  }
}

TEST(XmlParse, Unescape) {
  EXPECT_EQ(Unescape("plain"), "plain");
  EXPECT_EQ(Unescape("&lt;&gt;&amp;&apos;&quot;&LT;"), "<>&'\"&LT;");
  EXPECT_EQ(Unescape(""), "");
}

// A text made of many "&" and no ";" is read in linear time.
TEST(XmlParse, ManyAmpersandsStayLinear) {
  // The search for a ";" must be bounded for each "&"; scanning to the end every time would take
  // on the order of n squared steps.
  std::string in = "<a>" + std::string(2'000'000, '&') + "</a>";
  auto r = Parse(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text.size(), 2'000'000u);
}

TEST(XmlParse, ParserIsReusableAfterErrors) {
  // This fails with four elements still open; nothing of them may leak into the next parse.
  EXPECT_FALSE(Parse("<a><b><c><d x=\"1\"></a>"));
  auto r = Parse("<a><b/><c/></a>");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Children.size(), 2u);
  EXPECT_EQ(r->Children[0].Name, "b");
}

}  // namespace
}  // namespace kelb::xmltree

namespace kelb::xmltree {
namespace {

// Records what it is given, as "name", "@attr=value" and "+child" lines.
class Recorder final : public ElementSink {
 public:
  std::vector<std::string> log;
  // Sink for children called nestedName. It is not owned, and null means such children arrive as
  // nodes.
  Recorder* nested = nullptr;
  std::string nestedName;
  bool parseInside = false;

  void OnName(std::string_view name) override { log.push_back(std::string(name)); }
  void OnAttr(std::string_view name, std::string_view value) override {
    log.push_back("@" + std::string(name) + "=" + std::string(value));
    // A parse started from a callback must not disturb the one running.
    if (parseInside) EXPECT_TRUE(Parse("<x a=\"1\"><y/></x>"));
  }
  void OnChild(Node&& child) override { log.push_back("+" + child.String()); }
  // A null answer makes the parser build the child and pass it to OnChild; otherwise the child's
  // pieces go to the returned sink.
  ElementSink* SinkFor(std::string_view name) override { return name == nestedName ? nested : nullptr; }
};

TEST(XmlParseRoot, HandsOverPieces) {
  Recorder inner;
  Recorder root;
  root.nested = &inner;
  root.nestedName = "p";
  root.parseInside = true;
  const std::string in =
      "<?xml version=\"1.0\"?><r a=\"&lt;1&gt;\" b='x'>text<c d=\"\xFF\"/><p q=\"1\"><s/>t</p>"
      "<p q=\"2\"/></r>";
  ASSERT_TRUE(ParseRoot(in, root));
  // Neither p appears here, since inner took both, one after the other into the same log. Text
  // directly inside r is not reported.
  EXPECT_EQ(root.log, (std::vector<std::string>{"r", "@a=<1>", "@b=x", "+<c d=\"\xEF\xBF\xBD\"/>"}));
  EXPECT_EQ(inner.log, (std::vector<std::string>{"p", "@q=1", "+<s/>", "p", "@q=2"}));
}

TEST(XmlParseRoot, SameErrorsAsParse) {
  const std::string inputs[] = {"",          "x",    "<r>",        "<r><p></r>", "<r><p a=1/></r>",
                                "<r></r x>", "<r/>", "<r><p/></r>"};
  for (const auto& in : inputs) {
    Recorder inner;
    Recorder root;
    root.nested = &inner;
    root.nestedName = "p";
    auto a = Parse(in);
    auto b = ParseRoot(in, root);
    ASSERT_EQ(a.has_value(), b.has_value()) << in;
    if (!a) {
      EXPECT_EQ(a.error().message(), b.error().message()) << in;
    }
  }
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "<p>";
  Recorder root;
  // Being its own nested sink, root claims p at every level, so the depth limit must hold even
  // where no node is built.
  root.nested = &root;
  root.nestedName = "p";
  EXPECT_EQ(ParseRoot(deep, root).error().message(), "xml: nesting too deep");
}

}  // namespace
}  // namespace kelb::xmltree
