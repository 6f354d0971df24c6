// The filter compiler against the encodings RFC 4511 prescribes, its
// refusals, and the escaping of user input.
#include <gtest/gtest.h>

#include "ldap/ber.hpp"
#include "ldap/filter.hpp"
#include "ldap/hex.hpp"

namespace kelb::ldap {
namespace {

using test::hex;

// Compares compiled filter text with byte strings built from the encoder helpers, so a wrong tag,
// length or nesting shows up as a difference in hex. The first test pins accepted texts, the
// second the refused ones, and the third the escaping functions. The helper here gives the
// expected equality match, which the first table and the round trip at the end share.
std::string eq(std::string_view attr, std::string_view value) {
  return seq(0xA3, {encStr(attr), encStr(value)});
}

TEST(Filter, CompilesToTheBerForm) {
  struct Case {
    std::string text, want;
  };
  // An empty or blank filter means the same as asking whether objectClass is present, so three
  // rows share this value.
  const std::string objectClass = tlv(0x87, "objectClass");
  const std::vector<Case> cases = {
      {"(uid=alice)", eq("uid", "alice")},
      {"uid=alice", eq("uid", "alice")},
      {"(objectClass=*)", objectClass},
      {"", objectClass},
      {"   ", objectClass},
      {"(cn=ab*cd*ef)",
       seq(0xA4, {encStr("cn"), seq(TagSequence, {tlv(0x80, "ab"), tlv(0x81, "cd"), tlv(0x82, "ef")})})},
      {"(cn=*x)", seq(0xA4, {encStr("cn"), seq(TagSequence, {tlv(0x82, "x")})})},
      {"(cn=x*)", seq(0xA4, {encStr("cn"), seq(TagSequence, {tlv(0x80, "x")})})},
      {"(cn=**)", seq(0xA4, {encStr("cn"), seq(TagSequence, {})})},
      {"(&(a=1)(b=2))", seq(0xA0, {eq("a", "1"), eq("b", "2")})},
      {"(|(a=1)(!(b=2)))", seq(0xA1, {eq("a", "1"), tlv(0xA2, eq("b", "2"))})},
      {"(!(a=1))", tlv(0xA2, eq("a", "1"))},
      {"(age>=30)", seq(0xA5, {encStr("age"), encStr("30")})},
      {"(age<=30)", seq(0xA6, {encStr("age"), encStr("30")})},
      {"(cn~=bob*)", seq(0xA8, {encStr("cn"), encStr("bob*")})},
      {"(cn=a\\2a)", eq("cn", "a*")},
      {"(cn=a\\2A\\28)", eq("cn", "a*(")},
      {"(cn=a(b)c)", eq("cn", "a(b)c")},
      {"  ( uid = bob )", eq("uid", " bob ")},
      {"(cn:dn:=x)", eq("cn:dn:", "x")},
      {"(cn=caf\xc3\xa9)", eq("cn", "caf\xc3\xa9")},
      {"(a=1)  ", eq("a", "1")},
  };
  for (const auto& c : cases) {
    auto got = compileFilter(c.text);
    // Stops the test before the dereference below, which needs a result.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(hex(*got), hex(c.want)) << c.text;
  }
  // Checks one encoding byte by byte, without the helpers that built the table: 0c is 12, the 5
  // bytes of the uid element plus the 7 of alice.
  EXPECT_EQ(hex(*compileFilter("(uid=alice)")), "a3 0c 04 03 75 69 64 04 05 61 6c 69 63 65");
}

TEST(Filter, RefusesEveryMalformedText) {
  const std::vector<std::string> bad = {
      "()",         "(&)",        "(|)",      "(&(a=1) (b=2))", "(a=1)(b=2)", "(!a=1)", "(!(a=1)",
      "(cn=\\4)",   "(cn=a\\zz)", "(cn=a\\)", "(cn=a(b)",       "(=x)",       "( =x)",  "(cn)",
      "(uid=alice", "(a=1) x",    "(&(a=1)",  "(!(a=1)x)",      "(&(a=1)x)",
  };
  for (const auto& t : bad) {
    auto r = compileFilter(t);
    ASSERT_FALSE(r) << t;
    EXPECT_TRUE(r.error().Is(ErrInvalidFilter)) << t;
  }
  // Deep nesting is refused, not followed down the stack.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "(!(";
  EXPECT_TRUE(compileFilter(deep).error().Is(ErrInvalidFilter));
  // This text is balanced and well formed, so its 100000 levels of nesting are the one reason to
  // refuse it.
  std::string closed;
  for (int i = 0; i < 100000; ++i) closed += "(!";
  closed += "(a=1)";
  for (int i = 0; i < 100000; ++i) closed += ")";
  EXPECT_TRUE(compileFilter(closed).error().Is(ErrInvalidFilter));
  // Nests through the and operator instead, with nothing closed.
  std::string ands;
  for (int i = 0; i < 100000; ++i) ands += "(&";
  EXPECT_TRUE(compileFilter(ands).error().Is(ErrInvalidFilter));
}

TEST(Filter, EscapesUserInput) {
  EXPECT_EQ(EscapeFilter("a*(b)"), "a\\2a\\28b\\29");
  EXPECT_EQ(EscapeFilter("x\\y"), "x\\5cy");
  // The explicit length keeps the zero byte and what follows it; a plain literal would end there.
  EXPECT_EQ(EscapeFilter(std::string_view("n\0l", 3)), "n\\00l");
  EXPECT_EQ(EscapeFilter("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(EscapeDN(" #a,b "), "\\ #a\\,b\\ ");
  EXPECT_EQ(EscapeDN("#a"), "\\#a");
  EXPECT_EQ(EscapeDN("x=y;z"), "x\\=y\\;z");
  EXPECT_EQ(EscapeDN("a\"+<>\\"), "a\\\"\\+\\<\\>\\\\");
  EXPECT_EQ(EscapeDN(std::string_view("a\0", 2)), "a\\00");
  // An escaped value compiles back to exactly the input.
  for (std::string v : {"a*", "(x)", "\\", "**()\\\\"}) {
    // For a* the text becomes (cn=a\2a), which has to compile to an equality match on a* and not
    // to a substring match.
    EXPECT_EQ(hex(*compileFilter("(cn=" + EscapeFilter(v) + ")")), hex(eq("cn", v))) << v;
  }
}

}  // namespace
}  // namespace kelb::ldap
