// The frame of the FreeTAKServer-compatible API on a running server: open
// routes, sign-in, the bodies, the replies, and delivery to TAK clients.
#include <set>

#include <boost/json/serialize.hpp>

#include "fixture.hpp"

namespace kelb::server::test {
namespace {

TEST_F(FtsTest, OpenRoutesAndSignIn) {
  Start();
  auto alive = get("", "/Alive");
  EXPECT_EQ(alive.status, 200);
  EXPECT_EQ(alive.body, "API Alive");
  EXPECT_EQ(alive.headers["content-type"], "text/plain; charset=utf-8");

  auto help = parse(get("", "/manageAPI/getHelp"));
  ASSERT_TRUE(help.is_object());
  const auto& list = help.at("APIs").as_array();
  ASSERT_EQ(list.size(), 33u);
  EXPECT_EQ(list.front().as_string(), "/ManageGeoObject/postGeoObject");
  EXPECT_EQ(list[17].as_string(), "/Clients");
  EXPECT_EQ(list.back().as_string(), "/ManageGeoObject/getGeoObjectByZone");

  auto ok = get("", "/AuthenticateUser?username=alice&password=alice-pass-1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"uid\":\"alice\"}\n");
  for (const char* bad : {"/AuthenticateUser?username=alice&password=wrong", "/AuthenticateUser",
                          "/AuthenticateUser?username=nobody&password=x"}) {
    auto r = get("", bad);
    EXPECT_EQ(r.status, 403) << bad;
    EXPECT_EQ(r.body, "invalid credentials") << bad;
  }
  // The access log never holds the password.
  const std::string log = kelb::testing::ReadAll(fs::path(root_) / "logs" / "access.log");
  EXPECT_NE(log.find("password=REDACTED"), std::string::npos);
  EXPECT_EQ(log.find("alice-pass-1"), std::string::npos);

  // A user route without credentials.
  auto anon = curl({"-X", "POST", url("/ManageChat/postChatToAll")});
  EXPECT_EQ(anon.status, 401);
  EXPECT_NE(anon.headers["www-authenticate"].find("Basic"), std::string::npos);
  auto xhr = curl({"-X", "POST", "-H", "X-Requested-With: XMLHttpRequest", url("/ManageChat/postChatToAll")});
  EXPECT_EQ(xhr.status, 401);
  EXPECT_EQ(xhr.body, "{\"error\":\"sign in with your user name and password\"}\n");
  auto wrong = curl({"-u", "alice:nope", "-X", "POST", url("/ManageChat/postChatToAll")});
  EXPECT_EQ(wrong.status, 401);

  // A wrong method and the rest of the server are the main table's.
  auto method = get("alice", "/ManageChat/postChatToAll");
  EXPECT_EQ(method.status, get("alice", "/no/such/path").status);
  EXPECT_NE(method.body, "message is required");
  auto status = get("alice", "/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(parse(status).as_object().contains("uptimeSeconds"));
  auto version = get("", "/Marti/api/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, curl({url("/Marti/api/version", http_)}).body);
  // The API's routes are not on the HTTP port.
  EXPECT_EQ(curl({url("/Alive", http_)}).status, 404);
}

// The API's own routes stay out of the description, on its port too: the
// explorer documents the server's own API.
TEST_F(FtsTest, DescriptionLeavesTheAPIPortsOwnRoutesOut) {
  Start();
  for (int port : {http_, api_}) {
    auto r = curl({"-u", creds("alice"), url("/v3/api-docs", port)});
    ASSERT_EQ(r.status, 200) << port;
    const auto& paths = parse(r).as_object().at("paths").as_object();
    EXPECT_GT(paths.size(), 100u) << port;
    for (const char* p :
         {"/Alive", "/ManageGeoObject/postGeoObject", "/DataPackageTable", "/FederationTable"}) {
      EXPECT_FALSE(paths.contains(p)) << p << " on " << port;
    }
  }
}

TEST_F(FtsTest, SignInLimiterRefusesTheRightPasswordToo) {
  Start();
  int refused = 0;
  for (int i = 0; i < 30 && refused == 0; ++i) {
    get("", "/AuthenticateUser?username=alice&password=wrong-" + std::to_string(i));
    if (get("", "/AuthenticateUser?username=alice&password=alice-pass-1").status == 403) ++refused;
  }
  EXPECT_EQ(refused, 1) << "the limiter never locked the address out";
}

TEST_F(FtsTest, BodiesAndReadings) {
  Start();
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"", 400, "latitude and longitude are required"},
      {"  \n ", 400, "latitude and longitude are required"},
      {"[1, 2]", 400, "invalid JSON"},
      {"plain words", 400, "invalid JSON"},
      {"{\"name\": \"" + std::string(1536 << 10, 'x') + "\"}", 400, "invalid JSON"},
      {std::string(10000, '[') + std::string(10000, ']'), 400, "invalid JSON"},
      {R"({"latitude": "abc", "longitude": 1})", 400, "latitude and longitude are required"},
      {R"({"latitude": true, "longitude": 1})", 400, "latitude and longitude are required"},
      {R"({"latitude": "NaN", "longitude": 1})", 400, "latitude and longitude are required"},
      {R"({"latitude": "1e999", "longitude": 1})", 400, "latitude and longitude are required"},
      {R"({"latitude": 1000, "longitude": 1})", 400,
       "latitude must be between -90 and 90 and longitude between -180 and 180"},
      {R"({"latitude": 1, "longitude": -180.5})", 400,
       "latitude must be between -90 and 90 and longitude between -180 and 180"},
  };
  for (const Case& c : cases) {
    auto r = post("alice", "/ManageGeoObject/postGeoObject", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 40);
  }
  // The text and the number give the same point; a number uid reads as text.
  auto a =
      post("alice", "/ManageGeoObject/postGeoObject", R"({"latitude": "48.5", "longitude": 11, "uid": 42})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "42");
  auto ev = cached("42");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Point.Lat, 48.5);
  auto b =
      post("alice", "/ManageGeoObject/postGeoObject", R"({"latitude": 48.5, "longitude": "11", "uid": "n"})");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(cached("n")->Point, ev->Point);
  // Lifetimes: whole seconds, the default for 0 or less, ten years at most.
  struct Life {
    const char* timeout;
    int64_t seconds;
  };
  for (const Life& l : {Life{"90.9", 90}, Life{"0", 300}, Life{"-5", 300}, Life{"1e300", 315360000}}) {
    auto r = post("alice", "/ManageGeoObject/postGeoObject",
                  fmt::format(R"({{"latitude": 1, "longitude": 1, "timeout": {}}})", l.timeout));
    ASSERT_EQ(r.status, 200) << l.timeout;
    auto e = cached(r.body);
    ASSERT_TRUE(e) << l.timeout;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(e->Stale - e->Start).count(), l.seconds)
        << l.timeout;
  }
  // Text replies carry no line feed; JSON ones are objects with sorted keys.
  auto rows = get("alice", "/ManageGeoObject/getGeoObject?latitude=48.5&longitude=11&radius=10");
  EXPECT_EQ(rows.headers["content-type"], "application/json");
  EXPECT_EQ(rows.headers["cache-control"], "no-store");
  auto list = parse(rows).as_array();
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& kv : list[0].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"how", "latitude", "longitude", "name", "stale", "time", "type",
                                            "uid"}));
  EXPECT_EQ(get("alice", "/ManageGeoObject/getGeoObject?latitude=-40&longitude=-40").body, "[]\n");
}

TEST_F(FtsTest, EventsReachClientsWithTheCallersGroups) {
  Start();
  TakClient& bob = tcpClient("bob", "BOB-1");
  TakClient& alice = tlsClient("alice", "ALICE-1");
  TakClient& carol = tlsClient("carol", "CAROL-1");
  auto a = post(
      "alice", "/ManageGeoObject/postGeoObject",
      R"({"latitude": 10, "longitude": 20, "geoObject": "Sniper", "attitude": "hostile", "uid": "from-a"})");
  ASSERT_EQ(a.status, 200);
  auto got = waitUID(bob, "from-a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ev.Type, "a-h-G-U-C-I-d");
  EXPECT_TRUE(waitUID(alice, "from-a"));
  // The administrator's goes to everyone; carol reads it after anything
  // of the same source sent to her before.
  ASSERT_EQ(post("admin", "/ManageGeoObject/postGeoObject",
                 R"({"latitude": 1, "longitude": 2, "uid": "from-admin"})")
                .status,
            200);
  ASSERT_TRUE(waitUID(carol, "from-admin"));
  for (const Received& r : carol.got) EXPECT_NE(r.ev.UID, "from-a");
  EXPECT_TRUE(waitUID(bob, "from-admin"));
  EXPECT_TRUE(waitUID(alice, "from-admin"));
  // From the API's relay client.
  MessagePtr m = srv_->Hub().CachedEvent("from-a");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Source, srv_->apiClient());
  EXPECT_FALSE(m->Everyone);
  EXPECT_TRUE(srv_->Hub().CachedEvent("from-admin")->Everyone);
}

// Names and texts with control characters, markup and a megabyte of text
// still make well-formed events, as a client's XML parser reads them.
TEST_F(FtsTest, HostileTextsMakeWellFormedEvents) {
  Start();
  const std::string script = file("read.py");
  std::ofstream(script) << R"PY(
import socket, sys, time, xml.etree.ElementTree as ET
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b'<auth><cot username="bob" password="bob-pass-1"/></auth>')
s.settimeout(20)
buf = b""
while b"t-x-takp-v" not in buf or b"</event>" not in buf[buf.index(b"t-x-takp-v"):]:
    chunk = s.recv(65536)
    if not chunk:
        sys.exit("closed before the protocol offer")
    buf += chunk
buf = buf[buf.index(b"</event>", buf.index(b"t-x-takp-v")) + len(b"</event>"):]
s.sendall(('<event version="2.0" uid="PY-1" type="a-f-G-U-C" how="m-g" time="2026-01-01T00:00:00Z" '
           'start="2026-01-01T00:00:00Z" stale="2099-01-01T00:00:00Z"><point lat="0" lon="0" hae="0" ce="0" le="0"/>'
           '<detail><contact callsign="py" endpoint="*:-1:stcp"/></detail></event>').encode())
print("READY", flush=True)
while True:
    chunk = s.recv(1 << 20)
    if not chunk:
        break
    buf += chunk
    while b"</event>" in buf:
        end = buf.index(b"</event>") + len(b"</event>")
        start = buf.rfind(b"<event", 0, end)
        one, buf = buf[start:end], buf[end:]
        ev = ET.fromstring(one)
        if ev.get("uid") == sys.argv[2]:
            c = ev.find("detail/contact")
            r = ev.find("detail/remarks")
            print("OK", len(c.get("callsign")), len(r.text or ""), flush=True)
            sys.exit(0)
)PY";
  kelb::testing::Proc reader("/usr/bin/python3", {script, std::to_string(tcp_), "hostile"});
  ASSERT_TRUE(reader.WaitFor("READY", 10s)) << reader.out << reader.err;
  ASSERT_TRUE(until([&] { return srv_->Hub().ByUID("PY-1") != nullptr; }, 10s));
  boost::json::object body;
  body["latitude"] = 1;
  body["longitude"] = 1;
  body["uid"] = "hostile";
  body["name"] = std::string("a\x01<b>&\"c\x7f") + "]]>";
  body["remarks"] = std::string(1000000, 'r') + "\x02</remarks>";
  auto r = post("bob", "/ManageGeoObject/postGeoObject", boost::json::serialize(body));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(reader.Wait(30s), 0) << reader.err;
  EXPECT_NE(reader.out.find("OK "), std::string::npos) << reader.out << reader.err;
}

}  // namespace
}  // namespace kelb::server::test
