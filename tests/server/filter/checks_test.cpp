/*
 * Exercises the small decisions behind message filtering by calling each function directly: type
 * patterns, area texts, event validity, a client's own position report, drop rules and scrubbing.
 * Several tests run a table of cases through one function and print the case's text or name on
 * failure. A Hub appears only to make clients, which are not added to it, so nothing is routed
 * here. The drop counter is the part with memory: it is handed from call to call, so the order of
 * calls decides what those tests expect.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/filter/checks.hpp"
#include "server/filter/drops.hpp"
#include "server/hub/hub.hpp"

namespace kelb::server {
namespace {

TEST(TypeMatches, Patterns) {
  struct Case {
    std::string type;
    std::vector<std::string> patterns;
    bool want;
  };
  // A pattern without a star must equal the whole type, so "a-f" does not match "a-f-G", while
  // "a-f-*" matches by prefix. Blanks around a pattern are trimmed, a blank pattern matches
  // nothing rather than everything, and case counts.
  const Case cases[] = {
      {"a-f-G-U-C", {"a-f-*"}, true}, {"a-h-G", {"a-f-*"}, false},    {"a-f-G", {"a-f"}, false},
      {"a-f", {"a-f"}, true},         {"a-f-G", {"  a-f-*  "}, true}, {"b-t-f", {"*"}, true},
      {"b-t-f", {"", "  "}, false},   {"A-F", {"a-f"}, false},        {"a-f", {"x", "a-f"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(typeMatches(c.type, c.patterns), c.want) << c.type;
}

TEST(ParseArea, TextsAndErrors) {
  struct Case {
    std::string text;
    std::string err;  // empty: success
    // Marks a success that yields a null pointer, meaning no area was set; error cases leave the
    // loop before it is compared.
    bool none = false;
  };
  // The numbers are minimum latitude, minimum longitude, maximum latitude, maximum longitude.
  // "30,0,10,10" fails because 30 exceeds 10, "0,170,10,-170" because a box may not cross the
  // 180th meridian, and "0,0,0,10" because it has no height. A wrong count, a bad number and a bad
  // range each have their own message.
  const Case cases[] = {
      {"", "", true},
      {"   ", "", true},
      {"0,0,10,10", ""},
      {" 0 , 0 , 10 , 10 ", ""},
      {"1,2,3", std::string(kAreaShape)},
      {"1,2,3,4,5", std::string(kAreaShape)},
      {"0,x,10,10", std::string(kAreaNumbers)},
      {"0,nan,10,10", std::string(kAreaNumbers)},
      {"0,0,inf,10", std::string(kAreaNumbers)},
      {"0,,10,10", std::string(kAreaNumbers)},
      {"30,0,10,10", std::string(kAreaRange)},
      {"-91,0,10,10", std::string(kAreaRange)},
      {"0,170,10,-170", std::string(kAreaRange)},
      {"0,0,0,10", std::string(kAreaRange)},
  };
  for (const Case& c : cases) {
    auto g = parseArea(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(g) << c.text;
      EXPECT_EQ(g.error().message(), c.err) << c.text;
      continue;
    }
    ASSERT_TRUE(g) << c.text;
    EXPECT_EQ(*g == nullptr, c.none) << c.text;
  }
  auto g = parseArea("0,0,10,10");
  // Two layers are tested: that parsing succeeded, and that the pointer it returned is not null,
  // as it would be for a blank text.
  ASSERT_TRUE(g && *g);
  ASSERT_EQ((*g)->boxes.size(), 1u);
  EXPECT_EQ((*g)->boxes[0].maxLat, 10);
  EXPECT_FALSE((*g)->allTAK);
}

TEST(LinkArea, AppliesBothWaysAndFailsClosed) {
  Hub hub;
  ClientPtr c = hub.NewClient("peer", "192.0.2.1:1", nullptr);
  c->Name = "north";
  ASSERT_TRUE(applyLinkArea(*c, "0,0,10,10", Logger()));
  ASSERT_TRUE(c->inArea);
  ASSERT_TRUE(c->Geo());
  ClientPtr bad = hub.NewClient("peer", "192.0.2.1:2", nullptr);
  // With three numbers the client keeps an empty inArea, exactly as it does for the blank text
  // below. Only the returned status tells the two apart, so a caller must not ignore it.
  auto st = applyLinkArea(*bad, "0,0,10", Logger());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kAreaShape);
  EXPECT_FALSE(bad->inArea);
  ClientPtr none = hub.NewClient("peer", "192.0.2.1:3", nullptr);
  EXPECT_TRUE(applyLinkArea(*none, " ", Logger()));
  EXPECT_FALSE(none->inArea);
}

cot::Event valid() {
  cot::Event ev = cot::New("u1", "a-f-G", "m-g", std::chrono::minutes(1));
  // The order is latitude, longitude, height, circular error, linear error. The values are in
  // range, so a case that changes one field fails for that field alone.
  ev.Point = {10, 20, 5, 1, 1};
  return ev;
}

TEST(ValidCoT, Cases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, which is why NaN and infinity
    // are passed in as arguments.
    void (*change)(cot::Event&, double, double);
    bool want;
  };
  const Case cases[] = {
      {"valid", [](cot::Event&, double, double) {}, true},
      {"no how", [](cot::Event& e, double, double) { e.How.clear(); }, false},
      {"no stale", [](cot::Event& e, double, double) { e.Stale = cot::Time(); }, false},
      {"bad type char", [](cot::Event& e, double, double) { e.Type = "a-f<G"; }, false},
      {"type with allowed marks", [](cot::Event& e, double, double) { e.Type = "a-f_G.x;y:z/ w"; }, true},
      {"nan lat", [](cot::Event& e, double n, double) { e.Point.Lat = n; }, false},
      {"inf hae", [](cot::Event& e, double, double i) { e.Point.Hae = i; }, false},
      {"lat 91", [](cot::Event& e, double, double) { e.Point.Lat = 91; }, false},
      {"lon -181", [](cot::Event& e, double, double) { e.Point.Lon = -181; }, false},
      {"negative ce", [](cot::Event& e, double, double) { e.Point.Ce = -1; }, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh event, so one change cannot leak into the next.
    cot::Event ev = valid();
    c.change(ev, nan, inf);
    EXPECT_EQ(validCoT(ev), c.want) << c.name;
  }
}

TEST(OwnSA, Cases) {
  cot::Event takv = cot::New("u", "a-f-G", "m-g", std::chrono::minutes(1));
  // A takv element is enough by itself; the contact route below needs both a non-empty endpoint
  // and a __group.
  takv.Detail().AddNew("takv", "platform", "ATAK");
  EXPECT_TRUE(isOwnSA(takv));
  cot::Event contact = cot::New("u", "a-f-G", "m-g", std::chrono::minutes(1));
  contact.Detail().AddNew("contact", "endpoint", "*:-1:stcp");
  EXPECT_FALSE(isOwnSA(contact));  // no __group
  contact.Detail().AddNew("__group", "name", "Cyan");
  EXPECT_TRUE(isOwnSA(contact));
  cot::Event empty = cot::New("u", "a-f-G", "m-g", std::chrono::minutes(1));
  empty.Detail().AddNew("contact", "endpoint", "");
  empty.Detail().AddNew("__group", "name", "Cyan");
  EXPECT_FALSE(isOwnSA(empty));
  // The takv element is still there, so the refusal comes from the type alone.
  takv.Type = "b-m-p";
  EXPECT_FALSE(isOwnSA(takv));
}

TEST(DropCounter, FixedWindows) {
  DropCounter c;
  // One fixed start time with explicit offsets keeps the result independent of how fast the test
  // runs.
  const cot::Time t0 = cot::Now();
  std::vector<bool> got;
  // With a limit of 3, the calls at 0, 1 and 2 seconds pass and the one at 3 seconds is over.
  for (int i = 0; i < 4; ++i) got.push_back(c.over("1|a-*|", 3, t0 + std::chrono::seconds(i)));
  EXPECT_EQ(got, (std::vector<bool>{false, false, false, true}));
  EXPECT_FALSE(c.over("2|a-*|", 3, t0));  // another sender
  // Exactly 60 seconds after the first call still belongs to the old window; at 61 seconds the
  // count starts again.
  EXPECT_TRUE(c.over("1|a-*|", 3, t0 + std::chrono::seconds(60)));
  EXPECT_FALSE(c.over("1|a-*|", 3, t0 + std::chrono::seconds(61)));  // a new window
}

TEST(DropRules, Apply) {
  Hub hub;
  ClientPtr src = hub.NewClient("tls", "192.0.2.1:1", nullptr);
  auto msg = [&](std::string type, bool withDetail) {
    cot::Event ev = cot::New("u", std::move(type), "m-g", std::chrono::minutes(1));
    if (withDetail) ev.Detail().AddNew("remarks");
    return NewMessage(std::move(ev), src, GroupMask{});
  };
  DropCounter c;
  // A rule holds a type pattern, a detail name and a limit. Limit 0 drops each match, and a detail
  // name narrows the rule to events carrying that element. A blank type matches nothing, and even
  // "*" spares the control type t-x-c-t.
  const std::vector<DropRule> zero{{"a-f-*", "", 0}};
  EXPECT_TRUE(dropByRules(*msg("a-f-G", false), zero, c));
  EXPECT_FALSE(dropByRules(*msg("a-h-G", false), zero, c));
  const std::vector<DropRule> detail{{"a-f-*", "remarks", 0}};
  EXPECT_FALSE(dropByRules(*msg("a-f-G", false), detail, c));
  EXPECT_TRUE(dropByRules(*msg("a-f-G", true), detail, c));
  const std::vector<DropRule> noType{{"", "", 0}};
  EXPECT_FALSE(dropByRules(*msg("a-f-G", true), noType, c));
  const std::vector<DropRule> all{{"*", "", 0}};
  EXPECT_FALSE(dropByRules(*msg("t-x-c-t", false), all, c));
  const std::vector<DropRule> three{{"a-*", "", 3}};
  int dropped = 0;
  // The limit lets the first 3 of the 5 events through, which leaves 2 dropped.
  for (int i = 0; i < 5; ++i) dropped += dropByRules(*msg("a-f-G", false), three, c) ? 1 : 0;
  EXPECT_EQ(dropped, 2);
}

TEST(Scrubber, Cases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double lat, lon, ce;
    std::string uid, action;
    bool keep;
    double wantLat, wantCe;
  };
  // The action is compared without regard to case. Overwriting clamps latitude 95 to 90 and turns
  // NaN into 0, but cannot repair an empty uid. A negative or NaN circular error becomes kUnknown
  // without any action being set.
  const Case cases[] = {
      {"fine", 10, 10, 5, "u", "", true, 10, 5},
      {"lat 95 dropped", 95, 10, 5, "u", "", false, 0, 0},
      {"lat 95 overwritten", 95, 10, 5, "u", "OVERWRITE", true, 90, 5},
      {"nan lat overwritten", nan, 10, 5, "u", "overwrite", true, 0, 5},
      {"empty uid overwrite", 10, 10, 5, "", "overwrite", false, 0, 0},
      {"negative ce", 10, 10, -3, "u", "", true, 10, cot::kUnknown},
      {"nan ce", 10, 10, nan, "u", "", true, 10, cot::kUnknown},
  };
  for (const Case& c : cases) {
    cot::Event ev = cot::New(c.uid, "a-f-G", "m-g", std::chrono::minutes(1));
    ev.Point = {c.lat, c.lon, 0, c.ce, 1};
    ASSERT_EQ(scrubEvent(ev, c.action), c.keep) << c.name;
    if (!c.keep) continue;
    EXPECT_EQ(ev.Point.Lat, c.wantLat) << c.name;
    EXPECT_EQ(ev.Point.Ce, c.wantCe) << c.name;
  }
  cot::Event ev = cot::New("u", "a-f-G", "m-g", std::chrono::minutes(1));
  // A stale time before the event's own time is moved to 60 seconds after that time, and the event
  // is kept.
  ev.Stale = ev.Time - std::chrono::seconds(5);
  ASSERT_TRUE(scrubEvent(ev, ""));
  EXPECT_EQ(ev.Stale, ev.Time + std::chrono::seconds(60));
}

}  // namespace
}  // namespace kelb::server
