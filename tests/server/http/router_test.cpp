/*
 * Checks request routing and the helpers around it on values built in memory, without a listener
 * or a socket. Patterns are parsed, added to a router and looked up by method and path, and the
 * match is compared with the pattern text stored as its value. The helper tests build a request by
 * hand and read back its decoded path, query, cookies, form fields and masked log target. The last
 * tests fill a route table and read the API document made from its recorded entries. Each test
 * makes its own router, table or requests, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "server/http/frame.hpp"
#include "server/http/openapi.hpp"
#include "server/http/router.hpp"
#include "server/http/routes.hpp"
#include "server/http/weblog.hpp"

namespace kelb::server {
namespace {

// Stores each pattern's own text as its value, so a test can tell which pattern won by comparing
// strings. The checks are EXPECT because ASSERT returns without a value and only compiles in a
// void function.
Router<std::string> build(std::initializer_list<const char*> patterns) {
  Router<std::string> r;
  for (const char* p : patterns) {
    auto parsed = Pattern::Parse(p);
    EXPECT_TRUE(parsed) << p;
    EXPECT_TRUE(r.Add(*parsed, p)) << p;
  }
  return r;
}

TEST(Router, PicksTheMostSpecificPattern) {
  // The order here is deliberately not one of precedence: "/api/users/{name}" comes before
  // "/api/users/me", and the literal must still win for /api/users/me.
  auto r = build({"GET /api/users/{name}", "GET /api/users/me", "/api/", "GET /api/users/{name}/tokens/{id}",
                  "/plugins/{name}/{rest...}", "GET /files/{$}", "GET /files/", "/", "GET /{$}",
                  "POST /api/users/{name}", "PUT /Marti/api/plugins/{name}/submit/result",
                  "/Marti/api/plugins/{name}/submit"});
  struct Case {
    const char* method;
    const char* path;
    const char* want;  // nullptr: no match
    std::vector<std::pair<std::string, std::string>> params;
  };
  // Falling back is part of the contract. DELETE /api/users/bob fits the path of the GET and POST
  // patterns but not their methods, so the methodless "/api/" takes it instead of a mismatch being
  // reported. "/plugins/p1" has no slash after the name, so the {rest...} pattern does not apply
  // and "/" answers, while "/plugins/p1/" matches with an empty rest. In "a%2Fb" the escaped slash
  // does not split the segment; it is decoded only in the value, giving "a/b".
  std::vector<Case> cases = {
      {"GET", "/api/users/me", "GET /api/users/me", {}},
      {"GET", "/api/users/bob", "GET /api/users/{name}", {{"name", "bob"}}},
      {"HEAD", "/api/users/bob", "GET /api/users/{name}", {{"name", "bob"}}},
      {"POST", "/api/users/bob", "POST /api/users/{name}", {{"name", "bob"}}},
      {"DELETE", "/api/users/bob", "/api/", {}},
      {"GET", "/api/users/bob/tokens/7", "GET /api/users/{name}/tokens/{id}", {{"name", "bob"}, {"id", "7"}}},
      {"GET", "/api/other/x/y", "/api/", {}},
      {"GET", "/api/users/a%2Fb", "GET /api/users/{name}", {{"name", "a/b"}}},
      {"POST", "/plugins/p1/a/b/c", "/plugins/{name}/{rest...}", {{"name", "p1"}, {"rest", "a/b/c"}}},
      {"GET", "/plugins/p1/", "/plugins/{name}/{rest...}", {{"name", "p1"}, {"rest", ""}}},
      {"GET", "/plugins/p1", "/", {}},
      {"GET", "/files/", "GET /files/{$}", {}},
      {"GET", "/files/a.txt", "GET /files/", {}},
      {"GET", "/", "GET /{$}", {}},
      {"POST", "/", "/", {}},
      {"GET", "/anything/else", "/", {}},
      {"PUT",
       "/Marti/api/plugins/x/submit/result",
       "PUT /Marti/api/plugins/{name}/submit/result",
       {{"name", "x"}}},
      {"PATCH", "/Marti/api/plugins/x/submit", "/Marti/api/plugins/{name}/submit", {{"name", "x"}}},
  };
  for (const auto& c : cases) {
    auto m = r.Find(c.method, c.path);
    // Must be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(m.value, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(*m.value, c.want) << c.method << " " << c.path;
    // The parameters are compared as a sequence, so they must come in the pattern's order from
    // left to right.
    EXPECT_EQ(m.params, c.params) << c.method << " " << c.path;
  }
}

TEST(Router, ReportsMethodMismatchAndNoMatch) {
  auto r = build({"GET /a/{x}", "DELETE /a/{x}", "POST /b"});
  // No pattern here covers PUT by a wider path, so the result holds no value but says that the
  // path itself is known. HEAD is among the allowed methods although only GET was added, because a
  // GET pattern answers it too.
  auto m = r.Find("PUT", "/a/1");
  EXPECT_EQ(m.value, nullptr);
  EXPECT_TRUE(m.methodMismatch);
  EXPECT_NE(std::find(m.allowed.begin(), m.allowed.end(), "GET"), m.allowed.end());
  EXPECT_NE(std::find(m.allowed.begin(), m.allowed.end(), "HEAD"), m.allowed.end());
  EXPECT_NE(std::find(m.allowed.begin(), m.allowed.end(), "DELETE"), m.allowed.end());
  EXPECT_EQ(r.Find("GET", "/a/").value, nullptr);  // a path value is never empty
  // A plain wildcard takes exactly one segment; only the {rest...} form spans several.
  EXPECT_EQ(r.Find("GET", "/a/1/2").value, nullptr);
  // An unknown path must leave the flag unset, which is what tells a wrong method from a path that
  // does not exist.
  EXPECT_FALSE(r.Find("GET", "/c").methodMismatch);
  EXPECT_EQ(r.Find("HEAD", "/b").value, nullptr);  // HEAD only rides on GET
}

TEST(Router, RejectsBadAndConflictingPatterns) {
  // In turn: no leading slash, a method without a path, an unclosed brace, a wildcard filling only
  // part of a segment, {x...} and {$} before the end, an empty segment, a repeated name, a name
  // starting with a digit, and a method with a character HTTP does not allow in one.
  for (const char* bad : {"api/x", "GET  ", "/a/{x", "/a/b{x}", "/a/{x...}/b", "/a/{$}/b", "/a//b",
                          "/{x}/{x}", "/a/{1x}", "G@T /a"}) {
    EXPECT_FALSE(Pattern::Parse(bad)) << bad;
  }
  Router<int> r;
  ASSERT_TRUE(r.Add(*Pattern::Parse("GET /a/{x}"), 1));
  // Wildcard names do not tell patterns apart: {x} and {y} match the same paths, so the second GET
  // is refused. Another method, or no method at all, makes a distinct pattern and is accepted
  // below.
  auto again = r.Add(*Pattern::Parse("GET /a/{y}"), 2);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("conflicts"), std::string::npos);
  EXPECT_TRUE(r.Add(*Pattern::Parse("POST /a/{y}"), 3));
  EXPECT_TRUE(r.Add(*Pattern::Parse("/a/{y}"), 4));
}

TEST(Router, CleansPaths) {
  // nullopt means the path is already clean; a value is the cleaned path to use in its place.
  EXPECT_EQ(cleanPath("/a/b"), std::nullopt);
  EXPECT_EQ(cleanPath("/a/b/"), std::nullopt);
  EXPECT_EQ(cleanPath("/"), std::nullopt);
  EXPECT_EQ(cleanPath("/a//b"), "/a/b");
  EXPECT_EQ(cleanPath("/a/./b"), "/a/b");
  EXPECT_EQ(cleanPath("/a/../b"), "/b");
  // Escaped dots count as dots in either letter case. The first pair removes "x", the second
  // "plugins", which leaves "/etc".
  EXPECT_EQ(cleanPath("/plugins/x/%2e%2e/%2E%2E/etc"), "/etc");
  EXPECT_EQ(cleanPath("/a/.."), "/");
  // A trailing ".." names a directory, so the slash after "a" stays.
  EXPECT_EQ(cleanPath("/a/b/.."), "/a/");
  EXPECT_EQ(cleanPath("/a%2Fb/c"), std::nullopt);  // an escaped slash stays inside its segment
}

Request makeRequest(boost::beast::http::verb m, std::string target, std::string body = {}) {
  Request r;
  r.method(m);
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  r.target(target);
  r.version(11);
  r.body() = std::move(body);
  return r;
}

TEST(Helpers, PathSegments) {
  using V = std::vector<std::string>;
  auto r = makeRequest(boost::beast::http::verb::get, "/Marti/api/files/a%20b/%zz/c/?x=1");
  // Segments are decoded one by one: "a%20b" becomes "a b", while the invalid escape "%zz" is kept
  // as it came. The trailing slash adds no empty segment and the query is left out.
  EXPECT_EQ(pathSegments(r, "/Marti/api/"), (V{"files", "a b", "%zz", "c"}));
  // A prefix that does not match is not an error; the whole path is split instead.
  EXPECT_EQ(pathSegments(r, "/other/"), (V{"Marti", "api", "files", "a b", "%zz", "c"}));
  auto empty = makeRequest(boost::beast::http::verb::get, "/Marti/api/");
  EXPECT_TRUE(pathSegments(empty, "/Marti/api").empty());
}

TEST(Helpers, QueryAndCookies) {
  auto r = makeRequest(boost::beast::http::verb::get, "/x?a=1&b=two+words&a=3&c=%41%2B&bad=%zz");
  // The first of several values wins, so a=3 is not seen.
  EXPECT_EQ(r.query("a"), "1");
  EXPECT_EQ(r.query("b"), "two words");
  EXPECT_EQ(r.query("c"), "A+");
  // A value that cannot be decoded looks the same to the caller as a missing one.
  EXPECT_EQ(r.query("bad"), std::nullopt);
  EXPECT_EQ(r.query("none"), std::nullopt);
  r.set("Cookie", "x=1; kelb_tak_session=abc; y=\"q\"");
  EXPECT_EQ(r.cookie("kelb_tak_session"), "abc");
  EXPECT_EQ(r.cookie("y"), "q");
  EXPECT_EQ(r.cookie("z"), std::nullopt);
  // The target may be a full URL, as sent to a proxy; scheme, host and port must not end up in the
  // path.
  auto abs = makeRequest(boost::beast::http::verb::get, "http://host:8080/p/q?z=9");
  EXPECT_EQ(abs.path(), "/p/q");
  EXPECT_EQ(abs.query("z"), "9");
}

TEST(Helpers, FormAsQueryMergesBodyFirstAndKeepsQueryOnFailure) {
  std::string seen;
  Handler h = formAsQuery([&](Request& r, Response&) { seen = std::string(r.rawQuery()); });
  Response w;
  auto r = makeRequest(boost::beast::http::verb::post, "/x?b=q1&a=q", "b=body+1&c=%E2%82%AC");
  r.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  h(r, w);
  // Keys are sorted, and for a shared key the body's value goes before the query's. As query()
  // returns the first value, the wrapped handler reads b as "body 1", not "q1".
  EXPECT_EQ(seen, "a=q&b=body+1&b=q1&c=%E2%82%AC");
  EXPECT_EQ(r.rawQuery(), "b=q1&a=q");  // what the access log sees afterwards

  // The "a=" in front puts the body two bytes over kFormLimit.
  auto big = makeRequest(boost::beast::http::verb::post, "/x?k=v", "a=" + std::string(kFormLimit, 'x'));
  big.set("Content-Type", "application/x-www-form-urlencoded");
  h(big, w);
  EXPECT_EQ(seen, "k=v");  // a body past the cap is not read as a form

  auto get = makeRequest(boost::beast::http::verb::get, "/x?z=1&y=2", "ignored=1");
  h(get, w);
  // The body of this GET is left out, but the query still reaches the handler sorted by key.
  EXPECT_EQ(seen, "y=2&z=1");
}

TEST(Helpers, EnvelopeMemberOrder) {
  auto o = envelope("n1", "Mission", boost::json::array{1, 2});
  // Compared as text because equality of JSON objects ignores member order.
  EXPECT_EQ(boost::json::serialize(o),
            R"({"data":[1,2],"messages":[],"nodeId":"n1","type":"Mission","version":"3"})");
}

TEST(Helpers, AccessLogMasksSecrets) {
  auto r = makeRequest(boost::beast::http::verb::get,
                       "/api/x?a=1&token=s3cret&Access_Token=t&password=p&b&refresh_token=r&client_secret=c");
  std::string t = maskedTarget(r);
  // Names are matched without regard to case but keep their spelling, and "b", which has no value,
  // passes unchanged.
  EXPECT_EQ(t,
            "/api/x?a=1&token=REDACTED&Access_Token=REDACTED&password=REDACTED&b&refresh_token=REDACTED&"
            "client_secret=REDACTED");
  EXPECT_EQ(t.find("s3cret"), std::string::npos);

  // A camera URL keeps its scheme and host, never its user information;
  // URLs without it stay as they came.
  auto cam = makeRequest(boost::beast::http::verb::post,
                         "/Marti/vcu?address=rtsp%3A%2F%2Fviewer%3Acam-pw%40cam.local%3A554%2Flive&"
                         "url=http://u:p2@h/x?q=a@b&plain=rtsp%3A%2F%2Fcam.local%2Fa%40b");
  std::string c = maskedTarget(cam);
  EXPECT_EQ(c.find("cam-pw"), std::string::npos) << c;
  EXPECT_EQ(c.find("p2"), std::string::npos) << c;
  EXPECT_NE(c.find("REDACTED"), std::string::npos) << c;
  EXPECT_NE(c.find("cam.local"), std::string::npos) << c;
  // The "%40" here comes after the host's slash, so it belongs to the path and does not mark user
  // information.
  EXPECT_NE(c.find("&plain=rtsp%3A%2F%2Fcam.local%2Fa%40b"), std::string::npos) << c;
}

TEST(OpenAPI, DescribesEveryRecordedRoute) {
  RouteTable t;
  auto noop = [](Request&, Response&) {};
  t.add(Access::Public, "GET /Marti/api/version", noop, {.name = "martiVersion"});
  t.add(Access::Client, "GET /Marti/api/missions/{name}", noop, {.name = "missionGet"});
  t.add(Access::Admin, "DELETE /api/users/{name}", noop);
  t.add(Access::User, "/plugins/{name}/{rest...}", noop);
  // Routes added with handle() are served but not recorded, so "/hidden/" must be missing below.
  // document() does the reverse and records an entry without a handler.
  t.handle("/hidden/", noop);
  t.document(Access::Client, "GET /Marti/api/missions/{name}/log", "missionLog");
  EXPECT_TRUE(t.errors().empty());
  auto doc = openAPIDocument(t.docs(), "1.2.3");
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  EXPECT_EQ(doc.at("info").at("title"), "KELB TAK API");
  EXPECT_EQ(doc.at("info").at("version"), "1.2.3");
  const auto& paths = doc.at("paths").as_object();
  // Four paths from add() and one from document().
  EXPECT_EQ(paths.size(), 5u);
  EXPECT_FALSE(paths.contains("/hidden/"));
  const auto& v = paths.at("/Marti/api/version").at("get").as_object();
  // A public route carries no x-access member at all, rather than one saying "public".
  EXPECT_FALSE(v.contains("x-access"));
  EXPECT_EQ(v.at("tags").at(0), "Marti");
  EXPECT_EQ(v.at("summary"), "martiVersion");
  const auto& m = paths.at("/Marti/api/missions/{name}").at("get").as_object();
  EXPECT_EQ(m.at("x-access"), "client");
  EXPECT_EQ(m.at("parameters").at(0).at("in"), "path");
  EXPECT_EQ(m.at("parameters").at(0).at("name"), "name");
  const auto& d = paths.at("/api/users/{name}").at("delete").as_object();
  EXPECT_EQ(d.at("x-access"), "admin");
  EXPECT_EQ(d.at("tags").at(0), "users");
  // The document drops the dots of {rest...}, so lookups must use "{rest}".
  EXPECT_EQ(paths.at("/plugins/{name}/{rest}").at("post").at("x-access"), "user");
  EXPECT_EQ(paths.at("/Marti/api/missions/{name}/log").at("get").at("x-access"), "client");
  EXPECT_FALSE(doc.contains("tags"));

  std::string y = toYAML(doc);
  EXPECT_NE(y.find("\"openapi\": \"3.1.0\"\n"), std::string::npos);
  EXPECT_NE(y.find("\"x-access\": \"admin\""), std::string::npos);
  EXPECT_NE(y.find("- \"name\": \"name\"\n"), std::string::npos);
}

// A route for any method is listed under the methods it declares, or
// under every method.
TEST(OpenAPI, MethodsOfAnyMethodRoutes) {
  RouteTable main;
  auto noop = [](Request&, Response&) {};
  main.add(Access::User, "/relay/{rest...}", noop);
  main.add(Access::User, "/form", noop, {.name = "form", .methods = {"GET", "POST"}});
  main.document(Access::Admin, "/dispatched/{id}", "dispatched", {"PUT", "DELETE"});
  main.add(Access::Client, "GET /shared", noop, {.name = "mainShared"});
  ASSERT_TRUE(main.errors().empty());
  auto methodsOf = [](const boost::json::object& paths, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& kv : paths.at(path).as_object()) out.emplace_back(kv.key());
    return out;
  };
  using V = std::vector<std::string>;
  auto doc = openAPIDocument(main.docs(), "1");
  const auto& paths = doc.at("paths").as_object();
  // These eight are the methods an OpenAPI path item can hold, which is why CONNECT is not among
  // them.
  EXPECT_EQ(methodsOf(paths, "/relay/{rest}"),
            (V{"delete", "get", "head", "options", "patch", "post", "put", "trace"}));
  EXPECT_EQ(methodsOf(paths, "/form"), (V{"get", "post"}));
  // Declared as PUT, DELETE but listed alphabetically, so the output does not depend on the order
  // of declaration.
  EXPECT_EQ(methodsOf(paths, "/dispatched/{id}"), (V{"delete", "put"}));
  EXPECT_EQ(paths.at("/dispatched/{id}").at("put").at("x-access"), "admin");
  // HEAD is not listed for a GET route, although the router would answer it.
  EXPECT_EQ(methodsOf(paths, "/shared"), (V{"get"}));
}

}  // namespace
}  // namespace kelb::server
