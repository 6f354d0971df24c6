// The shared pieces of the management commands on their own: the table
// writer, the download name, names in paths, the data directory rule and
// the typing of configuration values.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "cmd/manage.hpp"
#include "cmd/proc.hpp"
#include "json/value.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
namespace bjson = boost::json;

TEST(ManageTable, PadsEveryColumnButTheLast) {
  Table t({"NAME", "ROLE", "LAST"});
  t.row({"bob", "admin (disabled)", "never"});
  t.row({"zoë", "user", ""});
  EXPECT_EQ(t.text(),
            "NAME  ROLE              LAST\n"
            "bob   admin (disabled)  never\n"
            "zoë   user              \n");
  EXPECT_EQ(Table({"NAME", "MEMBERS", "DESCRIPTION"}).text(), "NAME  MEMBERS  DESCRIPTION\n");
}

TEST(ManageDownload, NameOffered) {
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{}, "kelb-tak-download.zip"},
      {{{"Content-Disposition", "attachment; filename=\"bob.zip\""}}, "bob.zip"},
      {{{"content-disposition", "attachment; filename=bob.zip"}}, "bob.zip"},
      {{{"CONTENT-DISPOSITION", "attachment; FileName=\"x/y/z.zip\""}}, "z.zip"},
      {{{"Content-Disposition", "attachment; filename=\"a\\\\b\\\\c.zip\""}}, "c.zip"},
      {{{"Content-Disposition", "attachment; filename=\"..\""}}, "kelb-tak-download.zip"},
      {{{"Content-Disposition", "attachment; filename=\"x/..\""}}, "kelb-tak-download.zip"},
      {{{"Content-Disposition", "attachment; filename=\".\""}}, "kelb-tak-download.zip"},
      {{{"Content-Disposition", "attachment; filename=\"\""}}, "kelb-tak-download.zip"},
      {{{"Content-Disposition", "attachment; filename=\"dir/\""}}, "kelb-tak-download.zip"},
      {{{"Content-Disposition", "attachment; filename=\"open"}}, "kelb-tak-download.zip"},
      {{{"Content-Disposition", "attachment"}}, "kelb-tak-download.zip"},
      {{{"Content-Disposition", "attachment; filename*=UTF-8''z%C3%B6e%2F..%2Fp.zip; filename=\"p.zip\""}},
       "p.zip"},
      {{{"Content-Disposition", "attachment; filename*=UTF-8''z%C3%B6e.zip"}}, "zöe.zip"},
  };
  for (const auto& [header, want] : cases) {
    std::string label = header.empty() ? "none" : header.begin()->second;
    EXPECT_EQ(offeredName(header), want) << label;
  }
}

TEST(ManageNames, OnePathSegment) {
  EXPECT_EQ(pathName("bob"), "bob");
  EXPECT_EQ(pathName("a/b"), "a%2Fb");
  EXPECT_EQ(pathName("a b%"), "a%20b%25");
  EXPECT_EQ(pathName("a\\b?#"), "a%5Cb%3F%23");
  EXPECT_EQ(pathName(".."), "%2E%2E");
  EXPECT_EQ(pathName("."), "%2E");
  EXPECT_EQ(pathName("a..b"), "a..b");
}

TEST(ManageDataDir, TheServiceFolderWhenItHoldsData) {
  const std::string sys = testing::TempDir("kelb-manage-sys"), mine = testing::TempDir("kelb-manage-mine");
  ::unsetenv("KELB_TAK_DATA");
  Args none, given;
  given.vals["data"] = mine;
  // No config.json: the ordinary default.
  EXPECT_EQ(manageDataDir(none, sys), dataDir(none));
  std::ofstream(fs::path(sys) / "config.json") << "{}";
  EXPECT_EQ(manageDataDir(none, sys), sys);
  EXPECT_EQ(manageDataDir(given, sys), mine);
  ::setenv("KELB_TAK_DATA", mine.c_str(), 1);
  EXPECT_EQ(manageDataDir(none, sys), mine);
  ::unsetenv("KELB_TAK_DATA");
  fs::remove_all(sys);
  fs::remove_all(mine);
}

struct PatchCase {
  std::vector<std::string> pairs;
  std::string sent;   // compact JSON; empty when refused
  std::string error;  // the refusal
};

TEST(ManageConfig, PairsBecomeOnePartialConfiguration) {
  auto settings = json::Parse(R"({"name": "KELB TAK", "allowAnonymous": true, "extraNames": ["a"],
      "ports": {"tls": 8089, "tcp": 8087}, "limits": {"maxUploadMB": 1024}, "nodeId": null,
      "rate": 0.5, "peers": [{"name": "p"}], "a": {"b": 0, "c": 0}, "filters": {"x": 1}})");
  ASSERT_TRUE(settings);
  const bjson::object& s = settings->as_object();
  const std::vector<PatchCase> cases = {
      {{"ports.tls", "8089"}, R"({"ports":{"tls":8089}})", ""},
      {{"Ports.TLS", "8090"}, R"({"ports":{"tls":8090}})", ""},
      {{"ports.tls", "-5"}, R"({"ports":{"tls":-5}})", ""},
      {{"ports.tls", "abc"}, "", "ports.tls: \"abc\" is not a number"},
      {{"ports.tls", "1e400"}, "", "ports.tls: \"1e400\" is not a number"},
      {{"ports.tls", "nan"}, "", "ports.tls: \"nan\" is not a number"},
      {{"ports.tls", "-inf"}, "", "ports.tls: \"-inf\" is not a number"},
      {{"ports.tls", "0x10"}, "", "ports.tls: \"0x10\" is not a number"},
      {{"ports.tls", ""}, "", "ports.tls: \"\" is not a number"},
      {{"limits.maxUploadMB", "9007199254740993"}, R"({"limits":{"maxUploadMB":9007199254740993}})", ""},
      {{"limits.maxUploadMB", "18446744073709551615"},
       R"({"limits":{"maxUploadMB":18446744073709551615}})",
       ""},
      {{"limits.maxUploadMB", "1.5"}, R"({"limits":{"maxUploadMB":1.5E0}})", ""},
      {{"rate", "2.25e1"}, R"({"rate":2.25E1})", ""},
      {{"allowAnonymous", "F"}, R"({"allowAnonymous":false})", ""},
      {{"allowAnonymous", "True"}, R"({"allowAnonymous":true})", ""},
      {{"allowAnonymous", "t"}, R"({"allowAnonymous":true})", ""},
      {{"allowAnonymous", "yes"}, "", "allowAnonymous: \"yes\" is not true or false"},
      {{"name", "Red Cell"}, R"({"name":"Red Cell"})", ""},
      {{"extraNames", "a, b,,"}, R"({"extraNames":["a","b"]})", ""},
      {{"extraNames", ""}, R"({"extraNames":[]})", ""},
      {{"extraNames", " [1, 2]"}, R"({"extraNames":[1,2]})", ""},
      {{"extraNames", "[1, "}, "", "?"},
      {{"nodeId", "x, y"}, R"({"nodeId":["x","y"]})", ""},
      {{"nodeId", "[true]"}, R"({"nodeId":[true]})", ""},
      {{"filters", "{\"y\": 2}"}, R"({"filters":{"y":2}})", ""},
      {{"filters", "{y"}, "", "filters: this setting needs a JSON value"},
      {{"peers.0.name", "x"}, "", "unknown setting \"peers.0.name\" (see 'kelb-tak config show')"},
      {{"x", "1"}, "", "unknown setting \"x\" (see 'kelb-tak config show')"},
      {{"ports.tls.x", "1"}, "", "unknown setting \"ports.tls.x\" (see 'kelb-tak config show')"},
      {{"a.b", "1", "a.c", "2"}, R"({"a":{"b":1,"c":2}})", ""},
      {{"a.b", "1", "A.B", "2"}, R"({"a":{"b":2}})", ""},
      {{"a.b", "1", "nope", "2"}, "", "unknown setting \"nope\" (see 'kelb-tak config show')"},
  };
  for (const auto& c : cases) {
    const std::string label = fmt::format("{}", fmt::join(c.pairs, " "));
    bjson::object partial;
    Status st = Ok();
    for (size_t i = 0; i + 1 < c.pairs.size() && st; i += 2) {
      auto p = patchFor(s, c.pairs[i], c.pairs[i + 1]);
      if (!p) {
        st = std::unexpected(p.error());
        break;
      }
      merge(partial, *p);
    }
    if (c.sent.empty()) {
      ASSERT_FALSE(st) << label;
      if (c.error != "?") {
        EXPECT_EQ(st.error().message(), c.error) << label;
      }
      continue;
    }
    ASSERT_TRUE(st) << label << ": " << st.error().message();
    EXPECT_EQ(bjson::serialize(partial), c.sent) << label;
  }
}

TEST(ManageConfig, PrintedSortedAndIndented) {
  auto v = json::Parse(R"({"b": {"z": [1, {"y": 2, "x": "t"}], "a": {}}, "a": true})");
  ASSERT_TRUE(v);
  EXPECT_EQ(settingsText(*v),
            "{\n  \"a\": true,\n  \"b\": {\n    \"a\": {},\n    \"z\": [\n      1,\n      {\n        \"x\": "
            "\"t\",\n"
            "        \"y\": 2\n      }\n    ]\n  }\n}\n");
  EXPECT_EQ(lookup(v->as_object(), "B.Z"), &v->as_object().at("b").as_object().at("z"));
  EXPECT_EQ(lookup(v->as_object(), "b.z.0"), nullptr);
}

}  // namespace
}  // namespace kelb::cmd
