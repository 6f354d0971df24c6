// Refusals that repeat a value of the request, on a running server driven
// with curl: whatever bytes a path or query value holds, the answer shows it
// between double quotes with quotes, backslashes, control characters and
// broken UTF-8 escaped, in a text or JSON answer that no browser takes for a
// page.
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "fixture.hpp"

namespace kelb::server::test {
namespace {

class ErrorTexts : public MartiServer {};

// Every byte but the unreserved ones percent-encoded, so that the server
// decodes exactly the bytes of v.
std::string escaped(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

TEST_F(ErrorTexts, ValuesOfTheRequestAreQuoted) {
  // A file of alice's, for the route that names one of its fields.
  const std::string file = (fs::path(root_) / "up.bin").string();
  std::ofstream(file, std::ios::binary) << "content";
  auto up = get("/Marti/sync/upload?name=a.txt", "alice", {"-F", "assetfile=@" + file});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string uid(parse(up.body).at("UID").as_string());

  const std::vector<std::string> values = {
      std::string("\0", 1),
      "a\x01"
      "b\x1b[31mred",
      "\xff\xfe\xc3",
      "say \"hi\" \\ back",
      "<script>alert(1)</script>",
      "line\r\nSet-Cookie: x=y",
      "\x7f\xc2\x85\xe2\x80\xa8",
  };
  struct Route {
    std::string method, user, target;  // target: {} stands for the value
    std::string body;
    int status;
    std::string prefix;  // the text before the quoted value
    std::string member;  // the JSON member holding the text; empty for a text answer
    bool trims = false;  // the route trims white space off the value (a list item)
  };
  const std::vector<Route> routes = {
      {"PUT", "alice", "/Marti/api/sync/metadata/" + uid + "/{}", "x", 400, "unknown metadata field ", ""},
      {"GET", "alice", "/Marti/GetCotData?uid={}", "", 404, "no event for uid ", ""},
      {"GET", "alice", "/Marti/api/cot/xml/{}", "", 404, "no event found for uid ", "error"},
      {"GET", "alice", "/Marti/api/iconseturl/{}", "", 404, "Invalid request: uid: ", "data"},
      {"PUT", "alice", "/Marti/api/missions/m?group={}", "", 404, "group not found: ", "error", true},
      {"GET", "admin", "/api/server-plugins/{}/logs", "", 404, "no server plugin named ", "error"},
  };
  for (const Route& rt : routes) {
    for (const std::string& v : values) {
      std::string target = rt.target;
      target.replace(target.find("{}"), 2, escaped(v));
      SCOPED_TRACE(rt.method + " " + target);
      const std::string user = rt.user == "admin" ? admin_ : rt.user;
      auto r = rt.method == "GET" ? get(target, user, {"--path-as-is"})
                                  : send(rt.method, target, user, rt.body, {"--path-as-is"});
      EXPECT_EQ(r.status, rt.status) << r.body;
      // No browser renders the answer as a page.
      const std::string type = r.headers["content-type"];
      EXPECT_TRUE(type.starts_with(rt.member.empty() ? "text/plain" : "application/json")) << type;
      EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
      // One line of valid UTF-8, no control byte but the JSON's line end.
      std::string_view body = r.body;
      if (!rt.member.empty() && body.ends_with('\n')) body.remove_suffix(1);
      EXPECT_TRUE(utf8::Valid(body)) << r.body;
      for (unsigned char c : body)
        EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << int(c) << " in " << r.body;
      // The value is there whole, quoted, and cannot end the quotes early.
      std::string text = r.body;
      if (!rt.member.empty()) {
        auto j = parse(r.body);
        ASSERT_TRUE(j.is_object()) << r.body;
        text = std::string(j.at(rt.member).as_string());
      }
      const std::string quoted = quoteText(rt.trims ? utf8::TrimSpace(v) : std::string_view(v));
      EXPECT_TRUE(text.starts_with(rt.prefix + quoted)) << text;
    }
  }
}

}  // namespace
}  // namespace kelb::server::test
