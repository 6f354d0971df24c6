// The mission dispatcher over real requests (curl against the HTTP frame)
// with a table of stub handlers that answer with their name and the path
// values they were given: every row of the routing rules, the unknown
// answers, the guard, hostile segments and the API description.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "../http/support.hpp"
#include "server/http/frame.hpp"
#include "server/marti/mission_router.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server::test {
namespace {

namespace bj = boost::json;

// Each X(name) names one handler member. The macro passed in as X decides what is generated per
// name, and the fixture expands the list once to fill the handler table. A name dropped from this
// list leaves its member unset, and the router then answers that route as an unknown endpoint.
#define KELB_MISSION_HANDLERS(X)                                                                            \
  X(missionList)                                                                                            \
  X(missionCreate)                                                                                          \
  X(missionGet) X(missionDelete) X(missionSubscribe) X(missionSubscription) X(missionUnsubscribe)           \
      X(missionSubscriptions) X(missionRoles) X(missionMyRole) X(missionSetRole) X(missionAllSubscriptions) \
          X(missionContentsAdd) X(missionContentsRemove) X(missionContentsPackage) X(missionChanges)        \
              X(missionCoT) X(missionKML) X(missionLogs) X(missionLogCreate) X(missionLogDelete)            \
                  X(missionLogGet) X(missionAllLogs) X(missionKeywords) X(missionPassword)                  \
                      X(missionExpiration) X(missionSetParent) X(missionParent) X(missionChildren)          \
                          X(missionInvite) X(missionUninvite) X(missionInvitations) X(missionContacts)      \
                              X(excheckTemplateMission) X(missionMapLayerSave) X(missionMapLayerDelete)     \
                                  X(missionDeleteByQuery) X(missionProperties) X(missionContentsList)       \
                                      X(missionSend) X(missionCopy) X(missionAccessToken)                   \
                                          X(missionItemKeywords) X(missionLayers)                           \
                                              X(missionAllSubscriptionsGUID) X(missionExternalData)         \
                                                  X(missionExternalDataChanged) X(missionArchive)           \
                                                      X(missionSetSubscriptionRoles) X(missionFeedAdd)      \
                                                          X(missionFeedDelete) X(missionFeedList)           \
                                                              X(missionMapLayerList)

// The returned handler outlives this call, so it captures the name by value. It answers 200 with a
// JSON object of three strings, which lets a test see which handler ran, which path values it got
// and which body reached it.
Handler stub(std::string name) {
  return [name](Request& r, Response& w) {
    bj::object o;
    o["handler"] = name;
    std::string params;
    // Path values are joined in iteration order with repeated keys kept, so the text also checks
    // order and duplicates: /M/layers/L1/name becomes "name=M;rest=L1;rest=name;".
    for (const auto& [k, v] : r.params) params += k + "=" + v + ";";
    o["params"] = params;
    o["body"] = r.body();
    writeJSON(w, 200, bj::value(std::move(o)));
  };
}

// GoogleTest builds a new fixture for each test, so each test has its own server, port and handler
// table, and changes do not leak from one test to the next.
struct MissionRouterTest : ::testing::Test {
  std::unique_ptr<Harness> h = std::make_unique<Harness>();
  int port = 0;

  // The order matters: users and dependencies are filled in first, then the routes go into the
  // table, then the server starts with that table, and only then is there a port for requests to
  // use.
  void SetUp() override {
    // alice and root differ in password and in the flag. The flag is what gets root past the
    // administrators' listing, where alice receives 403.
    h->ids.users["alice"] = {"pw", false};
    h->ids.users["root"] = {"rootpw", true};
    auto d = std::make_shared<MissionRouterDeps>();
// #n turns the member name into text, so X(missionGet) becomes d->handlers.missionGet =
// stub("missionGet") and the answer carries the very name that the routing table expects.
#define KELB_STUB(n) d->handlers.n = stub(#n);
    KELB_MISSION_HANDLERS(KELB_STUB)
#undef KELB_STUB
    Harness* hp = h.get();
    // The lambdas hold a plain pointer because the fixture alone owns the harness, so they must
    // not be called after h is gone. hp->frame is looked up when a request arrives, not when the
    // lambda is made.
    d->guard = [hp](Request& r, Response& w) { return hp->frame->guard(Access::Client, r, w); };
    d->unknown = [hp](Response& w, const Request& r) { hp->frame->martiUnknown(w, r); };
    // Two GUIDs have a mission and all others give nullopt, so both outcomes can be tested:
    // guid/G1 yields "guid=G1;name=alpha;" while guid/nobody yields "guid=nobody;" alone. P9
    // serves the parent routes, where the name found replaces the GUID.
    d->guidName = [](std::string_view guid) -> std::optional<std::string> {
      if (guid == "G1") return "alpha";
      if (guid == "P9") return "parent mission";
      return std::nullopt;
    };
    // Kept so that a test can copy the filled table, change the copy and call the router directly.
    deps = d;
    auto table = std::make_shared<RouteTable>();
    missionRouterRoutes(*table, d);
    h->start(table);
    port = h->listen("http");
  }

  // Sends one request through the curl program. --path-as-is stops curl from collapsing dot
  // segments, so the server sees the path as written. An empty body means that neither a body nor
  // a content type is added. Any other body is labelled JSON, including the form text in one of
  // the routing rows.
  CurlResult call(const std::string& method, const std::string& path, const std::string& body = "",
                  bool signedIn = true, const std::string& user = "alice:pw") {
    std::vector<std::string> args{"-X", method, "--path-as-is"};
    // Without -u the request carries no credentials at all, which is how the guard's 401 is
    // provoked.
    if (signedIn) args.insert(args.end(), {"-u", user});
    if (!body.empty())
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    // The URL comes last, after the options that were added conditionally.
    args.push_back(h->url(port, path));
    return curl(args);
  }

  std::shared_ptr<MissionRouterDeps> deps;
};

// Text that is not JSON, or JSON that is not an object, gives an empty object. The caller's
// comparisons then fail with a readable mismatch instead of an exception ending the test.
bj::object parseObject(const std::string& s) {
  boost::system::error_code ec;
  auto v = bj::parse(s, ec);
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

// A member as text ("" when absent or not a string).
std::string text(const bj::object& o, std::string_view key) {
  // if_contains gives a null pointer for a missing key, so the lookup neither throws nor adds a
  // member.
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Each row is sent as a real request. A row with a handler name must come back from that stub with
// the same path values and body, and a row without one must get the 404 answer.
TEST_F(MissionRouterTest, RoutesEveryRowToItsHandler) {
  struct Case {
    // The body matters for POST on /M/subscription: a JSON array, even after a leading blank, goes
    // to missionSetSubscriptionRoles, while an object or form text goes to missionSubscribe. The
    // other rows leave it empty.
    std::string method, path, body;
    std::string handler;  // "" for the unknown-endpoint answer
    std::string params;   // the path values, in the order they were set
  };
  const std::string p = "/Marti/api/missions";
  // The rows pin where fixed words win over mission names. GET on /invitations lists invitations,
  // but POST there creates a mission called "invitations". "all" is a prefix only when a known
  // listing follows, so GET /all is a mission named "all" and /all/contents is unknown.
  // exchecktemplates and ExCheckTemplates are both recognised, while ExcheckTemplates is taken as
  // a mission name. Keep such neighbouring rows together when a rule changes.
  const std::vector<Case> cases = {
      {"GET", p, "", "missionList", ""},
      {"GET", p + "/", "", "missionList", ""},
      {"DELETE", p + "?guid=x", "", "missionDeleteByQuery", ""},
      {"PUT", p, "", "", ""},
      {"GET", p + "/invitations", "", "missionInvitations", ""},
      {"POST", p + "/invitations", "", "missionCreate", "name=invitations;"},
      {"GET", p + "/all/subscriptions/guid", "", "missionAllSubscriptionsGUID", ""},
      {"GET", p + "/all/logs", "", "missionAllLogs", ""},
      {"GET", p + "/all/invitations", "", "missionInvitations", ""},
      {"GET", p + "/all/subscriptions", "", "missionAllSubscriptions", ""},
      {"GET", p + "/all/contents", "", "", ""},
      {"GET", p + "/all", "", "missionGet", "name=all;"},
      {"PUT", p + "/all", "", "missionCreate", "name=all;"},
      {"DELETE", p + "/all", "", "missionDelete", "name=all;"},
      {"POST", p + "/logs/entries", "", "missionLogCreate", ""},
      {"PUT", p + "/logs/entries", "", "missionLogCreate", ""},
      {"GET", p + "/logs/entries/e1", "", "missionLogGet", "id=e1;"},
      {"DELETE", p + "/logs/entries/e1", "", "missionLogDelete", "id=e1;"},
      {"PUT", p + "/logs/entries/e1", "", "", ""},
      {"GET", p + "/logs/entries", "", "", ""},
      {"GET", p + "/exchecktemplates", "", "excheckTemplateMission", ""},
      {"PUT", p + "/ExCheckTemplates", "", "excheckTemplateMission", ""},
      {"GET", p + "/ExcheckTemplates", "", "missionGet", "name=ExcheckTemplates;"},
      // By GUID: the name joins when a mission has the GUID.
      {"GET", p + "/guid/G1/changes", "", "missionChanges", "guid=G1;name=alpha;"},
      {"GET", p + "/guid/G1", "", "missionGet", "guid=G1;name=alpha;"},
      {"PUT", p + "/guid/G1", "", "", ""},
      {"POST", p + "/guid/G1", "", "", ""},
      {"DELETE", p + "/guid/G1", "", "missionDelete", "guid=G1;name=alpha;"},
      {"GET", p + "/guid/nobody/cot", "", "missionCoT", "guid=nobody;"},
      {"GET", p + "/guid", "", "", ""},
      {"PATCH", p + "/M", "", "", ""},
      {"GET", p + "/M/cot", "", "missionCoT", "name=M;"},
      {"GET", p + "/M/kml", "", "missionKML", "name=M;"},
      {"GET", p + "/M/log", "", "missionLogs", "name=M;"},
      {"PUT", p + "/M/role", "", "missionSetRole", "name=M;"},
      {"GET", p + "/M/role", "", "missionMyRole", "name=M;"},
      {"POST", p + "/M/send", "", "missionSend", "name=M;"},
      {"GET", p + "/M/send", "", "", ""},
      {"PUT", p + "/M/copy", "", "missionCopy", "name=M;"},
      {"GET", p + "/M/copy", "", "", ""},
      {"POST", p + "/M/feed", "", "missionFeedAdd", "name=M;"},
      {"PUT", p + "/M/feeds", "", "missionFeedAdd", "name=M;"},
      {"DELETE", p + "/M/feed/f1", "", "missionFeedDelete", "name=M;uid=f1;"},
      {"GET", p + "/M/feeds", "", "missionFeedList", "name=M;"},
      {"GET", p + "/M/feed/f1", "", "", ""},
      {"GET", p + "/M/token", "", "missionAccessToken", "name=M;"},
      {"DELETE", p + "/M/invite/userName/bob", "", "missionUninvite", "name=M;type=userName;invitee=bob;"},
      {"PUT", p + "/M/invite/userName/bob", "", "missionInvite", "name=M;type=userName;invitee=bob;"},
      {"POST", p + "/M/invite", "", "missionInvite", "name=M;"},
      {"PUT", p + "/M/invite", "", "", ""},
      {"GET", p + "/M/layers/L1/name", "", "missionLayers", "name=M;rest=L1;rest=name;"},
      {"GET", p + "/M/layers", "", "missionLayers", "name=M;"},
      {"PUT", p + "/M/parent/guid/P9", "", "missionSetParent", "name=M;parent=parent mission;"},
      {"PUT", p + "/M/parent/guid/unknown", "", "missionSetParent", "name=M;parent=unknown;"},
      {"PUT", p + "/M/parent/P", "", "missionSetParent", "name=M;parent=P;"},
      {"GET", p + "/M/parent/guid/P9", "", "missionParent", "name=M;"},
      {"DELETE", p + "/M/parent", "", "missionSetParent", "name=M;"},
      {"GET", p + "/M/parent", "", "missionParent", "name=M;"},
      {"GET", p + "/M/archive", "", "missionArchive", "name=M;"},
      {"GET", p + "/M/changes", "", "missionChanges", "name=M;"},
      {"GET", p + "/M/children", "", "missionChildren", "name=M;"},
      {"GET", p + "/M/contacts", "", "missionContacts", "name=M;"},
      {"PUT", p + "/M/contents/missionpackage", "", "missionContentsPackage", "name=M;"},
      {"GET", p + "/M/contents/missionpackage", "", "missionContentsList", "name=M;"},
      {"POST", p + "/M/contents", "", "missionContentsAdd", "name=M;"},
      {"DELETE", p + "/M/contents", "", "missionContentsRemove", "name=M;"},
      {"GET", p + "/M/contents", "", "missionContentsList", "name=M;"},
      {"PATCH", p + "/M/contents", "", "", ""},
      {"DELETE", p + "/M/keywords/k1", "", "missionKeywords", "name=M;keyword=k1;"},
      {"PUT", p + "/M/keywords", "", "missionKeywords", "name=M;"},
      {"PUT", p + "/M/password", "", "missionPassword", "name=M;"},
      {"POST", p + "/M/maplayers", "", "missionMapLayerSave", "name=M;"},
      {"DELETE", p + "/M/maplayers/m1", "", "missionMapLayerDelete", "name=M;uid=m1;"},
      {"GET", p + "/M/maplayers", "", "missionMapLayerList", "name=M;"},
      {"GET", p + "/M/maplayers/m1", "", "", ""},
      {"PUT", p + "/M/expiration", "", "missionExpiration", "name=M;"},
      {"GET", p + "/M/properties", "", "missionProperties", "name=M;"},
      {"DELETE", p + "/M/properties/a", "", "missionProperties", "name=M;key=a;"},
      {"DELETE", p + "/M/properties/a/b", "", "", ""},
      {"GET", p + "/guid/G1/properties/k", "", "missionProperties", "guid=G1;name=alpha;key=k;"},
      {"GET", p + "/M/invitations", "", "missionInvitations", "name=M;"},
      {"POST", p + "/M/externaldata/x1/change", "", "missionExternalDataChanged", "name=M;id=x1;"},
      {"DELETE", p + "/M/externaldata/x1", "", "missionExternalData", "name=M;id=x1;"},
      {"POST", p + "/M/externaldata", "", "missionExternalData", "name=M;"},
      {"GET", p + "/M/externaldata/x1/change", "", "", ""},
      {"POST", p + "/M/subscription", " [ {\"clientUid\":\"a\"} ]", "missionSetSubscriptionRoles", "name=M;"},
      {"POST", p + "/M/subscription", "{\"uid\":\"a\"}", "missionSubscribe", "name=M;"},
      {"POST", p + "/M/subscription", "uid=a&password=b", "missionSubscribe", "name=M;"},
      {"PUT", p + "/M/subscription", "", "missionSubscribe", "name=M;"},
      {"GET", p + "/M/subscription", "", "missionSubscription", "name=M;"},
      {"DELETE", p + "/M/subscription", "", "missionUnsubscribe", "name=M;"},
      {"GET", p + "/M/subscriptions/roles", "", "missionRoles", "name=M;"},
      {"GET", p + "/M/subscriptions", "", "missionSubscriptions", "name=M;"},
      {"PUT", p + "/M/uid/u1/keywords", "", "missionItemKeywords", "name=M;kind=uid;item=u1;"},
      {"DELETE", p + "/M/content/h1/keywords", "", "missionItemKeywords", "name=M;kind=content;item=h1;"},
      {"GET", p + "/M/uid/u1/keywords", "", "", ""},
      {"GET", p + "/M/nothing", "", "", ""},
      // An encoded slash stays inside one segment.
      {"GET", p + "/a%2Fb/changes", "", "missionChanges", "name=a/b;"},
      {"GET", p + "/Op%20North", "", "missionGet", "name=Op North;"},
  };
  for (const Case& c : cases) {
    // The expectations do not stop the loop, so a failure needs the method and path of its row to
    // be identifiable.
    SCOPED_TRACE(c.method + " " + c.path);
    // The administrators' listing is refused to others on the header.
    const bool admin = c.path.ends_with("/all/subscriptions/guid");
    // This row is sent twice: first as alice, who must be refused, then as root below, so that the
    // routing itself can be checked.
    if (admin) EXPECT_EQ(call(c.method, c.path, c.body).status, 403);
    CurlResult res = call(c.method, c.path, c.body, true, admin ? "root:rootpw" : "alice:pw");
    auto o = parseObject(res.body);
    if (c.handler.empty()) {
      EXPECT_EQ(res.status, 404) << res.body;
      EXPECT_EQ(text(o, "type"), "error") << res.body;
      // The unknown answer quotes the path without its query. When there is no '?', find returns
      // npos and substr keeps the whole path, so PUT on the bare prefix expects "not implemented:
      // PUT /Marti/api/missions".
      std::string path = c.path.substr(0, c.path.find('?'));
      EXPECT_EQ(text(o, "data"), "not implemented: " + c.method + " " + path) << res.body;
      continue;
    }
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(text(o, "handler"), c.handler) << res.body;
    EXPECT_EQ(text(o, "params"), c.params) << res.body;
    // The echo shows that the handler still receives the whole body, also where the body was
    // needed to choose the handler.
    EXPECT_EQ(text(o, "body"), c.body);
  }
}

TEST_F(MissionRouterTest, MissingEntriesEmptySegmentsAndControlCharacters) {
  // In process, past the frame (which redirects paths with empty segments):
  // what reached which handler, or the unknown answer.
  auto d = std::make_shared<MissionRouterDeps>(*deps);
  // Only the copy loses its guard, and the router then goes straight on to routing. The running
  // server keeps the fixture's own table, so requests sent with call() are still guarded.
  d->guard = nullptr;
  std::string reached;
  // This writes nothing to the response, which therefore keeps Beast's default status 200. That is
  // why route looks at reached before it looks at the status.
  d->unknown = [&](Response&, const Request&) { reached = "unknown"; };
  // Gives one string per outcome: "unknown", the name of the stub that ran, or the status and body
  // of any other answer, such as 400 followed by its JSON error.
  auto route = [&](boost::beast::http::verb method, const std::string& target) {
    Request r;
    r.method(method);
    r.target(target);
    Response w;
    // reached lives outside the lambda, so an "unknown" from an earlier call would otherwise be
    // reported again.
    reached.clear();
    missionRouter(*d, r, w);
    if (reached.empty())
      reached = w.result_int() == 200 ? text(parseObject(w.body()), "handler")
                                      : std::to_string(w.result_int()) + " " + w.body();
    return reached;
  };
  using boost::beast::http::verb;
  // An empty segment after the mission is no sub-resource, least of all
  // the mission itself.
  EXPECT_EQ(route(verb::delete_, "/Marti/api/missions/M//contents"), "unknown");
  // Empty segments at the very end are dropped, so M// is the mission M itself. An empty segment
  // with something after it is not dropped.
  EXPECT_EQ(route(verb::put, "/Marti/api/missions/M//"), "missionCreate");
  // The same rule holds behind guid/. Stopping at the gap here would have run missionDelete on the
  // mission.
  EXPECT_EQ(route(verb::delete_, "/Marti/api/missions/guid/G1//x"), "unknown");
  // A handler not built yet answers as an unknown endpoint.
  d->handlers.missionChanges = nullptr;
  // The handler was cleared in the copy only, and the same path reaches missionChanges in the
  // routing table test.
  EXPECT_EQ(route(verb::get, "/Marti/api/missions/M/changes"), "unknown");
  // NUL, CR and LF in any segment are refused before a handler runs.
  struct Bad {
    // The message depends on where the segment stands: as the mission's name or GUID it is an
    // invalid name, further along it is the general message about control characters.
    std::string path, error;
  };
  // The characters are percent-encoded, so the target itself is well formed and the check has to
  // look at decoded text: a%00b is 'a', NUL, 'b'.
  for (std::string seg : {"a%00b", "a%0Db", "x%0A"}) {
    for (const Bad& b :
         {Bad{"/Marti/api/missions/" + seg, "invalid mission name"},
          Bad{"/Marti/api/missions/guid/" + seg, "invalid mission name"},
          Bad{"/Marti/api/missions/M/properties/" + seg, "a mission path may not hold control characters"}}) {
      SCOPED_TRACE(b.path);
      // DELETE is used because the first two paths would otherwise lead to missionDelete.
      EXPECT_EQ(route(verb::delete_, b.path), "400 {\"error\":\"" + b.error + "\"}\n");
      // Over HTTP, the status and the absence of "handler" are enough, since every stub's answer
      // contains that word.
      CurlResult res = call("DELETE", b.path);
      EXPECT_EQ(res.status, 400) << res.body;
      EXPECT_EQ(res.body.find("handler"), std::string::npos);
    }
  }
}

TEST_F(MissionRouterTest, GuardAndBodyLimit) {
  // Without credentials (anonymous access is off) the guard answers.
  EXPECT_EQ(call("GET", "/Marti/api/missions/M", "", false).status, 401);

  // The subscription body beyond 4 MiB is refused whole, never cut.
  std::string big(4 * 1024 * 1024 + 1, ' ');
  // The text is 4,194,305 bytes, one over the limit. The bracket makes it begin like a list of
  // roles, the form in which the body selects the handler.
  big[0] = '[';
  TempDir tmp;
  // A body this large does not fit in a command-line argument, so curl reads it from a file
  // through the @ form.
  std::string file = tmp.path + "/big.json";
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(big.data(), 1, big.size(), f);
    // Closing flushes the buffered bytes, which must be on disk before curl, a separate process,
    // opens the file.
    std::fclose(f);
  }
  CurlResult res = curl({"-X", "POST", "-u", "alice:pw", "--data-binary", "@" + file,
                         h->url(port, "/Marti/api/missions/M/subscription")});
  EXPECT_EQ(res.status, 413) << res.body.substr(0, 200);
}

TEST_F(MissionRouterTest, DescriptionListsTheDocumentedPatternsOnly) {
  // The size, first entry and last entry are pinned together, so adding or reordering patterns
  // means updating this test.
  const auto& patterns = missionDocumentedPatterns();
  EXPECT_EQ(patterns.size(), 110u);
  EXPECT_EQ(patterns.front(), "GET /Marti/api/missions");
  EXPECT_EQ(patterns.back(), "DELETE /Marti/api/missions/guid/{guid}/parent");
  CurlResult res = call("GET", "/v3/api-docs");
  ASSERT_EQ(res.status, 200);
  auto doc = parseObject(res.body);
  // On a missing key, operator[] inserts a null, so a failed parse ends here with the body printed
  // rather than in an exception from as_object below.
  ASSERT_TRUE(doc["paths"].is_object()) << res.body.substr(0, 300);
  const auto& paths = doc["paths"].as_object();
  size_t documented = 0;
  // Operations are counted, not paths: a path with GET and DELETE adds two, matching the pattern
  // list with its one method per entry.
  for (const auto& [path, ops] : paths) {
    if (!path.starts_with("/Marti/api/missions")) continue;
    for (const auto& [method, op] : ops.as_object()) {
      ++documented;
      // The one listing for administrators says so.
      const bool admin = path == "/Marti/api/missions/all/subscriptions/guid";
      EXPECT_EQ(text(op.as_object(), "x-access"), admin ? "admin" : "client") << path << " " << method;
      // Operations must carry an id other than the name of the shared dispatcher.
      EXPECT_NE(text(op.as_object(), "operationId"), "missionRouter") << path;
    }
  }
  EXPECT_EQ(documented, 110u);
  EXPECT_TRUE(paths.contains("/Marti/api/missions/guid/{guid}/properties/{key}"));
  // This searches the whole text, so it also covers paths outside the missions prefix, which the
  // loop skips.
  EXPECT_EQ(res.body.find("missionRouter"), std::string::npos);
}

}  // namespace
}  // namespace kelb::server::test
