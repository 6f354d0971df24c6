// The CSV import from outside: curl -F file=@... against the running
// server, the switch, validation without changes, the import with groups,
// a file with one bad row, a uid that exists, and uploads that are no CSV
// file or too large.
#include "mgmt_env.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {
namespace {

class Bulk : public MgmtTest {
 protected:
  std::string data(const std::string& name) const {
    return ::kelb::testing::SourceDir() + "/tests/data/ldap/" + name;
  }
  // The part is a whole curl form argument such as "file=@path", so a test can also send the file
  // under a wrong field name. With -F curl makes a multipart POST by itself.
  CurlResult upload(const std::string& route, const std::string& part) {
    return curl({"-u", kAdminAuth, "-F", part, url("/users/" + route)});
  }
};

TEST_F(Bulk, ValidateThenImport) {
  bj::object l = ldapSection(*slapd_);
  l["bulkImport"] = false;
  start(l);
  const std::string file = "file=@" + data("users.csv");
  // The switch closes validation as well as the import.
  for (const char* route : {"bulkImport", "validateBulkImport"}) {
    auto off = upload(route, file);
    EXPECT_EQ(off.status, 403) << route;
    EXPECT_EQ(off.body, "{\"error\":\"Bulk Import is not enabled.\"}\n");
  }
  EXPECT_EQ(call("GET", "/isBulkImportEnabled").body, "false\n");
  // Changes the running server, so the next request must already see the new value.
  change([](LDAPConfig& c) { c.bulkImport = true; });
  EXPECT_EQ(call("GET", "/isBulkImportEnabled").body, "true\n");

  auto v = upload("validateBulkImport", file);
  ASSERT_EQ(v.status, 200) << v.body;
  // Without problems the errors are null and not an empty list.
  EXPECT_EQ(v.body, "{\"valid\":true,\"users\":3,\"errors\":null}\n");
  EXPECT_TRUE(slapd_->search("(uid=bk1)").empty());

  auto bad = upload("validateBulkImport", "file=@" + data("problems.csv"));
  EXPECT_EQ(bad.status, 400);
  // Every problem in the file is reported, not just the first.
  EXPECT_EQ(bad.body,
            "{\"valid\":false,\"users\":2,\"errors\":[\"line 3: invalid uid \\\"a b\\\"\","
            "\"line 4: password missing for dave\",\"line 6: empty group name\"]}\n");

  // One bad row: nobody is created.
  auto oneBad = upload("bulkImport", "file=@" + data("one-bad-row.csv"));
  EXPECT_EQ(oneBad.status, 400) << oneBad.body;
  EXPECT_NE(oneBad.body.find("line 3: invalid uid"), std::string::npos) << oneBad.body;
  EXPECT_TRUE(slapd_->search("(uid=bad1)").empty());
  EXPECT_TRUE(slapd_->search("(uid=bad3)").empty());

  auto imp = upload("bulkImport", file);
  ASSERT_EQ(imp.status, 200) << imp.body;
  EXPECT_EQ(imp.body, "{\"created\":3,\"errors\":null}\n");
  auto bk1 = user("bk1").as_object();
  EXPECT_EQ(texts(bk1["groups"]), sorted({"ops", "intel", "admins"}));
  EXPECT_EQ(bk1["callSign"], "Eagle");
  EXPECT_EQ(bk1["commonName"], "Bea Kay");
  EXPECT_EQ(slapd_->whoami(userDN("bk2"), "pw-bk2"), 0);
  // The memberships are read from the group entry itself. Both sides are sorted because a
  // directory promises no order of values.
  EXPECT_EQ(sorted(slapd_->values(groupDN("ops"), "member")), sorted({userDN("bk1"), userDN("bk3")}));

  // Again: every uid exists now, and each says so.
  auto again = upload("bulkImport", file);
  // A row that fails validation refuses the file with 400, but a user the directory rejects is
  // only listed under errors, and the import goes on to the next. So three failures still give
  // 200.
  ASSERT_EQ(again.status, 200) << again.body;
  auto reply = parseJSON(again.body).as_object();
  EXPECT_EQ(reply["created"], 0);
  ASSERT_EQ(reply["errors"].as_array().size(), 3u);
  // Code 68 means that the entry already exists. Only the start is compared, as the rest is the
  // directory's own wording.
  EXPECT_TRUE(std::string(reply["errors"].as_array()[0].as_string()).starts_with("bk1: ldap: result 68"))
      << again.body;

  auto bom = upload("bulkImport", "file=@" + data("bom.csv"));
  ASSERT_EQ(bom.status, 200) << bom.body;
  EXPECT_EQ(bom.body, "{\"created\":1,\"errors\":null}\n");
  EXPECT_EQ(slapd_->search("(uid=bom1)").size(), 1u);
}

// A spreadsheet export in Latin-1: refused whole with a sentence that names
// the line and what to do; saved as UTF-8 it goes through.
TEST_F(Bulk, ALatin1ExportIsNamedAsSuch) {
  start();
  // Both routes give this same reply, even the import, whose success reply has other fields. No
  // users are counted, because the file is refused as a whole.
  const std::string want =
      "{\"valid\":false,\"users\":0,\"errors\":[\"The file is not UTF-8 text: line 3 (counting the header as "
      "line 1) holds characters in another encoding, such as Latin-1 or Windows-1252. Save it as \\\"CSV "
      "UTF-8\\\" and upload it again.\"]}\n";
  for (const char* route : {"validateBulkImport", "bulkImport"}) {
    auto r = upload(route, "file=@" + data("latin1.csv"));
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(r.body, want) << route;
  }
  EXPECT_TRUE(slapd_->search("(uid=anna)").empty()) << "nothing is created from a refused file";

  std::ifstream in(data("latin1.csv"), std::ios::binary);
  const std::string latin1((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string utf8;
  // The bytes must be unsigned: as a signed char, 0xFC would be negative and pass for ASCII in the
  // comparison below.
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      // A Latin-1 byte equals its code point, so two UTF-8 bytes are enough. For 0xFC, the u with
      // two dots, the upper two bits give 0xC3 and the lower six give 0xBC, the pair expected in
      // the surname below.
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  const std::string converted = root_ + "/utf8.csv";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // curl reads it.
  std::ofstream(converted, std::ios::binary) << utf8;
  auto imp = upload("bulkImport", "file=@" + converted);
  ASSERT_EQ(imp.status, 200) << imp.body;
  EXPECT_EQ(imp.body, "{\"created\":3,\"errors\":null}\n");
  EXPECT_EQ(user("jose").as_object()["surname"], "M\xc3\xbcller");
}

TEST_F(Bulk, UploadsThatAreNoCSVFile) {
  start();
  const std::string want = "{\"error\":\"upload a CSV file as file\"}\n";
  // The file is good, but its field has the wrong name.
  EXPECT_EQ(upload("validateBulkImport", "other=@" + data("users.csv")).body, want);
  // Here the CSV is the request body itself, with no form around it.
  auto raw = curl({"-u", kAdminAuth, "-H", "Content-Type: text/csv", "--data-binary", "@" + data("users.csv"),
                   url("/users/validateBulkImport")});
  EXPECT_EQ(raw.status, 400);
  EXPECT_EQ(raw.body, want);
  // A body over 8 MiB, whatever it holds.
  const std::string big = root_ + "/big.csv";
  {
    // The inner block closes the stream, so all rows are on disk before the upload.
    std::ofstream out(big);
    out << "uid,password\n";
    std::string row = "user,pw," + std::string(100, 'x') + "\n";
    // A row has 109 bytes, so 9 MiB divided by it gives 86,579 rows. With the header that is
    // 9,437,124 bytes, clearly above the 8,388,608 of 8 MiB.
    for (size_t n = 0; n < (9u << 20) / row.size(); ++n) out << row;
  }
  auto large = upload("bulkImport", "file=@" + big);
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(large.body, want);

  // A file that cannot be read as CSV is one problem.
  const std::string broken = root_ + "/broken.csv";
  // The quote is opened and never closed, so the field runs on to the end of the file and no row
  // can be made out.
  std::ofstream(broken) << "uid,password\n\"open,pw\n";
  auto b = upload("validateBulkImport", "file=@" + broken);
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(b.body, "{\"valid\":false,\"users\":0,\"errors\":[\"CSV is not valid\"]}\n");

  // Validation needs no directory; the import does.
  const size_t before = slapd_->search("(uid=bk1)").size();
  change([](LDAPConfig& c) { c.enabled = false; });
  EXPECT_EQ(upload("validateBulkImport", "file=@" + data("users.csv")).status, 200);
  auto off = upload("bulkImport", "file=@" + data("users.csv"));
  EXPECT_EQ(off.status, 400);
  // The section is checked once for the whole import, so the reply is a single error and not a
  // list with one entry per user.
  EXPECT_EQ(off.body, "{\"error\":\"LDAP is not configured with a base DN\"}\n");
  EXPECT_EQ(slapd_->search("(uid=bk1)").size(), before);
}

}  // namespace
}  // namespace kelb::server::test
