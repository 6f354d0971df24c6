// The built-in online ADS-B and AIS feeds: the request forms, the answers of
// a python stand-in for both services (errors, refusals, redirects, bad
// bodies), the schedulers' pause, run-now and disable rules, and the feeds
// of a running server reaching TAK clients and GET /api/feeds.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/json/parse.hpp>

#include "feed_server.hpp"
#include "base/utf8.hpp"
#include "server/feeds/catalog.hpp"
#include "server/feeds/online.hpp"
#include "server/runtime/runtime.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {
namespace {

using namespace feedtest;
namespace bj = boost::json;

// Polls the predicate every 20 ms on the calling thread and asks once more after the deadline, so
// a condition that turned true during the last sleep still counts. With a limit of zero the
// predicate is still asked. It runs many times, so it should only read, and what it reads must be
// safe to share with the feeds' threads.
bool until(const std::function<bool()>& f, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(OnlineFeedForms, URLsQueriesBackOffAndTexts) {
  ADSBFeed a;
  a.url = "https://example.test/v2/point/";
  a.lat = 52.1;
  a.lon = 5.2;
  a.radiusNm = 25;
  EXPECT_EQ(adsbURL(a), "https://example.test/v2/point/52.10000/5.20000/25");
  // A whole radius prints without a fraction and 12.5 keeps its own, while the coordinates are
  // rounded to five decimals: -3.123456 becomes -3.12346.
  a.radiusNm = 12.5;
  a.lat = -3.123456;
  EXPECT_EQ(adsbURL(a), "https://example.test/v2/point/-3.12346/5.20000/12.5");

  AISFeed s;
  s.username = "me & you";
  s.south = 50;
  s.north = 53.5;
  s.west = 3;
  s.east = 7.25;
  EXPECT_EQ(aisQuery(s),
            "compress=0&format=1&latmax=53.5&latmin=50&lonmax=7.25&lonmin=3&output=json&username=me+%26+you");
  // The parameters stand in alphabetical order, so imo lands behind format and mmsi behind lonmin.
  // An empty mmsi or imo is left out of the query, as the expectation above shows.
  s.mmsi = "244123456";
  s.imo = "9999999";
  EXPECT_EQ(aisQuery(s), "compress=0&format=1&imo=9999999&latmax=53.5&latmin=50&lonmax=7.25&lonmin=3&mmsi=244123456&"
                         "output=json&username=me+%26+you");

  struct Wait {
    int interval;
    std::vector<int> seconds;  // after 0, 1, 2 ... failures
  } waits[] = {{30, {30, 60, 120, 240, 480, 480, 480}}, {120, {120, 240, 480, 600, 600}}};
  // The wait doubles with each failure under two limits, sixteen times the interval and 600 s. For
  // 30 s the fourth failure gives 30 * 16 = 480 and the fifth stays there; for 120 s the third
  // would give 960 and is cut to 600.
  for (const Wait& w : waits)
    for (size_t f = 0; f < w.seconds.size(); ++f)
      EXPECT_EQ(feedInterval(std::chrono::seconds(w.interval), static_cast<int>(f)).count(), w.seconds[f])
          << w.interval << " after " << f;
  // The first failure is logged and then the tenth and twentieth, so a service that stays down
  // does not fill the log.
  for (int f : {1, 10, 20}) EXPECT_TRUE(feedFailureLogged(f));
  for (int f : {0, 2, 9, 11}) EXPECT_FALSE(feedFailureLogged(f));

  struct Text {
    std::string in, out;
  } texts[] = {{"  plain  ", "plain"},
               {"bell\x07 and\nline", "bell\xEF\xBF\xBD and\xEF\xBF\xBDline"},
               {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
               {std::string(1 << 20, 'm'), std::string(200, 'm')},
               {std::string(199, 'a') + "\xC3\xA9", std::string(199, 'a')}};
  // Text from a service is trimmed, control characters and invalid bytes become U+FFFD, and the
  // result is held to 200 bytes. The last case has 199 letters and a two-byte character, 201 bytes
  // in all; a cut at 200 would split that character, so it is dropped whole.
  for (const Text& t : texts) EXPECT_EQ(serviceText(t.in), t.out);
}

// A python stand-in for both services on a free port; its requests as JSON.
class StandIn {
 public:
  StandIn() : dir_(kelb::testing::TempDir("kelb-online")), port_(kelb::testing::FreePort()) {
    // Requests to loopback must not go through a proxy set on the machine. Both spellings are set
    // because programs differ in which one they read. The variables stay set for the rest of the
    // process.
    setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
    proc_ = std::make_unique<kelb::testing::Proc>(
        "/usr/bin/python3", std::vector<std::string>{::kelb::testing::SourceDir() + "/tests/data/feeds/online_standin.py", dir_,
                                                     std::to_string(port_)});
    // Waits for the script to accept connections, for up to 200 * 50 ms = 10 s plus the time of
    // the probes. /dev/tcp is a feature of bash, hence the explicit bash -c. If the port does not
    // open, the constructor returns all the same and the first request of the test fails instead.
    for (int i = 0; i < 200; ++i) {
      if (sh(fmt::format("bash -c 'exec 3<>/dev/tcp/127.0.0.1/{}' 2>/dev/null", port_)) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~StandIn() {
    // The process handle goes before the directory that was handed to the script, so the directory
    // is not removed while its user is still held.
    proc_.reset();
    fs::remove_all(dir_);
  }
  // The mode is the first part of the path; the tests choose the wanted answer with it.
  std::string url(const std::string& mode) const { return fmt::format("http://127.0.0.1:{}/{}", port_, mode); }
  // Reads one JSON object per line. A missing file gives an empty list, which is what a test sees
  // after clear() and before the next request.
  std::vector<bj::object> requests() const {
    std::vector<bj::object> out;
    std::ifstream in(fs::path(dir_) / "requests");
    for (std::string line; std::getline(in, line);) out.push_back(bj::parse(line).as_object());
    return out;
  }
  void clear() const { fs::remove(fs::path(dir_) / "requests"); }
  int port() const { return port_; }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<kelb::testing::Proc> proc_;
};

// Owns its strings: the feed arrives as a string_view, which need not outlive the publish call.
struct Published {
  cot::Event ev;
  std::string group, feed;
};

// OnlineFeeds with a configuration the test changes, publishing into a list.
class OnlineFeedsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::make_unique<Runtime>(1, 2);
    rt_->Run();
    cfg_ = std::make_shared<Config>();
    OnlineFeedDeps d;
    d.rt = rt_.get();
    // Hands out a shared snapshot under the lock. A run that holds one keeps reading the same
    // values while edit() puts a new configuration in place.
    d.config = [this] {
      std::lock_guard lk(mu_);
      return std::shared_ptr<const Config>(cfg_);
    };
    d.version = "9.9";
    d.aisURL = standin_.url("ais-ok") + "/ws.php";
    d.publish = [this](cot::Event ev, const std::string& group, std::string_view feed) -> Status {
      // The group name "refused" plays a group that cannot be created. It fails before anything is
      // recorded, so published_ stays as it was.
      if (group == "refused") return Fail("the group refused cannot be created: invalid");
      std::lock_guard lk(mu_);
      published_.push_back({std::move(ev), group, std::string(feed)});
      return Ok();
    };
    d.paused = [this](const std::string&) { return paused_.load(); };
    // Plays the job registry: false means declined and fn is not called. Otherwise fn runs on the
    // calling thread after the count went up, so a test that sees runs_ change must still wait for
    // the status of that run.
    d.runJob = [this](const std::string&, std::function<Status()> fn) {
      if (decline_) return false;
      ++runs_;
      (void)fn();
      return true;
    };
    // A short tick lets the scheduler tests observe several scheduling decisions within a tenth of
    // a second.
    d.tick = std::chrono::milliseconds(20);
    // Kept so that ais() can build another OnlineFeeds with the same callbacks and a different
    // URL.
    deps_ = d;
    feeds_ = std::make_shared<OnlineFeeds>(d);
  }
  void TearDown() override {
    // The stop signal is fired first, while the feeds and the runtime still exist to act on it.
    ctx_->Fire();
    // The feeds' strands and timers belong to the runtime's loops, which
    // Join destroys: they are let go first.
    feeds_.reset();
    rt_->Join();
  }
  // Copies the configuration, changes the copy and swaps the pointer. Changing *cfg_ in place
  // would race with a run that reads a snapshot handed out earlier.
  void edit(const std::function<void(Config&)>& fn) {
    std::lock_guard lk(mu_);
    auto c = std::make_shared<Config>(*cfg_);
    fn(*c);
    cfg_ = c;
  }
  // The AIS address belongs to the dependencies given at construction and not to Config, so
  // another mode needs a new OnlineFeeds. The test using this calls pollAIS directly and starts no
  // scheduler.
  void ais(const std::string& mode) {
    deps_.aisURL = standin_.url(mode) + "/ws.php";
    feeds_ = std::make_shared<OnlineFeeds>(deps_);
  }
  std::vector<Published> published() {
    std::lock_guard lk(mu_);
    return published_;
  }
  static std::function<bool()> never() {
    return [] { return false; };
  }

  // Declared first and therefore destroyed last, so the service outlives the feeds and the runtime
  // that send requests to it.
  StandIn standin_;
  std::unique_ptr<Runtime> rt_;
  std::mutex mu_;
  std::shared_ptr<Config> cfg_;
  OnlineFeedDeps deps_;
  std::shared_ptr<OnlineFeeds> feeds_;
  std::vector<Published> published_;
  // Atomic because the test thread sets and reads them while the callbacks may run on the
  // runtime's threads.
  std::atomic<bool> paused_{false}, decline_{false};
  std::atomic<int> runs_{0};
  std::shared_ptr<StopSignal> ctx_ = std::make_shared<StopSignal>();
};

TEST_F(OnlineFeedsTest, ADSBRequestsHeadersAndStale) {
  for (bool key : {true, false}) {
    for (int interval : {60, 20}) {
      standin_.clear();
      edit([&](Config& c) {
        // The slash at the end of the URL must not be doubled in the request path; the redirect
        // cases below give a URL without one.
        c.feeds.adsb.url = standin_.url("ok") + "/";
        c.feeds.adsb.lat = 52.1;
        c.feeds.adsb.lon = 5.2;
        c.feeds.adsb.radiusNm = 25;
        c.feeds.adsb.intervalSec = interval;
        c.feeds.adsb.apiKey = key ? "secret-key" : "";
        c.feeds.adsb.group = "planes";
      });
      published_.clear();
      auto n = feeds_->pollADSB(never());
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, 2);  // the record that is no object and the one without hex give none
      auto reqs = standin_.requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].at("path").as_string(), "/ok/52.10000/5.20000/25");
      const bj::object& h = reqs[0].at("headers").as_object();
      EXPECT_EQ(h.at("user-agent").as_string(), "KELB TAK/9.9");
      EXPECT_EQ(h.at("accept").as_string(), "application/json");
      // The key travels in two headers. Without a key both are absent, not sent with an empty
      // value.
      EXPECT_EQ(h.contains("api-auth"), key);
      EXPECT_EQ(h.contains("api-key"), key);
      if (key) EXPECT_EQ(h.at("api-key").as_string(), "secret-key");
      auto p = published();
      ASSERT_EQ(p.size(), 2u);
      EXPECT_EQ(p[0].ev.UID, "ICAO-4840D6");
      EXPECT_EQ(p[0].feed, kADSBFeedUUID);
      EXPECT_EQ(p[0].group, "planes");
      // An event lives for three intervals but at least 90 s: 60 s gives 180, while 20 s would
      // give 60 and is raised to 90.
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(p[0].ev.Stale - p[0].ev.Start).count(),
                interval == 60 ? 180 : 90);
    }
  }
}

TEST_F(OnlineFeedsTest, ADSBErrorsAndRedirects) {
  struct Case {
    std::string mode, key, want;  // want: the start of the error, empty for success
  } cases[] = {
      {"403", "", "the feed service refused the request (HTTP 403); check the API key, or switch the source URL to "
                  "another service such as https://api.adsb.lol/v2/point: refused \xEF\xBF\xBD\xEF\xBF\xBD xxx"},
      {"500", "", "HTTP 500: refused"},
      {"notjson", "", "json"},
      {"notlist", "", "json"},
      {"redirect-other", "secret-key", "127.0.0.1:"},  // names the host, never the key
      {"redirect-other", "", ""},                        // without a key the redirect is followed
      {"redirect-same", "secret-key", ""},
  };
  for (const Case& c : cases) {
    standin_.clear();
    edit([&](Config& cfg) {
      cfg.feeds.adsb.url = standin_.url(c.mode);
      cfg.feeds.adsb.apiKey = c.key;
      cfg.feeds.adsb.lat = 52.1;
      cfg.feeds.adsb.lon = 5.2;
    });
    auto n = feeds_->pollADSB(never());
    if (c.want.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not touched on a
      // success.
      EXPECT_TRUE(n) << c.mode << ": " << n.error().message();
      continue;
    }
    ASSERT_FALSE(n) << c.mode;
    const std::string& e = n.error().message();
    EXPECT_NE(e.find(c.want), std::string::npos) << c.mode << ": " << e;
    EXPECT_EQ(e.find("secret-key"), std::string::npos);
    EXPECT_TRUE(utf8::Valid(e)) << c.mode;
    // The bound holds for the whole message, since the quoted answer of the service is cut before
    // the feed adds its own words.
    EXPECT_LT(e.size(), 400u) << c.mode;
    if (c.mode == "redirect-other") {
      for (const auto& r : standin_.requests())
        EXPECT_NE(r.at("path").as_string(), "/other/0/0/25") << "the keyed request left its host";
    }
  }
}

TEST_F(OnlineFeedsTest, AISAnswers) {
  edit([&](Config& c) {
    c.feeds.ais.username = "user1";
    c.feeds.ais.south = 50;
    c.feeds.ais.north = 54;
    c.feeds.ais.west = 3;
    c.feeds.ais.east = 8;
    c.feeds.ais.intervalSec = 300;
  });
  struct Case {
    std::string mode;
    int64_t items;
    std::string err;
  } cases[] = {{"ais-ok", 2, ""},
               {"ais-error", 0, "AISHub: Too frequent \xEF\xBF\xBD requests"},
               {"ais-error-empty", 0, "AISHub: request refused"},
               {"ais-empty", 0, "empty response"},
               {"ais-status", 0, ""},
               {"ais-401", 0, "the feed service refused the request (HTTP 401)"}};
  for (const Case& c : cases) {
    ais(c.mode);
    standin_.clear();
    published_.clear();
    auto n = feeds_->pollAIS(never());
    if (c.err.empty()) {
      ASSERT_TRUE(n) << c.mode << ": " << n.error().message();
      // A refusal named in the answer becomes the error, with a default text when the service
      // gives none. A status answer without vessels is a success with 0 items, whereas an empty
      // body is an error.
      EXPECT_EQ(*n, c.items) << c.mode;
    } else {
      ASSERT_FALSE(n) << c.mode;
      EXPECT_EQ(n.error().message().substr(0, c.err.size()), c.err) << c.mode;
    }
    auto reqs = standin_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].at("query").as_string(),
              "compress=0&format=1&latmax=54&latmin=50&lonmax=8&lonmin=3&output=json&username=user1");
  }
  ais("ais-ok");
  published_.clear();
  ASSERT_TRUE(feeds_->pollAIS(never()));
  auto p = published();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].ev.UID, "MMSI-244123456");  // the number given as text
  EXPECT_EQ(p[0].feed, kAISFeedUUID);
  // Three intervals of 300 s, the same rule as for aircraft.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(p[0].ev.Stale - p[0].ev.Start).count(), 900);
}

TEST_F(OnlineFeedsTest, SchedulerPauseRunNowDisableAndDecline) {
  edit([&](Config& c) {
    c.feeds.adsb.enabled = true;
    c.feeds.adsb.url = standin_.url("ok");
    c.feeds.adsb.intervalSec = 3600;
  });
  EXPECT_FALSE(feeds_->kick("adsb")) << "before start";
  ASSERT_TRUE(feeds_->start(ctx_));
  // The first tick runs the enabled feed; the long interval holds the next.
  ASSERT_TRUE(until([&] { return runs_ == 1; }));
  ASSERT_TRUE(until([&] { return feeds_->status(*cfg_)[0].items == 2; }));
  // Five ticks long: the interval of 3600 s must keep them from running the feed again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs_, 1);
  auto first = feeds_->status(*cfg_)[0];
  EXPECT_EQ(first.name, "adsb");
  EXPECT_TRUE(first.enabled);
  EXPECT_EQ(first.lastOk, first.lastRun);
  EXPECT_TRUE(first.error.empty());
  EXPECT_EQ(feeds_->status(*cfg_)[1].name, "ais");
  // The AIS feed is not enabled here, so its entry is listed with a zero time.
  EXPECT_EQ(feeds_->status(*cfg_)[1].lastRun, cot::Time());

  // Paused: ticks run nothing, a run-now signal runs once; two signals in a
  // row leave one.
  paused_ = true;
  ASSERT_TRUE(feeds_->kick("adsb"));
  ASSERT_TRUE(feeds_->kick("adsb"));
  ASSERT_TRUE(until([&] { return runs_ >= 2; }));
  std::this_thread::sleep_for(150ms);
  // Three and not two, because the scheduler may take the first signal before the second one
  // arrives; the second then counts as a new one. The exact number is read afterwards for the
  // check further down.
  EXPECT_LE(runs_, 3);
  const int afterKicks = runs_;

  // A run the registry declines leaves the status as it was.
  auto before = feeds_->status(*cfg_)[0];
  decline_ = true;
  // The failing URL makes a run that slipped through visible: it would set the error.
  edit([&](Config& c) { c.feeds.adsb.url = standin_.url("500"); });
  ASSERT_TRUE(feeds_->kick("adsb"));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(feeds_->status(*cfg_)[0].lastRun, before.lastRun);
  EXPECT_TRUE(feeds_->status(*cfg_)[0].error.empty());
  decline_ = false;

  // A failure keeps lastOk and items and shows the error.
  ASSERT_TRUE(feeds_->kick("adsb"));
  ASSERT_TRUE(until([&] { return !feeds_->status(*cfg_)[0].error.empty(); }));
  auto failed = feeds_->status(*cfg_)[0];
  EXPECT_EQ(failed.items, 2);
  EXPECT_EQ(failed.lastOk, before.lastOk);
  EXPECT_GT(failed.lastRun, before.lastRun);
  EXPECT_EQ(failed.error.substr(0, 9), "HTTP 500:");
  // One more run than before the decline, so the declined signal was neither counted nor kept for
  // later. Ticks add none, as the feed is still paused.
  EXPECT_EQ(runs_, afterKicks + 1);

  // Disabled: the flag reads false and the rest stays; nothing runs, not
  // even when resumed; enabling again runs at the next tick.
  paused_ = false;
  edit([&](Config& c) { c.feeds.adsb.enabled = false; });
  ASSERT_TRUE(until([&] { return !feeds_->status(*cfg_)[0].enabled; }));
  // Read after the status shows the feed as disabled, so a run begun before the change is less
  // likely to disturb the count.
  const int disabledRuns = runs_;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs_, disabledRuns);
  EXPECT_EQ(feeds_->status(*cfg_)[0].error, failed.error);
  edit([&](Config& c) {
    c.feeds.adsb.enabled = true;
    c.feeds.adsb.url = standin_.url("ok");
  });
  // Enabling starts the feed at once, although the last run lies far less than 3600 s back.
  ASSERT_TRUE(until([&] { return runs_ == disabledRuns + 1; }));
  ASSERT_TRUE(until([&] { return feeds_->status(*cfg_)[0].error.empty(); }));
}

TEST_F(OnlineFeedsTest, AGroupThatCannotBeMadeFailsTheRun) {
  edit([&](Config& c) {
    c.feeds.adsb.url = standin_.url("ok");
    c.feeds.adsb.group = "refused";
  });
  // The service answers well here; the failure comes from the publish callback and must surface as
  // the result of the poll.
  auto n = feeds_->pollADSB(never());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message().substr(0, 29), "the group refused cannot be c");
}

// The feeds of a running server: aircraft and ships reach a TAK client, the
// catalogue counts them, the history keeps none, and the dashboard reads
// and runs them.
class OnlineFeedServer : public FeedServer {
 protected:
  void TearDown() override {
    // The server goes down first, while standin_ still exists. The endpoint is static and would
    // otherwise carry over into later tests of the same process.
    FeedServer::TearDown();
    Server::SetAISEndpoint("");
  }
  StandIn standin_;
};

TEST_F(OnlineFeedServer, PublishesListsAndRunsNow) {
  // Set before Start, so the server's feeds are built with the local address and do not call the
  // real service.
  Server::SetAISEndpoint(standin_.url("ais-ok") + "/ws.php");
  // The AIS group has 65 characters, which the server refuses, so one feed works and the other
  // fails within the same run.
  Start({}, fmt::format(R"(, "feeds": {{"adsb": {{"enabled": true, "url": "{}", "lat": 52.1, "lon": 5.2,
                                                   "intervalSec": 3600}},
                                        "ais": {{"enabled": true, "username": "u", "intervalSec": 3600,
                                                 "group": "{}"}}}})",
                        standin_.url("ok"), std::string(65, 'g')));
  auto alice = client("alice");
  EXPECT_TRUE(alice->WaitFor([](const Received& r) { return r.ev.UID == "ICAO-4840D6"; }, 15s));
  auto feeds = [&] { return bj::parse(get(admin_, "/api/feeds").body); };
  // The error key appears only after a failed run, so waiting for it on the second entry shows
  // that the AIS feed has had its turn.
  ASSERT_TRUE(until([&] {
    auto v = feeds();
    return v.is_array() && v.as_array().size() == 2 && v.as_array()[1].as_object().contains("error");
  }));
  auto v = feeds().as_array();
  EXPECT_EQ(v[0].at("name").as_string(), "adsb");
  EXPECT_EQ(v[0].at("items").as_int64(), 2);
  EXPECT_FALSE(v[0].as_object().contains("error"));
  EXPECT_EQ(v[1].at("name").as_string(), "ais");
  EXPECT_EQ(v[1].at("items").as_int64(), 0);
  // The zero time, written out: this feed has not had a successful run.
  EXPECT_EQ(v[1].at("lastOk").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_NE(std::string(v[1].at("error").as_string()).find("cannot be created"), std::string::npos);
  // The list is for administrators; an ordinary user is refused.
  EXPECT_EQ(get("alice", "/api/feeds").status, 403);
  EXPECT_GE(srv_->Feeds().state(std::string(kADSBFeedUUID))->stats().count, 2);

  // Run now: one more request to the service.
  const size_t before = standin_.requests().size();
  auto run = curl({"-X", "POST", "-u", admin_ + ":admin-pass-1",
                   fmt::format("http://127.0.0.1:{}/api/jobs/adsb/run", http_)});
  EXPECT_EQ(run.status, 200) << run.body;
  // The request may reach the service after the HTTP answer is back, hence the wait.
  EXPECT_TRUE(until([&] { return standin_.requests().size() >= before + 1; }));
}

}  // namespace
}  // namespace kelb::server::test
