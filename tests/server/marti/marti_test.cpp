// The TAK REST basics on a running server, driven with curl over HTTP and
// HTTPS (the server's CA, client certificates, a bearer token from the
// password grant in the query string) while real TAK clients hold TCP, TLS
// and WebSocket streams.
#include "fixture.hpp"

namespace kelb::server::test {
namespace {

// The version and node id are read from the running server, and the expected replies are built
// from them. Bodies are compared as exact text, so key order, spacing and the closing newline
// belong to the contract here.
TEST_F(MartiServer, VersionAndCallerOverHTTPAndHTTPS) {
  const std::string v = srv_->Version();
  const std::string node = srv_->Config()->nodeId;
  auto text = get("/Marti/api/version");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(text.body, "KELB TAK " + v);
  EXPECT_EQ(get("/Marti/api/ver").body, v);
  EXPECT_EQ(get("/Marti/api/node/id").body, node);

  // The reply echoes the host the caller used: "tak.example:8443" gives "tak.example", without the
  // port. In the format string below, doubled braces print as one brace and each {} takes the
  // version or the node id.
  auto cfg = get("/Marti/api/version/config", "", {"-H", "Host: tak.example:8443"});
  EXPECT_EQ(cfg.headers["cache-control"], "no-store");
  EXPECT_EQ(cfg.body,
            fmt::format(R"({{"data":{{"api":"3","hostname":"tak.example","version":"KELB TAK {}"}},)"
                        R"("messages":[],"nodeId":"{}","type":"ServerConfig","version":"3"}})"
                        "\n",
                        v, node));
  // The host must be cut out with brackets in mind: "[::1]:8443" gives "::1", while a cut at the
  // first colon would leave "[". An empty "Host:" makes curl leave the header out, and the server
  // then names the loopback address 127.0.0.1.
  struct HostCase {
    const char* header;
    const char* want;
  } hosts[] = {{"Host: [::1]:8443", "::1"},
               {"Host: [::1]", "::1"},
               {"Host: plain.example", "plain.example"},
               {"Host:", "127.0.0.1"}};
  for (const HostCase& h : hosts) {
    auto r = parse(get("/Marti/api/version/config", "", {"-H", h.header}).body);
    // The fatal form stops the test here, since at() on something other than an object would throw
    // and hide which header failed.
    ASSERT_TRUE(r.is_object()) << h.header;
    EXPECT_EQ(r.at("data").at("hostname").as_string(), h.want) << h.header;
  }
  EXPECT_EQ(get("/Marti/api/version/info").body,
            fmt::format(R"({{"data":{{"name":"KELB TAK","version":"{}"}},"messages":[],"nodeId":"{}",)"
                        R"("type":"ServerVersion","version":"3"}})"
                        "\n",
                        v, node));

  // The same path is asked over both listeners, so the answer has to come from the transport of
  // the request and not from a setting.
  EXPECT_EQ(get("/Marti/api/security/isSecure").body, "false\n");
  EXPECT_EQ(tlsGet("/Marti/api/security/isSecure").body, "true\n");

  // An empty user sends the request without an account. An administrator is reported with
  // ROLE_ADMIN alone, not with ROLE_USER beside it, and isAdmin has to agree with the role in each
  // row.
  struct RoleCase {
    std::string user;
    const char* roles;
    const char* admin;
  } roles[] = {{"", "[\"ROLE_ANONYMOUS\"]\n", "false\n"},
               {"alice", "[\"ROLE_USER\"]\n", "false\n"},
               {admin_, "[\"ROLE_ADMIN\"]\n", "true\n"}};
  for (const RoleCase& c : roles) {
    EXPECT_EQ(get("/Marti/api/util/user/roles", c.user).body, c.roles) << c.user;
    EXPECT_EQ(get("/Marti/api/util/isAdmin", c.user).body, c.admin) << c.user;
  }
  // The certificate signs alice in over HTTPS.
  EXPECT_EQ(tlsGet("/Marti/api/util/user/roles", "alice").body, "[\"ROLE_USER\"]\n");

  auto home = get("/Marti/api/home");
  EXPECT_EQ(home.status, 302);
  EXPECT_EQ(home.headers["location"], "/");

  // The display name is no part of the product name.
  ASSERT_TRUE(srv_->UpdateConfig([](Config& c) -> Status {
                    // The callback edits the configuration it is handed and returns Ok() to accept
                    // the change. The second part of the result must be true before the replies
                    // are read again, or the checks below would pass against the old name.
                    c.name = "Field Ops";
                    return Ok();
                  })
                  .second);
  EXPECT_EQ(get("/Marti/api/version").body, "KELB TAK " + v);
  EXPECT_EQ(parse(get("/Marti/api/version/info").body).at("data").at("name").as_string(), "KELB TAK");
}

// Alice and bob share no group, and carol shares one with each, so she is the one contact both may
// see. Most checks below ask the same endpoint as different callers and compare who turns up; the
// administrator sees across groups.
TEST_F(MartiServer, ContactsEndpointsUsersAndSubscriptionsFollowGroups) {
  auto alice = tlsClient("alice");  // A
  auto bob = tcpClient("bob");      // B
  auto carol = wsClient("carol");   // A and B
  auto root = tcpClient(admin_);
  // With no self report this connection has no UID, so further down it is found by its client id.
  // It stays in a named variable so that the client lives until the lists have been read.
  auto quiet = tcpClient();  // anonymous, never reports itself
  ASSERT_TRUE(carol);
  ASSERT_TRUE(alice->Send(selfReport("U-alice", "ALICE")));
  ASSERT_TRUE(bob->Send(selfReport("U-bob", "BOB", "Red", "HQ")));
  wsSend(carol, selfReport("U-carol", "CAROL", "Blue", "Medic"));
  ASSERT_TRUE(root->Send(selfReport("U-root", "ROOT")));
  // The reports travel on separate connections, with no order between them and the HTTP requests.
  // Waiting until the server knows each UID keeps the lists below from being read too early.
  for (const char* uid : {"U-alice", "U-bob", "U-carol", "U-root"}) ASSERT_TRUE(waitUID(uid));

  // A relay (a federation link in group B) with a contact behind it.
  ClientPtr relay = srv_->relayClient("federation", "fed-1", "192.0.2.7:9000", {"B"});
  // The link is registered first, then R-far is tied to it, and then a report from R-far is fed in
  // as if it had come over the link. The move gives the parsed event away, so far must not be used
  // afterwards.
  ASSERT_TRUE(srv_->Hub().Add(relay));
  srv_->Hub().AddRemote(relay, "R-far", "FAR");
  auto far = cot::Parse(selfReport("R-far", "FAR", "Green", "Sniper"));
  ASSERT_TRUE(far);
  srv_->ingestRelay(relay, std::move(*far), relay->Remote);

  // Contacts: alice shares A with carol only.
  auto asAlice = get("/Marti/api/contacts/all", "alice");
  ASSERT_EQ(asAlice.status, 200);
  // Bob and R-far are reachable through B and root is outside A, so two entries remain. The
  // vectors are compared whole, which pins the order too.
  EXPECT_EQ(field(parse(asAlice.body), "uid"), (std::vector<std::string>{"U-alice", "U-carol"}));
  EXPECT_EQ(get("/Marti/api/contacts/all/full", "alice").body, asAlice.body);
  EXPECT_EQ(get("/Marti/api/contacts/all/lite", "alice").body, asAlice.body);
  // The parsed list needs a name of its own because byKey returns a pointer to the entry it finds.
  // Parsing inside the call would leave self pointing at a destroyed value.
  const bj::value aliceList = parse(asAlice.body);
  auto self = byKey(aliceList, "uid", "U-alice");
  ASSERT_TRUE(self);
  EXPECT_EQ(bj::serialize(*self),
            R"({"callsign":"ALICE","filterGroups":["A"],"notes":"alice","role":"Team Member",)"
            R"("takv":"ATAK-CIV 5.1","team":"Cyan","uid":"U-alice"})");
  // carol also sees the relay's contact, after the local ones.
  auto asCarol = parse(get("/Marti/api/contacts/all", "carol").body);
  EXPECT_EQ(field(asCarol, "uid"), (std::vector<std::string>{"U-alice", "U-bob", "U-carol", "R-far"}));
  // A contact behind a relay has no account here: notes is empty, and filterGroups is an empty
  // list rather than the relay's own B. Alice's entry above shows her account name and group in
  // the same places.
  EXPECT_EQ(bj::serialize(*byKey(asCarol, "uid", "R-far")),
            R"({"callsign":"FAR","filterGroups":[],"notes":"","role":"Sniper","takv":"ATAK-CIV 5.1",)"
            R"("team":"Green","uid":"R-far"})");
  auto asAdmin = field(parse(get("/Marti/api/contacts/all", admin_).body), "uid");
  for (const char* uid : {"U-alice", "U-bob", "U-carol", "U-root", "R-far"})
    EXPECT_TRUE(has(asAdmin, uid)) << uid;

  // Client endpoints: stored devices, connected ones with their live state.
  auto ep = parse(get("/Marti/api/clientEndPoints", admin_).body);
  ASSERT_TRUE(ep.is_object());
  EXPECT_EQ(ep.at("type").as_string(), "com.bbn.marti.remote.ClientEndpoint");
  const auto& eps = ep.at("data");
  // ANON-1, OLD-alice and GONE-1 do not connect in this test; they are devices already on record.
  // Together with the live ones they show that the endpoint joins stored and connected state.
  auto aliceEP = byKey(eps, "uid", "U-alice");
  ASSERT_TRUE(aliceEP);
  EXPECT_EQ(aliceEP->at("lastStatus").as_string(), "Connected");
  EXPECT_EQ(aliceEP->at("username").as_string(), "alice");
  EXPECT_EQ(byKey(eps, "uid", "ANON-1")->at("username").as_string(), "anonymous");
  EXPECT_EQ(byKey(eps, "uid", "OLD-alice")->at("lastStatus").as_string(), "Disconnected");
  // secAgo=600 keeps devices seen in the last ten minutes. OLD-alice falls out, while GONE-1 stays
  // although its account is gone, so the cut goes by time and not by account.
  auto recent = field(parse(get("/Marti/api/clientEndPoints?secAgo=600", admin_).body).at("data"), "uid");
  EXPECT_FALSE(has(recent, "OLD-alice"));
  EXPECT_TRUE(has(recent, "U-alice"));
  EXPECT_TRUE(has(recent, "GONE-1"));
  // The flag is accepted in capitals. R-far is missing from the result because it has no
  // connection of its own, and the names are sorted first so that the order of the reply does not
  // matter.
  auto live = field(
      parse(get("/Marti/api/clientEndPoints?showCurrentlyConnectedClients=TRUE", admin_).body).at("data"),
      "uid");
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (std::vector<std::string>{"U-alice", "U-bob", "U-carol", "U-root"}));
  // The device of a deleted account is for administrators only; one stored
  // without a user stays in the anonymous group.
  auto anonEP = field(parse(get("/Marti/api/clientEndPoints").body).at("data"), "uid");
  EXPECT_TRUE(has(anonEP, "ANON-1"));
  EXPECT_FALSE(has(anonEP, "GONE-1"));
  EXPECT_FALSE(has(anonEP, "U-alice"));
  auto aliceEPs = field(parse(get("/Marti/api/clientEndPoints", "alice").body).at("data"), "uid");
  EXPECT_TRUE(has(aliceEPs, "OLD-alice"));
  EXPECT_TRUE(has(aliceEPs, "U-carol"));
  EXPECT_FALSE(has(aliceEPs, "U-bob"));

  // Users: one per connection, federation links included.
  auto users = parse(get("/Marti/api/users/all", admin_).body);
  EXPECT_EQ(users.at("type").as_string(), "com.bbn.marti.remote.groups.User");
  const auto& ul = users.at("data");
  auto carolUser = byKey(ul, "uid", "U-carol");
  ASSERT_TRUE(carolUser);
  EXPECT_EQ(carolUser->at("connectionType").as_string(), "WEBSOCKET");
  EXPECT_EQ(carolUser->at("authorities"), bj::array{"ROLE_USER"});
  // A group appears once per direction, so carol's two groups make four entries. Joining name and
  // direction, as in "A|IN", lets one comparison cover both the content and the order.
  std::vector<std::string> dirs;
  for (const auto& g : carolUser->at("groups").as_array()) {
    dirs.push_back(std::string(g.at("name").as_string()) + "|" + std::string(g.at("direction").as_string()));
    EXPECT_EQ(g.at("type").as_string(), "SYSTEM");
  }
  EXPECT_EQ(dirs, (std::vector<std::string>{"A|IN", "A|OUT", "B|IN", "B|OUT"}));
  EXPECT_EQ(byKey(ul, "uid", "U-alice")->at("connectionType").as_string(), "CORE");
  auto fed = byKey(ul, "connectionType", "FEDERATE");
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->at("address").as_string(), "192.0.2.7");
  // The quiet client is picked out as the one that is no relay and still has an empty UID. This
  // finds a single match because the other four clients were waited for until their UIDs were
  // known.
  ClientPtr quietC;
  for (const ClientPtr& c : srv_->Hub().Clients()) {
    if (!c->Relay && c->UID().empty()) quietC = c;
  }
  ASSERT_TRUE(quietC);
  auto anonUser = byKey(ul, "id", std::to_string(quietC->ID));
  ASSERT_TRUE(anonUser);
  EXPECT_EQ(anonUser->at("name").as_string(), "anonymous");
  EXPECT_EQ(anonUser->at("authorities"), bj::array{"ROLE_ANONYMOUS"});
  auto aliceUsers = field(parse(get("/Marti/api/users/all", "alice").body).at("data"), "uid");
  EXPECT_FALSE(has(aliceUsers, "U-bob"));
  EXPECT_TRUE(has(aliceUsers, "U-carol"));
  auto one = get("/Marti/api/users/U-carol", "alice");
  EXPECT_EQ(one.status, 200);
  // The last path segment may be a UID or the decimal client id. Both name the same connection,
  // and both are open to alice because she shares A with carol.
  auto byID = parse(get("/Marti/api/users/" + std::to_string(waitUID("U-carol")->ID), "alice").body);
  EXPECT_EQ(byID.at("data").at("uid").as_string(), "U-carol");
  // Bob is connected, but alice shares no group with him. The reply says there is no such
  // connection, so it does not tell her that he is there.
  auto none = get("/Marti/api/users/U-bob", "alice");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(parse(none.body).at("data").as_string(), "no such connection");
  EXPECT_EQ(parse(none.body).at("type").as_string(), "error");

  // Subscriptions: local clients only, by UID or client id.
  auto subs = parse(get("/Marti/api/subscriptions/all?page=2&limit=1", admin_).body);
  EXPECT_EQ(subs.at("type").as_string(), "SubscriptionInfo");
  auto subUIDs = field(subs.at("data"), "clientUid");
  EXPECT_TRUE(has(subUIDs, ""));  // the quiet anonymous client
  EXPECT_FALSE(has(subUIDs, "R-far"));
  auto bobSub = byKey(subs.at("data"), "clientUid", "U-bob");
  ASSERT_TRUE(bobSub);
  EXPECT_EQ(bobSub->at("groups"), bj::array{"B"});
  EXPECT_EQ(bobSub->at("team").as_string(), "Red");
  EXPECT_EQ(bobSub->at("takClient"), true);
  EXPECT_EQ(bobSub->at("username").as_string(), "bob");
  EXPECT_EQ(bobSub->at("ipAddress").as_string(), "127.0.0.1");
  EXPECT_EQ(get("/Marti/api/subscription/U-bob", "alice").status, 404);
  auto viaRelay = get("/Marti/api/subscription/R-far", admin_);
  EXPECT_EQ(viaRelay.status, 404);
  EXPECT_TRUE(parse(viaRelay.body).at("data").is_null());
  // The subscription gives an empty username for the anonymous client, whereas the user list above
  // calls the same connection "anonymous".
  auto q = parse(get("/Marti/api/subscription/" + std::to_string(quietC->ID), admin_).body);
  EXPECT_EQ(q.at("data").at("username").as_string(), "");
  EXPECT_TRUE(q.at("data").at("groups").is_array());  // the anonymous group
  (void)quiet;
}

// To show that an event is held back, the test first sees the path working, then sends the
// unwanted event ahead of one that must arrive. Once the later one is there, a short wait for the
// earlier one is enough.
TEST_F(MartiServer, IncognitoAndAreaFilterChangeWhatFlows) {
  auto alice = tlsClient("alice");
  auto carol = tlsClient("carol");
  ASSERT_TRUE(alice->Send(selfReport("U-alice", "ALICE")));
  ASSERT_TRUE(carol->Send(selfReport("U-carol", "CAROL")));
  ASSERT_TRUE(waitUID("U-alice"));
  ASSERT_TRUE(waitUID("U-carol"));
  // This proves that carol's events reach alice before anything is switched. Without it, the
  // missing HIDDEN-1 below could just as well mean that the two were never linked.
  ASSERT_TRUE(gotUID(*alice, "U-carol", 3s));

  // Incognito: carol's own reports stop reaching alice, control and
  // addressed events still go out, and carol still receives.
  EXPECT_EQ(send("POST", "/Marti/api/subscriptions/incognito/U-carol", "alice", "").status, 403);
  // The endpoint toggles and takes no value: this request turns incognito on, and the identical
  // one further down turns it off. A repeated request therefore undoes the first.
  auto on = send("POST", "/Marti/api/subscriptions/incognito/U-carol", admin_, "");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "");
  EXPECT_TRUE(waitUID("U-carol")->incognito.load());
  ASSERT_TRUE(carol->Send(marker("HIDDEN-1")));
  // TX-1 follows HIDDEN-1 on the same stream and has a control type, so it must pass. Its arrival
  // at alice shows that the server has already got beyond HIDDEN-1.
  ASSERT_TRUE(carol->Send(marker("TX-1", 1, 1, "t-x-c-m")));
  ASSERT_TRUE(alice->Send(marker("FROM-ALICE-1")));
  EXPECT_TRUE(gotUID(*carol, "FROM-ALICE-1", 3s));
  EXPECT_TRUE(gotUID(*alice, "TX-1", 3s));
  EXPECT_FALSE(gotUID(*alice, "HIDDEN-1", 300ms));
  ASSERT_EQ(send("POST", "/Marti/api/subscriptions/incognito/U-carol", admin_, "").status, 200);
  EXPECT_FALSE(waitUID("U-carol")->incognito.load());
  ASSERT_TRUE(carol->Send(marker("SEEN-1")));
  EXPECT_TRUE(gotUID(*alice, "SEEN-1", 3s));
  EXPECT_EQ(parse(send("POST", "/Marti/api/subscriptions/incognito/NOBODY", admin_, "").body).at("error"),
            "no connected client with that uid");

  // Area filter on alice: inside the box, control types and, with
  // filterTAKClients="false", position reports pass; the rest is held back.
  const std::string filter =
      R"(<geospatialFilter filterTAKClients="false"><boundingBox minLatitude="10" minLongitude="10" )"
      R"(maxLatitude="20" maxLongitude="20"/></geospatialFilter>)";
  auto put = send("PUT", "/Marti/api/subscriptions/U-alice/filter", admin_, filter);
  EXPECT_EQ(put.status, 200) << put.body;
  // The filter must be on the live connection before carol sends, or OUT-1 could slip through
  // ahead of it.
  ASSERT_TRUE(waitUID("U-alice")->Geo());
  // The box runs from 10 to 20 in both directions: 50, 50 lies outside and 15, 15 inside. ALERT-1
  // is also at 50, 50 and passes because of its type alone. OUT-1 goes first so that the three
  // arrivals after it give it time to show up.
  ASSERT_TRUE(carol->Send(marker("OUT-1", 50, 50)));
  ASSERT_TRUE(carol->Send(marker("IN-1", 15, 15)));
  ASSERT_TRUE(carol->Send(marker("ALERT-1", 50, 50, "b-a-o-tbl")));
  ASSERT_TRUE(carol->Send(selfReport("U-carol", "CAROL")));
  EXPECT_TRUE(gotUID(*alice, "IN-1", 3s));
  EXPECT_TRUE(gotUID(*alice, "ALERT-1", 3s));
  EXPECT_TRUE(gotUID(*alice, "U-carol", 3s));
  EXPECT_FALSE(gotUID(*alice, "OUT-1", 300ms));

  // Bad documents leave the filter in force.
  struct Bad {
    std::string body;
    const char* error;
  } bad[] = {
      {"not xml", "expected a filter XML document"},
      {"<other/>", "the filter has no geospatialFilter"},
      {"<geospatialFilter/>", "the filter has no boundingBox"},
      {R"(<geospatialFilter><boundingBox minLatitude="1O" minLongitude="1" maxLatitude="2" maxLongitude="2"/>)"
       R"(</geospatialFilter>)",
       "each boundingBox needs minLatitude, minLongitude, maxLatitude and maxLongitude in degrees"},
  };
  auto kept = waitUID("U-alice")->Geo();
  for (const Bad& b : bad) {
    auto r = send("PUT", "/Marti/api/subscriptions/U-alice/filter", admin_, b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(parse(r.body).at("error").as_string(), b.error) << b.body;
  }
  // The filter read before the loop must still compare equal, so a refused document neither clears
  // it nor replaces it.
  EXPECT_EQ(waitUID("U-alice")->Geo(), kept);

  auto del = send("DELETE", "/Marti/api/subscriptions/U-alice/filter", admin_, "");
  EXPECT_EQ(del.status, 200);
  EXPECT_FALSE(waitUID("U-alice")->Geo());
  ASSERT_TRUE(carol->Send(marker("OUT-2", 50, 50)));
  EXPECT_TRUE(gotUID(*alice, "OUT-2", 3s));

  // A contact behind a relay names no client to act on; its decimal id does.
  ClientPtr relay = srv_->relayClient("federation", "fed-1", "192.0.2.7:9000", {"A"});
  ASSERT_TRUE(srv_->Hub().Add(relay));
  srv_->Hub().AddRemote(relay, "R-far", "FAR");
  // The hub answers a lookup of R-far with the relay that carries it. An endpoint that acted on
  // that result directly would mute, filter or close the whole link for the sake of one contact,
  // so the three requests below must refuse.
  ASSERT_EQ(srv_->Hub().ByUID("R-far"), relay);
  EXPECT_EQ(send("POST", "/Marti/api/subscriptions/incognito/R-far", admin_, "").status, 404);
  EXPECT_EQ(send("PUT", "/Marti/api/subscriptions/R-far/filter", admin_, filter).status, 404);
  // Delete reports an unknown target with 400, unlike incognito and filter, which use 404.
  EXPECT_EQ(send("DELETE", "/Marti/api/subscriptions/delete/R-far", admin_, "").status, 400);
  EXPECT_FALSE(relay->incognito.load());
  EXPECT_FALSE(relay->IsClosed());
  EXPECT_EQ(
      send("POST", "/Marti/api/subscriptions/incognito/" + std::to_string(relay->ID), admin_, "").status,
      200);
  EXPECT_TRUE(relay->incognito.load());

  // Delete closes a named client; the unrouted shape is an unknown request.
  auto closed = send("DELETE", "/Marti/api/subscriptions/delete/U-carol", admin_, "");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(parse(closed.body).at("data").as_string(), "Successfully deleted subscription with uid: U-carol");
  // The close is observed from carol's end of the stream, which shows that the connection really
  // went away and not just its entry in a list.
  EXPECT_TRUE(carol->WaitClosed(3s));
  auto unknown = send("DELETE", "/Marti/api/subscriptions/x/y", admin_, "");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(parse(unknown.body).at("data").as_string(),
            "not implemented: DELETE /Marti/api/subscriptions/x/y");
}

// A TCP listener on a free loopback port: whether something connects to it
// within the limit.
struct Listening {
  int fd = -1, port = 0;
  // The port is left at zero, so the system picks a free one, and getsockname then reads back
  // which. The listen queue holds a connection made before accepted() is called, so the server may
  // connect while the POST is still being answered.
  Listening() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Listening() { ::close(fd); }
  // poll returns 1 when a connection is waiting, 0 when the limit runs out and -1 on failure; the
  // last two count as not connected. The accepted socket is closed at once because just the
  // arrival matters.
  bool accepted(std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
};

TEST_F(MartiServer, StaticSubscriptionsAndStoreForwardLiveInTheConfiguration) {
  auto add = [&](const std::string& body) {
    return send("POST", "/Marti/api/subscriptions/add", admin_, body);
  };
  // The new link connects at once.
  Listening target;
  // The port goes in as a JSON string; the first bad body below shows that a plain number is
  // refused.
  auto live = add(fmt::format(
      R"({{"uid": "live-1", "protocol": "tcp", "subaddr": "127.0.0.1", "subport": "{}"}})", target.port));
  ASSERT_EQ(live.status, 201) << live.body;
  EXPECT_TRUE(target.accepted(5s));
  // Removing this link again matters for the count near the end, where sub-1 must be the one peer
  // left.
  ASSERT_EQ(send("DELETE", "/Marti/api/subscriptions/delete/live-1", admin_, "").status, 200);

  // The input is tidied on the way in: spaces around the uid go, "TCP" becomes "tcp", and "A,B"
  // becomes a list of two groups. An xpath of "*" is accepted, unlike "//a" below.
  auto r = add(R"({"uid": " sub-1 ", "protocol": "TCP", "subaddr": "::1", "subport": "8087",
                   "filterGroups": "A,B", "xpath": "*"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(bj::serialize(parse(r.body).at("data")),
            R"({"clientUid":"sub-1","groups":["A","B"],"protocol":"tcp","to":"tcp:::1:8087","uid":"sub-1"})");
  // The file on disk is read rather than the configuration in memory, to show that the
  // subscription was saved. The stored URL puts brackets around the IPv6 address, while "to" in
  // the reply joins the parts as they are.
  auto saved = parse(readAll(fs::path(root_) / "config.json"));
  const bj::object* peer = byKey(saved.at("peers"), "name", "sub-1");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->at("url").as_string(), "tcp://[::1]:8087");
  EXPECT_EQ(peer->at("direction").as_string(), "out");
  EXPECT_EQ(peer->at("noPresence"), true);
  EXPECT_EQ(peer->at("enabled"), true);

  // The protocol and address differ from the first request, so the conflict rests on the uid
  // alone.
  auto again = add(R"({"uid": "sub-1", "protocol": "udp", "subaddr": "h", "subport": "1"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(parse(again.body).at("error").as_string(), "a subscription or link with that uid already exists");

  struct Bad {
    std::string body;
    int status;
    const char* error;  // null: the envelope with data null
  } bad[] = {
      {R"({"uid": "s2", "protocol": "tcp", "subaddr": "h", "subport": 8087})", 400, "invalid JSON body"},
      {R"({"uid": "s2", "protocol": "quic", "subaddr": "h", "subport": "1"})", 400, nullptr},
      {R"({"uid": "", "protocol": "tcp", "subaddr": "h", "subport": "1"})", 400, nullptr},
      {R"({"uid": "s2", "protocol": "tcp", "subaddr": "", "subport": "1"})", 400, nullptr},
      {R"({"uid": "s2", "protocol": "tcp", "subaddr": "h", "subport": "70000"})", 400, nullptr},
      {R"({"uid": "s2", "protocol": "tcp", "subaddr": "x@evil.example/p", "subport": "1"})", 400, nullptr},
      {R"({"uid": "s2", "protocol": "tcp", "subaddr": "h", "subport": "1", "xpath": "//a"})", 400,
       "xpath subscriptions are not supported; use Message filters or groups instead"},
  };
  for (const Bad& b : bad) {
    auto res = add(b.body);
    EXPECT_EQ(res.status, b.status) << b.body;
    auto v = parse(res.body);
    if (b.error) {
      // A prefix is compared, so the server may add details after the message.
      EXPECT_TRUE(std::string(v.at("error").as_string()).starts_with(b.error)) << res.body;
    } else {
      EXPECT_EQ(v.at("type").as_string(), "SubscriptionInfo");
      EXPECT_TRUE(v.at("data").is_null());
    }
  }
  // A body past 1 MiB is refused before it is read; nothing is stored.
  auto big = add(R"({"uid": "big", "protocol": "tcp", "subaddr": "h", "subport": "1", "xpath": ")" +
                 std::string(1 << 20, ' ') + "\"}");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(srv_->Config()->peers.size(), 1u);
  // The body is valid and its uid unused, so the 403 comes from alice's role and not from the
  // content.
  EXPECT_EQ(send("POST", "/Marti/api/subscriptions/add", "alice",
                 R"({"uid": "s3", "protocol": "tls", "subaddr": "h", "subport": "1"})")
                .status,
            403);

  auto del = send("DELETE", "/Marti/api/subscriptions/delete/sub-1", admin_, "");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(parse(del.body).at("data").as_string(), "Successfully deleted subscription with uid: sub-1");
  EXPECT_EQ(parse(del.body).at("type").as_string(), "String");
  EXPECT_TRUE(srv_->Config()->peers.empty());
  auto gone = send("DELETE", "/Marti/api/subscriptions/delete/sub-1", admin_, "");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(parse(gone.body).at("data").as_string(), "Could not delete subscription with uid: sub-1");
  EXPECT_EQ(send("DELETE", "/Marti/api/subscriptions/delete/sub-1", "alice", "").status, 403);

  // Store-and-forward chat.
  auto state = [&] {
    return parse(get("/Marti/api/inputs/storeForwardChat/enabled", "alice").body).at("data");
  };
  EXPECT_EQ(state(), true);
  // Chat retention in days doubles as the switch. Enabling with 3 days set keeps 3, disabling
  // stores 0, and enabling from 0 sets 7, so the earlier 3 is not remembered.
  ASSERT_TRUE(srv_->UpdateConfig([](Config& c) -> Status {
                    c.retention.chatDays = 3;
                    return Ok();
                  })
                  .second);
  EXPECT_EQ(send("PUT", "/Marti/api/inputs/storeForwardChat/enable", admin_, "").status, 200);
  EXPECT_EQ(srv_->Config()->retention.chatDays, 3);
  auto off = send("PUT", "/Marti/api/inputs/storeForwardChat/disable", admin_, "");
  EXPECT_EQ(parse(off.body).at("data"), false);
  EXPECT_EQ(state(), false);
  EXPECT_EQ(parse(readAll(fs::path(root_) / "config.json")).at("retention").at("chatDays"), 0);
  EXPECT_EQ(send("PUT", "/Marti/api/inputs/storeForwardChat/enable", admin_, "").status, 200);
  EXPECT_EQ(srv_->Config()->retention.chatDays, 7);
  EXPECT_EQ(send("PUT", "/Marti/api/inputs/storeForwardChat/enable", "alice", "").status, 403);
}

TEST_F(MartiServer, GroupsAndActiveGroupsReachTheLiveConnection) {
  // The password grant as TAK tools send it: in the query, empty body.
  auto tok = curl({"--cacert", caFile_, "-X", "POST", "--data-binary", "",
                   fmt::format("https://127.0.0.1:{}/oauth/token?grant_type=password&username=alice&"
                               "password=alice-pass-1",
                               https_)});
  ASSERT_EQ(tok.status, 200) << tok.body;
  const std::string bearer =
      "Authorization: Bearer " + std::string(parse(tok.body).at("access_token").as_string());
  // The user argument is empty, so the token alone says who is asking. Alice is in A only, which
  // makes two entries, IN before OUT; later checks rely on that order when they read index 1.
  auto groups = parse(get("/Marti/api/groups/all", "", {"-H", bearer}).body);
  EXPECT_EQ(groups.at("type").as_string(), "com.bbn.marti.remote.groups.Group");
  ASSERT_EQ(groups.at("data").as_array().size(), 2u);
  const auto& in = groups.at("data").at(0).as_object();
  EXPECT_EQ(in.at("name").as_string(), "A");
  EXPECT_EQ(in.at("direction").as_string(), "IN");
  EXPECT_EQ(in.at("active"), true);
  EXPECT_EQ(in.at("type").as_string(), "SYSTEM");
  EXPECT_EQ(in.at("created").as_string().size(), 10u);
  EXPECT_EQ(groups.at("data").at(1).at("direction").as_string(), "OUT");
  for (const char* path : {"/Marti/api/groups", "/Marti/api/groups/user"}) {
    EXPECT_EQ(parse(get(path, "", {"-H", bearer}).body), groups) << path;
  }
  // The access log keeps the password masked.
  const std::string access = readAll(fs::path(root_) / "logs" / "access.log");
  // The second check gives the first its meaning: it shows that the token request was logged, so
  // the password is not missing merely because the log is empty.
  EXPECT_EQ(access.find("alice-pass-1"), std::string::npos);
  EXPECT_NE(access.find("password=REDACTED"), std::string::npos);

  // Anonymous: the anonymous group twice; setters store nothing.
  auto anon = parse(get("/Marti/api/groups/all").body).at("data");
  ASSERT_EQ(anon.as_array().size(), 2u);
  EXPECT_EQ(anon.at(0).at("name").as_string(), srv_->Directory().AnonGroup());
  auto anonSet =
      send("PUT", "/Marti/api/groups/active", "", R"([{"name":"A","direction":"IN","active":false}])");
  EXPECT_EQ(anonSet.status, 200);
  EXPECT_EQ(anonSet.body, "");

  // Bob is not in A but may look it up by name. The lower-case "in" is understood, and an unknown
  // direction is answered as OUT, whereas the setter below refuses one with 400.
  auto one = parse(get("/Marti/api/groups/A/in", "bob").body);
  EXPECT_EQ(one.at("data").at("direction").as_string(), "IN");
  EXPECT_EQ(parse(get("/Marti/api/groups/A/sideways", "bob").body).at("data").at("direction").as_string(),
            "OUT");
  auto missing = get("/Marti/api/groups/Nope/IN", "bob");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"no such group\"}\n");
  EXPECT_EQ(parse(get("/Marti/api/groups/groupCacheEnabled", "bob").body).at("type").as_string(),
            "java.lang.Boolean");
  auto refresh = parse(get("/Marti/api/groups/update/alice", "bob").body);
  EXPECT_EQ(refresh.at("type").as_string(), "java.lang.Boolean");
  EXPECT_EQ(refresh.at("data"), true);

  // Switching A off for reading stops carol's event reaching alice's TLS
  // connection at once; switching it back brings it again.
  auto alice = tlsClient("alice");
  auto carol = tlsClient("carol");
  ASSERT_TRUE(alice->Send(selfReport("U-alice", "ALICE")));
  ASSERT_TRUE(waitUID("U-alice"));
  // M-1 shows that the path from carol to alice is open before it is switched, so the silence
  // after M-2 can be put down to the switch.
  ASSERT_TRUE(carol->Send(marker("M-1")));
  ASSERT_TRUE(gotUID(*alice, "M-1", 3s));
  // The entry is read leniently: the key may be "NAME", the direction may be in lower case, and a
  // missing "active" counts as false. It is stored for the account as "A|OUT", the direction in
  // which events leave the server for alice.
  auto off = send("PUT", "/Marti/api/groups/active?clientUid=U-alice", "",
                  R"([{"NAME":"A","direction":"out"}])", {"-H", bearer});
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(srv_->Directory().User("alice")->inactive, (std::vector<std::string>{"A|OUT"}));
  ASSERT_TRUE(carol->Send(marker("M-2")));
  EXPECT_FALSE(gotUID(*alice, "M-2", 500ms));
  auto shown = parse(get("/Marti/api/groups/all", "alice").body).at("data");
  EXPECT_EQ(shown.at(1).at("active"), false);
  ASSERT_EQ(
      send("PUT", "/Marti/api/groups/active", "alice", R"([{"name":"A","direction":"OUT","active":true}])")
          .status,
      200);
  ASSERT_TRUE(carol->Send(marker("M-3")));
  EXPECT_TRUE(gotUID(*alice, "M-3", 3s));

  // One bad entry refuses the whole list.
  struct Bad {
    std::string body;
    int status;
    const char* error;
  } bad[] = {
      {R"([{"name":"A","direction":"IN","active":false},{"name":"A","direction":"both"}])", 400,
       "direction must be IN or OUT"},
      {R"([{"name":"A","direction":"IN","active":false},{"name":"B","direction":"IN"}])", 403,
       "\"alice\" is not in group \"B\""},
      {R"({"name":"A"})", 400, "expected a JSON list of groups"},
  };
  for (const Bad& b : bad) {
    auto res = send("PUT", "/Marti/api/groups/active", "alice", b.body);
    EXPECT_EQ(res.status, b.status) << b.body;
    EXPECT_EQ(parse(res.body).at("error").as_string(), b.error);
  }
  EXPECT_TRUE(srv_->Directory().User("alice")->inactive.empty());
  // The body is an empty JSON list padded to 1,048,578 bytes, so it can be refused for its size
  // and nothing else.
  EXPECT_EQ(send("PUT", "/Marti/api/groups/active", "alice", "[" + std::string(1 << 20, ' ') + "]").status,
            413);

  // Bit positions: [] switches every group of the caller off.
  EXPECT_EQ(parse(send("PUT", "/Marti/api/groups/activebits", "carol", R"({"bits":1})").body).at("error"),
            "expected a JSON list of group bit positions");
  // The positions name the groups that stay on, so this call replaces the whole choice. With none
  // given, both directions of A and B are switched off.
  ASSERT_EQ(send("PUT", "/Marti/api/groups/activebits", "carol", "[]").status, 200);
  EXPECT_EQ(srv_->Directory().User("carol")->inactive,
            (std::vector<std::string>{"A|IN", "A|OUT", "B|IN", "B|OUT"}));
  // carol's connection now has no groups: listed to administrators only,
  // with filterGroups null.
  ASSERT_TRUE(carol->Send(selfReport("U-carol", "CAROL")));
  ASSERT_TRUE(waitUID("U-carol"));
  // The change reaches the connection a little after the reply, so this waits up to 100 times 20
  // ms, two seconds in all, for its mask to empty. Running out of time is not an error here; the
  // checks below would then fail.
  for (int i = 0; i < 100 && !waitUID("U-carol")->InMask().Empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(byKey(parse(get("/Marti/api/contacts/all", "alice").body), "uid", "U-carol"));
  const bj::value adminList = parse(get("/Marti/api/contacts/all", admin_).body);
  auto seen = byKey(adminList, "uid", "U-carol");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->at("filterGroups").is_null());

  // Administrators force a choice for another user.
  auto force = [&](const std::string& who, const std::string& user) {
    return send("PUT", "/Marti/api/groups/activeForce?username=" + user, who,
                R"([{"name":"B","direction":"IN","active":true}])");
  };
  EXPECT_EQ(parse(force("alice", "carol").body).at("error"), "administrator access required");
  EXPECT_EQ(force(admin_, "nobody").status, 404);
  // The forced list changes just what it names: B|IN leaves the four inactive entries and the
  // other three stay, unlike the bit positions above, which set everything anew.
  EXPECT_EQ(force(admin_, "carol").status, 200);
  EXPECT_EQ(srv_->Directory().User("carol")->inactive, (std::vector<std::string>{"A|IN", "A|OUT", "B|OUT"}));

  // An empty name and an unknown one do not spoil the batch; the reply is still 200 with data
  // true.
  auto bulk = send("POST", "/Marti/api/groups/update", admin_, R"(["alice", "", "nobody"])");
  EXPECT_EQ(bulk.status, 200);
  EXPECT_EQ(parse(bulk.body).at("data"), true);
  EXPECT_EQ(parse(send("POST", "/Marti/api/groups/update", admin_, R"({"a":1})").body).at("error"),
            "expected a JSON list of user names");

  // Filters may be separated by commas or given as repeated parameters. Here "b" finds B
  // regardless of case, "zz" and "nothing" match no group, and the empty piece between the commas
  // is dropped; if it matched everything, A would be listed too.
  auto members =
      parse(get("/Marti/api/groups/members?groupNameFilter=b,,zz&groupNameFilter=nothing", admin_).body);
  EXPECT_EQ(members.at("type").as_string(), "java.util.Map");
  EXPECT_EQ(bj::serialize(members.at("data")), R"({"B":["bob","carol"]})");
  auto every = parse(get("/Marti/api/groups/members", admin_).body).at("data");
  // The members come from the accounts, not from live connections, so bob is listed without having
  // connected. The administrator's account sits in the anonymous group.
  EXPECT_EQ(bj::serialize(every), fmt::format(R"({{"A":["alice","carol"],"B":["bob","carol"],"{}":["{}"]}})",
                                              srv_->Directory().AnonGroup(), admin_));
  EXPECT_EQ(get("/Marti/api/groups/members", "alice").status, 403);
  EXPECT_EQ(get("/Marti/api/util/isLdapAdmin", admin_).body, "false\n");
}

// A refresh looks up a user and applies the result to that user's clients. The test feeds it names
// without an account and makes sure that nobody is treated like a deleted user.
TEST_F(MartiServer, RefreshLeavesRelaysAndNamelessClientsAlone) {
  ClientPtr relay = srv_->relayClient("federation", "fed-1", "192.0.2.7:9000", {"A"});
  ASSERT_TRUE(srv_->Hub().Add(relay));
  // A certificate whose name is no account: its identity carries the name
  // but was not made from the directory.
  auto stranger = tlsClient("not an account");
  ASSERT_TRUE(stranger->Send(selfReport("U-stranger", "S")));
  ASSERT_TRUE(waitUID("U-stranger"));
  auto bob = tcpClient("bob");
  ASSERT_TRUE(bob->Send(selfReport("U-bob", "BOB")));
  ASSERT_TRUE(waitUID("U-bob"));

  // Both ways in are tried, the list and the single name in the path, where %20 stands for a
  // space. The direct call with an empty name then goes past the endpoints, which might filter it
  // out themselves.
  EXPECT_EQ(send("POST", "/Marti/api/groups/update", admin_, R"(["", "not an account"])").status, 200);
  EXPECT_EQ(get("/Marti/api/groups/update/not%20an%20account", "bob").status, 200);
  srv_->refreshUser("");
  EXPECT_FALSE(relay->IsClosed());
  EXPECT_FALSE(waitUID("U-stranger")->IsClosed());
  // The client's own view is asked as well: WaitClosed gives false when the time passes with the
  // stream still open.
  EXPECT_FALSE(stranger->WaitClosed(300ms));

  // Account changes still reach the account's own clients.
  EXPECT_TRUE(srv_->Directory().DeleteUser("bob").status);
  EXPECT_TRUE(bob->WaitClosed(3s));
}

}  // namespace
}  // namespace kelb::server::test
