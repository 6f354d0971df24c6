// Mission membership and settings on a running server, driven with curl and
// real TAK stream clients: subscriptions and their tokens (read back with
// python3-jwt), who may read or drop whose subscription, passwords and
// invite-only missions, role changes and their notice, invitations and
// their delivery, contacts, keywords, password, expiration and parents.
#include <cstdio>

#include "server/marti/fixture.hpp"
#include "server/missions/missions.hpp"

namespace kelb::server::test {
namespace {

// Runs a shell command; its standard output.
std::string sh(const std::string& cmd) {
  // Only standard output is captured, and the exit status that pclose returns is dropped. A
  // command that fails therefore shows up as short or empty text, which the caller's comparison
  // then rejects.
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// "sub MISSION_NAME MISSION_GUID" of a mission token.
std::string claims(const std::string& token) {
  // The token stands in single quotes on the shell line, which works because a JWT holds base64url
  // text and dots, never a quote. Its signature is not verified, so this tells what the claims
  // say, not who signed them. print separates the three values with blanks, so an empty sub leaves
  // a leading blank. A text that is no token makes Python raise, and the result is "".
  return sh(
      "/usr/bin/python3 -c 'import jwt,sys; c=jwt.decode(sys.argv[1], "
      "options={\"verify_signature\": False}); "
      "print(c[\"sub\"], c[\"MISSION_NAME\"], c[\"MISSION_GUID\"], end=\"\")' '" +
      token + "'");
}

// v must be an object. A missing member and one that is not a string both give "", so a comparison
// with "" does not tell the two apart.
std::string str(const bj::value& v, std::string_view key) {
  const bj::value* x = v.as_object().if_contains(key);
  return x && x->is_string() ? std::string(x->as_string()) : std::string();
}

// Fixture that pairs two views of a mission: the tests change it through the REST API, and
// stored() then reads the record straight from the running server's store, so a reply and what was
// really kept can be checked apart.
class Membership : public MartiServer {
 protected:
  // A mission made by user with the owner's device UID, in the user's groups.
  std::string create(const std::string& name, const std::string& user, const std::string& query = "") {
    // The creatorUid makes OWN-user the mission's first subscription, with the owner's role, which
    // is why the counts in the tests start at one. query is appended to an existing query string,
    // so it has to begin with "&".
    auto r = send("PUT", "/Marti/api/missions/" + name + "?creatorUid=OWN-" + user + query, user, "");
    EXPECT_TRUE(r.status == 201 || r.status == 200) << r.body;
    return str(parse(r.body).at("data").at(0), "guid");
  }
  // Asks the store without naming a user, so group and role rules do not hide anything here. A
  // missing mission fails the test and yields an empty record, which lets the following checks run
  // without a null access.
  Mission stored(const std::string& name) {
    auto m = srv_->MissionStore()->Get(name);
    EXPECT_TRUE(m) << name;
    return m ? *m : Mission{};
  }
  // A TCP client signed in as user (anonymous without) that reported its UID.
  TakClient& device(const std::string& uid, const std::string& callsign, const std::string& team = "",
                    const std::string& user = "") {
    // The vector holds pointers, so a reference returned for an earlier device stays valid when a
    // later call makes the vector grow.
    clients_.push_back(tcpClient(user));
    // The team role is sent only together with a team, so a device without one reports both as
    // empty.
    EXPECT_TRUE(clients_.back()->Send(selfReport(uid, callsign, team, team.empty() ? "" : "Team Member")));
    // The report travels on the stream while the tests go on over HTTP. Without this wait a
    // request naming the UID could reach the server before the device is known there.
    EXPECT_TRUE(waitUID(uid));
    return *clients_.back();
  }
  static std::optional<Received> notice(TakClient& c, const std::string& type, const std::string& name,
                                        std::chrono::milliseconds wait = 10s) {
    // Both the event type and the mission name have to match, so a notice about another mission
    // does not end the wait. Events without a mission element are passed over.
    return c.WaitFor(
        [&](const Received& r) {
          auto* m = r.ev.D("mission");
          return r.ev.Type == type && m && m->Attr("name") == name;
        },
        wait);
  }
  // The permission types in document order. A role without a permissions element gives an empty
  // list.
  static std::vector<std::string> permissions(const xmltree::Node& role) {
    std::vector<std::string> out;
    if (const auto* perms = role.Child("permissions"))
      for (const auto& p : perms->Children) out.push_back(p.Attr("type"));
    return out;
  }
  // Keeps the connections open for the whole test; the references that device() returns point into
  // these objects.
  std::vector<std::unique_ptr<TakClient>> clients_;
};

// Follows the subscription list of alpha through one life: one entry after the creation, two once
// C-1 joins, still two after the repeat and after disconnectOnly, and back to the owner's alone at
// the end.
TEST_F(Membership, SubscribeReadAndDropWithTokensOfTheirOwner) {
  const std::string guid = create("alpha", "alice");
  const std::string base = "/Marti/api/missions/alpha/subscription";

  // get with "-X PUT" sends a PUT without a body; the UID in the query is all the server needs to
  // subscribe the caller.
  auto first = get(base + "?uid=C-1", "carol", {"-X", "PUT"});
  ASSERT_EQ(first.status, 201) << first.body;
  bj::value v = parse(first.body);
  EXPECT_EQ(str(v, "type"), "com.bbn.marti.sync.model.MissionSubscription");
  const bj::object& data = v.at("data").as_object();
  // Comparing the complete key list also catches a member that was added by mistake, and it fixes
  // the order in which the members are written.
  std::vector<std::string> keys;
  for (const auto& kv : data) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"clientUid", "createTime", "mission", "role", "token", "username"}));
  EXPECT_EQ(str(data, "username"), "carol");
  EXPECT_EQ(str(data.at("role"), "type"), "MISSION_SUBSCRIBER");
  // No window was asked for, so the embedded mission carries no changes. The repeat below passes
  // secago and gets them.
  EXPECT_FALSE(data.at("mission").as_object().contains("missionChanges"));
  EXPECT_EQ(claims(str(data, "token")), "C-1 alpha " + guid);

  // A repeat (a POST whose body is no list, with a window) keeps the role
  // and the time, with a fresh token and the changes.
  auto again = send("POST", base + "?uid=C-1&secago=3600", "carol", "  {}");
  // A repeat answers 201 like the first time, so the status does not tell a new subscription from
  // an existing one.
  ASSERT_EQ(again.status, 201) << again.body;
  const bj::value v2 = parse(again.body);
  const bj::object& d2 = v2.at("data").as_object();
  // The unchanged time shows that the stored subscription was found again and not dropped and made
  // anew.
  EXPECT_EQ(str(d2, "createTime"), str(data, "createTime"));
  EXPECT_NE(str(d2, "token"), str(data, "token"));
  EXPECT_TRUE(d2.at("mission").as_object().contains("missionChanges"));
  EXPECT_EQ(stored("alpha").Subs.size(), 2u);  // the owner's and C-1

  // No UID at all; a UID another user holds.
  EXPECT_EQ(get(base, "carol", {"-X", "PUT"}).body, "{\"error\":\"uid is required\"}\n");
  // alice owns the mission, yet she may not take over C-1: a subscribed UID stays with the user
  // who subscribed it, here carol.
  auto taken = get(base + "?uid=C-1", "alice", {"-X", "PUT"});
  EXPECT_EQ(taken.status, 403);
  EXPECT_EQ(taken.body, "{\"error\":\"this client uid is subscribed by another user\"}\n");

  // Reading a subscription hands out its token: only to its holder.
  auto mine = get(base + "?uid=C-1", "carol");
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(claims(str(parse(mine.body).at("data"), "token")), "C-1 alpha " + guid);
  // The administrator is the exception to the holder rule and may read the subscription of another
  // user.
  EXPECT_EQ(get(base + "?uid=C-1", "admin").status, 200);
  auto other = get(base + "?uid=C-1", "alice");
  // Even the mission's owner is told that there is no such subscription. With 404 instead of 403
  // the status is the same as for the unknown UID below, so it does not reveal that C-1 exists.
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "{\"error\":\"not subscribed\"}\n");
  EXPECT_EQ(get(base + "?uid=NOBODY", "carol").status, 404);

  // Lists and roles.
  auto uids = parse(get("/Marti/api/missions/alpha/subscriptions", "carol").body);
  // The list keeps the order in which the subscriptions were made, so the creator's UID comes
  // first.
  EXPECT_EQ(bj::serialize(uids.at("data")), R"(["OWN-alice","C-1"])");
  auto roles = parse(get("/Marti/api/missions/alpha/subscriptions/roles", "carol").body).at("data");
  EXPECT_EQ(field(roles, "clientUid"), (std::vector<std::string>{"OWN-alice", "C-1"}));
  EXPECT_EQ(str(roles.at(0).at("role"), "type"), "MISSION_OWNER");
  auto myRole = parse(get("/Marti/api/missions/alpha/role?clientUid=C-1", "carol").body);
  EXPECT_EQ(str(myRole, "type"), "com.bbn.marti.sync.model.MissionRole");
  EXPECT_EQ(str(myRole.at("data"), "type"), "MISSION_SUBSCRIBER");

  // bob (group B) cannot see alpha: its subscriptions are left out for him.
  create("bravo", "bob");
  // bravo now holds two subscriptions as well, OWN-bob and B-1, which the lists across all
  // missions below have to separate from alpha's two.
  ASSERT_EQ(get("/Marti/api/missions/bravo/subscription?uid=B-1", "bob", {"-X", "PUT"}).status, 201);
  auto all = parse(get("/Marti/api/missions/all/subscriptions", "bob").body).at("data");
  EXPECT_EQ(field(all, "clientUid"), (std::vector<std::string>{"OWN-bob", "B-1"}));
  EXPECT_EQ(field(all, "missionName"), (std::vector<std::string>{"bravo", "bravo"}));
  // carol is in both groups, so she gets the two subscriptions of alpha and the two of bravo: 2 +
  // 2 = 4.
  EXPECT_EQ(field(parse(get("/Marti/api/missions/all/subscriptions", "carol").body).at("data"), "missionName")
                .size(),
            4u);

  // Dropping: only one's own unless one may set roles; disconnectOnly keeps it.
  auto refused = get(base + "?uid=OWN-alice", "carol", {"-X", "DELETE"});
  // carol holds C-1 as a plain subscriber. Dropping someone else's subscription counts as setting
  // a role, so the refusal names that permission.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"your mission role does not allow MISSION_SET_ROLE\"}\n");
  auto kept = get(base + "?uid=C-1&disconnectOnly=true", "carol", {"-X", "DELETE"});
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, "");
  EXPECT_EQ(stored("alpha").Subs.size(), 2u);
  EXPECT_EQ(get(base + "?uid=C-1", "carol", {"-X", "DELETE"}).status, 200);
  // Dropping a UID that is not subscribed succeeds too, so a client may repeat the call without
  // harm.
  EXPECT_EQ(get(base + "?uid=NOBODY", "carol", {"-X", "DELETE"}).status, 200);
  ASSERT_EQ(get(base + "?uid=C-2", "carol", {"-X", "PUT"}).status, 201);
  EXPECT_EQ(get(base + "?uid=C-2", "alice", {"-X", "DELETE"}).status, 200);  // the owner may
  // Has to stop the test on a wrong count, since the next line reads the first element.
  ASSERT_EQ(stored("alpha").Subs.size(), 1u);
  EXPECT_EQ(stored("alpha").Subs[0].ClientUID, "OWN-alice");
}

// The mission has two barriers, a password and an invitation. The test takes them one at a time,
// then shows which callers pass without them: an existing subscriber, the holder of a token of
// this mission and the administrator.
TEST_F(Membership, PasswordInviteOnlyAndTokenAdmission) {
  const std::string guid = create("locked", "alice", "&password=sesame&inviteOnly=true");
  const std::string base = "/Marti/api/missions/locked/subscription";
  // A caller without a role reads the read-only role.
  auto none = parse(get("/Marti/api/missions/locked/role", "carol").body).at("data");
  EXPECT_EQ(bj::serialize(none), R"({"permissions":["MISSION_READ"],"type":"MISSION_READONLY_SUBSCRIBER"})");
  // carol lacks the password as well as an invitation, and the answer is about the password: it is
  // checked first. Only with the right password does the next request get as far as the
  // invite-only rule.
  auto noPass = get(base + "?uid=C-1", "carol", {"-X", "PUT"});
  EXPECT_EQ(noPass.status, 401);
  EXPECT_EQ(noPass.body, "{\"error\":\"invalid mission password\"}\n");
  auto noInvite = get(base + "?uid=C-1&password=sesame", "carol", {"-X", "PUT"});
  EXPECT_EQ(noInvite.status, 403);
  EXPECT_EQ(noInvite.body, "{\"error\":\"this mission is invite only\"}\n");

  // An invitation with a role: the subscriber gets it and the invitation goes.
  ASSERT_EQ(
      get("/Marti/api/missions/locked/invite/clientuid/C-1?role=readonly", "alice", {"-X", "PUT"}).status,
      200);
  // One invitation is stored now, so the empty list after the subscription really shows that it
  // was used up.
  ASSERT_EQ(stored("locked").Invites.size(), 1u);
  auto in = get(base + "?uid=C-1&password=sesame", "carol", {"-X", "PUT"});
  ASSERT_EQ(in.status, 201) << in.body;
  // The role comes from the invitation. Without one, a subscriber would get MISSION_SUBSCRIBER, as
  // carol did in the test before.
  EXPECT_EQ(str(parse(in.body).at("data").at("role"), "type"), "MISSION_READONLY_SUBSCRIBER");
  EXPECT_TRUE(stored("locked").Invites.empty());
  // The existing subscriber comes back without the password.
  EXPECT_EQ(get(base + "?uid=C-1", "carol", {"-X", "PUT"}).status, 201);

  // A token of this mission admits whatever UID; one of another mission does not.
  auto tok = get("/Marti/api/missions/locked/token?password=sesame", "carol");
  // The token endpoint answers 201 and puts the token into data as a bare string, unlike a
  // subscription, where it is one member of an object.
  ASSERT_EQ(tok.status, 201) << tok.body;
  const std::string token = str(parse(tok.body), "data");
  // This mission has no password, so carol can fetch a valid token for it freely. That gives the
  // next request a properly issued token that names the wrong mission.
  create("open", "alice");
  auto openTok = get("/Marti/api/missions/open/token", "carol");
  EXPECT_EQ(get(base + "?uid=C-9", "carol",
                {"-X", "PUT", "-H", "MissionAuthorization: Bearer " + str(parse(openTok.body), "data")})
                .status,
            401);
  // C-9 has no invitation and the request gives no password, so the token stands in for both.
  EXPECT_EQ(
      get(base + "?uid=C-9", "carol", {"-X", "PUT", "-H", "MissionAuthorization: Bearer " + token}).status,
      201);
  // The administrator needs neither password, invitation nor token.
  EXPECT_EQ(get(base + "?uid=C-10", "admin", {"-X", "PUT"}).status, 201);

  // Wrong guesses from one address: past the limit the right password fails too.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(get(base + "?uid=G-1&password=wrong", "carol", {"-X", "PUT"}).status, 401);
  // G-1 was not invited, so a right password that was still looked at would lead to 403 for the
  // missing invitation. The 401 shows that the password step itself refused. The text is the same
  // as for a wrong guess, so the reply does not tell that this one was right.
  auto blocked = get(base + "?uid=G-1&password=sesame", "carol", {"-X", "PUT"});
  EXPECT_EQ(blocked.status, 401);
  EXPECT_EQ(blocked.body, "{\"error\":\"invalid mission password\"}\n");
  (void)guid;
}

// The citrap mission is not created by a client; asking to subscribe to it brings it into being.
// The three spellings used here all lead to the one record stored as "citrap".
TEST_F(Membership, CitrapIsMadeOnFirstSubscription) {
  // Makes sure that the mission is not there from the start, otherwise the checks below would
  // prove nothing.
  EXPECT_FALSE(srv_->MissionStore()->Get("citrap"));
  // Made even when the request then fails.
  EXPECT_EQ(get("/Marti/api/missions/CiTrap/subscription", "alice", {"-X", "PUT"}).status, 400);
  Mission m = stored("citrap");
  EXPECT_EQ(m.Name, "citrap");
  EXPECT_EQ(m.Description, "Reports");
  // The new mission takes the groups of the caller who caused it, and alice is in A.
  EXPECT_EQ(m.Groups, (std::vector<std::string>{"A"}));
  EXPECT_TRUE(m.Changes.empty());
  auto r = get("/Marti/api/missions/CITRAP/subscription?uid=R-1", "alice", {"-X", "PUT"});
  EXPECT_EQ(r.status, 201) << r.body;
  // The same GUID shows that the second subscription found the existing mission and did not make
  // another.
  EXPECT_EQ(stored("citrap").GUID, m.GUID);
}

// Setting a role on a UID that is not subscribed subscribes it, a later call changes the role in
// place, and a call without a role removes the subscription. The connected device is told each
// time.
TEST_F(Membership, SetRoleNoticeAndErrors) {
  create("alpha", "alice");
  TakClient& x = device("X-1", "XRAY");
  const std::string role = "/Marti/api/missions/alpha/role";
  // X-1 has not subscribed itself. This call alone adds it as the second subscription, after the
  // owner's.
  auto set = get(role + "?clientUid=X-1&role=readonly", "alice", {"-X", "PUT"});
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "");
  auto n = notice(x, "t-x-m-r", "alpha");
  ASSERT_TRUE(n);
  const auto* el = n->ev.D("mission");
  // The element says INVITE although the event type is the one for role changes, so a reader has
  // to go by the event type to tell it from an invitation.
  EXPECT_EQ(el->Attr("type"), "INVITE");
  // Has to stop the test when the element is missing, because the next lines use the pointer.
  ASSERT_TRUE(el->Child("role"));
  EXPECT_EQ(el->Child("role")->Attr("type"), "MISSION_READONLY_SUBSCRIBER");
  EXPECT_EQ(permissions(*el->Child("role")), (std::vector<std::string>{"MISSION_READ"}));
  Mission m = stored("alpha");
  ASSERT_EQ(m.Subs.size(), 2u);
  EXPECT_EQ(m.Subs[1].ClientUID, "X-1");
  EXPECT_EQ(m.Subs[1].Role, "MISSION_READONLY_SUBSCRIBER");

  // A role with blanks and in another case; then removal, whose notice has no role.
  EXPECT_EQ(get(role + "?clientUid=X-1&role=mission_owner%20", "alice", {"-X", "PUT"}).status, 200);
  // Still the second entry: the role was replaced on the existing subscription. The query gave
  // "mission_owner " with a blank at the end, the store holds the proper name. Short forms such as
  // readonly are accepted as well.
  EXPECT_EQ(stored("alpha").Subs[1].Role, "MISSION_OWNER");
  auto owner = notice(x, "t-x-m-r", "alpha");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->ev.D("mission")->Child("role")->Attr("type"), "MISSION_OWNER");
  EXPECT_EQ(get(role + "?clientUid=X-1", "alice", {"-X", "PUT"}).status, 200);
  auto removed = notice(x, "t-x-m-r", "alpha");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->ev.D("mission")->Child("role"));
  // The call without a role took X-1 off the list, which leaves the owner's subscription.
  EXPECT_EQ(stored("alpha").Subs.size(), 1u);

  // The body is given without its closing newline, which the loop adds.
  struct Case {
    std::string query, user;
    int status;
    std::string body;
  };
  // An unknown role must be an error of its own. Taken for a missing one, a misspelt name would
  // remove the subscription instead of changing it.
  for (const Case& c : std::vector<Case>{
           {"?clientUid=X-1&role=manager", "alice", 400, R"({"error":"invalid role"})"},
           {"?role=readonly", "alice", 400, R"({"error":"clientUid is required"})"},
           {"?clientUid=X-1&role=owner", "carol", 403,
            R"({"error":"your mission role does not allow MISSION_SET_ROLE"})"},
       }) {
    auto r = get(role + c.query, c.user, {"-X", "PUT"});
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body + "\n") << c.query;
  }
}

// Follows invitations of four types from posting over delivery and listing to withdrawal. The
// mission is invite-only, and its stored list is counted along the way: three after the POST, four
// with the group, and four again after a repeat.
TEST_F(Membership, InvitationsAreStoredDeliveredAndListed) {
  const std::string guid = create("alpha", "alice", "&inviteOnly=true");
  // red and other are anonymous devices that differ in their team, carol's device is signed in. So
  // a delivery can be traced to the team, the user name or the group.
  TakClient& red = device("U-red", "REDDY", "Red");
  TakClient& carol = device("U-carol", "CAROL", "Blue", "carol");
  TakClient& other = device("U-other", "OTHER", "Green");
  // A relay that reads group A and has a device behind it. By its group it would qualify for the
  // group invitation below, so its empty queue shows that relays are left out on purpose.
  ClientPtr relay = srv_->relayClient("federation", "fed-1", "192.0.2.7:9000", {"A"});
  ASSERT_TRUE(srv_->Hub().Add(relay));
  srv_->Hub().AddRemote(relay, "R-far", "FAR");

  const std::string invite = "/Marti/api/missions/alpha/invite";
  // Team "red" has to find the device that reported "Red", and user "CAROL" the one signed in as
  // carol. U-far is not connected, so that invitation can only be stored.
  auto posted = send("POST", invite + "?creatorUid=OWN-alice", "alice",
                     R"([{"type":"Team","invitee":"red","role":{"type":"MISSION_READONLY_SUBSCRIBER"}},
                         {"type":"username","invitee":"CAROL"},
                         {"type":"clientuid","invitee":"U-far","role":{"type":"nonsense"}}])");
  ASSERT_EQ(posted.status, 200) << posted.body;
  auto n = notice(red, "t-x-m-i", "alpha");
  ASSERT_TRUE(n);
  const auto* el = n->ev.D("mission");
  // The invitation names a team, but the token is made out to the UID of the device that receives
  // it. Two members of a team would thus get different tokens.
  EXPECT_EQ(claims(el->Attr("token")), "U-red alpha " + guid);
  EXPECT_EQ(el->Attr("authorUid"), "OWN-alice");
  ASSERT_TRUE(el->Child("role"));
  EXPECT_EQ(permissions(*el->Child("role")), (std::vector<std::string>{"MISSION_READ"}));
  auto toCarol = notice(carol, "t-x-m-i", "alpha");
  ASSERT_TRUE(toCarol);
  EXPECT_EQ(claims(toCarol->ev.D("mission")->Attr("token")), "U-carol alpha " + guid);
  // The posted invitation had no role, so the default one is offered.
  EXPECT_EQ(toCarol->ev.D("mission")->Child("role")->Attr("type"), "MISSION_SUBSCRIBER");
  Mission m = stored("alpha");
  ASSERT_EQ(m.Invites.size(), 3u);
  EXPECT_EQ(m.Invites[0].Type, "Team");
  EXPECT_EQ(m.Invites[0].Role, "MISSION_READONLY_SUBSCRIBER");
  EXPECT_EQ(m.Invites[1].Role, "MISSION_SUBSCRIBER");
  // A role name that is not known does not refuse the list. It is stored as empty, and the listing
  // further down shows the default role for it.
  EXPECT_EQ(m.Invites[2].Role, "");

  // A group invitation reaches every client reading A, relays never.
  ASSERT_EQ(get(invite + "/group/A", "alice", {"-X", "PUT"}).status, 200);
  EXPECT_TRUE(notice(carol, "t-x-m-i", "alpha"));
  // other is not in group A. The wait is short because it runs to its end when nothing arrives.
  EXPECT_FALSE(notice(other, "t-x-m-i", "alpha", 300ms));
  EXPECT_EQ(relay->Out().Size(), 0u);

  // A repeat replaces and moves to the end; bad types and bodies store nothing.
  ASSERT_EQ(get(invite + "/TEAM/red?role=owner", "alice", {"-X", "PUT"}).status, 200);
  m = stored("alpha");
  // "TEAM" and "Team" count as the same type, so the entry for red was replaced and the count
  // stays at four. The type is kept in the spelling of the last request.
  ASSERT_EQ(m.Invites.size(), 4u);
  EXPECT_EQ(m.Invites.back().Type, "TEAM");
  EXPECT_EQ(m.Invites.back().Role, "MISSION_OWNER");
  struct Case {
    std::string body, error;
  };
  // The first case starts with a valid entry for Z. The count after the loop is still four, so a
  // list is taken as a whole or not at all. A truncated list and an empty body are refused like a
  // wrong type.
  for (const Case& c : std::vector<Case>{
           {R"([{"type":"clientuid","invitee":"Z"},{"type":"device","invitee":"d"}])",
            "invalid invitation type \\\"device\\\""},
           {R"({"type":"clientuid","invitee":"Z"})", "expected a JSON list of invitations"},
           {R"([{"type":"clientuid","invitee":"Z"})", "expected a JSON list of invitations"},
           {"", "expected a JSON list of invitations"},
           {R"(["clientuid"])", "expected a JSON list of invitations"},
       }) {
    auto r = send("POST", invite, "alice", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.body;
  }
  EXPECT_EQ(stored("alpha").Invites.size(), 4u);

  // A plain subscriber may invite, but not offer the owner's role.
  ASSERT_EQ(get("/Marti/api/missions/alpha/invite/clientuid/U-carol", "alice", {"-X", "PUT"}).status, 200);
  // Consumes two invitations, the one for U-carol just made and the one for user CAROL posted
  // earlier. That is why neither shows up in the listing below.
  ASSERT_EQ(get("/Marti/api/missions/alpha/subscription?uid=U-carol", "carol", {"-X", "PUT"}).status, 201);
  // Adds carol's subscribed UID so that the request is judged by that subscription's role. The
  // separator depends on whether the path already has a query.
  auto asCarol = [&](const std::string& path) {
    return get(path + (path.find('?') == std::string::npos ? "?" : "&") + "clientUid=U-carol", "carol",
               {"-X", "PUT"});
  };
  // Offering the owner's role amounts to handing out rights, so it asks for the same permission as
  // setting a role.
  auto refused = asCarol(invite + "/clientuid/U-carol-2?role=MISSION_OWNER");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"your mission role does not allow MISSION_SET_ROLE\"}\n");
  EXPECT_EQ(asCarol(invite + "/clientuid/U-carol-2?role=subscriber").status, 200);

  // Listing: tokens only for invitations that match the caller.
  auto forRed = parse(get("/Marti/api/missions/invitations?clientUid=U-red", "bob").body);
  EXPECT_EQ(str(forRed, "type"), "MissionInvitation");
  const auto& list = forRed.at("data");
  ASSERT_EQ(list.as_array().size(), 1u);  // bob cannot see alpha, but U-red is invited
  std::vector<std::string> keys;
  for (const auto& kv : list.at(0).as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"createTime", "creatorUid", "invitee", "missionGuid",
                                            "missionName", "role", "token", "type"}));
  // The token is made out to the UID named in the query, although the invitation itself is for the
  // team.
  EXPECT_EQ(claims(str(list.at(0), "token")), "U-red alpha " + guid);
  EXPECT_EQ(bj::serialize(parse(get("/Marti/api/missions/all/invitations", "bob").body).at("data")), "[]");
  // carol's subscription consumed the invitations that named her.
  ASSERT_EQ(get(invite + "/group/A", "alice", {"-X", "PUT"}).status, 200);
  auto all = parse(get("/Marti/api/missions/alpha/invitations", "alice").body).at("data");
  // Repeating the group invitation moved A behind U-carol-2. U-far is the oldest entry left, and
  // red follows as it was replaced earlier.
  EXPECT_EQ(field(all, "invitee"), (std::vector<std::string>{"U-far", "red", "U-carol-2", "A"}));
  // alice matches the group invitation (she is in A) and nothing else.
  const auto tokens = field(all, "token");
  // The three entries that do not concern alice are listed, but without a token.
  EXPECT_EQ(tokens[0] + tokens[1] + tokens[2], "");
  // alice gave no client UID, so sub is empty and the text from claims() begins with a blank.
  EXPECT_EQ(claims(tokens[3]), " alpha " + guid);
  EXPECT_EQ(str(all.at(0).at("role"), "type"), "MISSION_SUBSCRIBER");  // the default role
  // An unknown mission gives an empty list here instead of an error.
  EXPECT_EQ(bj::serialize(parse(get("/Marti/api/missions/nosuch/invitations", "alice").body).at("data")),
            "[]");

  // Withdrawing: the type in any case, the invitee exactly.
  EXPECT_EQ(get(invite + "/team/RED", "alice", {"-X", "DELETE"}).status, 200);
  // "RED" is not the stored invitee "red", so nothing was removed, although the request was
  // answered with 200.
  EXPECT_EQ(stored("alpha").Invites.size(), 4u);
  EXPECT_EQ(get(invite + "/team/red", "alice", {"-X", "DELETE"}).status, 200);
  EXPECT_EQ(field(parse(get("/Marti/api/missions/alpha/invitations", "alice").body).at("data"), "invitee"),
            (std::vector<std::string>{"U-far", "U-carol-2", "A"}));
}

// A contact combines a subscription with what the device reported on its stream. One subscriber
// here has connected and the other has not.
TEST_F(Membership, ContactsShowTheDeviceRegister) {
  create("alpha", "alice");
  device("U-red", "REDDY", "Red");
  ASSERT_EQ(
      get("/Marti/api/missions/alpha/role?clientUid=U-red&role=subscriber", "alice", {"-X", "PUT"}).status,
      200);
  auto r = get("/Marti/api/missions/alpha/contacts", "alice");
  ASSERT_EQ(r.status, 200);
  bj::value list = parse(r.body);
  // The contacts come as a bare JSON list, without the envelope with type and data that other
  // answers have.
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.as_array().size(), 2u);
  // OWN-alice never connected, so the device's fields are empty, and the user name is known from
  // the subscription. The role is empty although this UID owns the mission: it is not the mission
  // role.
  EXPECT_EQ(bj::serialize(list.at(0)),
            R"({"callsign":"","lastEventTime":"","lastStatus":"Disconnected","role":"","team":"",)"
            R"("uid":"OWN-alice","username":"alice"})");
  EXPECT_EQ(str(list.at(1), "callsign"), "REDDY");
  EXPECT_EQ(str(list.at(1), "team"), "Red");
  EXPECT_EQ(str(list.at(1), "lastStatus"), "Connected");
  // The time differs from run to run, so the test can just ask for it to be set.
  EXPECT_NE(str(list.at(1), "lastEventTime"), "");
}

TEST_F(Membership, KeywordsAreMergedRemovedAndAnnounced) {
  // Starting with one keyword lets the PUT below show that it adds to the list and does not
  // replace it.
  create("alpha", "alice", "&keywords=c");
  TakClient& x = device("X-1", "XRAY", "", "alice");
  ASSERT_EQ(
      get("/Marti/api/missions/alpha/role?clientUid=X-1&role=subscriber", "alice", {"-X", "PUT"}).status,
      200);
  const std::string kw = "/Marti/api/missions/alpha/keywords";
  // Taken before the PUT, so the checks on the log count from here.
  const size_t changes = stored("alpha").Changes.size();
  // The path after keywords has no effect on a PUT. The body gives b, a and b again; joined with
  // the stored c, this becomes a, b, c, sorted and without the repeat.
  auto put = send("PUT", kw + "/ignored", "alice", R"(["b","a","b"])");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(bj::serialize(parse(put.body).at("data").at(0).at("keywords")), R"(["a","b","c"])");
  Mission m = stored("alpha");
  // Two new keywords in one request make one entry in the log.
  EXPECT_EQ(m.Changes.size(), changes + 1);
  EXPECT_EQ(m.Changes.back().Type, "CHANGE");
  EXPECT_TRUE(notice(x, "t-x-m-c-k", "alpha"));

  // A read changes nothing; other methods are no endpoint.
  EXPECT_EQ(get(kw, "alice").status, 200);
  EXPECT_EQ(send("POST", kw, "alice", "").status, 404);
  EXPECT_EQ(stored("alpha").Keywords, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(stored("alpha").Changes.size(), changes + 1);

  EXPECT_EQ(get(kw + "/a", "alice", {"-X", "DELETE"}).status, 200);
  // A keyword in the path removes that one; the DELETE without it, below, clears the list.
  EXPECT_EQ(stored("alpha").Keywords, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(get(kw, "alice", {"-X", "DELETE"}).status, 200);
  EXPECT_TRUE(stored("alpha").Keywords.empty());

  // Wrong element types, an empty body, a truncated list, an object, and a well-formed list whose
  // single keyword is 65536 characters long. They share one error text.
  for (const std::string& body :
       {std::string("[1,2]"), std::string(R"([{"a":1}])"), std::string(), std::string(R"(["a")"),
        std::string(R"({"a":"b"})"), "[\"" + std::string(65536, 'k') + "\"]"}) {
    auto r = send("PUT", kw, "alice", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 20);
    EXPECT_EQ(r.body, "{\"error\":\"expected a JSON list of keywords\"}\n");
  }
  EXPECT_EQ(send("PUT", kw, "carol", R"(["z"])").status, 200);  // MISSION_WRITE by default
  ASSERT_EQ(get("/Marti/api/missions/alpha/role?clientUid=R-1&role=readonly", "alice", {"-X", "PUT"}).status,
            200);
  // R-1 has the read-only role, but the administrator is not bound by the role of the UID given in
  // the request.
  EXPECT_EQ(send("PUT", kw + "?clientUid=R-1", "admin", R"(["z"])").status, 200);
}

TEST_F(Membership, PasswordAndExpiration) {
  create("alpha", "alice");
  const std::string pw = "/Marti/api/missions/alpha/password";
  // Passes the password each time, because the mission is protected for part of the test and the
  // same view has to work before and after.
  auto view = [&] {
    return parse(get("/Marti/api/missions/alpha?password=p", "alice").body).at("data").at(0);
  };
  EXPECT_EQ(get(pw + "?password=p", "alice", {"-X", "PUT"}).status, 200);
  EXPECT_TRUE(view().at("passwordProtected").as_bool());
  // Kept to show that the requests with other methods below, one of them with a new password,
  // leave the stored one alone.
  const std::string hash = stored("alpha").PasswordHash;
  // A read is no endpoint and changes nothing.
  EXPECT_EQ(get(pw + "?password=q", "alice").status, 404);
  EXPECT_EQ(get(pw, "alice", {"-X", "POST"}).status, 404);
  EXPECT_EQ(stored("alpha").PasswordHash, hash);
  auto empty = get(pw, "alice", {"-X", "PUT"});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "{\"error\":\"password is required\"}\n");
  // Knowing the password does not give the right to remove it.
  EXPECT_EQ(get(pw + "?password=p", "carol", {"-X", "DELETE"}).status, 403);
  EXPECT_EQ(get(pw, "alice", {"-X", "DELETE"}).status, 200);
  EXPECT_FALSE(view().at("passwordProtected").as_bool());
  EXPECT_TRUE(stored("alpha").Changes.size() == 1);

  const std::string exp = "/Marti/api/missions/alpha/expiration?expiration=";
  struct Case {
    std::string value;
    int status;
    int64_t stored;
  };
  // Blanks around the number are dropped, and the rest has to be a plain decimal integer. An
  // exponent, a hex prefix and an empty value are refused, and so is the number of twenty digits,
  // which does not fit into 64 bits. -1 and 0 are both valid and stored as given.
  for (const Case& c : std::vector<Case>{{"-1", 200, -1},
                                         {"0", 200, 0},
                                         {"%201893456000%20", 200, 1893456000},
                                         {"abc", 400, 0},
                                         {"1e9", 400, 0},
                                         {"0x10", 400, 0},
                                         {"99999999999999999999", 400, 0},
                                         {"", 400, 0}}) {
    auto r = get(exp + c.value, "alice", {"-X", "PUT"});
    EXPECT_EQ(r.status, c.status) << c.value;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(stored("alpha").Expiration, c.stored) << c.value;
    } else {
      EXPECT_EQ(r.body, "{\"error\":\"expiration must be seconds since 1970 or -1\"}\n");
    }
  }
  // The refused values came last, and the last accepted one is still stored.
  EXPECT_EQ(stored("alpha").Expiration, 1893456000);
}

// Parents are set by name or GUID, read, and cleared. alice is in A, bob in B and carol in both,
// which decides who sees a parent or a child.
TEST_F(Membership, ParentsChildrenAndLoops) {
  create("alpha", "alice");
  create("other", "alice");
  create("third", "carol");
  create("hidden", "bob");
  const std::string parent = "/Marti/api/missions/alpha/parent";

  EXPECT_EQ(get(parent, "alice").body, "{\"error\":\"no parent mission\"}\n");
  auto set = get(parent + "/Other", "alice", {"-X", "PUT"});
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "");
  // The path said "Other"; the stored parent is the mission's own name.
  EXPECT_EQ(stored("alpha").Parent, "other");
  auto read = parse(get(parent, "alice").body);
  EXPECT_EQ(str(read, "type"), "Mission");
  // Here data is one mission object, whereas a mission read by its own path comes as a list with
  // one element.
  ASSERT_TRUE(read.at("data").is_object());
  EXPECT_EQ(str(read.at("data"), "name"), "other");
  // A read on the path of a parent reads, it does not clear.
  EXPECT_EQ(get(parent + "/other", "alice").body, get(parent, "alice").body);
  EXPECT_EQ(stored("alpha").Parent, "other");

  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  const std::string otherGuid = stored("other").GUID;
  // The mission is recognised as its own parent in another case too. hidden exists but gets the
  // same answer as nosuch, so alice does not learn about it.
  for (const Case& c : std::vector<Case>{
           {"/ALPHA", 400, "a mission cannot be its own parent"},
           {"/nosuch", 404, "parent mission not found"},
           {"/hidden", 404, "parent mission not found"},  // alice cannot see it
       }) {
    auto r = get(parent + c.path, "alice", {"-X", "PUT"});
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.path;
  }
  // A longer loop: other under alpha while alpha is under other.
  auto loop = get("/Marti/api/missions/other/parent/alpha", "alice", {"-X", "PUT"});
  // alpha already has other as its parent, so this would close the circle alpha, other, alpha.
  // Anything that follows parents upwards would not come to an end.
  EXPECT_EQ(loop.status, 400);
  EXPECT_EQ(loop.body, "{\"error\":\"a mission cannot be its own parent\"}\n");
  EXPECT_EQ(stored("other").Parent, "");
  // By GUID, and children as the caller sees them.
  ASSERT_EQ(get("/Marti/api/missions/third/parent/guid/" + otherGuid, "carol", {"-X", "PUT"}).status, 200);
  // The request gave the GUID, the record holds the name.
  EXPECT_EQ(stored("third").Parent, "other");
  EXPECT_EQ(field(parse(get("/Marti/api/missions/other/children", "carol").body).at("data"), "name"),
            (std::vector<std::string>{"alpha", "third"}));
  // A mission whose stored groups leave alice out.
  ASSERT_TRUE(srv_->MissionStore()->Update("third", [](Mission& m) -> Status {
    // Writes the record directly, which takes third out of alice's sight while it stays a child of
    // other.
    m.Groups = {"B"};
    return Ok();
  }));
  EXPECT_EQ(field(parse(get("/Marti/api/missions/other/children", "alice").body).at("data"), "name"),
            (std::vector<std::string>{"alpha"}));
  // A parent that became invisible reads as none.
  ASSERT_TRUE(srv_->MissionStore()->Update("other", [](Mission& m) -> Status {
    m.Groups = {"B"};
    return Ok();
  }));
  // alpha still has other as its stored parent. The reply depends on what the caller may see, and
  // 404 is also what a mission without a parent gives.
  EXPECT_EQ(get(parent, "alice").status, 404);

  // Clearing works although alice can no longer see the parent, so a mission is not stuck with it.
  EXPECT_EQ(get(parent, "alice", {"-X", "DELETE"}).status, 200);
  EXPECT_EQ(stored("alpha").Parent, "");
}

}  // namespace
}  // namespace kelb::server::test
