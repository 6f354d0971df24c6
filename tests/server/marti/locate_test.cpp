// The locate page and its report API against a running server: reports by
// curl and by a headless browser that shares an emulated position, what the
// TAK clients receive, sign-in, the per-address limit, groups and missions.
#include <cstdlib>

#include "fixture.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/crypto.hpp"
#include "server/identity/secrets.hpp"
#include "server/marti/marti.hpp"
#include "server/missions/missions.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {
namespace {

// Sends location reports the way a browser form does and checks what comes of them: the reply, the
// markers TAK clients receive, the messages on the hub and the mission store. Apart from the test
// of the turned-off state, each test first calls configure(), which changes the running server's
// settings; form() then builds a body and report() posts it. An event that must not arrive cannot
// be waited for, so tests publish a later one that must arrive and then look at what came before
// it.
class Locate : public MartiServer {
 protected:
  void configure(const std::function<void(LocateConfig&)>& edit) {
    // The edit works on the settings in force, so calls add up: a field that a later call leaves
    // alone keeps its earlier value.
    auto [cfg, st] = srv_->UpdateConfig([&](Config& c) {
      c.locate.enabled = true;
      edit(c.locate);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  // A form report; fields are sent as given (curl encodes nothing).
  CurlResult report(const std::string& form, const std::string& user = "",
                    std::vector<std::string> extra = {}) {
    const std::string file = (fs::path(root_) / "form.txt").string();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << form;
    // send() is no use here because it labels its body as JSON; this endpoint is given a form.
    extra.insert(extra.end(), {"-X", "POST", "-H", "Content-Type: application/x-www-form-urlencoded",
                               "--data-binary", "@" + file});
    return get("/locate/api", user, std::move(extra));
  }
  // name must already be percent-encoded, and more has to begin with "&".
  static std::string form(const std::string& name, const std::string& lat = "52.5",
                          const std::string& lon = "13.4", const std::string& more = "") {
    return "latitude=" + lat + "&longitude=" + lon + "&name=" + name + more;
  }
  // The locate markers a client got so far.
  static std::vector<std::string> markers(const TakClient& c) {
    // Looks only at what has been received and does not wait, so call it after waiting for an
    // event published later than the ones in question.
    std::vector<std::string> out;
    for (const auto& r : c.got)
      if (r.ev.UID.starts_with("locate-")) out.push_back(r.ev.UID);
    return out;
  }
};

TEST_F(Locate, TurnedOffAnswersNotFound) {
  // The fixture's config.json has no locate section, so this is the default state.
  auto page = get("/locate");
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.body, "404 page not found\n");
  EXPECT_EQ(page.headers["content-type"], "text/plain; charset=utf-8");
  auto api = report(form("x"));
  // The page answers in plain text, while the API answers with a JSON error.
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(parse(api.body).at("error"), "locate is turned off on this server");
}

TEST_F(Locate, ReportsBecomeOneMarkerPerNameOnEveryMap) {
  configure([](LocateConfig& l) { l.isPublic = true; });
  auto page = get("/locate");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  // The policy admits inline script and style and requests to the page's own origin, nothing else,
  // so the page cannot load separate files.
  EXPECT_EQ(page.headers["content-security-policy"],
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
            "frame-ancestors 'none'");
  EXPECT_NE(page.body.find("<title>Share your location</title>"), std::string::npos);

  // Connected before the first report, so that the marker reaches it as it is published.
  auto tak = tcpClient();
  auto r = report(
      form("Team%20Blue%20%2F%20Unit%207", "52.5", "13.4", "&accuracy=12.5&remarks=on%20the%20bridge"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The UID is the name in lower case with each run of other characters turned into one hyphen:
  // "Team Blue / Unit 7" becomes team-blue-unit-7, the " / " giving a single hyphen.
  EXPECT_EQ(bj::serialize(parse(r.body)), R"({"uid":"locate-team-blue-unit-7"})");
  auto got = tak->WaitFor([](const Received& x) { return x.ev.UID == "locate-team-blue-unit-7"; }, 10s);
  ASSERT_TRUE(got);
  const cot::Event& ev = got->ev;
  EXPECT_EQ(ev.Type, "a-f-G");
  EXPECT_EQ(ev.How, "h-e");
  EXPECT_EQ(ev.Callsign(), "Team Blue / Unit 7");
  EXPECT_EQ(ev.Remarks(), "on the bridge");
  EXPECT_DOUBLE_EQ(ev.Point.Lat, 52.5);
  EXPECT_DOUBLE_EQ(ev.Point.Lon, 13.4);
  EXPECT_DOUBLE_EQ(ev.Point.Ce, 12.5);
  // The form carries no altitude, and 9999999 is CoT's value for unknown.
  EXPECT_DOUBLE_EQ(ev.Point.Hae, 9999999);
  EXPECT_NE(ev.D("archive"), nullptr);
  // The marker goes stale one day after its time, give or take a second.
  EXPECT_NEAR(std::chrono::duration<double>(ev.Stale - ev.Time).count(), 24 * 3600, 1);

  // The same name moves the same marker; the query string carries a report
  // as well as a form body does.
  ASSERT_EQ(get("/locate/api?latitude=90&longitude=-180&name=Team%20Blue%20%2F%20Unit%207", "",
                {"-X", "POST", "-d", ""})
                .status,
            200);
  // The latitude is part of the condition because the first report had the same UID. 90 and -180
  // lie on the edge of the accepted range and must pass.
  got = tak->WaitFor(
      [](const Received& x) { return x.ev.UID == "locate-team-blue-unit-7" && x.ev.Point.Lat == 90; }, 10s);
  ASSERT_TRUE(got);
  EXPECT_DOUBLE_EQ(got->ev.Point.Lon, -180);
  EXPECT_DOUBLE_EQ(got->ev.Point.Ce, 9999999) << "no accuracy";
  EXPECT_EQ(got->ev.D("remarks"), nullptr) << "no message";

  // Names and messages.
  const std::string eighty(80, 'n');
  const std::string cyrillic = "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd";  // Иван
  std::string longMessage;
  // One single-byte character puts the two-byte ones at odd offsets 1, 3 and so on to 1999. The
  // one at 1999 would end past byte 2000, so the cut has to fall before it and leave 1999 bytes.
  longMessage.push_back('x');
  while (longMessage.size() < 3000) longMessage += "\xc3\xa9";  // é: 2000 falls inside one
  struct Named {
    std::string field, uid;
  };
  // The two bytes of Ü become one hyphen, hence the double one in locate--nal. A name with no
  // usable character at all gets the first 16 hex digits of its SHA-256 instead, so that such
  // names do not share one marker. Blanks around a name are dropped; underscores and hyphens stay.
  const std::vector<Named> names{
      {"%C3%9Cnal", "locate--nal"},
      {eighty, "locate-" + eighty},
      {"%D0%98%D0%B2%D0%B0%D0%BD", "locate-" + hexLower(sha256Raw(cyrillic)).substr(0, 16)},
      {"%20%20Padded_Name-1%20", "locate-padded_name-1"},
  };
  for (const Named& n : names) {
    // A negative accuracy does not refuse the report.
    auto res = report(form(n.field, "1", "2", "&accuracy=-3"));
    ASSERT_EQ(res.status, 200) << n.field << res.body;
    EXPECT_EQ(std::string(parse(res.body).at("uid").as_string()), n.uid);
    ASSERT_TRUE(gotUID(*tak, n.uid, 10s)) << n.uid;
  }
  ASSERT_EQ(report(form("Long", "1", "2", "&accuracy=0&remarks=" + longMessage)).status, 200);
  got = tak->WaitFor([](const Received& x) { return x.ev.UID == "locate-long"; }, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ev.Remarks(), longMessage.substr(0, 1999));
  // An accuracy of 0 was sent and is published as unknown.
  EXPECT_DOUBLE_EQ(got->ev.Point.Ce, 9999999);

  // Refused reports publish nothing.
  const std::string refused = "latitude, longitude and a name up to 80 characters are required";
  // 41 characters of two bytes each make 82 bytes, so this name is refused by its length in bytes,
  // not in characters.
  std::string twoByte;
  for (int i = 0; i < 41; ++i) twoByte += "%C3%A9";
  // Each body breaks one rule: a coordinate just out of range or not finite, no latitude, a blank
  // name, one of 81 bytes, a malformed percent escape, or a body over 16384 bytes. All get the
  // same reply.
  const std::vector<std::string> bad{
      form("bad1", "90.0001"),    form("bad2", "1", "181"),
      form("bad3", "nan"),        form("bad4", "1", "inf"),
      "longitude=1&name=bad5",    form("%20%20"),
      form(std::string(81, 'b')), form(twoByte),
      form("bad6") + "&x=%zz",    form("bad7") + "&pad=" + std::string(16384, 'p'),
  };
  for (const std::string& body : bad) {
    auto res = report(body);
    EXPECT_EQ(res.status, 400) << body.substr(0, 60);
    EXPECT_EQ(std::string(parse(res.body).at("error").as_string()), refused) << body.substr(0, 60);
  }
  // A good report after the bad ones marks the end: once its marker is here, one from an earlier
  // report would have been received too.
  ASSERT_EQ(report(form("last")).status, 200);
  ASSERT_TRUE(gotUID(*tak, "locate-last", 10s));
  for (const std::string& uid : markers(*tak)) EXPECT_FALSE(uid.starts_with("locate-bad")) << uid;
}

TEST_F(Locate, SignInLimitsGroupsAndMissions) {
  configure([](LocateConfig& l) {
    l.isPublic = false;
    l.group = "A";
    l.cotType = "a-h-G";
  });
  // Both connect before any report is sent, so an empty list for bob later on means he was sent
  // nothing.
  auto alice = tcpClient("alice"), bob = tcpClient("bob");

  auto anon = report(form("Anon"));
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.headers["www-authenticate"], "Basic realm=\"KELB TAK\"");
  EXPECT_EQ(parse(anon.body).at("error"), "sign in to report a location");
  // A wrong password is refused and not treated as an anonymous caller.
  EXPECT_EQ(report(form("Anon"), "", {"-u", "alice:wrong"}).status, 401);
  // bob is not in group A, yet he may report: the configured group decides who receives the
  // marker, not the sender's own groups.
  auto r = report(form("Signed"), "bob");
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = alice->WaitFor([](const Received& x) { return x.ev.UID == "locate-signed"; }, 10s);
  ASSERT_TRUE(got) << "group A receives it";
  EXPECT_EQ(got->ev.Type, "a-h-G");

  // A dashboard session admits a report only from this site.
  auto user = srv_->Directory().User("carol");
  ASSERT_TRUE(user);
  // The session is made in the directory directly, which spares the test a sign-in over HTTP.
  Session s = srv_->Directory().NewSession(std::chrono::hours(1), *user);
  const std::string cookie = std::string("Cookie: ") + kSessionCookie + "=" + s.ID;
  // The port belongs to the origin, so it has to be part of the value the server compares.
  const std::string host = fmt::format("127.0.0.1:{}", http_);
  EXPECT_EQ(report(form("Cookie"), "", {"-H", cookie, "-H", "Origin: https://elsewhere.example"}).status,
            403);
  EXPECT_EQ(report(form("Cookie"), "", {"-H", cookie, "-H", "Sec-Fetch-Site: cross-site"}).status, 403);
  EXPECT_EQ(report(form("Cookie"), "", {"-H", cookie, "-H", "Origin: null"}).status, 403);
  EXPECT_EQ(report(form("Cookie"), "", {"-H", cookie, "-H", "Origin: http://" + host}).status, 200);
  EXPECT_EQ(report(form("Cookie"), "", {"-H", cookie, "-H", "Sec-Fetch-Site: same-origin"}).status, 200);
  // Credentials in the request are no cookie: no browser sends them unasked.
  EXPECT_EQ(report(form("Basic"), "carol", {"-H", "Origin: https://elsewhere.example"}).status, 200);

  // Group B sees none of it: what reaches alice after these reached bob first.
  srv_->PublishTo(*cot::Parse(marker("AFTER-B")), {"A", "B"});
  // bob is in group B, so this event must reach him; any marker sent to him earlier would be in
  // his list by now.
  ASSERT_TRUE(gotUID(*bob, "AFTER-B", 10s));
  EXPECT_TRUE(markers(*bob).empty());

  // A refused group name publishes nothing.
  configure([](LocateConfig& l) {
    l.isPublic = true;
    l.group = std::string(65, 'g');
  });
  // The invalid name of 65 characters shows up only when a report needs the group, as a 500 with
  // the reason.
  auto refused = report(form("Nobody"));
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(parse(refused.body).at("error").as_string().find("invalid group name"), std::string::npos);

  // A new group is created for the reports, a mission on the first report,
  // and the marker reaches the mission and the group.
  configure([](LocateConfig& l) {
    l.isPublic = true;
    l.group = "Responders";
    l.mission = "sightings";
  });
  // Subscribed before the report so that neither of its messages is missed; the filter keeps other
  // traffic out.
  SubscriberPtr sub = srv_->Hub().Subscribe(64, [](const Message& m) { return m.Event.UID == "locate-m"; });
  ASSERT_EQ(report(form("M")).status, 200);
  auto g = srv_->Directory().Group("Responders");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->description, "Locate reports");
  EXPECT_FALSE(g->system);
  auto m = srv_->MissionStore()->Get("sightings");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Description, "Locate reports");
  EXPECT_EQ(m->Tool, "public");
  EXPECT_EQ(m->DefaultRole, "MISSION_SUBSCRIBER");
  EXPECT_EQ(m->Expiration, -1);
  EXPECT_TRUE(m->Groups.empty());
  EXPECT_FALSE(m->GUID.empty());
  std::vector<MessagePtr> seen;
  // One report gives two messages, so the loop collects until both are there. The exact count
  // afterwards shows that no third had come.
  ASSERT_TRUE(until([&] {
    sub->C.Drain(seen, 64);
    return seen.size() >= 2;
  }));
  srv_->Hub().Unsubscribe(sub);
  ASSERT_EQ(seen.size(), 2u);
  // The message for the mission comes first and names it as destination; the second goes to the
  // group without one.
  auto dests = seen[0]->Event.Dests();
  ASSERT_EQ(dests.size(), 1u);
  EXPECT_EQ(dests[0].Mission, "sightings");
  EXPECT_TRUE(seen[1]->Event.Dests().empty());
  // Both messages must be limited to Responders, the one addressed to the mission as well.
  const GroupMask want = srv_->Directory().Mask({"Responders"});
  for (const auto& msg : seen) {
    EXPECT_FALSE(msg->Everyone);
    EXPECT_EQ(msg->Groups.Words(), want.Words());
  }
  // A mission created anew would get another GUID, so an equal one shows that the second report
  // reused it.
  const std::string guid = m->GUID;
  ASSERT_EQ(report(form("M")).status, 200);
  EXPECT_EQ(srv_->MissionStore()->Get("sightings")->GUID, guid) << "an existing mission stays";
}

TEST_F(Locate, SixtyReportsPerAddressInTenMinutes) {
  configure([](LocateConfig& l) { l.isPublic = true; });
  // Loopback stands for a trusted proxy: the forwarded address is the key.
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) {
    // curl and the raw requests come from loopback, so X-Forwarded-For counts only once loopback
    // is a trusted proxy.
    c.web.trustedProxies = {"127.0.0.1", "::1"};
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  auto status = [&](const std::string& body, const std::string& from) {
    std::string reply =
        rawExchange(http_,
                    fmt::format("POST /locate/api HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "X-Forwarded-For: {}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: {}\r\n\r\n{}",
                                from, body.size(), body),
                    20s);
    // The status code starts at offset 9, right after "HTTP/1.1 ". A reply too short to hold one
    // counts as 0 and fails the comparison.
    return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
  };
  // Refused reports count as well.
  for (int i = 0; i < 60; ++i) {
    // Even rounds send a bad body and expect 400, odd ones a good report and 200, so 30 of each
    // use up the allowance of 60.
    ASSERT_EQ(status(i % 2 ? form("n" + std::to_string(i)) : std::string("latitude=x"), "203.0.113.60"),
              i % 2 ? 200 : 400)
        << i;
  }
  // The 61st request from that address. It goes through curl to get at the JSON body.
  auto r = report(form("one-more"), "", {"-H", "X-Forwarded-For: 203.0.113.60"});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(parse(r.body).at("error"), "too many reports, try again shortly");
  // The count is kept per address, so another one is still admitted.
  EXPECT_EQ(status(form("one-more"), "203.0.113.61"), 200);
}

TEST_F(Locate, ABrowserSharesItsPosition) {
  // A missing driver fails the test instead of skipping it, so the gap is noticed.
  if (std::system("command -v chromedriver >/dev/null 2>&1") != 0) GTEST_FAIL() << "chromedriver is missing";
  configure([](LocateConfig& l) { l.isPublic = true; });
  auto tak = tcpClient();
  const std::string shots = (fs::path(root_) / "shots").string();
  fs::create_directories(shots);
  kelb::testing::Proc browser("/usr/bin/python3",
                              {::kelb::testing::SourceDir() + "/tests/data/marti/locate_browser.py",
                               fmt::format("http://127.0.0.1:{}/locate", http_), shots});
  const int status = browser.Wait(120s);
  // What the script printed goes into the failure messages below, as the browser leaves no other
  // trace here.
  const std::string said = browser.out + browser.err;
  ASSERT_EQ(status, 0) << said;
  EXPECT_NE(said.find("status: Sent. Keep this page open and send again if you move."), std::string::npos)
      << said;
  auto got = tak->WaitFor([](const Received& x) { return x.ev.UID == "locate-river-patrol-2"; }, 20s);
  ASSERT_TRUE(got) << said;
  EXPECT_EQ(got->ev.Callsign(), "River Patrol 2");
  EXPECT_EQ(got->ev.Remarks(), "Two people on the north bank");
  EXPECT_NEAR(got->ev.Point.Lat, 48.8566, 1e-9);
  EXPECT_NEAR(got->ev.Point.Lon, 2.3522, 1e-9);
  EXPECT_DOUBLE_EQ(got->ev.Point.Ce, 35);
  // The script sent once more from a new position: the same marker moved.
  got = tak->WaitFor([](const Received& x) { return x.ev.UID == "locate-river-patrol-2"; }, 20s);
  ASSERT_TRUE(got) << said;
  EXPECT_NEAR(got->ev.Point.Lat, 48.86, 1e-9);
  for (const char* shot : {"locate-light.png", "locate-dark.png"}) {
    // A missing picture makes file_size() throw, and a nearly empty one fails the limit.
    EXPECT_GT(fs::file_size(fs::path(shots) / shot), 1000u) << shot;
    // Kept for a look at the page: copied beside the test's build output.
    std::error_code ec;
    // TearDown() deletes the originals with the data directory. An error goes into ec and is
    // ignored, so a failed copy does not fail the test.
    fs::copy_file(fs::path(shots) / shot, fs::path(::kelb::testing::BinaryDir()) / shot,
                  fs::copy_options::overwrite_existing, ec);
  }
}

}  // namespace
}  // namespace kelb::server::test
