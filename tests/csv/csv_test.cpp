// The CSV reader: fields, quoting, line ends and empty lines, the strict and
// forgiving treatment of stray quotes, the field limit and line numbers.
#include <gtest/gtest.h>

#include "csv/csv.hpp"

namespace kelb::csv {
namespace {

using Records = std::vector<Record>;

// Empty lines give no record, and records may differ in length. A CRLF inside quotes is read as a
// plain line feed, while a lone carriage return within a line stays in its field.
TEST(CSV, ReadsFieldsQuotesAndLineEnds) {
  struct Case {
    std::string in;
    Records want;
  } cases[] = {
      {"a,b,c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"a,b", {{"a", "b"}}},
      {"\n\na\r\n\r\n\nb\n", {{"a"}, {"b"}}},
      {"a,,\n,\n", {{"a", "", ""}, {"", ""}}},
      {"\"x, y\",\"say \"\"hi\"\"\"\n", {{"x, y", "say \"hi\""}}},
      {"\"two\r\nlines\",z\n", {{"two\nlines", "z"}}},
      {"\"\",\"\"\n", {{"", ""}}},
      {"one\ntwo,three,four\nfive\n", {{"one"}, {"two", "three", "four"}, {"five"}}},
      {"  padded  ,x\n", {{"  padded  ", "x"}}},
      {"a\rb,c\n", {{"a\rb", "c"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = ReadAll(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(CSV, StrictRefusesStrayQuotesAndForgivingKeepsThem) {
  struct Case {
    std::string in;
    std::string strictError;  // the line named by the strict error
    Records forgiving;
  } cases[] = {
      {"a,b\"c\n", "csv: line 1: bare \" in non-quoted field", {{"a", "b\"c"}}},
      {"ok\n\"open,never closed\n",
       "csv: line 2: extraneous or missing \" in quoted field",
       {{"ok"}, {"open,never closed\n"}}},
      {"\"ab\"c,d\n", "csv: line 1: extraneous or missing \" in quoted field", {{"ab\"c,d\n"}}},
      {"x\n\"multi\nline\"junk\n",
       "csv: line 3: extraneous or missing \" in quoted field",
       {{"x"}, {"multi\nline\"junk\n"}}},
  };
  for (const auto& c : cases) {
    auto strict = ReadAll(c.in);
    ASSERT_FALSE(strict) << c.in;
    EXPECT_TRUE(strict.error().Is(ErrSyntax));
    EXPECT_EQ(strict.error().message(), c.strictError);
    auto lax = ReadAll(c.in, {.strict = false});
    ASSERT_TRUE(lax) << c.in << ": " << lax.error().message();
    EXPECT_EQ(*lax, c.forgiving) << c.in;
  }
}

TEST(CSV, ReaderCountsLinesStopsAtTheFieldLimitAndStaysFailed) {
  Reader in("h1,h2\n\n\"a\nb\",c\nd\n");
  auto r1 = in.Next();
  // Two levels: the outer result is false on an error, the inner value is false at the end of the
  // input.
  ASSERT_TRUE(r1 && *r1);
  EXPECT_EQ(in.line(), 1u);
  auto r2 = in.Next();
  ASSERT_TRUE(r2 && *r2);
  EXPECT_EQ(in.line(), 3u);
  auto r3 = in.Next();
  ASSERT_TRUE(r3 && *r3);
  EXPECT_EQ(in.line(), 5u);
  auto end = in.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // 199999 commas separate 200000 empty fields.
  std::string wide(199999, ',');
  Reader limited(wide, {.maxFields = 1024});
  auto r = limited.Next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "csv: line 1: more than 1024 fields");
  // A failed reader fails again instead of resuming in the middle of the record.
  EXPECT_FALSE(limited.Next());
  auto unlimited = ReadAll(wide);
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(unlimited->at(0).size(), 200000u);
}

}  // namespace
}  // namespace kelb::csv
