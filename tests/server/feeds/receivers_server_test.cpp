// Receiver feeds of a running server, driven from outside: socat as a
// BaseStation and an NMEA receiver (TCP and UDP), curl as an OsmAnd device,
// a python stand-in for a Traccar server, and python's http.server serving
// a receiver's aircraft list. Events arrive at TAK clients; run-time errors
// show as the feed's row error. The dial loop of the TCP kinds runs with
// waits of milliseconds against a port that refuses, then a receiver that
// stays silent.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ais_encode.hpp"
#include "feed_server.hpp"
#include "server/feeds/receivers.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server::test {
namespace {

using namespace feedtest;

constexpr const char* kPython = "/usr/bin/python3";

// A stand-in for Traccar's REST API: /api/devices and /api/positions behind
// Basic (user, secret) or Bearer (token) credentials. The file "mode" in its
// folder says "ok", "401", "503" or "silent"; each request's User-Agent,
// Accept and Authorization go to "requests".
constexpr const char* kTraccar = R"PY(
import http.server, json, os, sys, time
folder, port = sys.argv[1], int(sys.argv[2])
devices = [{"id": 1, "name": "Truck 1", "uniqueId": "imei-1", "status": "online", "category": "truck"},
           {"id": 2, "name": "Off", "uniqueId": "off-1", "disabled": True},
           {"id": 3, "name": "", "uniqueId": ""}]
positions = [{"deviceId": 1, "latitude": 52.1, "longitude": 5.2, "speed": 10, "course": 90,
              "fixTime": "", "attributes": {"batteryLevel": 80}},
             {"deviceId": 2, "latitude": 1, "longitude": 1},
             {"deviceId": 3, "latitude": 52.2, "longitude": 5.3},
             {"deviceId": 7, "latitude": 3, "longitude": 3}]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        with open(os.path.join(folder, "requests"), "a") as f:
            f.write("%s|%s|%s|%s\n" % (self.path, self.headers.get("User-Agent"), self.headers.get("Accept"),
                                       self.headers.get("Authorization")))
        mode = open(os.path.join(folder, "mode")).read().strip()
        if mode == "silent":
            time.sleep(60)
            return
        auth = self.headers.get("Authorization", "")
        if mode == "401" or auth not in ("Basic dXNlcjpzZWNyZXQ=", "Bearer token"):
            self.send_response(401); self.end_headers(); return
        if mode == "503":
            self.send_response(503); self.end_headers(); return
        if mode == "notjson":
            body = b"<html>"
        elif self.path == "/api/devices":
            body = json.dumps(devices).encode()
        elif self.path == "/api/positions":
            body = json.dumps(positions).encode()
        else:
            self.send_response(404); self.end_headers(); return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
)PY";

class ReceiverFeeds : public FeedServer {
 protected:
  void SetUp() override {
    // libcurl follows proxy variables: loopback never goes through one.
    setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    // Both spellings are set because curl reads the variable in lower case and in upper case.
    setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
    work_ = kelb::testing::TempDir("kelb-receivers");
  }
  void TearDown() override {
    FeedServer::TearDown();
    fs::remove_all(work_);
  }
  // A file of the stand-ins' folder, which exists before the server does.
  std::string put(const std::string& name, const std::string& bytes) {
    // The name may hold folders, as in www/data/aircraft.json, so the parent is created first.
    fs::path p = fs::path(work_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::string work_;

  // An absent row gives a text of its own, so it can't pass for a row without an error, which is
  // the empty string.
  std::string rowError(const std::string& uuid) {
    auto r = row(uuid);
    return r ? r->error : "(no row)";
  }
  // Asks every 50 ms until the predicate accepts the error, so the predicate is called many times
  // and must not change anything. False means that the limit passed; the tests then print the
  // error they found instead.
  bool waitError(const std::string& uuid, const std::function<bool(const std::string&)>& ok,
                 std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ok(rowError(uuid))) return true;
      std::this_thread::sleep_for(50ms);
    }
    // One more look after the deadline catches a change that came during the last sleep.
    return ok(rowError(uuid));
  }
  // The latest event of a uid that the feed published.
  std::optional<cot::Event> latest(const std::string& uuid, const std::string& uid) {
    // The uuid must belong to a feed the server knows, because its state is used directly. The
    // first cached message with the uid is the one returned.
    for (const MessagePtr& m : srv_->Feeds().state(uuid)->cached(std::chrono::hours(1))) {
      if (m->Event.UID == uid) return m->Event;
    }
    return std::nullopt;
  }
  // Returns nothing only once the limit has passed, so callers assert the result before they read
  // fields from it. To check that an event did not arrive, the tests use latest instead, which
  // doesn't wait.
  std::optional<cot::Event> waitLatest(const std::string& uuid, const std::string& uid,
                                       std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto ev = latest(uuid, uid)) return ev;
      std::this_thread::sleep_for(50ms);
    }
    return latest(uuid, uid);
  }
  // socat serving a file to every connection on a free port.
  std::unique_ptr<kelb::testing::Proc> serveFile(int port, const std::string& name,
                                                 const std::string& bytes) {
    // With fork, socat opens the file anew for each connection: a feed that dials again gets the
    // same bytes from the start, and the connection closes at the end of the file. The caller must
    // hold the returned process for as long as the port has to answer.
    std::string path = put(name, bytes);
    auto p = std::make_unique<kelb::testing::Proc>(
        "/usr/bin/socat",
        std::vector<std::string>{fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", port),
                                 "OPEN:" + path + ",rdonly"});
    waitListening(port);
    return p;
  }
  static void waitListening(int port) {
    for (int i = 0; i < 200; ++i) {
      if (sh(fmt::format("bash -c 'exec 3<>/dev/tcp/127.0.0.1/{}' 2>/dev/null", port)) == 0) return;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Status and body in one string make one comparison enough. An empty body leaves the space
  // behind, hence the expected "200 " and "405 ".
  std::string curlStatus(const std::vector<std::string>& args) {
    CurlResult r = curl(args);
    return fmt::format("{} {}", r.status, r.body);
  }
};

// The values are strings rather than numbers so that a test can leave a field empty, as the
// over-long case does with callsign and altitude.
std::string sbsLine(const std::string& hex, const std::string& callsign, const std::string& alt,
                    const std::string& lat, const std::string& lon) {
  return fmt::format(
      "MSG,3,1,1,{},1,2026/01/01,00:00:00.000,2026/01/01,00:00:00.000,{},{},120,90,{},{},,1234,0,0,0,0\r\n",
      hex, callsign, alt, lat, lon);
}

TEST_F(ReceiverFeeds, StartErrorsAreTheRowsErrors) {
  // serveFile returns once socat listens, so the port is taken before the server tries to bind it
  // for the osmand feed.
  int busy = kelb::testing::FreePort();
  auto holder = serveFile(busy, "x", "");
  // The protocol names come in mixed case on purpose: "Traccar" and "SBS" must be recognised, and
  // the message for the first names it in lower case. Its URL has the right scheme but no host,
  // which gives the same error as a wrong scheme.
  Start({{"ftp", "dump1090", 0, "[]", R"(, "url": "ftp://127.0.0.1/x")"},
         {"trac", "Traccar", 0, "[]", R"(, "url": "http:///nohost")"},
         {"big", "SBS", 70000, "[]", R"(, "address": "127.0.0.1")"},
         {"neg", "sbs", -1, "[]", R"(, "address": "127.0.0.1")"},
         {"noaddr", "sbs", 0},
         {"inuse", "osmand", busy}});
  // These rows are read without waiting: an error that prevents a start has to be there when Start
  // returns.
  EXPECT_EQ(rowError("ftp"), "dump1090 feeds need an http or https URL");
  EXPECT_EQ(rowError("trac"), "traccar feeds need an http or https URL");
  EXPECT_EQ(rowError("big"), "port 70000 is not valid");
  EXPECT_EQ(rowError("neg"), "port -1 is not valid");
  EXPECT_EQ(rowError("noaddr"), "enter the address of the dump1090 or readsb receiver");
  EXPECT_EQ(rowError("inuse"),
            fmt::format("port 127.0.0.1:{}/tcp is already in use by another program; stop that program or "
                        "change the port in config.json",
                        busy));
  EXPECT_TRUE(Logged("data feed could not start"));
}

TEST_F(ReceiverFeeds, SbsAndDump1090GiveOneTrack) {
  int sbs = kelb::testing::FreePort(), web = kelb::testing::FreePort(), longer = kelb::testing::FreePort();
  // The good message stands between a line that is no message and a MSG cut off after six fields.
  // The reader has to pass over both and still publish the aircraft.
  auto receiver = serveFile(
      sbs, "sbs.txt",
      "garbage\r\n\0\0\0\n" + sbsLine("4CA123", "EIN12  ", "35000", "53.1", "-6.2") + "MSG,3,1,1,AB,1\n");
  // 5000 characters exceed the limit of 4096, and a valid message follows. If the reader skipped
  // the long line instead of giving up the connection, that message would be counted.
  auto tooLong =
      serveFile(longer, "long.txt", std::string(5000, 'x') + "\n" + sbsLine("4CA999", "", "", "1", "1"));
  // The feed is given only the root URL and has to find data/aircraft.json below it. The hex code
  // is in lower case here and in upper case in the SBS line, yet both must lead to the same uid.
  put("www/data/aircraft.json",
      R"({"now": 1, "messages": 10, "aircraft": [{"hex": "4ca123", "flight": "EIN12   ", "lat": 53.2, "lon": -6.3,
           "altitude": 3500, "speed": 200, "track": 90, "seen_pos": 1.5}, {"hex": "4ca124"}]})");
  kelb::testing::Proc www(kPython, {"-m", "http.server", std::to_string(web), "--bind", "127.0.0.1",
                                    "--directory", (fs::path(work_) / "www").string()});
  waitListening(web);
  Start({{"sbs", "sbs", sbs, "[]", R"(, "address": "127.0.0.1")"},
         {"long", "sbs", longer, "[]", R"(, "address": "127.0.0.1")"},
         {"web", "dump1090", 0, "[]",
          fmt::format(R"(, "url": "http://127.0.0.1:{}/", "intervalSec": 1)", web)}});
  auto alice = client("alice");

  auto fromSBS = waitLatest("sbs", "ICAO-4CA123");
  ASSERT_TRUE(fromSBS);
  // The callsign was sent as "EIN12" with two spaces of padding, which must be gone.
  EXPECT_EQ(fromSBS->Callsign(), "EIN12");
  EXPECT_NEAR(fromSBS->Point.Lat, 53.1, 1e-9);
  // The altitude is sent in feet and published in metres: 35000 * 0.3048 = 10668.
  EXPECT_NEAR(fromSBS->Point.Hae, 35000 * 0.3048, 1e-6);
  EXPECT_EQ(fromSBS->Type, "a-n-A-C-F");
  // The receiver closes after its lines: dialled again every second.
  const std::string closed =
      fmt::format("connecting to 127.0.0.1:{}: the receiver closed the connection", sbs);
  EXPECT_TRUE(waitError("sbs", [&](const std::string& e) { return e == closed; })) << rowError("sbs");
  // One connection carries one usable message, so a count of three takes at least three
  // connections.
  EXPECT_TRUE(waitCount("sbs", 3, 15s));
  // A line over 4096 bytes ends that connection before anything after it.
  EXPECT_TRUE(waitError("long", [&](const std::string& e) {
    return e == fmt::format("connecting to 127.0.0.1:{}: a line is longer than 4096 bytes", longer);
  })) << rowError("long");
  EXPECT_EQ(count("long"), 0);

  auto fromFile = waitLatest("web", "ICAO-4CA123");
  ASSERT_TRUE(fromFile);
  // 3500 feet are 1066.8 metres, and below, 200 knots * 0.514444 = 102.8888 metres per second.
  EXPECT_NEAR(fromFile->Point.Hae, 1066.8, 1e-9);
  EXPECT_EQ(xmltree::AttrOf(fromFile->D("track"), "speed"), "102.8888");
  EXPECT_EQ(rowError("web"), "");
  // Both sources update the one track that clients see.
  EXPECT_TRUE(alice->WaitFor([](const Received& r) { return r.ev.UID == "ICAO-4CA123"; }));
  // The second aircraft of the list has a hex code but no position, so there is nothing to place
  // on a map.
  EXPECT_FALSE(latest("web", "ICAO-4CA124"));
}

TEST_F(ReceiverFeeds, AisOverTcpAndUdp) {
  int nmea = kelb::testing::FreePort(), udp = kelb::testing::FreePort();
  // The ship's name and type travel in a message of two sentences, and both are needed to read it.
  // They go ahead of the position report so that the first event already carries the name.
  auto parts = staticVoyage(244000001, 9123456, "PD1234", "EVER GREEN", 70, "ROTTERDAM");
  // Speed and course are in tenths: 100 is 10 knots, published as 5.14444 metres per second, and
  // 450 is 45.0 degrees. The heading of 44 differs from the course, so the check below shows which
  // of the two the track uses.
  ClassA a{.mmsi = 244000001, .lat = 51.9, .lon = 4.1, .sog = 100, .cog = 450, .heading = 44};
  // The lines end in LF and in CR LF by turns, and the first holds nothing that can be decoded;
  // neither may disturb the sentences after it.
  std::string lines = "!AIVDM,garbage*00\n" + parts[0] + "\r\n" + parts[1] + "\n" + classASentence(a) + "\n";
  auto receiver = serveFile(nmea, "ais.txt", lines);
  Start({{"tcp-ais", "ais", nmea, "[]", R"(, "address": "127.0.0.1")"}, {"udp-ais", "AIS", udp}});
  auto ev = waitLatest("tcp-ais", "MMSI-244000001");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Callsign(), "EVER GREEN");
  EXPECT_EQ(ev->Type, "a-n-S-X-M-C");
  EXPECT_EQ(xmltree::AttrOf(ev->D("track"), "course"), "45.0");
  EXPECT_EQ(xmltree::AttrOf(ev->D("track"), "speed"), "5.14444");

  // A datagram of line feeds and one of sentences.
  ASSERT_EQ(sendUDP(udp, std::string(65000, '\n')), 0);
  ClassA b{.type = 3, .mmsi = 211000002, .lat = -33.5, .lon = 18.25};
  // The first sentence has a tag block between backslashes before it, which must be stepped over.
  // The second is half of a two-part message whose other half is never sent on this feed, and it
  // has no line end.
  ASSERT_EQ(sendUDP(udp, "\\c:1*00\\" + classASentence(b) + "\n" + parts[0]), 0);
  auto vessel = waitLatest("udp-ais", "MMSI-211000002");
  ASSERT_TRUE(vessel);
  // No name was received for this vessel, so the callsign is made from its MMSI.
  EXPECT_EQ(vessel->Callsign(), "MMSI 211000002");
  EXPECT_EQ(rowError("udp-ais"), "");
}

TEST_F(ReceiverFeeds, OsmandDevicesReportWithCurl) {
  int port = kelb::testing::FreePort(), open = kelb::testing::FreePort();
  // One feed asks for a key and the other takes anyone; the checks on the key come last, against
  // the first.
  Start({{"osm", "osmand", port, "[]", R"(, "password": "s3cret")"}, {"open", "osmand", open}});
  auto alice = client("alice");
  const std::string base = fmt::format("http://127.0.0.1:{}/", open);
  EXPECT_EQ(curlStatus({base + "?id=dev1&lat=52.1&lon=5.2&speed=10"}), "200 ");
  auto ev = waitLatest("open", "traccar-dev1");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Callsign(), "Tracker dev1");
  EXPECT_EQ(ev->Type, "a-f-G-U-C");
  // The speed of 10 in the query is taken as knots: 10 * 0.514444 = 5.14444 metres per second.
  EXPECT_EQ(xmltree::AttrOf(ev->D("track"), "speed"), "5.14444");
  EXPECT_TRUE(alice->WaitFor([](const Received& r) { return r.ev.UID == "traccar-dev1"; }));

  // The path doesn't matter, and a field in the form body wins over the same field in the query:
  // the callsign is "Form", not "url".
  EXPECT_EQ(
      curlStatus({"-X", "POST", "--data", "id=dev2&location=52.1,5.2&name=Form", base + "any/path?name=url"}),
      "200 ");
  auto form = waitLatest("open", "traccar-dev2");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->Callsign(), "Form");
  EXPECT_EQ(
      curlStatus(
          {"-H", "Content-Type: application/json", "--data",
           R"({"device_id":"dev3","location":{"coords":{"latitude":52.1,"longitude":5.2,"speed":5.14444},)"
           R"("battery":{"level":0.87}}})",
           base}),
      "200 ");
  auto js = waitLatest("open", "traccar-dev3");
  ASSERT_TRUE(js);
  // The JSON body gives the battery as a fraction, 0.87, and the event shows it in percent.
  EXPECT_EQ(xmltree::AttrOf(js->D("status"), "battery"), "87");
  // The query alone would do for a report. A body that begins like JSON but can't be parsed still
  // makes the request fail, rather than being ignored.
  EXPECT_EQ(curlStatus({"--data", "{broken", base + "?id=dev4&lat=1&lon=1"}),
            "400 missing device id or position");
  EXPECT_EQ(curlStatus({"-X", "PUT", base + "?id=dev4&lat=1&lon=1"}), "405 ");
  EXPECT_EQ(curlStatus({base + "?id=" + std::string(129, 'a') + "&lat=1&lon=1"}),
            "400 the device id is too long or not printable");
  // A 20-minute-old fix is taken and dropped.
  const int64_t old = cot::Time::Now().UnixSeconds() - 1200;
  // The device gets a 200 although its fix of 1200 seconds ago is not published; that no event
  // came is checked at the end of the test.
  EXPECT_EQ(curlStatus({fmt::format("{}?id=old&lat=1&lon=1&timestamp={}", base, old)}), "200 ");
  // A body over 64 KiB is cut: the form then ends in the middle of the padding.
  EXPECT_EQ(curlStatus({"--data", "id=dev5&lat=1&lon=1&pad=" + std::string(70000, 'x'), base}), "200 ");
  EXPECT_TRUE(waitLatest("open", "traccar-dev5"));

  const std::string keyed = fmt::format("http://127.0.0.1:{}/", port);
  // A missing id is reported ahead of the missing key, so this is a 400 and not a 401.
  EXPECT_EQ(curlStatus({keyed + "?lat=1&lon=1"}), "400 missing device id or position");
  EXPECT_EQ(curlStatus({keyed + "?id=k1&lat=1&lon=1"}), "401 unknown key");
  // A key that is merely the beginning of the right one must fail.
  EXPECT_EQ(curlStatus({keyed + "?id=k1&lat=1&lon=1&key=s3cre"}), "401 unknown key");
  // The key counts only in the query, unlike the other fields, which may also come in the form
  // body.
  EXPECT_EQ(curlStatus({"--data", "key=s3cret", keyed + "?id=k1&lat=1&lon=1"}), "401 unknown key");
  EXPECT_EQ(curlStatus({keyed + "?id=k1&lat=1&lon=1&key=s3cret"}), "200 ");
  EXPECT_TRUE(waitLatest("osm", "traccar-k1"));
  // Looked up this late, after dev5's event from the same feed has arrived, so that an event for
  // the old fix would have had time to show.
  EXPECT_FALSE(latest("open", "traccar-old"));
  EXPECT_EQ(rowError("open"), "");
}

TEST_F(ReceiverFeeds, TraccarPollsRecordErrorsAndRecover) {
  int port = kelb::testing::FreePort();
  put("mode", "ok");
  kelb::testing::Proc traccar(kPython, {"-c", kTraccar, work_, std::to_string(port)});
  waitListening(port);
  // A transfer that would run into its limit takes far longer than a stop
  // may, even on a busy machine (the stop below is measured against it).
  beforeStart = [](Server& s) {
    // Start runs this hook on the server before the feeds begin, so the long request limit holds
    // from the first poll.
    ReceiverTimings t;
    t.request = 120s;
    s.SetReceiverTimings(t);
  };
  // A user name with a password gives Basic credentials, a password alone is sent as a Bearer
  // token. The URLs are written with and without a closing slash, and both must lead to
  // /api/devices.
  Start(
      {{"trac", "traccar", 0, "[]",
        fmt::format(
            R"(, "url": "http://127.0.0.1:{}/", "username": "user", "password": "secret", "intervalSec": 1)",
            port)},
       {"bearer", "traccar", 0, "[]",
        fmt::format(R"(, "url": "http://127.0.0.1:{}", "password": "token", "intervalSec": 300)", port)}});
  auto truck = waitLatest("trac", "traccar-imei-1");
  ASSERT_TRUE(truck);
  EXPECT_EQ(truck->Type, "a-f-G-E-V-C");
  EXPECT_EQ(truck->Callsign(), "Truck 1");
  // The device's fixTime is empty, so the time in the middle of the remarks can't be known
  // beforehand; only the text on both sides of it is compared.
  EXPECT_TRUE(truck->Remarks().starts_with("Device imei-1, Fix ")) << truck->Remarks();
  EXPECT_TRUE(truck->Remarks().ends_with(", Status online")) << truck->Remarks();
  // Device 3 has an empty uniqueId and is named by its numeric id instead. Device 2 is disabled,
  // so its position is left out.
  EXPECT_TRUE(waitLatest("trac", "traccar-3"));
  EXPECT_FALSE(latest("trac", "traccar-off-1"));
  auto bearer = waitLatest("bearer", "traccar-imei-1");
  ASSERT_TRUE(bearer);
  // This feed polls every 300 seconds and its event stays valid for 1800, six polls long, so it
  // doesn't go stale from one poll to the next. Two seconds of tolerance cover rounding.
  EXPECT_NEAR(std::chrono::duration<double>(bearer->Stale - bearer->Time).count(), 1800, 2);

  // Both feeds have published by now, so the requests of both are already in the file.
  std::ifstream in(fs::path(work_) / "requests");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(fmt::format("/api/devices|KELB TAK/{}|application/json|Basic dXNlcjpzZWNyZXQ=",
                                  srv_->Version())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("/api/positions|KELB TAK/" + srv_->Version() + "|application/json|Bearer token"),
            std::string::npos)
      << text;

  put("mode", "401");
  EXPECT_TRUE(waitError("trac", [](const std::string& e) {
    return e == "the server refused the user name, password or token";
  })) << rowError("trac");
  EXPECT_TRUE(Logged("data feed poll failed"));
  put("mode", "503");
  EXPECT_TRUE(waitError("trac", [&](const std::string& e) {
    return e == fmt::format("127.0.0.1:{} answered HTTP 503", port);
  })) << rowError("trac");
  put("mode", "notjson");
  // The text for a body that isn't JSON is not fixed here. Leaving out "HTTP" makes sure that the
  // 503 error from the step before isn't mistaken for it.
  EXPECT_TRUE(waitError("trac", [&](const std::string& e) {
    return !e.empty() && e.find("HTTP") == std::string::npos;
  })) << rowError("trac");
  put("mode", "ok");
  // An empty error means that a successful poll has cleared the one before.
  EXPECT_TRUE(waitError(
      "trac", [](const std::string& e) { return e.empty(); }, 30s))
      << rowError("trac");

  // Stopping a feed whose server stays silent does not wait for the transfer.
  put("mode", "silent");
  // Longer than the poll interval of one second, so that a request is likely to be hanging in the
  // silent server when the feeds are turned off.
  std::this_thread::sleep_for(1500ms);
  auto began = std::chrono::steady_clock::now();
  change([](Config& c) {
    for (auto& f : c.dataFeeds) f.enabled = false;
  });
  // A running feed has a client of kind "feed" in the hub, so a count of zero shows that both
  // feeds have ended.
  auto feedClients = [&] {
    int n = 0;
    for (const ClientPtr& c : srv_->Hub().Clients()) n += c->Kind == "feed";
    return n;
  };
  // Waits beyond the 60 seconds allowed below, so that a slow stop is measured and reported as
  // such. The limit is half of the 120 seconds that a transfer could take.
  while (feedClients() > 0 && std::chrono::steady_clock::now() - began < 90s)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(feedClients(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
}

// A receiver of the test's own on a loopback port: it takes every
// connection, counts it and never sends a byte.
class SilentReceiver {
 public:
  explicit SilentReceiver(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding happens in the constructor, not in the thread, so ok() is settled as soon as the
    // object exists and connections can queue at once.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the sockets are closed: until then it may still be polling the
  // listener or adding to conns_.
  ~SilentReceiver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout of 20 ms brings the loop back to look at stop_. A plain blocking accept would
      // keep the destructor waiting for a connection that may never come.
      if (::poll(&p, 1, 20) != 1) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // The socket is kept open. Closing it would show the feed a receiver that hung up, and not
      // one that is silent.
      conns_.push_back(c);
      accepted_.fetch_add(1);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  // Touched by the thread alone until it is joined, and by the destructor after that, so it needs
  // no lock.
  std::vector<int> conns_;
  std::thread thread_;
};

// Reads the loop's steps from the server's log, so a test that uses failures starts its server
// with logLevel debug.
class DialLoop : public ReceiverFeeds {
 protected:
  // What the dial loop logged of its failures for a feed, in order: the
  // error and the wait before the next attempt.
  std::vector<std::pair<std::string, std::string>> failures(const std::string& feed) {
    std::vector<std::pair<std::string, std::string>> out;
    // Takes one key=value pair out of a log line. A bare value runs to the next space or the end
    // of the line, a quoted one to the closing quote, so retryIn="40 ms" gives 40 ms. An absent
    // key gives an empty string.
    auto value = [](const std::string& line, const std::string& key) {
      auto at = line.find(" " + key + "=");
      if (at == std::string::npos) return std::string();
      at += key.size() + 2;
      if (line[at] != '"') return line.substr(at, line.find(' ', at) - at);
      return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    };
    for (const auto& l : srv_->Logs().Tail()) {
      if (l.find("data feed dial failed") == std::string::npos) continue;
      // The log names a feed as "feed" and its name, so the feed "dial" is looked for as "feed
      // dial".
      if (value(l, "feed") != "feed " + feed) continue;
      out.emplace_back(value(l, "err"), value(l, "retryIn"));
    }
    return out;
  }
  // May return fewer than n entries if the time runs out, or more if the loop went on, so callers
  // check the size before they index.
  std::vector<std::pair<std::string, std::string>> waitFailures(const std::string& feed, size_t n) {
    until([&] { return failures(feed).size() >= n; }, 20s);
    return failures(feed);
  }
  int feedClients() {
    int n = 0;
    for (const ClientPtr& c : srv_->Hub().Clients()) n += c->Kind == "feed";
    return n;
  }
  void timings(std::chrono::milliseconds first, std::chrono::milliseconds max,
               std::chrono::milliseconds idle) {
    // Has to be set before Start. The lambda copies the three waits because it runs after this
    // method has returned.
    beforeStart = [=](Server& s) {
      ReceiverTimings t;
      t.connect = 2s;
      t.firstDelay = first;
      t.maxDelay = max;
      t.idle = idle;
      s.SetReceiverTimings(t);
    };
  }
};

TEST_F(DialLoop, BacksOffThenRedialsASilentReceiverAtOnce) {
  const int port = kelb::testing::FreePort();
  timings(40ms, 320ms, 500ms);
  Start({{"dial", "sbs", port, "[]", R"(, "address": "127.0.0.1")"}}, R"(, "logLevel": "debug")");
  const std::string target = fmt::format("127.0.0.1:{}", port);

  // Nothing listens: every failed dial doubles the wait, up to its cap.
  auto refused = waitFailures("dial", 6);
  ASSERT_GE(refused.size(), 6u);
  // The wait starts at 40 ms and doubles to 320 ms, where it stays. The sixth failure thus comes
  // after some 920 ms of waiting: 40 + 80 + 160 + 320 + 320.
  const std::vector<std::string> waits = {"40 ms", "80 ms", "160 ms", "320 ms", "320 ms", "320 ms"};
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(refused[i].second, waits[i]) << i;
    EXPECT_EQ(refused[i].first, "Connection refused") << i;
  }
  EXPECT_EQ(rowError("dial"), "connecting to " + target + ": Connection refused");

  // A receiver that takes the connection and says nothing: dropped after
  // the idle time and dialled again, the wait back at its start.
  SilentReceiver rx(port);
  ASSERT_TRUE(rx.ok());
  // A second connection can only come from a feed that has given up the first, as the receiver
  // itself closes none before it is destroyed.
  EXPECT_TRUE(until([&] { return rx.accepted() >= 2; }, 20s)) << rx.accepted();
  EXPECT_TRUE(waitError("dial", [&](const std::string& e) {
    return e == "connecting to " + target + ": no data for 500 ms";
  })) << rowError("dial");
  auto all = failures("dial");
  // The first idle failure is the one that counts. The last refused dial had a wait of 320 ms, so
  // 40 ms here shows that a connection once made sets the wait back, even if no data came.
  auto silent =
      std::find_if(all.begin(), all.end(), [](const auto& f) { return f.first == "no data for 500 ms"; });
  ASSERT_NE(silent, all.end());
  EXPECT_EQ(silent->second, "40 ms");
}

TEST_F(DialLoop, StopEndsTheWait) {
  const int port = kelb::testing::FreePort();
  // With a wait of a minute and an idle time of two, no timer can run out within the ten seconds
  // allowed below; only the stop can end the feed that soon.
  timings(60s, 60s, 120s);
  Start({{"dial", "sbs", port, "[]", R"(, "address": "127.0.0.1")"}}, R"(, "logLevel": "debug")");
  // The failure is logged with its wait, so once it is seen the loop is in, or about to enter, the
  // minute's pause.
  ASSERT_EQ(waitFailures("dial", 1).size(), 1u);
  ASSERT_EQ(feedClients(), 1);
  // Now in its minute's wait: turning the feed off ends it at once, and
  // nothing more is recorded.
  const auto began = std::chrono::steady_clock::now();
  change([](Config& c) { c.dataFeeds[0].enabled = false; });
  EXPECT_TRUE(until([&] { return feedClients() == 0; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // Still the one entry: the stop is not logged as a failed dial, and no further attempt was made.
  EXPECT_EQ(failures("dial").size(), 1u);
}

// A line handler that fails ends its connection with the reason, and the
// feed dials again; the feed's end takes its client out of the hub.
TEST_F(DialLoop, AFailingReaderEndsOnlyItsConnection) {
  timings(40ms, 320ms, 120s);
  // No feeds are configured; the test calls feedDialLoop itself, so that it can supply line
  // handlers that throw.
  Start({});
  const int a = kelb::testing::FreePort(), b = kelb::testing::FreePort();
  auto ra = serveFile(a, "a.txt", "first\nboom\nnever\n");
  auto rb = serveFile(b, "b.txt", "boom\n");
  struct Case {
    std::string uuid;
    int port;
    std::function<void()> fail;
    std::string err;
  };
  // The first failure is a standard exception, whose text goes into the error. The second throws
  // an int, which has no text to show, so the error says "unknown failure".
  const std::vector<Case> cases = {
      {"std", a, [] { throw std::runtime_error("bad line"); }, "the feed reader failed: bad line"},
      {"other", b, [] { throw 7; }, "the feed reader failed: unknown failure"},
  };
  // The handlers run while the test goes on, so the lines they see are shared under a mutex. Both
  // objects are held by shared pointers that the handlers copy, and so outlive the last handler
  // that uses them.
  auto lines = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::map<std::string, std::vector<std::string>>>();
  std::vector<std::shared_ptr<StopSignal>> ends;
  const int before = feedClients();
  for (const Case& c : cases) {
    DataFeedConfig f;
    f.uuid = c.uuid;
    f.name = c.uuid;
    f.protocol = "sbs";
    // One stop signal for each loop, kept in ends so that the test can fire it when it is done.
    auto ctx = std::make_shared<StopSignal>();
    ends.push_back(ctx);
    ClientPtr client = srv_->Feeds().feedClient(fmt::format("127.0.0.1:{}", c.port), f);
    ASSERT_TRUE(client);
    auto fail = c.fail;
    auto uuid = c.uuid;
    feedDialLoop(
        srv_->receiverDeps(), ctx, client, "127.0.0.1", c.port,
        [lines, seen, fail, uuid]() -> FeedLineFn {
          return [=](std::string_view line) {
            {
              // The line is recorded before the failure is thrown, so "boom" itself is among the
              // lines seen.
              std::lock_guard lk(*lines);
              (*seen)[uuid].emplace_back(line);
            }
            if (line == "boom") fail();
          };
        },
        f);
  }
  // Both calls have returned while their clients are in the hub: feedDialLoop leaves its work
  // running in the background.
  EXPECT_EQ(feedClients(), before + 2);
  for (const Case& c : cases) {
    const std::string want = fmt::format("connecting to 127.0.0.1:{}: {}", c.port, c.err);
    EXPECT_TRUE(until([&] { return srv_->Feeds().state(c.uuid)->stats().err == want; }, 15s))
        << srv_->Feeds().state(c.uuid)->stats().err;
  }
  // Dialled again after each failure; nothing after the failing line.
  EXPECT_TRUE(until([&] {
    // The file holds "first" once, so seeing it twice takes a second connection after the failure.
    std::lock_guard lk(*lines);
    return std::count((*seen)["std"].begin(), (*seen)["std"].end(), "first") >= 2;
  }));
  {
    std::lock_guard lk(*lines);
    EXPECT_EQ(std::count((*seen)["std"].begin(), (*seen)["std"].end(), "never"), 0);
  }
  // Without this the loops would go on dialling; their clients must leave the hub and bring the
  // count back to where it began.
  for (auto& e : ends) e->Fire();
  EXPECT_TRUE(until([&] { return feedClients() == before; }, 10s));
}

}  // namespace
}  // namespace kelb::server::test
