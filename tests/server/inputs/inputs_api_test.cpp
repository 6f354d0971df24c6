// The TAK input API with curl as the administrator: the list with its
// built-in rows, inputs and data feeds, one listener, creating, changing and
// deleting inputs with their errors, and the messaging settings.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "input_server.hpp"

namespace kelb::server::test {
namespace {

using namespace inputtest;
namespace bj = boost::json;

// Each test starts from the same configuration: q, a quic input that runs, off, a tcp input that
// is disabled, and one udp data feed. Several tests count on this pair, for instance when they
// expect exactly two stored inputs at the end.
class InputAPI : public InputServer {
 protected:
  // Every port is picked at run time. The doubled braces are format escapes for the single braces
  // of the JSON; only the two bare pairs after port are filled in.
  void SetUp() override {
    feedPort_ = kelb::testing::FreePort();
    StartInputs(fmt::format(R"([{{"name": "q", "protocol": "quic", "port": {}}},
                               {{"name": "off", "protocol": "tcp", "port": {}, "disabled": true}}])",
                            kelb::testing::FreePort(), kelb::testing::FreePort()),
                {Feed{"feed-uuid-1", "udp", feedPort_}});
  }
  // The row of the list with that id.
  std::optional<bj::object> row(const bj::array& list, std::string_view id) {
    // The first match wins and is returned as a copy, so a caller may pass a temporary, as in
    // row(list(), "stdtcp"), and keep the result after the list is gone.
    for (const bj::value& v : list) {
      if (v.as_object().at("id") == bj::value(id)) return v.as_object();
    }
    // An absent id gives an empty optional rather than a failure, which lets tests assert that a
    // row is missing.
    return std::nullopt;
  }
  // The query is appended as it stands, so it must bring its own question mark. The checks here
  // are EXPECT because ASSERT cannot be used in a function that returns a value; a body that is
  // not JSON makes the parse throw.
  bj::array list(const std::string& query = "") {
    auto r = call("GET", "/Marti/api/inputs" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = bj::parse(r.body).as_object();
    EXPECT_EQ(v.at("type"), "com.bbn.marti.remote.InputMetric");
    return v.at("data").as_array();
  }
  int feedPort_ = 0;
};

TEST_F(InputAPI, ListBeginsWithTheBuiltInPorts) {
  // Each of these ports decides a row checked below. With anonymous access on, the built-in rows
  // other than the TLS one must report ANONYMOUS.
  changeInputs([&](Config& c) {
    c.allowAnonymous = true;
    c.ports.tcpAlt = 18088;
    c.ports.tls = 18089;
    c.ports.udp = 18087;
    c.ports.websocket = 18090;
  });
  bj::array rows = list();
  // The built-in ports, the inputs in configuration order, then the catalogue.
  const std::vector<std::string> ids{"stdtcp",    "streamtcp", "stdssl", "stdudp",
                                     "websocket", "q",         "off",    "feed-uuid-1"};
  // The loop below indexes rows without checking, so a short list has to stop the test here.
  ASSERT_GE(rows.size(), ids.size()) << bj::serialize(rows);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(rows[i].as_object().at("id"), bj::value(ids[i]));
  // feed-uuid-1 is both in ids and in the catalogue, hence the minus one: 8 ids and a catalogue of
  // 3 feeds would make 8 + 3 - 1 = 10 rows.
  EXPECT_EQ(rows.size(), ids.size() + srv_->Feeds().allDataFeeds().size() - 1);
  struct Want {
    const char* id;
    const char* protocol;
    int64_t port;
    const char* auth;
  };
  // The port in the first entry is the one the server was started with; the other four are those
  // set through changeInputs above.
  for (const Want& w :
       {Want{"stdtcp", "tcp", tcp_, "ANONYMOUS"}, Want{"streamtcp", "stcp", 18088, "ANONYMOUS"},
        Want{"stdssl", "tls", 18089, "X509"}, Want{"stdudp", "udp", 18087, "ANONYMOUS"},
        Want{"websocket", "websocket", 18090, "ANONYMOUS"}}) {
    // r owns its copy of the row and in refers into it, so r must stay alive until the checks of
    // this round are done.
    auto r = row(rows, w.id);
    ASSERT_TRUE(r) << w.id;
    const bj::object& in = r->at("input").as_object();
    EXPECT_EQ(in.at("name"), w.id);
    EXPECT_EQ(in.at("protocol"), w.protocol) << w.id;
    EXPECT_EQ(in.at("port").to_number<int64_t>(), w.port) << w.id;
    EXPECT_EQ(in.at("auth"), w.auth) << w.id;
    EXPECT_EQ(in.at("archive"), true);
    EXPECT_EQ(in.at("builtIn"), true);
    EXPECT_EQ(in.at("coreVersion"), 2);
    // Only the rows of configured inputs say whether they run; a built-in port has no such key at
    // all.
    EXPECT_FALSE(r->contains("running"));
    // The key is matched exactly as spelled here, and CreateChangeDelete reads its value under the
    // same spelling.
    EXPECT_TRUE(r->contains("bytesRecieved"));
  }

  // The plain port's clients are counted; the input's are not among them.
  auto alice = client("alice");
  ASSERT_TRUE(alice->Send(event("A-1")));
  // The counters move after Send has returned, so the list is fetched anew on each poll. At least
  // one message is enough, while the client count must be exactly 1.
  ASSERT_TRUE(eventually([&] {
    auto r = row(list(), "stdtcp");
    return r && r->at("numClients") == 1 && r->at("messagesReceived").to_number<int64_t>() >= 1;
  }));
  // Alice connected once, yet both rows report 1: the count is not split by port, so adding up the
  // two rows would count her twice.
  EXPECT_EQ(row(list(), "streamtcp")->at("numClients"), 1);  // the same kind

  // Giving the second tcp port the same number as the first removes the streamtcp row, and turning
  // anonymous access off changes the reported auth to FILE.
  changeInputs([&](Config& c) {
    c.allowAnonymous = false;
    c.ports.tcpAlt = c.ports.tcp;
  });
  // The value of the parameter matters, not just its presence: YES in capitals hides the feed,
  // while no, checked at the end, leaves it in the list.
  rows = list("?excludeDataFeeds=YES");
  EXPECT_FALSE(row(rows, "streamtcp"));
  EXPECT_FALSE(row(rows, "feed-uuid-1"));
  EXPECT_EQ(row(rows, "stdtcp")->at("input").as_object().at("auth"), "FILE");
  EXPECT_EQ(row(rows, "websocket")->at("input").as_object().at("auth"), "FILE");
  EXPECT_TRUE(row(list("?excludeDataFeeds=no"), "feed-uuid-1"));
}

TEST_F(InputAPI, ConfiguredRowsAndOneListener) {
  bj::array rows = list();
  auto q = row(rows, "q");
  ASSERT_TRUE(q);
  // No polling is needed: the input already runs when StartInputs has returned and the first list
  // is fetched.
  EXPECT_EQ(q->at("running"), true);
  const bj::object& in = q->at("input").as_object();
  // This pins the exact number of keys a quic input reports, so adding or dropping one means
  // changing the number here. Those checked below were not set in SetUp and show the defaults.
  EXPECT_EQ(in.size(), 14u) << bj::serialize(in);
  EXPECT_EQ(in.at("auth"), "X509");
  EXPECT_EQ(in.at("coreVersion"), 2);
  EXPECT_EQ(in.at("quicConnectionTimeoutSeconds"), 30);
  EXPECT_EQ(in.at("filtergroup"), bj::array());
  EXPECT_EQ(in.at("anongroup"), false);
  auto off = row(rows, "off");
  EXPECT_EQ(off->at("running"), false);
  EXPECT_EQ(off->at("input").as_object().at("enabled"), false);
  // Neither input sets anongroup, yet the tcp one reports true where the quic one reported false,
  // so the default is not the same for both.
  EXPECT_EQ(off->at("input").as_object().at("anongroup"), true);
  // A stopped input still has its counters in the row, as zeros.
  EXPECT_EQ(off->at("numClients"), 0);

  // One listener: by built-in or input name, a data feed by its uuid only.
  auto one = call("GET", "/Marti/api/inputs/stdtcp");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(data(one).as_object().at("id"), "stdtcp");
  EXPECT_EQ(data(call("GET", "/Marti/api/inputs/off")).as_object().at("id"), "off");
  auto feed = call("GET", "/Marti/api/inputs/feed-uuid-1");
  EXPECT_EQ(feed.status, 200);
  EXPECT_EQ(data(feed).as_object().at("input").as_object().at("name"), "feed feed-uuid-1");
  // The first path is the feed's display name from the check above with its space encoded. It must
  // not be found, since a feed answers to its uuid alone.
  for (const char* missing : {"feed%20feed-uuid-1", "nothing"}) {
    auto r = call("GET", std::string("/Marti/api/inputs/") + missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(errorOf(r), "no such input");
  }
  // Administrators only.
  EXPECT_EQ(call("GET", "/Marti/api/inputs", "", "alice").status, 403);
  // call builds alice's own valid password, so the 403 comes from her role and not from a failed
  // sign-in.
  EXPECT_EQ(call("POST", "/Marti/api/inputs", R"({"name": "x"})", "alice").status, 403);
}

// One input is taken through its whole life, each step building on the one before. The client c
// stays connected across the first edits, because whether its connection survives is what tells an
// untouched input from a restarted one.
TEST_F(InputAPI, CreateChangeDelete) {
  const int port = kelb::testing::FreePort();
  // The body mixes spellings on purpose: _name serves as the name, protocol and auth come in other
  // letter cases and are normalised, the two group keys are merged into blue then red, and the
  // unknown key is ignored.
  auto made = call("POST", "/Marti/api/inputs",
                   fmt::format(R"({{"_name": "api-in", "protocol": "TCP", "port": {}, "auth": "Anonymous",
                                   "filtergroup": ["blue"], "filterGroups": ["red"], "archive": false,
                                   "enabled": true, "unknownKey": 5}})",
                               port));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(bj::parse(made.body).as_object().at("type"), "com.bbn.marti.config.Input");
  const bj::object in = data(made).as_object();
  EXPECT_EQ(in.at("name"), "api-in");
  EXPECT_EQ(in.at("protocol"), "tcp");
  EXPECT_EQ(in.at("auth"), "ANONYMOUS");
  EXPECT_EQ(in.at("archive"), false);
  EXPECT_EQ(in.at("filtergroup"), (bj::array{"blue", "red"}));
  ASSERT_TRUE(eventually([&] { return running("api-in"); }));
  // stored is a reference into this configuration, so cfg is held in a variable. A created input
  // is appended, which is why back() finds it.
  const auto cfg = srv_->Config();
  const InputConfig& stored = cfg->inputs.back();
  EXPECT_EQ(stored.protocol, "tcp");
  // The flag is stored inverted: archive false in the API becomes noArchive true in the
  // configuration.
  EXPECT_TRUE(stored.noArchive);

  TakClient c;
  ASSERT_TRUE(c.Connect(port, false));
  ASSERT_TRUE(c.Send(event("API-1")));
  // Waiting for the count first makes the exact numbers read next stable.
  ASSERT_TRUE(eventually([&] { return counts("api-in").messages == 1; }));
  auto metric = data(call("GET", "/Marti/api/inputs/api-in")).as_object();
  EXPECT_EQ(metric.at("running"), true);
  EXPECT_EQ(metric.at("numClients"), 1);
  EXPECT_EQ(metric.at("messagesReceived"), 1);
  // TCP may deliver one event in several pieces, so reads can exceed 1 while messages stays at 1
  // and the bytes add up to the event's size.
  EXPECT_GE(metric.at("readsReceived").to_number<int64_t>(), 1);
  EXPECT_EQ(metric.at("bytesRecieved").to_number<size_t>(), event("API-1").size());

  // A body without filter group keys keeps them; the same entry keeps the connection.
  auto same = call("PUT", "/Marti/api/inputs/api-in", R"({"protocol": "tcp"})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(data(same).as_object().at("filtergroup"), (bj::array{"blue", "red"}));
  // Staying open for 300 ms shows that the edit did not restart the input. The message count
  // agrees, since a fresh start would have begun again at zero.
  EXPECT_FALSE(c.WaitClosed(300ms));
  EXPECT_EQ(counts("api-in").messages, 1u);

  // An empty list clears them; the change restarts the input.
  auto cleared = call("PUT", "/Marti/api/inputs/api-in", R"({"filterGroups": [], "coreVersion": 3})");
  // The group list is replaced by the empty one, unlike the edit before, which left the key out.
  // The stored entry now differs, so the client is cut off.
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(data(cleared).as_object().at("filtergroup"), bj::array());
  EXPECT_EQ(data(cleared).as_object().at("coreVersion"), 3);
  EXPECT_TRUE(c.WaitClosed(15s));

  // enabled false stops it and keeps the entry.
  ASSERT_EQ(call("PUT", "/Marti/api/inputs/api-in", R"({"enabled": false})").status, 200);
  // Checked without polling: the input has stopped by the time the PUT is answered. That the next
  // GET still finds it by name shows the entry was kept.
  EXPECT_FALSE(running("api-in"));
  EXPECT_EQ(data(call("GET", "/Marti/api/inputs/api-in")).as_object().at("running"), false);
  ASSERT_EQ(call("PUT", "/Marti/api/inputs/api-in", R"({"enabled": true})").status, 200);
  EXPECT_TRUE(running("api-in"));

  auto del = call("DELETE", "/Marti/api/inputs/api-in");
  EXPECT_EQ(del.status, 200);
  // A successful delete answers with an empty body, not with an envelope, so it must not be passed
  // to data or errorOf.
  EXPECT_EQ(del.body, "");
  EXPECT_FALSE(running("api-in"));
  // Deleting twice is not silently accepted: the second call finds no entry and gets 404.
  auto again = call("DELETE", "/Marti/api/inputs/api-in");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(errorOf(again), "no such input");
}

TEST_F(InputAPI, SettingsChangesReconcileTheInputs) {
  const int port = kelb::testing::FreePort();
  auto r = call("PUT", "/api/settings",
                fmt::format(R"({{"inputs": [{{"name": "set-in", "protocol": "tcp", "port": {}}}]}})", port));
  // The list in the body takes the place of the stored one. The new input runs as soon as the
  // answer is there, so the checks below do not poll, and the connection at the end proves that
  // its port is listening.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(running("set-in"));
  EXPECT_FALSE(running("off"));
  TakClient c;
  EXPECT_TRUE(c.Connect(port, false));
}

TEST_F(InputAPI, BadBodiesAndRefusedEdits) {
  // Well-formed JSON of 1,100,012 bytes, above the 1 MiB limit of 1,048,576, so its size and not
  // its syntax is what gets it refused.
  const std::string big = R"({"name": ")" + std::string(1100000, 'x') + R"("})";
  struct Case {
    const char* what;
    std::string method, path, body;
    int status;
    std::string error;
  };
  // The messages show the order of the checks: first the shape of the body, then the name, then
  // the values. A missing port is reported as port 0, and auth is quoted in lower case. off holds
  // its name although it is disabled, and the clash names the built-in port tcp, not stdtcp. Many
  // cases reuse the name x, which works only because none of them is stored.
  const std::vector<Case> cases{
      {"not JSON", "POST", "/Marti/api/inputs", "name=x", 400, "expected an input"},
      {"a list", "POST", "/Marti/api/inputs", R"([{"name": "x"}])", 400, "expected an input"},
      {"port as text", "POST", "/Marti/api/inputs", R"({"name": "x", "port": "9000"})", 400,
       "expected an input"},
      {"flag as number", "POST", "/Marti/api/inputs", R"({"name": "x", "port": 9000, "enabled": 1})", 400,
       "expected an input"},
      {"group list of numbers", "POST", "/Marti/api/inputs", R"({"name": "x", "filterGroups": [1]})", 400,
       "expected an input"},
      {"over 1 MiB", "POST", "/Marti/api/inputs", big, 400, "expected an input"},
      {"no name", "POST", "/Marti/api/inputs", R"({"protocol": "tcp", "port": 9000})", 400,
       "an input needs a name"},
      {"taken name", "POST", "/Marti/api/inputs", R"({"name": "off", "protocol": "tcp", "port": 9000})", 400,
       "an input with that name already exists"},
      {"port 0", "POST", "/Marti/api/inputs", R"({"name": "x", "protocol": "tcp"})", 400,
       "input x: port 0 is out of range"},
      {"port 70000", "POST", "/Marti/api/inputs", R"({"name": "x", "protocol": "tcp", "port": 70000})", 400,
       "input x: port 70000 is out of range"},
      {"protocol", "POST", "/Marti/api/inputs", R"({"name": "x", "protocol": "sctp", "port": 9000})", 400,
       "input x: protocol \"sctp\" is not supported; use tcp, stcp, tls, quic, udp or mcast"},
      {"auth", "POST", "/Marti/api/inputs",
       R"({"name": "x", "protocol": "tcp", "port": 9000, "auth": "KERB"})", 400,
       "input x: auth \"kerb\" is not supported; use anonymous, file, ldap or x509"},
      {"area", "POST", "/Marti/api/inputs",
       R"({"name": "x", "protocol": "tcp", "port": 9000, "area": "1,2"})", 400,
       "input x: area must be south latitude, west longitude, north latitude, east longitude"},
      {"port clash", "POST", "/Marti/api/inputs",
       fmt::format(R"({{"name": "x", "protocol": "tcp", "port": {}}})", tcp_), 400,
       fmt::format("input x and tcp both use tcp/{}", tcp_)},
      {"rename onto another", "PUT", "/Marti/api/inputs/off", R"({"name": "q"})", 400,
       "two inputs are named q"},
      {"change of nothing", "PUT", "/Marti/api/inputs/nothing", R"({"port": 9000})", 404, "no such input"},
      {"change with a bad body", "PUT", "/Marti/api/inputs/off", "{", 400, "expected an input"},
  };
  // Taken before the first case, so that the comparison after the loop covers all of them
  // together.
  const std::string before = inputSigs(srv_->Config()->inputs);
  for (const Case& c : cases) {
    auto r = call(c.method, c.path, c.body);
    // The body is cut to 200 characters to keep a failure message readable.
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    EXPECT_EQ(errorOf(r), c.error) << c.what;
  }
  // Nothing was stored.
  EXPECT_EQ(inputSigs(srv_->Config()->inputs), before);
}

TEST_F(InputAPI, FailedSaveIsAServerError) {
  // config.json turned into a folder: the atomic replace cannot land.
  fs::path cfg = fs::path(root_) / "config.json";
  fs::remove(cfg);
  // The child folder keeps config.json from being an empty directory, which could be removed or
  // replaced more easily.
  fs::create_directories(cfg / "held");
  // The body is valid, so the request gets past the checks that answer 400 and fails only at the
  // save. The delete below names an existing input for the same reason, as an unknown one would
  // give 404.
  auto made = call("POST", "/Marti/api/inputs", R"({"name": "x", "protocol": "tcp", "port": 9001})");
  EXPECT_EQ(made.status, 500) << made.body;
  EXPECT_NE(errorOf(made), "");
  auto del = call("DELETE", "/Marti/api/inputs/off");
  EXPECT_EQ(del.status, 500) << del.body;
  EXPECT_EQ(srv_->Config()->inputs.size(), 2u);
}

// Two switches stand for richer settings: latestSA for the replay mode and archive for the days of
// history. The test checks that turning a switch to what it already says does not flatten the
// setting behind it.
TEST_F(InputAPI, MessagingSettings) {
  auto get = call("GET", "/Marti/api/inputs/config");
  ASSERT_EQ(get.status, 200);
  bj::object o = bj::parse(get.body).as_object();
  // The settings come as a bare object with its keys at the top level, without the type and data
  // envelope of the other answers.
  EXPECT_EQ(o.size(), 9u);
  EXPECT_EQ(o.at("latestSA"), true);
  EXPECT_EQ(o.at("archive"), true);
  EXPECT_EQ(o.at("dbUrl"), "embedded");

  // Both values count as on but are not what a plain switch would write, so an overwrite would
  // show.
  changeInputs([](Config& c) {
    c.replay = "sa";
    c.retention.historyDays = 0;
  });
  // latestSA true keeps "sa"; archive true leaves a retention of forever alone.
  auto kept = call("PUT", "/Marti/api/inputs/config", R"({"latestSA": true, "archive": true})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(srv_->Config()->replay, "sa");
  EXPECT_EQ(srv_->Config()->retention.historyDays, 0);

  auto off = call("PUT", "/Marti/api/inputs/config", R"({"latestSA": false})");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(bj::parse(off.body).as_object().at("latestSA"), false);
  EXPECT_EQ(srv_->Config()->replay, "none");
  // The earlier mode is not remembered: after sa was switched off to none, switching on again
  // gives all.
  ASSERT_EQ(call("PUT", "/Marti/api/inputs/config", R"({"latestSA": true})").status, 200);
  EXPECT_EQ(srv_->Config()->replay, "all");

  // History cannot be switched off here; nothing of the body is applied.
  changeInputs([](Config& c) { c.retention.historyDays = 30; });
  // latestSA false would be acceptable alone. Replay still being all afterwards shows that the
  // whole body is checked before any of it is applied.
  auto noHistory = call("PUT", "/Marti/api/inputs/config", R"({"latestSA": false, "archive": false})");
  EXPECT_EQ(noHistory.status, 400);
  EXPECT_EQ(errorOf(noHistory),
            "history cannot be switched off here; change retention.historyDays under Settings");
  EXPECT_EQ(srv_->Config()->retention.historyDays, 30);
  EXPECT_EQ(srv_->Config()->replay, "all");

  // Text that is not JSON, a value of the wrong type and JSON that is not an object all get the
  // same answer.
  for (const char* bad : {"nope", R"({"latestSA": "yes"})", "[]"}) {
    auto r = call("PUT", "/Marti/api/inputs/config", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(errorOf(r), "expected messaging settings");
  }

  // The fixed path wins for reading; delete reaches the input named config.
  changeInputs([&](Config& c) {
    // The name equals the last part of the settings path, so both share one URL. The input is
    // added through the configuration, not through the API.
    InputConfig in;
    in.name = "config";
    in.protocol = "tcp";
    in.port = kelb::testing::FreePort();
    c.inputs.push_back(in);
  });
  // Nine keys again means the settings answered and not the input's row.
  EXPECT_EQ(bj::parse(call("GET", "/Marti/api/inputs/config").body).as_object().size(), 9u);
  EXPECT_EQ(call("DELETE", "/Marti/api/inputs/config").status, 200);
  // Three inputs less the deleted one leaves the two of SetUp.
  EXPECT_EQ(srv_->Config()->inputs.size(), 2u);
}

}  // namespace
}  // namespace kelb::server::test
