// The TAK federation administration API from outside: curl against a
// running server, config.json read back after the changes, openssl for
// the CA certificates.
#include <regex>
#include <thread>

#include "pki/pki.hpp"
#include "server/federation/fed_admin_fixture.hpp"
#include "server/federation/fed_seen.hpp"

namespace kelb::server::test {
namespace {

// Both values are in the bare form, 64 lower-case hex digits, which is how the tests expect a
// fingerprint to appear in replies, in config.json and as the key of a seen record. Keep them in
// that form, since the comparisons below are literal.
const std::string kFP1 = std::string(64, 'a');
const std::string kFP2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The fingerprint written in capitals, in pairs joined by colons.
std::string loud(const std::string& fp) {
  // Requests send this form while the expectations use the bare one, so a route that fails to
  // normalise the identifier shows up as a mismatch or a federate that is not found.
  return colonFingerprint(fp);
}

// Searches config.json as parsed by the caller, not the running configuration. The id is compared
// literally, so pass the stored form. A missing section, list or entry gives an empty object:
// `member` then reads empty lists from it, and `.empty()` serves as the check that the federate is
// gone.
bj::object federateIn(const bj::object& cfg, std::string_view id) {
  if (!cfg.contains("federation")) return {};
  const auto& f = cfg.at("federation").as_object();
  if (!f.contains("federates")) return {};
  for (const auto& e : f.at("federates").as_array()) {
    const auto& o = e.as_object();
    if (o.contains("id") && o.at("id").as_string() == id) return o;
  }
  return {};
}

// A value that is no array counts as an empty list, so an empty result does not prove that the
// member was an array. Tests that need the difference check the status or the serialized JSON.
std::vector<std::string> strs(const bj::value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

// An absent key and an empty array look the same here, so a check for an empty list holds whether
// config.json leaves the member out or writes it as [].
std::vector<std::string> member(const bj::object& o, std::string_view key) {
  return o.contains(key) ? strs(o.at(key)) : std::vector<std::string>{};
}

// A reply whose data is no object gives an empty object, so look at the status first. Otherwise a
// refused call shows up only as a missing member.
bj::object viewOf(const CurlResult& r) {
  auto d = data(r);
  return d.is_object() ? d.as_object() : bj::object();
}

// Writes the record straight into the server's store, so no real federation link is needed. The
// key doubles as the record's id. With the default time the record counts as never disconnected.
// The ASSERT ends only this helper, and the calling test runs on after a failed Put.
void seeFederate(Server& s, const std::string& key, const std::string& name,
                 std::vector<std::string> remoteGroups = {}, cot::Time disconnected = {}) {
  SeenFederate f;
  f.id = key;
  f.name = name;
  f.remoteGroups = std::move(remoteGroups);
  f.lastDisconnected = disconnected;
  ASSERT_TRUE(s.FederatesSeen()->Put(key, f));
}

// Sends four calls to each route: without credentials, the same as a script call, as a user
// without the rights, and with a session cookie but no CSRF token. The guard must answer before
// the handler looks at the id or body, which is why the placeholder "x" and the body "{}" are
// enough. A new route belongs in this table.
TEST(FedAdminAPI, EveryRouteIsGuarded) {
  auto a = apiNode("guard");
  // The lines below dereference `srv`, so the test has to stop here if the server did not start.
  // The other tests open with the same check.
  ASSERT_TRUE(a->n->srv);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/Marti/api/federates"},
      {"GET", "/Marti/api/federatedetails/x"},
      {"PUT", "/Marti/api/federatedetails"},
      {"DELETE", "/Marti/api/federatedetails/x"},
      {"GET", "/Marti/api/federategroups/x"},
      {"POST", "/Marti/api/federategroups"},
      {"DELETE", "/Marti/api/federategroups/x"},
      {"POST", "/Marti/api/federategroupconfig"},
      {"GET", "/Marti/api/federategroupsmap/x"},
      {"POST", "/Marti/api/federategroupsmap/x"},
      {"DELETE", "/Marti/api/federategroupsmap/x"},
      {"GET", "/Marti/api/federate-outbound-groups-hop-limit/x"},
      {"POST", "/Marti/api/federate-outbound-groups-hop-limit/x"},
      {"DELETE", "/Marti/api/federate-outbound-groups-hop-limit/x"},
      {"GET", "/Marti/api/federateremotegroups/x"},
      {"GET", "/Marti/api/federatecontacts/x"},
      {"PUT", "/Marti/api/federatemissions/x"},
      {"GET", "/Marti/api/federatecagroups/x"},
      {"POST", "/Marti/api/federatecagroups"},
      {"DELETE", "/Marti/api/federatecagroups/x"},
      {"POST", "/Marti/api/federatecahops"},
      {"POST", "/Marti/api/federatecatokenauth"},
      {"GET", "/Marti/api/federatecertificates"},
      {"POST", "/Marti/api/federatecertificates"},
      {"DELETE", "/Marti/api/federatecertificates/x"},
      {"GET", "/Marti/api/outgoingconnections"},
      {"POST", "/Marti/api/outgoingconnections"},
      {"PUT", "/Marti/api/outgoingconnections"},
      {"GET", "/Marti/api/outgoingconnections/x"},
      {"DELETE", "/Marti/api/outgoingconnections/x"},
      {"GET", "/Marti/api/outgoingconnectionstatus/x"},
      {"POST", "/Marti/api/outgoingconnectionstatus/x"},
      {"GET", "/Marti/api/fednum"},
      {"GET", "/Marti/api/clearFederationEvents"},
      {"GET", "/Marti/api/cadownloadenabled"},
      {"GET", "/Marti/api/federationconfig"},
      {"PUT", "/Marti/api/federationconfig"},
      {"GET", "/Marti/api/federationconfig/verify"},
  };
  // A dashboard session of the administrator.
  const std::string jar = a->file("jar");
  // The -c option makes curl write the session cookie to the jar, and the calls in the loop send
  // it back with -b. The empty user argument means that no Basic credentials go along, so the
  // cookie is the only proof of identity.
  auto in = a->call("POST", "/api/login",
                    R"({"username": ")" + a->admin + R"(", "password": "admin-pass-1"})", "", {"-c", jar});
  ASSERT_EQ(in.status, 200) << in.body;
  // Read after the login, so that the comparison at the end covers the calls of the loop alone.
  const std::string before = a->configText();
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    auto anon = a->call(method, path, "{}", "");
    EXPECT_EQ(anon.status, 401);
    EXPECT_NE(anon.headers["www-authenticate"].find("Basic"), std::string::npos);
    // A call marked as coming from a script gets the same 401, but its body must be a JSON object
    // that the page can parse.
    auto json = a->call(method, path, "{}", "", {"-H", "X-Requested-With: XMLHttpRequest"});
    EXPECT_EQ(json.status, 401);
    EXPECT_TRUE(parseJSON(json.body).is_object()) << json.body;
    // The user "plain" is recognised but lacks the rights, hence 403 where an unknown caller gets
    // 401.
    EXPECT_EQ(a->call(method, path, "{}", "plain").status, 403);
    // The session alone opens a GET, and since "x" names nothing, a 404 or 400 from the handler is
    // as good as a 200. The other methods also need a CSRF token. None is sent, so they stop with
    // 403 and the message about the token.
    auto cookie = a->call(method, path, "{}", "", {"-b", jar});
    if (method == "GET") {
      EXPECT_NE(cookie.status, 401);
      EXPECT_NE(cookie.status, 403);
    } else {
      EXPECT_EQ(cookie.status, 403);
      EXPECT_NE(cookie.body.find("missing or invalid CSRF token"), std::string::npos) << cookie.body;
    }
  }
  EXPECT_EQ(a->configText(), before) << "no refused call changed anything";
  // The CA download answers without credentials.
  auto ca = a->call("GET", "/Marti/api/cadownload", "", "");
  // The setting decides here, not the caller: a 403 with its own message, where the guarded routes
  // answer an anonymous call with 401.
  EXPECT_EQ(ca.status, 403);
  EXPECT_EQ(errText(ca), "CA download is disabled");
}

// Works on one configured federate and two that exist only as seen records. The steps build on
// each other: entries created by one call are read, changed or deleted by later ones, so moving a
// block can change what the next one finds.
TEST(FedAdminAPI, FederatesAndTheirGroups) {
  auto a = apiNode("feds");
  ASSERT_TRUE(a->n->srv);
  Server& s = *a->n->srv;
  change(*a->n, [](Config& c) {
    FederateConfig f;
    f.id = "abcdef01";
    f.name = "Alpha";
    // The pairs are given out of order. The view must flatten them to remote:local and sort them,
    // so b to y and a to z, x come back as a:x, a:z, b:y.
    f.groupMap = {{"b", {"y"}}, {"a", {"z", "x"}}};
    c.federation.federates = {f};
  });
  // One record is keyed by a fingerprint, the other by "link:" and the link name, because a link
  // without a certificate has no fingerprint to be keyed by.
  seeFederate(s, kFP1, "Seen One", {"R1", "R2"});
  seeFederate(s, "link:Plain Link", "Plain Link");

  // Identifier forms, the view of a configured federate.
  auto one = a->get("/Marti/api/federatedetails/AB:CD-ef%2001");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(envType(one), "com.bbn.marti.config.Federation$Federate");
  auto v = viewOf(one);
  EXPECT_EQ(v.at("id").as_string(), "abcdef01");
  EXPECT_EQ(strs(v.at("inboundGroupMapping")), (std::vector<std::string>{"a:x", "a:z", "b:y"}));
  EXPECT_TRUE(v.at("missionFederateDefault").as_bool());
  EXPECT_TRUE(v.at("federatedGroupMapping").as_bool());
  // Pins the shape of the view: a member added to or dropped from the reply has to be matched
  // here.
  EXPECT_EQ(v.size(), 19u);
  EXPECT_EQ(errText(a->get("/Marti/api/federatedetails/nobody")), "no such federate");

  // The list: configured and seen-only federates, by name.
  auto list = a->get("/Marti/api/federates");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  for (const auto& f : arrayOf(list)) names.emplace_back(f.as_object().at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Plain Link", "Seen One"}));
  // Index 2 rests on the order by name checked above. A federate that was only seen has no
  // settings of its own, so the view has to fill in defaults: the four flags on, the lists empty.
  auto seen = data(list).as_array()[2].as_object();
  EXPECT_EQ(seen.at("id").as_string(), kFP1);
  for (const char* k : {"enabled", "shareAlerts", "archive", "missionFederateDefault"})
    EXPECT_TRUE(seen.at(k).as_bool()) << k;
  EXPECT_TRUE(seen.at("inboundGroup").as_array().empty());
  EXPECT_TRUE(seen.at("mission").as_array().empty());

  // A group add turns the seen federate into a configured one; a snapshot
  // taken before stays as it was.
  const auto snapshot = s.Config();
  // A copy by value, because the snapshot is shared with the server. If an edit wrote into the
  // shared Config instead of publishing a new one, the snapshot would gain the new federate and
  // differ from this copy, and readers holding a snapshot would see it change under them.
  const Config copy = *snapshot;
  auto add =
      a->call("POST", "/Marti/api/federategroups",
              fmt::format(R"({{"federateId": "{}", "group": "G1", "direction": "INBOUND"}})", loud(kFP1)));
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(envType(add), "com.bbn.marti.network.FederateGroupAssociation");
  ASSERT_EQ(data(add).as_array().size(), 1u);
  // The request carried the form with colons. The reply and the new entry must carry the bare one,
  // or later lookups by fingerprint would miss the entry.
  EXPECT_EQ(data(add).as_array()[0].as_object().at("federateId").as_string(), kFP1);
  EXPECT_EQ(data(add).as_array()[0].as_object().at("direction").as_string(), "INBOUND");
  auto entry = federateIn(a->configFile(), kFP1);
  // The name comes from the seen record, as the request gave none.
  EXPECT_EQ(entry.at("name").as_string(), "Seen One");
  EXPECT_EQ(member(entry, "inboundGroups"), std::vector<std::string>{"G1"});
  EXPECT_TRUE(member(entry, "outboundGroups").empty());
  // The add must also make the group known to the server's directory, not just write its name into
  // the federate's entry.
  EXPECT_TRUE(s.Directory().Group("G1"));
  EXPECT_TRUE(*snapshot == copy);

  // A seen link without a certificate: the entry is named so that the link finds it.
  ASSERT_EQ(a->call("POST", "/Marti/api/federategroups",
                    R"({"federateId": "Plain Link", "group": "G2", "direction": "OUT"})")
                .status,
            200);
  EXPECT_EQ(member(federateIn(a->configFile(), "Plain Link"), "outboundGroups"),
            std::vector<std::string>{"G2"});
  // With an empty fingerprint the name is all there is to match, and that is how a link without a
  // certificate has to find its settings.
  EXPECT_NE(findFederate(s.Config()->federation, "", "Plain Link", true), nullptr);

  // The direction selector and an add that is already there.
  struct Dir {
    // Raw JSON text with its own quotes, pasted unquoted into the body, so that null can stand
    // beside the strings.
    std::string direction;
    std::vector<std::string> in, out;
  };
  // "inbound" and "out" show that lower case and the short form are understood. Null and the empty
  // string both mean both directions, so D lands in each list.
  for (const Dir& d :
       {Dir{R"("inbound")", {"D"}, {}}, Dir{R"("out")", {}, {"D"}}, Dir{R"("both")", {"D"}, {"D"}},
        Dir{"null", {"D"}, {"D"}}, Dir{R"("")", {"D"}, {"D"}}}) {
    SCOPED_TRACE(d.direction);
    // A fresh federate for each case keeps the lists of one case out of the next. The direction is
    // hashed because its quotes would break the JSON string that holds the id.
    const std::string id = "dir-" + std::to_string(std::hash<std::string>{}(d.direction));
    const std::string body =
        fmt::format(R"({{"federateId": "{}", "group": "D", "direction": {}}})", id, d.direction);
    ASSERT_EQ(a->call("POST", "/Marti/api/federategroups", body).status, 200);
    // Repeating the add must succeed without storing a duplicate. The reply has one association
    // per direction: one for "inbound" or "out", two when both lists hold D.
    auto again = a->call("POST", "/Marti/api/federategroups", body);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(data(again).as_array().size(), d.in.size() + d.out.size());
    auto e = federateIn(a->configFile(), id);
    EXPECT_EQ(member(e, "inboundGroups"), d.in);
    EXPECT_EQ(member(e, "outboundGroups"), d.out);
  }
  // A group remove: the named list only, and an unknown identifier is created.
  ASSERT_EQ(a->call("DELETE", "/Marti/api/federategroups/abcdef01?group=G9&direction=IN").status, 200);
  // Neither call finds G9, and both still answer 200. The second one names an unknown federate and
  // leaves a new entry behind, named after the identifier.
  ASSERT_EQ(a->call("DELETE", "/Marti/api/federategroups/Nowhere?group=G9").status, 200);
  EXPECT_EQ(federateIn(a->configFile(), "Nowhere").at("name").as_string(), "Nowhere");

  // The group name rule.
  for (const std::string& g : {std::string(65, 'g'), std::string("a/b"), std::string(""),
                               std::string("tab\there"), std::string(10000, 'x')}) {
    // The body is built with bj::serialize so that the tab is escaped. A raw tab would make the
    // JSON invalid, and the refusal would come from the parser and not from the name rule.
    auto bad =
        a->call("POST", "/Marti/api/federategroups",
                bj::serialize(bj::object{{"federateId", "abcdef01"}, {"group", g}, {"direction", "IN"}}));
    EXPECT_EQ(bad.status, 400) << g.size();
    EXPECT_EQ(errText(bad), "expected federateId, group and direction");
  }
  // The group is valid in both bodies, so it is the empty or numeric identifier that is refused.
  EXPECT_EQ(a->call("POST", "/Marti/api/federategroups", R"({"federateId": "", "group": "G"})").status, 400);
  EXPECT_EQ(a->call("POST", "/Marti/api/federategroups", R"({"federateId": 5, "group": "G"})").status, 400);

  // Group map: a pair added twice, removed, a missing remote group.
  for (int i = 0; i < 2; ++i) {
    auto m = a->call("POST", "/Marti/api/federategroupsmap/mapper?remoteGroup=R&localGroup=L");
    ASSERT_EQ(m.status, 200) << m.body;
    EXPECT_EQ(envType(m), "java.util.Map");
    // The second round must give the same reply as the first: the pair is stored once, not as
    // ["L","L"].
    EXPECT_EQ(bj::serialize(data(m)), R"({"R":["L"]})");
  }
  auto gone = a->call("DELETE", "/Marti/api/federategroupsmap/mapper?remoteGroup=R&localGroup=L");
  // Removing the last local group takes the remote group's key with it, so the map is {} and not
  // {"R":[]}.
  EXPECT_EQ(bj::serialize(data(gone)), "{}");
  EXPECT_EQ(errText(a->call("POST", "/Marti/api/federategroupsmap/mapper?localGroup=L")),
            "remoteGroup and localGroup are required");
  // The %2F decodes to a slash, which the group name rule forbids. A bad name gets the same
  // message as a missing one.
  EXPECT_EQ(errText(a->call("POST", "/Marti/api/federategroupsmap/mapper?remoteGroup=R&localGroup=a%2Fb")),
            "remoteGroup and localGroup are required");

  // Remote groups and delete find the seen record whatever form the id is in.
  ASSERT_EQ(a->call("POST", "/Marti/api/federategroups", R"({"federateId": ")" + kFP2 + R"(", "group": "G"})")
                .status,
            200);
  // Added after the group, so this federate has both a configured entry and a seen record. The
  // delete below has to deal with the two together.
  seeFederate(s, kFP2, "Seen Two", {"X"});
  auto remote = a->get("/Marti/api/federateremotegroups/" + loud(kFP2));
  EXPECT_EQ(envType(remote), "java.lang.String");
  EXPECT_EQ(strs(data(remote)), std::vector<std::string>{"X"});
  EXPECT_EQ(strs(data(a->get("/Marti/api/federateremotegroups/" + loud(kFP1)))),
            (std::vector<std::string>{"R1", "R2"}));
  // The path has colons and capitals while both records use the bare key. Removing the entry alone
  // would not do: the seen record would bring the federate back, just as "Seen One" was listed at
  // the start without being configured.
  auto del = a->call("DELETE", "/Marti/api/federatedetails/" + loud(kFP2));
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_TRUE(del.body.empty());
  EXPECT_FALSE(s.FederatesSeen()->Get(kFP2));
  EXPECT_TRUE(federateIn(a->configFile(), kFP2).empty());
  EXPECT_EQ(a->get("/Marti/api/federatedetails/" + kFP2).status, 404) << "not listed as seen again";
  EXPECT_EQ(errText(a->call("DELETE", "/Marti/api/federatedetails/nobody")), "no such federate");
}

// The federate starts with a group, a map, a mission and a default of false, so that a value left
// alone can be told from one that was cleared or reset. The hop limit and mission steps run in
// order on this one federate.
TEST(FedAdminAPI, DetailsHopLimitsAndMissions) {
  auto a = apiNode("details");
  ASSERT_TRUE(a->n->srv);
  change(*a->n, [](Config& c) {
    FederateConfig f;
    f.id = "abcdef01";
    f.name = "Alpha";
    f.inboundGroups = {"keep"};
    f.groupMap = {{"r", {"l"}}};
    f.missions = {{"m0", true}};
    f.missionsDefault = false;
    c.federation.federates = {f};
  });
  const std::string path = "/Marti/api/federatedetails";
  // Only the members present and not null change.
  auto up =
      a->call("PUT", path,
              R"({"id": "ABCDEF01", "shareAlerts": false, "archive": false, "enabled": true, "maxHops": -3,
                        "notes": "n", "inboundGroup": null, "outboundGroup": ["o"], "federatedGroupMapping": false})");
  ASSERT_EQ(up.status, 200) << up.body;
  auto v = viewOf(up);
  EXPECT_FALSE(v.at("federatedGroupMapping").as_bool());
  // Turning federatedGroupMapping off drops the stored pairs as well: the view shows none, and
  // groupMap is gone from config.json below.
  EXPECT_TRUE(v.at("inboundGroupMapping").as_array().empty());
  auto e = federateIn(a->configFile(), "abcdef01");
  // The API states these flags positively and the file stores the opposite, so shareAlerts false
  // becomes noAlerts true, and archive false becomes noArchive true.
  EXPECT_TRUE(e.at("noAlerts").as_bool());
  EXPECT_TRUE(e.at("noArchive").as_bool());
  EXPECT_EQ(e.at("maxHops").as_int64(), -3);
  // The request had inboundGroup as null, which means "leave it", so "keep" survives. The empty
  // list sent in the next request means "clear it".
  EXPECT_EQ(member(e, "inboundGroups"), std::vector<std::string>{"keep"});
  EXPECT_EQ(member(e, "outboundGroups"), std::vector<std::string>{"o"});
  EXPECT_FALSE(e.contains("groupMap"));
  ASSERT_EQ(a->call("PUT", path, R"({"id": "abcdef01", "inboundGroup": []})").status, 200);
  EXPECT_TRUE(member(federateIn(a->configFile(), "abcdef01"), "inboundGroups").empty());

  // Bodies that are refused leave config.json as it was.
  const std::string before = a->configText();
  // Covers broken JSON, a wrong top-level type, a missing or empty id and members of the wrong
  // type. The numbers fail for different reasons: 1e300 is far out of range, 9223372036854775808
  // is one above the largest signed 64-bit value, and 2.5 is no whole number.
  for (const std::string& body :
       {std::string("{"), std::string("[]"), std::string(R"({"name": "x"})"), std::string(R"({"id": ""})"),
        std::string(R"({"id": "abcdef01", "name": 5})"),
        std::string(R"({"id": "abcdef01", "maxHops": 1e300})"),
        std::string(R"({"id": "abcdef01", "maxHops": 9223372036854775808})"),
        std::string(R"({"id": "abcdef01", "maxHops": 2.5})"),
        std::string(R"({"id": "abcdef01", "inboundGroup": [1]})")}) {
    auto r = a->call("PUT", path, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errText(r), "expected a federate with an id") << body;
  }
  // The notes alone are 1 << 20 = 1,048,576 bytes, and the JSON around them takes the body past
  // that size. The answer is then 413 and not the 400 of a malformed body.
  EXPECT_EQ(
      a->call("PUT", path, R"({"id": "abcdef01", "notes": ")" + std::string(1 << 20, 'n') + R"("})").status,
      413);
  EXPECT_EQ(a->configText(), before);

  // Hop limits in their three body forms.
  const std::string hops = "/Marti/api/federate-outbound-groups-hop-limit/abcdef01";
  struct Hop {
    std::string body;
    std::string limits;  // the reply's limits, sorted "group=limit" joined by ","
  };
  // Sorts the limits before joining them, so the checks do not depend on the order in which the
  // reply lists the groups.
  auto limitsOf = [](const CurlResult& r) {
    std::vector<std::string> out;
    for (const auto& l : arrayOf(r))
      out.push_back(fmt::format("{}={}", std::string(l.as_object().at("groupName").as_string()),
                                l.as_object().at("hopLimit").as_int64()));
    std::sort(out.begin(), out.end());
    return fmt::format("{}", fmt::join(out, ","));
  };
  // Each POST merges into what the earlier ones left, so the order of the rows matters. 2.9 is cut
  // to 2, and a limit that is no number counts as 0. An object without a group name is read as a
  // map of group to limit, where "b" is skipped for its text value. The last row replaces g=2 with
  // g=5.
  for (const Hop& h : {Hop{R"({"groupName": "g", "hopLimit": 2.9})", "g=2"},
                       Hop{R"({"group": "h", "hopLimit": "x"})", "g=2,h=0"},
                       Hop{R"({"a": 1, "b": "text", "c": 3})", "a=1,c=3,g=2,h=0"},
                       Hop{R"({"groupName": "g", "hopLimit": 5})", "a=1,c=3,g=5,h=0"}}) {
    auto r = a->call("POST", hops, h.body);
    ASSERT_EQ(r.status, 200) << h.body << r.body;
    EXPECT_EQ(limitsOf(r), h.limits) << h.body;
  }
  // No request set this flag. Storing a hop limit for a group switches it on.
  EXPECT_TRUE(federateIn(a->configFile(), "abcdef01").at("useGroupHopLimiting").as_bool());
  // A fraction was accepted above, but a negative or out-of-range limit is refused rather than cut
  // to fit. In the map form one such value is enough to refuse the body.
  for (const std::string& body :
       {std::string("[]"), std::string("3"), std::string("nope"),
        std::string(R"({"groupName": "g", "hopLimit": 1e300})"),
        std::string(R"({"groupName": "g", "hopLimit": -1})"), std::string(R"({"a": 9223372036854775808})")}) {
    auto r = a->call("POST", hops, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errText(r), "expected a group and hop limit") << body;
  }
  auto del = a->call("DELETE", hops + "?group=a");
  EXPECT_EQ(limitsOf(del), "c=3,g=5,h=0");
  // Removing a limit leaves the switch as it was; c, g and h still have theirs.
  EXPECT_TRUE(federateIn(a->configFile(), "abcdef01").at("useGroupHopLimiting").as_bool());
  EXPECT_EQ(limitsOf(a->get(hops)), "c=3,g=5,h=0");
  EXPECT_EQ(envType(a->get(hops)), "com.bbn.marti.config.Federation$Federate$OutboundGroupHopLimit");

  // Missions: replaced whole, the later duplicate wins; {} clears and keeps the default.
  const std::string missions = "/Marti/api/federatemissions/abcdef01";
  auto m = a->call("PUT", missions,
                   R"({"missionFederateDefault": true, "missions": [{"name": "m1", "enabled": true},
                       {"name": "m2", "enabled": true}, {"name": "m1", "enabled": false}]})");
  ASSERT_EQ(m.status, 200) << m.body;
  e = federateIn(a->configFile(), "abcdef01");
  // m0 from the setup is gone, since the list replaces what was stored. m1 came first as true and
  // then as false, and the later one counts.
  EXPECT_EQ(bj::serialize(e.at("missions")), R"({"m1":false,"m2":true})");
  EXPECT_TRUE(e.at("missionsDefault").as_bool());
  ASSERT_EQ(a->call("PUT", missions, "{}").status, 200);
  e = federateIn(a->configFile(), "abcdef01");
  // Accepts both ways of writing "no missions", a missing member or an empty object. The default
  // is still true, the value of the previous PUT and not the false of the setup.
  EXPECT_FALSE(e.contains("missions") && !e.at("missions").as_object().empty());
  EXPECT_TRUE(e.at("missionsDefault").as_bool());
  EXPECT_EQ(errText(a->call("PUT", missions, R"({"missions": 3})")), "expected mission federation settings");
  EXPECT_EQ(errText(a->call("PUT", missions, "x")), "expected mission federation settings");
}

// Ten threads add a group each to a federate that does not exist yet, so they compete both to
// create the entry and to extend it. Reading, changing and publishing the configuration has to be
// one step: if two edits started from the same snapshot, the later one would wipe out the earlier
// group.
TEST(FedAdminAPI, ConcurrentEditsOfOneFederateAreAllApplied) {
  auto a = apiNode("concurrent");
  ASSERT_TRUE(a->n->srv);
  std::vector<std::thread> th;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    // `i` is captured by value because the loop moves on while the thread runs. The node and the
    // counter are captured by reference, which holds because the threads are joined before either
    // goes away.
    th.emplace_back([&, i] {
      auto r = a->call("POST", "/Marti/api/federategroups",
                       fmt::format(R"({{"federateId": "busy", "group": "G{}", "direction": "OUT"}})", i));
      if (r.status == 200) ++ok;
    });
  }
  // Join before reading the counter or config.json, or requests still under way would be missing
  // from both.
  for (auto& t : th) t.join();
  EXPECT_EQ(ok.load(), 10);
  auto groups = member(federateIn(a->configFile(), "busy"), "outboundGroups");
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups.size(), 10u);
  // The creation must have happened once. Two entries for "busy" would split the groups between
  // them.
  EXPECT_EQ(a->n->srv->Config()->federation.federates.size(), 1u);
}

TEST(FedAdminAPI, CAPolicies) {
  auto a = apiNode("ca");
  ASSERT_TRUE(a->n->srv);
  // Reads config.json anew on each call, so it shows the state after the latest request. The list
  // is returned by value since the parsed document ends with the lambda, and no stored policy
  // gives an empty array.
  auto cas = [&] {
    auto c = a->configFile();
    return c.at("federation").as_object().contains("federateCAs")
               ? c.at("federation").as_object().at("federateCAs").as_array()
               : bj::array();
  };
  ASSERT_EQ(a->call("POST", "/Marti/api/federatecagroups",
                    R"({"caId": "AB:CD", "group": "CA1", "direction": "in"})")
                .status,
            200);
  ASSERT_EQ(a->call("POST", "/Marti/api/federatecagroups", R"({"caId": "abcd", "group": "CA2"})").status,
            200);
  // "AB:CD" and "abcd" are the same CA once normalised, so the second request extends the first
  // entry.
  ASSERT_EQ(cas().size(), 1u);
  EXPECT_EQ(cas()[0].as_object().at("fingerprint").as_string(), "abcd");
  auto g = a->get("/Marti/api/federatecagroups/AB-CD");
  EXPECT_EQ(envType(g), "com.bbn.marti.network.FederateCAGroupAssociation");
  // The caId is echoed as written in the path, not in its stored form. CA2 was added without a
  // direction and so appears twice, with the inbound groups listed before the outbound ones.
  EXPECT_EQ(
      bj::serialize(data(g)),
      R"([{"caId":"AB-CD","group":"CA1","direction":"INBOUND"},{"caId":"AB-CD","group":"CA2","direction":"INBOUND"},)"
      R"({"caId":"AB-CD","group":"CA2","direction":"OUTBOUND"}])");
  ASSERT_EQ(a->call("DELETE", "/Marti/api/federatecagroups/abcd?group=CA2&direction=OUTBOUND").status, 200);
  // Three associations less the outbound CA2 leave CA1 and CA2 inbound.
  EXPECT_EQ(data(a->get("/Marti/api/federatecagroups/abcd")).as_array().size(), 2u);
  // Both ids consist of separators alone (":" and a space with a dash), so nothing is left after
  // normalising. They have to count as missing, or the request would go on with an empty
  // fingerprint.
  for (std::string p : {"/Marti/api/federatecagroups/:", "/Marti/api/federatecagroups/%20-"}) {
    auto r = a->call("DELETE", p + "?group=CA1");
    EXPECT_EQ(r.status, 400) << p;
    EXPECT_EQ(errText(r), "caId is required");
  }
  EXPECT_EQ(errText(a->call("POST", "/Marti/api/federatecagroups", R"({"group": "CA1"})")),
            "caId is required");
  EXPECT_EQ(errText(a->call("POST", "/Marti/api/federatecagroups", R"({"caId": "ab", "group": "a/b"})")),
            "expected caId, group and direction");

  // Hops.
  ASSERT_EQ(a->call("POST", "/Marti/api/federatecahops", R"({"caId": "ABCD", "maxHops": -2})").status, 200);
  // A negative number is stored as sent, not raised to zero. The refusals below are for a value
  // out of range, a body that is no JSON and a number in quotes.
  EXPECT_EQ(cas()[0].as_object().at("maxHops").as_int64(), -2);
  for (const std::string& body : {std::string(R"({"caId": "abcd", "maxHops": 1e300})"), std::string("x"),
                                  std::string(R"({"caId": "abcd", "maxHops": "3"})")})
    EXPECT_EQ(errText(a->call("POST", "/Marti/api/federatecahops", body)), "expected caId and maxHops")
        << body;

  // Token authentication durations.
  struct Dur {
    // Raw JSON text, so that a row can hold a number, a quoted string or null.
    std::string value;
    std::int64_t days;
  };
  // A small number is taken as days and a very large one as milliseconds: 2592000000 / 86400000 =
  // 30. 30.9 loses its fraction. A negative number, a string and null give 0, and 1e300 is capped
  // at 106751 days. The rows share one CA, so the zeros after 30 show that the old value was
  // overwritten.
  for (const Dur& d : {Dur{"30", 30}, Dur{"2592000000", 30}, Dur{"30.9", 30}, Dur{"-5", 0}, Dur{R"("30")", 0},
                       Dur{"1e300", 106751}, Dur{"null", 0}}) {
    auto r = a->call("POST", "/Marti/api/federatecatokenauth",
                     R"({"caId": "abcd", "allowTokenAuth": true, "tokenAuthDuration": )" + d.value + "}");
    ASSERT_EQ(r.status, 200) << d.value << r.body;
    auto ca = cas()[0].as_object();
    // config.json may leave out a duration of zero, so a missing member is read as 0.
    EXPECT_EQ(ca.contains("tokenAuthDays") ? ca.at("tokenAuthDays").as_int64() : 0, d.days) << d.value;
    EXPECT_TRUE(ca.at("allowTokenAuth").as_bool());
  }
  EXPECT_EQ(errText(a->call("POST", "/Marti/api/federatecatokenauth", "[1]")),
            "expected caId and allowTokenAuth");
  EXPECT_EQ(errText(a->call("POST", "/Marti/api/federatecatokenauth", R"({"caId": 3})")), "caId is required");
}

TEST(FedAdminAPI, TrustedCertificates) {
  auto a = apiNode("certs");
  ASSERT_TRUE(a->n->srv);
  const std::string dir = a->n->root;
  std::vector<std::string> pem;
  // The files are numbered from 1 and the vector from 0: pem[0] is ca1.pem, whose fingerprint is
  // fp(1). ca2 gets a serial number of 30 digits, too long for a 64-bit integer.
  for (int i = 1; i <= 7; ++i)
    pem.push_back(
        makeCA(dir, fmt::format("ca{}", i), i == 2 ? "123456789012345678901234567890" : std::to_string(i)));
  // Computed by openssl from the file, so the server's fingerprints are compared with a second
  // implementation and not with themselves.
  auto fp = [&](int i) { return opensslFingerprint(fmt::format("{}/ca{}.pem", dir, i)); };
  // The second entry points to a file that does not exist. The uploads, the list and the check of
  // the configuration have to cope with it.
  change(*a->n, [&](Config& c) { c.federation.trustedCAs = {pem[0], "/no/such/file.pem"}; });

  // A bundle of three, one trusted already, with a private key block.
  const std::string bundle = pem[0] + pem[1] + readFile(dir + "/ca2.key") + pem[2];
  auto up = a->call("POST", "/Marti/api/federatecertificates", bundle);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(envType(up), "java.lang.String");
  // Only what was added is reported: ca1 was trusted before and the key block is skipped, which
  // leaves ca2 and ca3. The key must not turn up in the reply or in config.json either.
  EXPECT_EQ(strs(data(up)), (std::vector<std::string>{fp(2), fp(3)}));
  EXPECT_EQ(up.body.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(a->configText().find("PRIVATE KEY"), std::string::npos);
  auto again = a->call("POST", "/Marti/api/federatecertificates", bundle);
  EXPECT_EQ(again.status, 200);
  // When nothing new was added, the data is null and not an empty list.
  EXPECT_TRUE(data(again).is_null()) << again.body;

  // DER, and the form file "file".
  ASSERT_EQ(
      std::system(fmt::format("openssl x509 -in {0}/ca4.pem -outform DER -out {0}/ca4.der", dir).c_str()), 0);
  // The DER bytes go up as the plain body, without a form.
  EXPECT_EQ(strs(data(a->call("POST", "/Marti/api/federatecertificates", readFile(dir + "/ca4.der")))),
            std::vector<std::string>{fp(4)});
  auto form =
      a->call("POST", "/Marti/api/federatecertificates", "", "admin", {"-F", "file=@" + dir + "/ca5.pem"});
  EXPECT_EQ(strs(data(form)), std::vector<std::string>{fp(5)}) << form.body;

  // What is not a certificate.
  const std::string before = a->configText();
  // The second body has two good certificates with garbage between them. It is refused whole: the
  // comparison with `before` shows that ca6 was not taken on its own. The third holds a key and no
  // certificate, the fourth a PEM frame around data that is no certificate.
  for (const std::string& body :
       {std::string("garbage"), pem[5] + "garbage\n" + pem[6], readFile(dir + "/ca6.key"),
        std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
    auto r = a->call("POST", "/Marti/api/federatecertificates", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    EXPECT_EQ(errText(r), "upload a PEM or DER certificate");
  }
  // One byte over 1 MiB, so the size is what is refused, before the question whether it is a
  // certificate.
  EXPECT_EQ(a->call("POST", "/Marti/api/federatecertificates", std::string((1 << 20) + 1, 'x')).status, 413);
  EXPECT_EQ(a->configText(), before);

  // The list: fingerprints, RFC 2253 names, decimal serials, times.
  auto list = a->get("/Marti/api/federatecertificates");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(envType(list), "com.bbn.marti.network.FederationApi.CertificateSummary");
  auto certs = data(list).as_array();
  // ca1 to ca5. The entry for the missing file adds no row and does not make the request fail.
  ASSERT_EQ(certs.size(), 5u);
  // The list follows the order in which the certificates were added, so index 1 is ca2.
  auto second = certs[1].as_object();
  EXPECT_EQ(second.at("fingerprint").as_string(), fp(2));
  std::string subject = shellOut("openssl x509 -noout -subject -nameopt RFC2253 -in " + dir + "/ca2.pem");
  // openssl prints "subject=" before the name and a newline after it. Cutting at the first equals
  // sign leaves those inside the name alone, and pop_back removes the newline.
  subject = subject.substr(subject.find('=') + 1);
  subject.pop_back();
  EXPECT_EQ(second.at("subjectDn").as_string(), subject);
  EXPECT_EQ(second.at("subjectDn").as_string(), "O=Test Org,CN=ca2");
  EXPECT_EQ(second.at("issuerDn").as_string(), "O=Test Org,CN=ca2");
  // Passed as decimal text because the number does not fit a 64-bit integer, and a JSON number
  // might lose digits in the reader.
  EXPECT_EQ(second.at("serialNumber").as_string(), "123456789012345678901234567890");
  EXPECT_TRUE(std::regex_match(std::string(second.at("notAfter").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  // True although one entry cannot be read, because the others hold certificates. The end of the
  // test leaves the unreadable entry alone in the list and expects false.
  EXPECT_EQ(data(a->get("/Marti/api/federationconfig/verify")), bj::value(true));

  // Delete: a single entry, an unknown one, one inside a bundle.
  change(*a->n, [&](Config& c) {
    // One entry that holds two certificates, ca6 and ca7, plus a policy for ca6. Deleting ca6 must
    // cut it out of the bundle, leave ca7 trusted and take the policy along.
    c.federation.trustedCAs.push_back(pem[5] + pem[6]);
    FederateCAConfig ca;
    ca.fingerprint = fp(6);
    c.federation.federateCAs = {ca};
  });
  // Deletes with the normalised fingerprint, then repeats the call in the form openssl gives. The
  // second call fails because both name the same certificate, which is gone by then.
  EXPECT_EQ(a->call("DELETE", "/Marti/api/federatecertificates/" + normFingerprint(fp(2))).status, 200);
  EXPECT_EQ(errText(a->call("DELETE", "/Marti/api/federatecertificates/" + fp(2))),
            "no trusted certificate with that fingerprint");
  EXPECT_EQ(a->call("DELETE", "/Marti/api/federatecertificates/ab").status, 404);
  auto bundled = a->call("DELETE", "/Marti/api/federatecertificates/" + fp(6));
  EXPECT_EQ(bundled.status, 200) << bundled.body;
  std::vector<std::string> left;
  for (const auto& c : arrayOf(a->get("/Marti/api/federatecertificates")))
    left.emplace_back(c.as_object().at("fingerprint").as_string());
  // ca7 has to survive from the shared entry. Dropping the entry as a whole would lose it.
  EXPECT_EQ(left, (std::vector<std::string>{fp(1), fp(3), fp(4), fp(5), fp(7)}));
  EXPECT_TRUE(a->n->srv->Config()->federation.federateCAs.empty());

  // Verify: entries that are no PEM text only.
  change(*a->n, [&](Config& c) { c.federation.trustedCAs = {"/no/such/file.pem"}; });
  EXPECT_EQ(data(a->get("/Marti/api/federationconfig/verify")), bj::value(false));
}

TEST(FedAdminAPI, SmallRoutes) {
  // The node name has characters that do not suit a file name. The download further down must
  // offer it as A_B-ca.pem, with the slash replaced and the final dot gone.
  auto a = apiNode("A/B.");
  ASSERT_TRUE(a->n->srv);
  Server& s = *a->n->srv;
  auto num = a->get("/Marti/api/fednum");
  EXPECT_EQ(envType(num), "java.lang.Integer");
  EXPECT_EQ(data(num), bj::value(0));

  // One record has a disconnect time and the other has none, to show what the clearing does to
  // each.
  const cot::Time when = cot::Time::FromCivil({2026, 1, 2, 3, 4, 5, 0});
  seeFederate(s, kFP1, "gone", {}, when);
  seeFederate(s, kFP2, "never");
  ASSERT_EQ(a->get("/Marti/api/clearFederationEvents").status, 200);
  auto t = s.FederatesSeen()->Get(kFP1)->lastDisconnected.ToCivil();
  // Clearing moves the time back a hundred years, 2026 to 1926, with month and day kept, and does
  // not erase it. A record that never had a time must stay at zero and not be shifted to some
  // date.
  EXPECT_EQ(t.Year, 1926);
  EXPECT_EQ(t.Month, 1);
  EXPECT_EQ(t.Day, 2);
  EXPECT_TRUE(s.FederatesSeen()->Get(kFP2)->lastDisconnected.IsZero());
  EXPECT_TRUE(a->n->logged("federation events cleared"));
  // The log has to name the administrator who cleared the events, not just the act.
  EXPECT_NE(a->n->logs().find(a->admin), std::string::npos);

  EXPECT_EQ(data(a->get("/Marti/api/cadownloadenabled")), bj::value(false));
  change(*a->n, [](Config& c) { c.federation.caDownload = true; });
  EXPECT_EQ(data(a->get("/Marti/api/cadownloadenabled")), bj::value(true));
  const std::string out = a->file("ca-download.pem");
  auto ca = a->call("GET", "/Marti/api/cadownload", "", "");
  ASSERT_EQ(ca.status, 200);
  EXPECT_EQ(ca.headers["content-type"], "application/x-pem-file");
  EXPECT_EQ(ca.headers["content-disposition"], "attachment; filename=\"A_B-ca.pem\"");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it on the next line.
  std::ofstream(out) << ca.body;
  EXPECT_NE(shellOut("openssl x509 -noout -subject -in " + out).find("subject="), std::string::npos);
  EXPECT_EQ(ca.body, s.PKI()->CA().CertPEM);
  EXPECT_EQ(a->call("POST", "/Marti/api/federategroupconfig", "{}").status, 200);
}

TEST(FedAdminAPI, FederationConfiguration) {
  // The federation port is chosen up front so that the view can be compared with it.
  int fedPort = kelb::testing::FreePort();
  auto a = apiNode("config", fedPort);
  ASSERT_TRUE(a->n->srv);
  auto g = a->get("/Marti/api/federationconfig");
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(envType(g), "com.bbn.marti.remote.FederationConfigInfo");
  auto v = viewOf(g);
  EXPECT_EQ(strs(v.at("fileExtension")), std::vector<std::string>{"pref"});
  // The view wraps the single token setting in a list, the same shape that a PUT takes below.
  EXPECT_EQ(bj::serialize(v.at("federationTokenAuthentication")), R"([{"enabled":false,"port":9002}])");
  EXPECT_EQ(v.at("serverPortv1").as_int64(), fedPort);
  EXPECT_TRUE(v.at("serverPortEnabled").as_bool());
  EXPECT_EQ(v.size(), 19u);

  // A request body, whether the reply must ask for a restart, and a check of the running
  // configuration. The rows are applied in turn to the same server.
  struct Put {
    std::string body;
    bool restart;
    std::function<void(const Config&)> check;
  };
  for (
      const Put& p : {
          Put{R"({"serverPortEnabled": false, "serverPortv1": 9000, "maxHops": 0})", true,
              [](const Config& c) {
                // Switching the port off wins over the number sent with it, so 0 is stored and not
                // 9000. A maxHops of 0 is not kept either but becomes 4.
                EXPECT_EQ(c.ports.federation, 0);
                EXPECT_EQ(c.federation.maxHops, 4);
              }},
          Put{R"({"allowFederatedDelete": true, "maxHops": 7, "fileExtension": ["zip"],
                  "missionInterval": [{"name": "m", "interval": 5}, {"name": "m", "interval": 6}]})",
              false,
              [](const Config& c) {
                // None of these settings touches a listening port, so no restart is asked for. The
                // extension list is replaced, not extended, and of the two intervals for "m" the
                // later one, 6, is kept.
                EXPECT_TRUE(c.federation.allowFederatedDelete);
                EXPECT_EQ(c.federation.maxHops, 7);
                EXPECT_EQ(std::vector<std::string>(c.federation.fileFilter.extensions.begin(),
                                                   c.federation.fileFilter.extensions.end()),
                          std::vector<std::string>{"zip"});
                EXPECT_EQ(c.federation.disruptionTolerance.missions.at("m"), 6);
              }},
          Put{R"({"federationTokenAuthentication": [{"enabled": true, "port": 9102}, {"enabled": false, "port": 1}]})",
              true,
              [](const Config& c) {
                EXPECT_TRUE(c.federation.tokenAuth.enabled);
                // The first element of the list is the one that counts; the second, with port 1,
                // is ignored. A change of port needs a restart again.
                EXPECT_EQ(c.federation.tokenAuth.port, 9102);
              }},
      }) {
    auto r = a->call("PUT", "/Marti/api/federationconfig", p.body);
    ASSERT_EQ(r.status, 200) << p.body << r.body;
    EXPECT_EQ(viewOf(r).at("restartRequired").as_bool(), p.restart) << p.body;
    p.check(*a->n->srv->Config());
  }
  const std::string before = a->configText();
  // These bodies have the right types but a port that cannot be used: one is out of range, the
  // other is already taken by the node's own TCP input. They need a message of their own that says
  // more than the general one below.
  for (const std::string& body :
       {fmt::format(R"({{"serverPortv1": 70000}})"), fmt::format(R"({{"serverPortv2": {}}})", a->n->tcp)}) {
    auto r = a->call("PUT", "/Marti/api/federationconfig", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_NE(errText(r), "expected a federation configuration");
  }
  // Wrong types and numbers out of range, on the other hand, get the general message. As with the
  // ports above, nothing may have been saved.
  for (const std::string& body :
       {std::string("x"), std::string(R"({"serverPortv1": 1e300})"),
        std::string(R"({"missionFederationDisruptionToleranceRecencySeconds": -1})"),
        std::string(R"({"serverPortv1": 9223372036854775808})"), std::string(R"({"enabled": "yes"})")}) {
    EXPECT_EQ(errText(a->call("PUT", "/Marti/api/federationconfig", body)),
              "expected a federation configuration")
        << body;
  }
  EXPECT_EQ(a->configText(), before);
}

TEST(FedAdminAPI, OutgoingConnections) {
  // The links are set up through the node's initial configuration. They are disabled by default,
  // so the server does not try to reach the made-up hosts.
  auto a = apiNode("outgoing", 0, [](Config& c) {
    auto peer = [](std::string name, std::string url, bool on = false) {
      PeerConfig p;
      p.name = std::move(name);
      p.url = std::move(url);
      p.enabled = on;
      p.token = "hidden-token";
      return p;
    };
    // Mixes the forms a URL can take: an IPv6 address in brackets, no port, a scheme in capitals.
    // "tcpname" and the first "dup" are plain TCP links, which these routes must neither show nor
    // change, even where a federation link has the same name.
    c.peers = {peer("v1", "fed://[::1]:9100"),
               peer("v2", "fed2://host.example"),
               peer("upper", "FEDERATION://host.example:9200"),
               peer("tcpname", "tcp://127.0.0.1:1"),
               peer("dup", "tcp://127.0.0.1:2"),
               peer("dup", "fed://127.0.0.1:3")};
  });
  ASSERT_TRUE(a->n->srv);
  auto list = a->get("/Marti/api/outgoingconnections");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(envType(list), "com.bbn.marti.network.OutgoingConnectionSummary");
  EXPECT_EQ(list.body.find("hidden-token"), std::string::npos);
  std::map<std::string, bj::object> byName;
  for (const auto& e : arrayOf(list)) {
    auto o = e.as_object().at("outgoingConnection").as_object();
    EXPECT_EQ(o.size(), 11u);
    byName[std::string(o.at("displayName").as_string())] = o;
  }
  // v1, v2, upper and dup. Six links are configured, but the two TCP ones do not belong in this
  // list.
  EXPECT_EQ(byName.size(), 4u);
  EXPECT_FALSE(byName.contains("tcpname"));
  // The brackets belong to the URL and not to the address, so the view shows ::1 bare. The port
  // missing from v2 is shown as 9001, and the scheme in capitals is read as version 1.
  EXPECT_EQ(byName["v1"].at("address").as_string(), "::1");
  EXPECT_EQ(byName["v1"].at("port").as_int64(), 9100);
  EXPECT_EQ(byName["v1"].at("protocolVersion").as_int64(), 1);
  EXPECT_EQ(byName["v2"].at("port").as_int64(), 9001);
  EXPECT_EQ(byName["upper"].at("protocolVersion").as_int64(), 1);
  EXPECT_TRUE(byName["v1"].at("useToken").as_bool());
  auto one = a->get("/Marti/api/outgoingconnections/v1");
  EXPECT_EQ(
      data(one).as_object().at("connectionInfoSummary").as_object().at("connectionStatusValue").as_string(),
      "DISABLED");
  EXPECT_EQ(errText(a->get("/Marti/api/outgoingconnections/tcpname")),
            "no outgoing connection with that name");

  auto urlOf = [&](const std::string& name) {
    // Holds the snapshot for the length of the loop. Without it the list could be freed during the
    // walk if an edit published a new configuration. The link is returned by value for the same
    // reason, and an unknown name gives a default PeerConfig that fails the comparisons.
    const auto cfg = a->n->srv->Config();
    for (const PeerConfig& p : cfg->peers) {
      if (p.name == name && p.url.rfind("tcp", 0) != 0) return p;
    }
    return PeerConfig{};
  };
  struct Save {
    // `url` and `token` are what the stored link must hold after the request.
    std::string method, body, url, token;
  };
  for (const Save& s : {
           Save{"POST", R"({"displayName": "n1", "address": "::1", "protocolVersion": 2, "enabled": false})",
                "fed2://[::1]:9001", ""},
           Save{"POST",
                R"({"name": "n2", "address": "[::1]", "protocolVersion": 0, "port": 0, "enabled": false})",
                "fed2://[::1]:9001", ""},
           Save{"PUT", R"({"displayName": "v2", "enabled": false})", "fed2://host.example:9001",
                "hidden-token"},
           Save{"PUT", R"({"displayName": "v2", "protocolVersion": 1})", "fed://host.example:9001",
                "hidden-token"},
           Save{"PUT", R"({"displayName": "v2", "useToken": false})", "fed://host.example:9001", ""},
           Save{"PUT", R"({"displayName": "v2", "tokenType": "AUTO"})", "fed://host.example:9001", "auto"},
           Save{"PUT", R"({"displayName": "v2", "connectionToken": "s3cret", "port": 9444})",
                "fed://host.example:9444", "s3cret"},
           Save{"PUT", R"({"displayName": "upper", "enabled": false})", "fed://host.example:9200",
                "hidden-token"},
       }) {
    auto r = a->call(s.method, "/Marti/api/outgoingconnections", s.body);
    ASSERT_EQ(r.status, 200) << s.body << r.body;
    // A stored token must not come back in a reply, not even in the reply to the request that set
    // it.
    EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
    EXPECT_EQ(r.body.find("hidden-token"), std::string::npos);
    // The name can come as displayName or as name, so the test reads whichever member the body
    // used.
    const std::string name(parseJSON(s.body).as_object().contains("displayName")
                               ? parseJSON(s.body).as_object().at("displayName").as_string()
                               : parseJSON(s.body).as_object().at("name").as_string());
    EXPECT_EQ(urlOf(name).url, s.url) << s.body;
    EXPECT_EQ(urlOf(name).token, s.token) << s.body;
    EXPECT_EQ(urlOf(name).direction, "both");
  }

  // Refusals, and config.json unchanged by them.
  const std::string before = a->configText();
  struct Bad {
    std::string method, body, error;
  };
  // A name must be unique among the links of both kinds, so creating "tcpname" fails as a
  // duplicate, while changing it fails as not found because it is no federation link. The
  // addresses with /, @, ?, # or a space are refused because they would alter the URL built from
  // them.
  for (const Bad& b : {
           Bad{"POST", "x", "expected an outgoing connection"},
           Bad{"POST", R"({"displayName": "z", "port": "1"})", "expected an outgoing connection"},
           Bad{"POST", R"({"displayName": "z", "port": 1e300})", "expected an outgoing connection"},
           Bad{"POST", R"({"address": "h"})", "displayName is required"},
           Bad{"POST", R"({"displayName": "v1", "address": "h"})", "a link named \"v1\" already exists"},
           Bad{"POST", R"({"displayName": "tcpname", "address": "h"})",
               "a link named \"tcpname\" already exists"},
           Bad{"PUT", R"({"displayName": "tcpname", "address": "h"})",
               "no outgoing connection with that name"},
           Bad{"PUT", R"({"displayName": "unknown", "address": "h"})",
               "no outgoing connection with that name"},
           Bad{"POST", R"({"displayName": "z"})", "address is required"},
           Bad{"POST", R"({"displayName": "z", "address": ""})", "address is required"},
           Bad{"POST", R"({"displayName": "z", "address": "a/b"})", ""},
           Bad{"POST", R"({"displayName": "z", "address": "user@h"})", ""},
           Bad{"POST", R"({"displayName": "z", "address": "h?x"})", ""},
           Bad{"POST", R"({"displayName": "z", "address": "h#x"})", ""},
           Bad{"POST", R"({"displayName": "z", "address": "h x"})", ""},
           Bad{"POST", R"({"displayName": "z", "address": "h", "port": 70000})", ""},
           Bad{"POST", R"({"displayName": "z", "address": "h", "port": -1})", ""},
       }) {
    auto r = a->call(b.method, "/Marti/api/outgoingconnections", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    // Rows with an empty error check the status alone and leave the wording open.
    if (!b.error.empty()) {
      EXPECT_EQ(errText(r), b.error) << b.body;
    }
  }
  EXPECT_EQ(a->configText(), before);

  // Switching and deleting touch the federation entry only.
  auto off = a->call("POST", "/Marti/api/outgoingconnectionstatus/dup?newStatus=FALSE");
  // The value is read without regard to case, and the reply gives the state that results from it.
  EXPECT_EQ(data(off), bj::value("DISABLED"));
  EXPECT_EQ(errText(a->call("POST", "/Marti/api/outgoingconnectionstatus/tcpname?newStatus=true")),
            "no outgoing connection with that name");
  ASSERT_EQ(a->call("DELETE", "/Marti/api/outgoingconnections/dup").status, 200);
  std::vector<std::string> urls;
  // The snapshot is taken after the delete and held during the loop. An earlier one would still
  // contain the deleted link.
  const auto cfg = a->n->srv->Config();
  for (const PeerConfig& p : cfg->peers) {
    if (p.name == "dup") urls.push_back(p.url);
  }
  EXPECT_EQ(urls, std::vector<std::string>{"tcp://127.0.0.1:2"});
  // The TCP link "dup" is still there, yet the name is now unknown to this route. Deleting again
  // must not fall through to it.
  EXPECT_EQ(a->call("DELETE", "/Marti/api/outgoingconnections/dup").status, 404);
  EXPECT_EQ(a->call("DELETE", "/Marti/api/outgoingconnections/tcpname").status, 404);
}

}  // namespace
}  // namespace kelb::server::test
