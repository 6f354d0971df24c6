// The reading of a user CSV file: header names, columns, groups, the
// problems of each row and of the whole file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/ldapmgmt/ldapmgmt.hpp"

namespace kelb::server {
namespace {

// Feeds literal CSV text to parseLDAPUserCSV and checks the two lists it hands back, the users it
// accepted and the problems it found. A faulty row costs only that row, while a fault of the whole
// file gives exactly one problem and no users. No server or directory takes part, so each test
// stands alone. Problems are compared as whole strings, so a reworded message has to be changed
// here as well.
TEST(LDAPUserCSV, ReadsColumnsByTheirNames) {
  auto p = parseLDAPUserCSV(
      "UserName, Password ,GROUPS,FirstName,sn,mail,CallSign,color,role,CN,description,extra,uid\n"
      "  al  ,pw 1,ops; intel | admins ,Al,Ay,al@x,Eagle,Cyan,Medic,Al Ay,d,ignored,al\n"
      "short,pw\n"
      "wide,pw,g,,,,,,,,,,wide,more,fields\n");
  // The text after << is evaluated only when the assertion fails, so front() is reached just when
  // there is a problem to show.
  ASSERT_TRUE(p.problems.empty()) << p.problems.front();
  ASSERT_EQ(p.users.size(), 3u);
  const takLdapUser& al = p.users[0];
  EXPECT_EQ(al.UID, "al");  // uid comes before username
  EXPECT_EQ(al.Password, "pw 1");
  // Both ; and | separate groups, the blanks around each name go, and the order of the cell is
  // kept.
  EXPECT_EQ(*al.Groups, (std::vector<std::string>{"ops", "intel", "admins"}));
  EXPECT_EQ(al.GivenName, "Al");
  EXPECT_EQ(al.Surname, "Ay");
  EXPECT_EQ(al.Email, "al@x");
  EXPECT_EQ(al.CallSign, "Eagle");
  EXPECT_EQ(al.Color, "Cyan");
  EXPECT_EQ(al.Role, "Medic");
  EXPECT_EQ(al.CommonName, "Al Ay");
  EXPECT_EQ(al.Description, "d");
  // A short record lacks the later columns; uid falls back to username.
  EXPECT_EQ(p.users[1].UID, "short");
  EXPECT_EQ(p.users[1].Password, "pw");
  // Groups is dereferenced, so a record too short to reach that column must still carry a list, an
  // empty one.
  EXPECT_TRUE(p.users[1].Groups->empty());
  EXPECT_EQ(p.users[2].UID, "wide");
}

TEST(LDAPUserCSV, ReportsEveryRowProblemInFileOrder) {
  auto p = parseLDAPUserCSV(
      "uid,password,groups\n"
      "ok1,pw-ok1,\n"
      "a b,pw,\n"
      "dave,,\n"
      "ok2,pw-ok2,;|;\n"
      "ok3,pw-ok3,a; ;b\n"
      "\"q\"\"x\",,\n"
      ",,\n");
  EXPECT_EQ(p.problems,
            (std::vector<std::string>{"line 3: invalid uid \"a b\"", "line 4: password missing for dave",
                                      "line 6: empty group name", "line 7: invalid uid \"q\\\"x\"",
                                      "line 8: invalid uid \"\""}));
  // ok3 is missing although its uid and password are good: one bad group name rejects the row.
  ASSERT_EQ(p.users.size(), 2u);
  EXPECT_EQ(p.users[0].UID, "ok1");
  EXPECT_EQ(p.users[1].UID, "ok2");
  EXPECT_TRUE(p.users[1].Groups->empty());

  // Without a uid or username column every row has the empty uid.
  auto none = parseLDAPUserCSV("name,password\nx,y\nz,w\n");
  EXPECT_EQ(none.problems,
            (std::vector<std::string>{"line 2: invalid uid \"\"", "line 3: invalid uid \"\""}));
  // The later of two columns of one name is read.
  auto twice = parseLDAPUserCSV("uid,password,UID\nfirst,pw,second\n");
  ASSERT_EQ(twice.users.size(), 1u);
  EXPECT_EQ(twice.users[0].UID, "second");
}

TEST(LDAPUserCSV, AFileThatCannotBeReadIsOneProblem) {
  const std::string notValid = "CSV is not valid";
  std::string wide = "uid,password";
  // Gives a header of 2 + 100000 = 100002 columns over a row of two fields.
  for (int i = 0; i < 100000; ++i) wide += ",c";
  wide += "\nx,y\n";
  std::string many = "uid,password\n";
  // Makes u0 to u10000, which is 10001 users and so one above the limit.
  for (int i = 0; i < 10001; ++i) many += "u" + std::to_string(i) + ",pw\n";
  struct Case {
    std::string name, data, problem;
  } cases[] = {
      {"header only", "uid,password\n", notValid},
      {"empty", "", notValid},
      {"unclosed quote", "uid,password\n\"al,pw\n", notValid},
      {"quote in an unquoted field", "uid,password\nal\"x,pw\n", notValid},
      {"junk after a closing quote", "uid,password\n\"al\"x,pw\n", notValid},
      {"100,000 columns", wide, notValid},
      {"more than 10000 users", many, "CSV has more than 10000 users"},
  };
  for (const auto& c : cases) {
    auto p = parseLDAPUserCSV(c.data);
    EXPECT_TRUE(p.users.empty()) << c.name;
    EXPECT_EQ(p.problems, std::vector<std::string>{c.problem}) << c.name;
  }
  // Cuts off the last row, u10000, and leaves u0 to u9999: exactly 10000 users, which still pass.
  many.resize(many.rfind("u10000"));
  EXPECT_EQ(parseLDAPUserCSV(many).users.size(), 10000u);
}

// A file saved in another encoding is refused whole, with the line (records
// counted as elsewhere: the header is 1) of its first foreign byte.
TEST(LDAPUserCSV, AFileThatIsNotUTF8NamesItsLine) {
  auto sentence = [](int line) {
    return fmt::format(
        "The file is not UTF-8 text: line {} (counting the header as line 1) holds characters in another "
        "encoding, such as Latin-1 or Windows-1252. Save it as \"CSV UTF-8\" and upload it again.",
        line);
  };
  // Line numbers count records, not line breaks: empty lines are skipped, and a quoted cell that
  // spans two lines belongs to one record. So in the CR LF case al is 2, bo 3 and the foreign byte
  // 4. The last case shows that the encoding is reported ahead of a quote fault. When adding data,
  // note that a \x escape swallows every hex digit after it.
  struct Case {
    std::string name, data;
    int line;
  } cases[] = {
      {"in the header", "uid,pass\xe9\nal,pw\n", 1},
      {"first user", "uid,password,sn\nal,pw,M\xfcller\n", 2},
      {"after empty lines and CR LF", "uid,password\r\n\r\nal,pw\r\n\n\nbo,pw,x\r\nc\xe9,pw\r\n", 4},
      {"after a quoted line break", "uid,password,description\nal,pw,\"two\nlines\"\nbo,pw,caf\xe9\n", 3},
      {"in a quoted line break", "uid,password,description\nal,pw,\"two\n\xe9\"\n", 2},
      {"cut sequence at the end", "uid,password\nal,pw\xc3", 2},
      {"overlong form", "uid,password\nal,pw\nbo,\xc0\xaf\n", 3},
      {"a quote problem later", "uid,password\nal,\xe9\nbo\"x,pw\n", 2},
  };
  for (const auto& c : cases) {
    auto p = parseLDAPUserCSV(c.data);
    EXPECT_TRUE(p.users.empty()) << c.name;
    EXPECT_EQ(p.problems, std::vector<std::string>{sentence(c.line)}) << c.name;
  }
  // Valid UTF-8 of every length passes.
  auto ok = parseLDAPUserCSV("uid,password,sn\nal,pw,M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x98\x80\n");
  EXPECT_TRUE(ok.problems.empty()) << ok.problems.front();
  EXPECT_EQ(ok.users.size(), 1u);
}

TEST(LDAPUserCSV, AByteOrderMarkIsNoPartOfTheFirstName) {
  auto p = parseLDAPUserCSV("\xEF\xBB\xBFuid,password\r\nal,pw\r\n");
  // If the mark stayed on the first name, no uid column would be found and the row would be
  // reported with an empty uid.
  ASSERT_TRUE(p.problems.empty()) << p.problems.front();
  ASSERT_EQ(p.users.size(), 1u);
  EXPECT_EQ(p.users[0].UID, "al");
}

}  // namespace
}  // namespace kelb::server
