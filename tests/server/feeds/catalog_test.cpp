// The data feed catalogue and the statistics of one feed, without a server:
// the rows and their order, the recording of messages (box, types, the
// latest-per-UID cache and its sweep), the statistics object and the box
// parameter of the read API.
#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include "json/codec.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/feeds/routes.hpp"

namespace kelb::server {
namespace {

using namespace std::chrono_literals;

// Exercises the catalogue, the per-feed statistics and the small functions behind the read API
// inside the test process. Configuration entries and messages come from two builders, and a
// fixture hands the catalogue its configuration, federated rows and predicate rows through
// callbacks, so a test changes those members and calls refresh() to have them taken up. Tests of
// FeedState mostly pass their own clock values to record() and cached(), which lets hours of
// ageing be checked without waiting.
DataFeedConfig feed(std::string uuid, std::string protocol, int64_t port, bool sync = true) {
  DataFeedConfig f;
  f.uuid = std::move(uuid);
  f.name = f.uuid;
  f.protocol = std::move(protocol);
  f.port = port;
  f.sync = sync;
  f.enabled = true;
  return f;
}

// The stale time is overwritten after cot::New so that a test can choose the moment an event
// expires; by default it lies an hour ahead, beyond the few seconds the tests add to their clock.
MessagePtr msg(const std::string& uid, const std::string& type, double lat, double lon,
               std::string feed = "F", cot::Time stale = cot::Time::Now() + 1h) {
  cot::Event ev = cot::New(uid, type, "m-g", 1h);
  ev.Point.Lat = lat;
  ev.Point.Lon = lon;
  ev.Stale = stale;
  MessagePtr m = NewMessage(std::move(ev), nullptr, GroupMask{});
  m->Feed = std::move(feed);
  return m;
}

// The callbacks capture this, so the object must stay where it was built; a moved one would leave
// them reading the old place. feeds is declared last and therefore destroyed first, while the
// members its callbacks read still exist.
struct Catalogue {
  explicit Catalogue(Config c) : cfg(std::make_shared<const Config>(std::move(c))) {
    DataFeedDeps d;
    d.config = [this] { return cfg; };
    d.federated = [this] { return federated; };
    d.predicates = [this] { return predicates; };
    feeds = std::make_unique<DataFeeds>(std::move(d));
    feeds->refresh();
  }
  std::shared_ptr<const Config> cfg;
  std::vector<DataFeedView> federated, predicates;
  std::unique_ptr<DataFeeds> feeds;
};

// The three built-in rows are listed even when switched off: ADS-B is present here with enabled
// false, AIS follows its configuration. Giving meshtastic a group fills filterGroups and turns
// anongroup off. The exact text at the end pins the member names and their order, and shows that
// empty optional members such as the error are left out.
TEST(FeedCatalogue, BuiltInRowsOnlyWithoutFeeds) {
  Config c;
  c.feeds.ais.enabled = true;
  c.meshtastic.group = "mesh";
  Catalogue cat(c);
  auto rows = cat.feeds->allDataFeeds();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].uuid, "kelb-tak-adsb");
  EXPECT_EQ(rows[0].name, "ADS-B aircraft");
  EXPECT_EQ(rows[0].type, "API");
  EXPECT_FALSE(rows[0].enabled);
  EXPECT_EQ(rows[1].uuid, "kelb-tak-ais");
  EXPECT_TRUE(rows[1].enabled);
  EXPECT_EQ(rows[2].uuid, "kelb-tak-meshtastic");
  EXPECT_EQ(rows[2].type, "Plugin");
  EXPECT_EQ(rows[2].filterGroups, std::vector<std::string>{"mesh"});
  EXPECT_FALSE(rows[2].anongroup);
  EXPECT_TRUE(rows[0].anongroup);
  auto text = json::Encode(rows[0]);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"uuid":"kelb-tak-adsb","name":"ADS-B aircraft","type":"API","tags":["adsb","aircraft"],)"
      R"("auth":"ANONYMOUS","authRequired":false,"archive":false,"anongroup":true,"archiveOnly":false,)"
      R"("sync":true,"coreVersion":2,"filterGroups":[],"syncCacheRetentionSeconds":3600,"federated":false,)"
      R"("binaryPayloadWebsocketOnly":false,"enabled":false,"messages":0,"builtIn":true})");
}

TEST(FeedCatalogue, ConfiguredRowsOrderPortsAndAuth) {
  Config c;
  auto off = feed("off", "tcp", 9001);
  off.enabled = false;
  // Port 0 stands in three entries whose protocols have a default port, traccar and dump1090 have
  // a port set that the row is expected to report as 0, "SSL" tests the folding to lower case, and
  // "sbs" appears twice to test duplicate uuids.
  c.dataFeeds = {feed("sbs", "sbs", 0),         feed("ais", "ais", 0),
                 feed("osm", "osmand", 0),      feed("trc", "traccar", 8082),
                 feed("d19", "dump1090", 8080), feed("tls", "tls", 9002),
                 feed("ssl", "SSL", 9003),      off,
                 feed("sbs", "tcp", 9004)};
  Catalogue cat(c);
  DataFeedView fed;
  fed.uuid = "fed-1";
  fed.type = "Federation";
  fed.federated = true;
  cat.federated = {fed};
  DataFeedView pred;
  pred.uuid = "pred-1";
  pred.type = "Predicate";
  cat.predicates = {pred};
  // The constructor has already refreshed once with empty lists, so the federated and predicate
  // rows need this second call to appear.
  cat.feeds->refresh();

  auto rows = cat.feeds->allDataFeeds();
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.uuid);
  // Configured rows come first in configuration order, disabled and duplicate ones included, then
  // the built-in rows, then federated, then predicate rows. That makes 9 + 3 + 1 + 1 = 14 rows,
  // with the last two at indexes 12 and 13, which the checks below rely on.
  EXPECT_EQ(order, (std::vector<std::string>{"sbs", "ais", "osm", "trc", "d19", "tls", "ssl", "off", "sbs",
                                             "kelb-tak-adsb", "kelb-tak-ais", "kelb-tak-meshtastic", "fed-1",
                                             "pred-1"}));
  struct Want {
    std::size_t row;
    int64_t port;
    const char* auth;
  };
  for (Want w :
       {Want{0, 30003, "ANONYMOUS"}, Want{1, 10110, "ANONYMOUS"}, Want{2, 5055, "ANONYMOUS"},
        Want{3, 0, "ANONYMOUS"}, Want{4, 0, "ANONYMOUS"}, Want{5, 9002, "X_509"}, Want{6, 9003, "X_509"}}) {
    SCOPED_TRACE(rows[w.row].uuid);
    EXPECT_EQ(rows[w.row].port, w.port);
    EXPECT_EQ(rows[w.row].auth, w.auth);
    // The two authentication members must agree: X_509 goes with authRequired true, ANONYMOUS with
    // false.
    EXPECT_EQ(rows[w.row].authRequired, std::string(w.auth) == "X_509");
    EXPECT_EQ(rows[w.row].type, "Streaming");
  }
  EXPECT_EQ(rows[6].protocol, "ssl");
  EXPECT_FALSE(rows[7].enabled);
  // Every row gets the fixed members, a stored one too.
  EXPECT_EQ(rows[12].coreVersion, 2);
  EXPECT_EQ(rows[13].syncCacheRetentionSeconds, 3600);
  // A lookup finds the first of two entries with one uuid.
  auto first = cat.feeds->find("sbs");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->protocol, "sbs");
  // Uuids are compared with case, unlike protocols.
  EXPECT_FALSE(cat.feeds->find("SBS"));
}

// Neither the error nor the message count needs a refresh() to show up: find() reports them as
// they stand at the call. An empty string given to setError clears the error.
TEST(FeedCatalogue, LiveFieldsFollowTheState) {
  Config c;
  c.dataFeeds = {feed("F", "tcp", 9000)};
  Catalogue cat(c);
  cat.feeds->setError("F", "port 9000/tcp is already in use");
  cat.feeds->onFeedMessage(msg("u1", "a-f-G", 1, 2));
  auto v = cat.feeds->find("F");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->messages, 1);
  EXPECT_EQ(v->error, "port 9000/tcp is already in use");
  // A time such as 2026-01-01T00:00:00.000Z has 24 characters, with the dot before the
  // milliseconds at index 19.
  ASSERT_EQ(v->lastSeen.size(), 24u);
  EXPECT_EQ(v->lastSeen.back(), 'Z');
  EXPECT_EQ(v->lastSeen[19], '.');
  cat.feeds->setError("F", "");
  EXPECT_EQ(cat.feeds->find("F")->error, "");
}

// A reconcile on a catalogue that was not started must open no port and record no failure, so
// port() stays 0 and the error stays empty.
TEST(FeedCatalogue, NoReconcileBeforeTheStart) {
  Config c;
  c.dataFeeds = {feed("F", "tcp", 9000)};
  Catalogue cat(c);
  cat.feeds->syncDataFeeds();
  EXPECT_EQ(cat.feeds->port("F"), 0);
  EXPECT_EQ(cat.feeds->find("F")->error, "");
}

// Latitude 0 with longitude 0 counts as no position. Messages a and c are counted but leave the
// box alone; b opens it at 10/20 and d widens it to 12/25. Had a opened the box, the minimum would
// still be 0 at the end.
TEST(FeedState, BoxStartsAtTheFirstPosition) {
  FeedState s("F");
  s.record(msg("a", "a-f-G", 0, 0), true, 1h);
  EXPECT_EQ(s.stats().minLat, 0);
  s.record(msg("b", "a-f-G", 10, 20), true, 1h);
  s.record(msg("c", "a-f-G", 0, 0), true, 1h);
  s.record(msg("d", "a-f-G", 12, 25), true, 1h);
  auto st = s.stats();
  EXPECT_EQ(st.count, 4);
  EXPECT_EQ(st.minLat, 10);
  EXPECT_EQ(st.minLon, 20);
  EXPECT_EQ(st.maxLat, 12);
  EXPECT_EQ(st.maxLon, 25);
  EXPECT_GT(st.bytes, 0);
  EXPECT_FALSE(st.first.IsZero());
}

TEST(FeedState, AtMostAThousandTypes) {
  FeedState s("F");
  // The zero-padded numbers make text order equal to number order. The type a-t-1000 arrives when
  // 1000 are already held and is not added, yet its message counts: 1001 from the loop and one
  // repeat make 1002.
  for (int i = 0; i < 1001; ++i) s.record(msg("u", fmt::format("a-t-{:04}", i), 1, 1), false, 1h);
  s.record(msg("u", "a-t-0000", 1, 1), false, 1h);
  auto st = s.stats();
  ASSERT_EQ(st.types.size(), 1000u);
  EXPECT_EQ(st.types.front(), "a-t-0000");
  EXPECT_EQ(st.types.back(), "a-t-0999");
  EXPECT_EQ(st.count, 1002);
}

// The time arguments are the point here: everything is recorded at t0 and the cache is read a few
// seconds later, well within the one hour limit, so an entry can only make room by its own stale
// time.
TEST(FeedState, FullCacheSweepsOnlyForANewUID) {
  FeedState s("F");
  const cot::Time t0 = cot::Time::Now();
  for (std::size_t i = 0; i < kMaxFeedLatest; ++i)
    s.record(msg(fmt::format("u{:05}", i), "a-f", 1, 1), true, 1h, t0);
  // Full of fresh entries: a new UID is counted, not kept; a known one is replaced.
  s.record(msg("new", "a-f", 1, 1), true, 1h, t0 + 1s);
  s.record(msg("u00000", "b-m-p", 1, 1), true, 1h, t0 + 1s);
  auto all = s.cached(1h, t0 + 2s);
  ASSERT_EQ(all.size(), kMaxFeedLatest);
  // "new" would sort before "u00000", so finding u00000 in front also shows that the new UID was
  // not kept.
  EXPECT_EQ(all.front()->Event.UID, "u00000");
  EXPECT_EQ(all.front()->Event.Type, "b-m-p");
  // Both late messages are counted, the refused one and the replacement.
  EXPECT_EQ(s.stats().count, static_cast<int64_t>(kMaxFeedLatest) + 2);

  // One stale entry makes room for the next new UID.
  FeedState t("F");
  // Stops one short of the limit so that the entry named stale takes the last place. Writing i + 1
  // on the left avoids subtracting from an unsigned value.
  for (std::size_t i = 0; i + 1 < kMaxFeedLatest; ++i)
    t.record(msg(fmt::format("u{:05}", i), "a-f", 1, 1), true, 1h, t0);
  t.record(msg("stale", "a-f", 1, 1, "F", t0 + 1s), true, 1h, t0);
  // At t0 + 5s the entry that expired at t0 + 1s is swept, and the new UID takes its place, so the
  // size is again exactly the limit.
  t.record(msg("new", "a-f", 1, 1), true, 1h, t0 + 5s);
  auto kept = t.cached(1h, t0 + 5s);
  ASSERT_EQ(kept.size(), kMaxFeedLatest);
  EXPECT_TRUE(
      std::none_of(kept.begin(), kept.end(), [](const MessagePtr& m) { return m->Event.UID == "stale"; }));
  EXPECT_TRUE(
      std::any_of(kept.begin(), kept.end(), [](const MessagePtr& m) { return m->Event.UID == "new"; }));
}

// Entries are recorded as b, old, a and must come back as a, b: sorted by UID, without the one
// recorded two hours before under a limit of one hour. Releasing the cache empties it but leaves
// the counters, so the count is still 3.
TEST(FeedState, CacheDropsOldEntriesAndSortsByUID) {
  FeedState s("F");
  const cot::Time t0 = cot::Time::Now();
  s.record(msg("b", "a-f", 1, 1), true, 1h, t0);
  s.record(msg("old", "a-f", 1, 1), true, 1h, t0 - 2h);
  s.record(msg("a", "a-f", 1, 1), true, 1h, t0);
  auto got = s.cached(1h, t0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Event.UID, "a");
  EXPECT_EQ(got[1]->Event.UID, "b");
  s.releaseCache();
  EXPECT_TRUE(s.cached(1h, t0).empty());
  EXPECT_EQ(s.stats().count, 3);
}

// The same UID goes through three feeds, because each has its own state. With sync off the message
// is counted but not cached; a uuid absent from the configuration still gets a state and keeps the
// message.
TEST(FeedCatalogue, HookKeepsAsSyncSaysAndUnknownFeedsAlways) {
  Config c;
  c.dataFeeds = {feed("on", "tcp", 9000, true), feed("off", "tcp", 9001, false)};
  Catalogue cat(c);
  cat.feeds->onFeedMessage(msg("u1", "a-f", 1, 1, "on"));
  cat.feeds->onFeedMessage(msg("u1", "a-f", 1, 1, "off"));
  cat.feeds->onFeedMessage(msg("u1", "a-f", 1, 1, "gone"));
  EXPECT_EQ(cat.feeds->state("on")->cached(1h).size(), 1u);
  EXPECT_TRUE(cat.feeds->state("off")->cached(1h).empty());
  EXPECT_EQ(cat.feeds->state("off")->stats().count, 1);
  EXPECT_EQ(cat.feeds->state("gone")->cached(1h).size(), 1u);
  // Anything published passes without failing: no point, no type.
  cot::Event bare;
  MessagePtr m = NewMessage(std::move(bare), nullptr, GroupMask{});
  m->Feed = "on";
  cat.feeds->onFeedMessage(m);
  // The empty event counts as well: u1 and the bare one make 2.
  EXPECT_EQ(cat.feeds->state("on")->stats().count, 2);
}

TEST(FeedStats, TimeAndRateMembersOnlyWhenKnown) {
  FeedState s("F");
  auto never = boost::json::serialize(feedStatsJSON("F", s.stats()));
  // With no message recorded, the time and rate members are absent rather than zero, while the box
  // members are present as zeros. Boost.JSON writes the double 0 as 0E0.
  EXPECT_EQ(
      never,
      R"({"dataFeedUUID":"F","dataFeedCotTypes":[],"dataFeedMinLat":0E0,"dataFeedMinLon":0E0,)"
      R"("dataFeedMaxLat":0E0,"dataFeedMaxLon":0E0,"dataFeedNumMessages":0,"dataFeedTotalByteSize":0})");
  const cot::Time t0 = cot::Time::Now();
  s.record(msg("a", "a-f", 1, 2), true, 1h, t0);
  auto one = feedStatsJSON("F", s.stats());
  EXPECT_EQ(one.at("dataFeedMsgMillis").as_int64(), t0.UnixMillis());
  EXPECT_EQ(one.at("dataFeedFirstMsgMillis").as_int64(), t0.UnixMillis());
  // One message spans no time, so there is no interval to divide by.
  EXPECT_FALSE(one.contains("dataFeedMsgAvgRatePerSec"));
  s.record(msg("b", "a-f", 1, 2), true, 1h, t0 + 2s);
  auto two = feedStatsJSON("F", s.stats());
  // Two messages over 2 seconds give 2 / 2 = 1.0 per second.
  EXPECT_DOUBLE_EQ(two.at("dataFeedMsgAvgRatePerSec").as_double(), 1.0);
  EXPECT_TRUE(two.contains("dataFeedMsgAvgBytesPerSec"));
}

// Blanks around a number are accepted, but a missing or extra number, an empty part and trailing
// characters such as "-77x" make the whole text fail. The order is latitude, longitude, latitude,
// longitude, so index 1 holds -78.
TEST(FeedBox, FourNumbersOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (Case c : {Case{"39,-78,38,-77", true}, Case{" 39 , -78,38 ,-77.5 ", true}, Case{"39,-78,38", false},
                 Case{"39,-78,38,-77,1", false}, Case{"a,b,c,d", false}, Case{"39,,38,-77", false},
                 Case{"", false}, Case{"39,-78,38,-77x", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseFeedBox(c.text).has_value(), c.ok);
  }
  auto b = parseFeedBox("39,-78,38,-77");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[1], -78);
}

}  // namespace
}  // namespace kelb::server
