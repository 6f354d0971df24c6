#include "base/url_query.hpp"

#include <gtest/gtest.h>

namespace kelb {
namespace {

std::string flat(const std::optional<std::vector<QueryParam>>& q) {
  if (!q) return "(none)";
  std::string out;
  for (const QueryParam& p : *q) out += "[" + p.key + (p.hasValue ? "=" + p.value : "") + "]";
  return out;
}

// A query is read within its view: the text beyond it (the rest of a
// request target, of a buffer) is no part of it, and a null view is empty.
TEST(ParseQuery, ReadsOnlyItsView) {
  const std::string target = "/?id=dev1&key=s3cret HTTP/1.1\r\nHost: x&key=other\r\n";
  const std::string_view query = std::string_view(target).substr(2, 18);
  ASSERT_EQ(query, "id=dev1&key=s3cret");
  EXPECT_EQ(flat(ParseQuery(query)), "[id=dev1][key=s3cret]");
  EXPECT_EQ(flat(ParseQuery(std::string_view(target).substr(2, 7))), "[id=dev1]");
  EXPECT_EQ(flat(ParseQuery(std::string_view())), "");
  EXPECT_EQ(flat(ParseQuery(std::string_view(target).substr(0, 0))), "");
}

TEST(ParseQuery, DecodesKeysAndValues) {
  struct Case {
    std::string_view in;
    bool plus;
    std::string want;
  } cases[] = {
      {"a=1&b&c=", false, "[a=1][b][c=]"},
      {"name=A%20B%2Bc&x=a+b", false, "[name=A B+c][x=a+b]"},
      {"name=A%20B%2Bc&x=a+b", true, "[name=A B+c][x=a b]"},
      {"%41=%42", false, "[A=B]"},
      {"a=%zz", false, "(none)"},
      {"a=%4", true, "(none)"},
      {"a=\x01", false, "(none)"},
  };
  for (const Case& c : cases) EXPECT_EQ(flat(ParseQuery(c.in, c.plus)), c.want) << c.in;
}

}  // namespace
}  // namespace kelb
