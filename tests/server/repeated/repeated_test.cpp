/*
 * Checks that chosen events are kept as records and sent again to clients, with the right
 * lifetime, audience and limit. Each test builds its own hub, record store in a temporary folder
 * and route table, and calls the route handlers directly, without a network. Records come from
 * addRepeated, or from an event published to the hub and then named by UID in a POST. Results are
 * read from the client queues, the record list or the JSON answers. Queues keep what they receive,
 * so tests that count deliveries drain them before the step they check.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "json/value.hpp"
#include "server/hub/hub_fixture.hpp"
#include "server/repeated/repeated.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Drain;
using testing::From;
using testing::kA;
using testing::kB;

using testing::TempDir;

struct RepFixture : testing::Fixture {
  explicit RepFixture(std::size_t limit = 0) {
    RepeatedDeps d;
    // A limit of 0 leaves the callback unset; only TheLimitDropsTheOldestRecord passes a number.
    if (limit > 0) d.limit = [limit] { return limit; };
    d.hub = &hub;
    // Turns a mask into group names, and d.mask below turns names back into a mask. The two must
    // agree, since records hold names while messages carry masks. A name other than Alpha or Bravo
    // adds no bits.
    d.names = [](const GroupMask& g) {
      std::vector<std::string> n;
      if (g.Intersects(kA)) n.push_back("Alpha");
      if (g.Intersects(kB)) n.push_back("Bravo");
      return n;
    };
    d.mask = [](const std::vector<std::string>& names) {
      GroupMask g;
      for (const auto& n : names) {
        if (n == "Alpha") g = g.Union(kA);
        if (n == "Bravo") g = g.Union(kB);
      }
      return g;
    };
    rep = std::move(*Repeated::Open(dir.path, d));
    RepeatedRoutes(table.adders(), *rep, hub);
    FTSRepeatedRoutes(table.adders(), *rep);
  }
  // Does the work of a server for one request: finds the route, fills in its parameters and the
  // caller, then runs the handler. The lookup uses the path, so a target with a query still
  // matches. The route check is an EXPECT because the fatal ASSERT cannot be used in a function
  // that returns a value.
  Response Call(boost::beast::http::verb verb, std::string target, IdentityPtr id) {
    Request r;
    r.method(verb);
    r.target(target);
    auto m = table.find(std::string(r.method_string()), r.path());
    EXPECT_TRUE(m.value) << target;
    r.params = m.params;
    r.identity = std::move(id);
    Response w;
    m.value->handler(r, w);
    return w;
  }
  // Members are destroyed in reverse order, so the table goes first, then the store, then the
  // folder its files are in. The hub belongs to the base class and outlives all three, which
  // matters because the store holds its address.
  TempDir dir;
  std::unique_ptr<Repeated> rep;
  RouteTable table;
};

cot::Event item(std::string uid, std::chrono::seconds life) {
  cot::Event ev = testing::Item(std::move(uid), "a-h-G", life);
  ev.Detail().AddNew("contact", "callsign", "HOSTILE");
  return ev;
}

TEST(Repeated, Lifetimes) {
  RepFixture fx;
  struct Case {
    std::chrono::seconds life;
    std::int64_t want;
  };
  // A life that is too short is replaced by 300 seconds, not raised to the nearest allowed value:
  // 30 and -10 both give 300, while 60, checked below, is kept. Every case uses the UID "x", so
  // each add renews the same record.
  for (const Case& c : {Case{30s, 300}, Case{300s, 300}, Case{3600s, 3600}, Case{-10s, 300}}) {
    auto r = fx.rep->addRepeated(*NewMessage(item("x", c.life), nullptr, kA), "admin");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->lifetimeSec, c.want);
  }
  auto r = fx.rep->addRepeated(*NewMessage(item("x", 60s), nullptr, kA), "admin");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->callsign, "HOSTILE");
  EXPECT_EQ(r->groups, (std::vector<std::string>{"Alpha"}));
  // The message is built anew from the record, and the time from its start to its stale time must
  // equal the 60 seconds kept there.
  MessagePtr m = fx.rep->repeatedMessage(*r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Event.Stale - m->Event.Start, std::chrono::nanoseconds(60s));
}

TEST(Repeated, GroupsOnSignInAndEveryMinute) {
  RepFixture fx;
  ClientPtr a = fx.Join("a", kA, kA), b = fx.Join("b", kB, kB);
  fx.DrainAll();
  fx.rep->addRepeated(*NewMessage(item("alpha-only", 60s), nullptr, kA), "admin");
  // An empty mask alone means nobody. Only the Everyone flag, set on the next message, makes an
  // item without groups reach all clients.
  fx.rep->addRepeated(*NewMessage(item("no-groups", 60s), nullptr, GroupMask{}), "admin");
  MessagePtr all = NewMessage(item("for-all", 60s), nullptr, GroupMask{});
  all->Everyone = true;
  fx.rep->addRepeated(*all, "admin");

  // Draining empties the queue, so each call sees only what came since the last one. The UIDs are
  // sorted because the order of sending is not part of the check.
  auto uids = [](const ClientPtr& c) {
    std::vector<std::string> out;
    for (auto& m : Drain(c)) out.push_back(m->Event.UID);
    std::sort(out.begin(), out.end());
    return out;
  };
  // sendRepeated serves the one client it is given, while repeatAll below serves both in one
  // round. The group filter must give the same result either way.
  fx.rep->sendRepeated(a);
  fx.rep->sendRepeated(b);
  EXPECT_EQ(uids(a), (std::vector<std::string>{"alpha-only", "for-all"}));
  EXPECT_EQ(uids(b), std::vector<std::string>{"for-all"});  // no groups reaches nobody
  fx.rep->repeatAll();
  EXPECT_EQ(uids(a), (std::vector<std::string>{"alpha-only", "for-all"}));
  EXPECT_EQ(uids(b), std::vector<std::string>{"for-all"});
}

TEST(Repeated, TheRepeatJobsCopiesAreKnownAsSuch) {
  RepFixture fx;
  fx.rep->addRepeated(*NewMessage(item("kept-alive", 60s), nullptr, kA), "admin");
  // What a subscriber of the hub (the cluster's forwarding) sees.
  std::vector<std::pair<std::string, bool>> seen;
  // The filter serves as a probe: it notes each message while it is being published and returns
  // false to turn it down. Since fromRepeatJob is asked at that moment, a round must mark its
  // copies before it publishes them.
  auto sub = fx.hub.Subscribe(16, [&](const Message& m) {
    seen.emplace_back(m.Event.UID, fx.rep->fromRepeatJob(m));
    return false;
  });
  // An ordinary event with the UID of a record. It must not be taken for a repeat, so the UID
  // alone cannot decide.
  fx.hub.Publish(NewMessage(item("kept-alive", 60s), nullptr, kA));
  fx.rep->repeatAll();
  fx.rep->repeatAll();
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"kept-alive", false}, {"kept-alive", true}, {"kept-alive", true}}));
  // A round's copies stay known until the next round.
  MessagePtr first = fx.rep->repeatedMessage(*fx.rep->Get("kept-alive"));
  // Built from the same record but not sent by a round, so it is not known as a repeat.
  EXPECT_FALSE(fx.rep->fromRepeatJob(*first));
  // The filter refers to seen, which is destroyed before the hub, so the subscription has to end
  // here.
  fx.hub.Unsubscribe(sub);
}

TEST(Repeated, DashboardRoutes) {
  RepFixture fx;
  ClientPtr a = fx.Join("a", kA, kA), w = fx.Join("w", kA, kA);
  IdentityPtr admin = testing::MakeIdentity("root", GroupMask{}, GroupMask{}, true);
  using boost::beast::http::verb;
  // The POST carries only a UID, so the event has to be in the hub already. Nothing was published
  // under this one, hence 404; the marker below is published first.
  Response missing = fx.Call(verb::post, "/api/repeated/nothing", admin);
  EXPECT_EQ(missing.result_int(), 404);
  fx.hub.Publish(From(a, item("marker", 300s)));
  Response added = fx.Call(verb::post, "/api/repeated/marker", admin);
  ASSERT_EQ(added.result_int(), 200);
  auto rec = json::Parse(added.body())->as_object();
  EXPECT_EQ(rec["creator"].as_string(), "root");
  // The event text is left out of the dashboard answers, here and in the list, whereas the FTS
  // route further down does return it.
  EXPECT_EQ(rec["xml"].as_string(), "");
  Response list = fx.Call(verb::get, "/api/repeated", admin);
  EXPECT_EQ(list.body().find("<event"), std::string::npos);
  EXPECT_EQ(json::Parse(list.body())->as_array().size(), 1u);
  // Clears the published marker from the queues, so that the one message w gets afterwards can
  // only be the delete notice.
  fx.DrainAll();
  EXPECT_EQ(fx.Call(verb::delete_, "/api/repeated/marker", admin).result_int(), 204);
  auto got = Drain(w);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Event.Type, "t-x-d-d");
  // The record is already gone, so a second delete finds nothing.
  EXPECT_EQ(fx.Call(verb::delete_, "/api/repeated/marker", admin).result_int(), 404);
}

// Full, a new UID makes the record added longest ago stop repeating, and
// the drop is counted; a UID already repeated is renewed in its place.
TEST(Repeated, TheLimitDropsTheOldestRecord) {
  RepFixture fx(3);
  ClientPtr a = fx.Join("a", kA, kA);
  IdentityPtr admin = testing::MakeIdentity("root", GroupMask{}, GroupMask{}, true);
  using boost::beast::http::verb;
  // With room for three, the order from oldest to newest goes r1 r2 r3, then r1 r3 r2 after the
  // renewal. r4 pushes out r1, leaving r3 r2 r4, and r5 pushes out r3, leaving r2 r4 r5.
  for (const char* uid : {"r1", "r2", "r3", "r2", "r4", "r5"}) {
    fx.hub.Publish(From(a, item(uid, 300s)));
    ASSERT_EQ(fx.Call(verb::post, std::string("/api/repeated/") + uid, admin).result_int(), 200) << uid;
  }
  std::vector<std::string> kept;
  for (const auto& r : fx.rep->repeatedList()) kept.push_back(r.uid);
  std::sort(kept.begin(), kept.end());
  // r1 made room for r4; r2, renewed after r3, outlived it.
  EXPECT_EQ(kept, (std::vector<std::string>{"r2", "r4", "r5"}));
  // Counts r1 and r3. Renewing r2 while the store was full dropped nothing and is not counted.
  EXPECT_EQ(fx.rep->Evicted.load(), 2u);
  EXPECT_EQ(fx.rep->Records().Len(), 3);
}

TEST(Repeated, FTSRoutesRespectGroups) {
  RepFixture fx;
  // Neither record was made by alice, so what she may see or remove below rests on her groups
  // alone.
  fx.rep->addRepeated(*NewMessage(item("alpha", 60s), nullptr, kA), "root");
  fx.rep->addRepeated(*NewMessage(item("bravo", 60s), nullptr, kB), "carol");
  using boost::beast::http::verb;
  IdentityPtr reader = testing::MakeIdentity("alice", kA, kA);
  auto got = json::Parse(fx.Call(verb::get, "/ManageGeoObject/GetRepeatedMessages", reader).body());
  // A reference into the parsed document, so got must stay alive as long as msgs is used.
  auto& msgs = got->as_object()["messages"].as_object();
  EXPECT_TRUE(msgs.contains("alpha"));
  EXPECT_FALSE(msgs.contains("bravo"));
  EXPECT_NE(std::string(msgs["alpha"].as_string()).find("<event"), std::string::npos);

  Response none = fx.Call(verb::delete_, "/ManageGeoObject/DeleteRepeatedMessage", reader);
  EXPECT_EQ(none.result_int(), 400);
  EXPECT_EQ(json::Parse(none.body())->as_object()["message"].as_string(), "ids is a required parameter");
  // alice may remove alpha (her group) but not bravo; both are attempted.
  Response mixed = fx.Call(verb::delete_, "/ManageGeoObject/DeleteRepeatedMessage?ids=alpha,bravo", reader);
  // One refused id makes the whole answer a failure, but the removal of alpha is not undone. A
  // caller that gets 500 cannot assume that nothing changed.
  EXPECT_EQ(mixed.result_int(), 500);
  EXPECT_EQ(json::Parse(mixed.body())->as_object()["message"].as_string(), "operation failed");
  EXPECT_FALSE(fx.rep->Get("alpha"));
  EXPECT_TRUE(fx.rep->Get("bravo"));
  // The creator may, whatever the groups.
  Response byCreator = fx.Call(verb::delete_, "/ManageGeoObject/DeleteRepeatedMessage?ids=bravo",
                               testing::MakeIdentity("carol", GroupMask{}, GroupMask{}));
  // Carol has no groups in this call, so only the creator name stored with bravo can allow the
  // removal.
  EXPECT_EQ(byCreator.result_int(), 200);
}

}  // namespace
}  // namespace kelb::server
