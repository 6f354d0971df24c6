// The plugin web proxy on a running server: real python3 plugins (an
// echoing HTTP service, a streaming one, a WebSocket echo, one that never
// answers) reached with curl under /plugins/NAME/, the sign-in and the
// headers the plugin sees, the bodies, the failures and the page list.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../http/support.hpp"
#include "base/ascii.hpp"
#include "cmd/proc.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "server/core/server.hpp"
#include "server/identity/directory.hpp"
#include "server/plugins/admin_routes.hpp"
#include "server/plugins/proxy.hpp"

namespace kelb::server::test {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// Runs a real server with small python3 plugins behind it and drives the proxy from outside,
// mainly with curl. A test writes a configuration, starts the server and waits for its plugins,
// then sends requests and compares the answer with what the plugin reports having received. The
// echo plugin gives evidence twice: its JSON answer shows the headers and body that arrived, and
// its log on disk shows whether a refused request got through at all. Text that does not parse
// becomes a JSON null, so a broken answer fails a check rather than throwing from the parser.
bj::value parsedJSON(const std::string& s) {
  boost::system::error_code ec;
  auto v = bj::parse(s, ec);
  return ec ? bj::value(nullptr) : v;
}

// Answers every request with what it received as JSON; /stream/... sends a
// first chunk and the second once the file "go" exists in its data folder;
// every request line is added to requests.log there.
constexpr std::string_view kEcho = R"PY(
import hashlib, json, os, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
host, port = os.environ["KELB_TAK_PLUGIN_HTTP"].rsplit(":", 1)
data = os.environ.get("KELB_TAK_PLUGIN_DATA", ".")
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def any(self):
        n = int(self.headers.get("Content-Length") or 0)
        h = hashlib.sha256()
        left = n
        while left > 0:
            b = self.rfile.read(min(left, 1 << 16))
            if not b:
                break
            h.update(b)
            left -= len(b)
        with open(os.path.join(data, "requests.log"), "a") as f:
            f.write(self.command + " " + self.path + "\n")
        if self.path.startswith("/stream"):
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            def chunk(t):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(t), t))
                self.wfile.flush()
            chunk(b"first\n")
            go = os.path.join(data, "go")
            for _ in range(1000):
                if os.path.exists(go):
                    break
                time.sleep(0.02)
            chunk(b"second\n")
            self.wfile.write(b"0\r\n\r\n")
            return
        body = json.dumps({"method": self.command, "path": self.path,
                           "headers": [[k, v] for k, v in self.headers.items()],
                           "size": n, "sha256": h.hexdigest(),
                           "secret": os.environ.get("KELB_TAK_PLUGIN_HTTP_SECRET", "")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Set-Cookie", "plugin=1")
        if "frame" in self.path:
            self.send_header("X-Frame-Options", "DENY")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = any
ThreadingHTTPServer((host, int(port)), H).serve_forever()
)PY";

// Sends each message back in the type it came in, text as text and bytes as bytes. The spare *args
// lets the handler work whether or not the websockets library also passes a path.
constexpr std::string_view kSocketEcho = R"PY(
import asyncio, os, websockets
host, port = os.environ["KELB_TAK_PLUGIN_HTTP"].rsplit(":", 1)
async def echo(ws, *args):
    async for m in ws:
        await ws.send(m)
async def main():
    async with websockets.serve(echo, host, int(port)):
        await asyncio.Future()
asyncio.run(main())
)PY";

// Takes the URL and user:password as arguments. It sends one text message, then three bytes with a
// NUL and an ff, which is not valid UTF-8, so a relay that treated binary as text would spoil
// them. A refused upgrade raises, which ends the script with an error exit.
constexpr std::string_view kSocketClient = R"PY(
import asyncio, base64, sys, websockets
async def main():
    auth = "Basic " + base64.b64encode(sys.argv[2].encode()).decode()
    async with websockets.connect(sys.argv[1], extra_headers={"Authorization": auth}) as ws:
        await ws.send("hello")
        t = await ws.recv()
        await ws.send(b"\x00\x01\xff")
        b = await ws.recv()
        print("echo", t, b.hex(), flush=True)
asyncio.run(main())
)PY";

// Accepts connections and never answers.
constexpr std::string_view kSilent = R"PY(
import os, socket, time
host, port = os.environ["KELB_TAK_PLUGIN_HTTP"].rsplit(":", 1)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((host, int(port)))
s.listen(512)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
)PY";

// Answers every connection with something that is not HTTP.
constexpr std::string_view kGarbage = R"PY(
import os, socket
host, port = os.environ["KELB_TAK_PLUGIN_HTTP"].rsplit(":", 1)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((host, int(port)))
s.listen(64)
while True:
    c, _ = s.accept()
    c.recv(65536)
    c.sendall(b"this is not http\r\n\r\n")
    c.close()
)PY";

// Runs and never listens.
constexpr std::string_view kDeaf = "import time\nwhile True:\n    time.sleep(1)\n";
// Ends at once, so that it is always waiting for its next start.
constexpr std::string_view kQuitter = "import sys\nsys.exit(3)\n";

TEST(PluginPath, SegmentsAreCheckedOnceDecoded) {
  // The rest of a path is its decoded segments after the name. A trailing slash shows as an empty
  // last segment, so "/plugins/radar/" gives one empty text.
  struct Case {
    std::string_view path;
    bool ok;
    std::string_view name;
    std::vector<std::string> rest;
  };
  // The check has to follow decoding: "%2e%2e" looks harmless until it becomes "..", and "%2f" or
  // "%5c" would add separators inside one segment. NUL, malformed escapes and empty segments
  // before the end are refused as well, and the name segment obeys the same rules.
  const Case cases[] = {
      {"/plugins/radar/api/tracks", true, "radar", {"api", "tracks"}},
      {"/plugins/radar/", true, "radar", {""}},
      {"/plugins/radar/a%20b/", true, "radar", {"a b", ""}},
      {"/plugins/radar/public/%2e%2e/admin", false, "", {}},
      {"/plugins/radar/public/../admin", false, "", {}},
      {"/plugins/radar/public%2f..%2fadmin", false, "", {}},
      {"/plugins/radar/public%5c..%5cadmin", false, "", {}},
      {"/plugins/radar/a%00b", false, "", {}},
      {"/plugins/radar/./x", false, "", {}},
      {"/plugins/radar//x", false, "", {}},
      {"/plugins/radar/%zz", false, "", {}},
      {"/plugins/%2e%2e/x", false, "", {}},
      {"/plugins//x", false, "", {}},
  };
  for (const auto& c : cases) {
    // With 1 the name is taken from the segment after "plugins".
    auto p = splitPluginPath(c.path, 1);
    ASSERT_EQ(p.has_value(), c.ok) << c.path;
    // All refusals share one message, and there is no value to look at after an error.
    if (!c.ok) {
      EXPECT_EQ(p.error().message(), kBadPluginPath);
      continue;
    }
    EXPECT_EQ(p->name, c.name) << c.path;
    EXPECT_EQ(p->rest, c.rest) << c.path;
  }
  // "public" has to match a whole first segment, with or without something below it. "publicity"
  // merely begins with the same letters and stays private.
  EXPECT_TRUE(publicPluginPath(*splitPluginPath("/plugins/r/public/app.js", 1)));
  EXPECT_TRUE(publicPluginPath(*splitPluginPath("/plugins/r/public", 1)));
  EXPECT_FALSE(publicPluginPath(*splitPluginPath("/plugins/r/publicity", 1)));
  EXPECT_FALSE(publicPluginPath(*splitPluginPath("/plugins/r/", 1)));
  // The target is encoded again from the decoded segments. Left bare, the "?" of "c%3F" would
  // start a query and cut the path short. The trailing slash survives.
  EXPECT_EQ(pluginTargetPath(*splitPluginPath("/plugins/r/a%20b/c%3F/", 1)), "/a%20b/c%3F/");
}

// Holds one server and its folder per test. The expected order is writeConfig, start, then
// waitRunning for each plugin that must answer; TearDown undoes it in reverse.
class PluginProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kelb::testing::TempDir("kelb-plugin-proxy");
    // The ports are picked before the server exists because they have to be written into its
    // configuration.
    http_ = kelb::testing::FreePort();
    https_ = kelb::testing::FreePort();
    enroll_ = kelb::testing::FreePort();
    api_ = kelb::testing::FreePort();
    for (auto [name, text] : {std::pair{"echo.py", kEcho},
                              {"ws.py", kSocketEcho},
                              {"silent.py", kSilent},
                              {"deaf.py", kDeaf},
                              {"quit.py", kQuitter},
                              {"garbage.py", kGarbage},
                              {"client.py", kSocketClient}}) {
      // The temporary stream closes at the end of the statement, so each script is complete on
      // disk before a plugin can be started from it.
      std::ofstream(fs::path(root_) / name) << text;
    }
  }
  void TearDown() override {
    // The pointer is null when a test failed before the server was made. Stopping comes before the
    // folder is removed, because the server and its plugins still use files in it.
    if (srv_) srv_->Stop();
    srv_.reset();
    fs::remove_all(root_);
  }

  // A plugin entry whose work folder holds a plugin.json.
  std::string plugin(const std::string& name, const std::string& script, const std::string& manifest,
                     bool enabled = true) {
    // The manifest goes to apps/NAME, apart from the data folder plugins/NAME where the echo
    // plugin keeps its log and looks for "go".
    const fs::path dir = fs::path(root_) / "apps" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "plugin.json") << manifest;
    // Doubled braces are how fmt writes a literal one. The script is given by its full path, since
    // the plugin's work folder is its own and the scripts lie in the root.
    return fmt::format(
        R"({{"name": "{}", "command": "/usr/bin/python3", "args": ["{}"], "dir": "{}", "enabled": {}}})",
        name, (fs::path(root_) / script).string(), dir.string(), enabled ? "true" : "false");
  }
  void writeConfig(const std::string& plugins, const std::string& more = "") {
    // The extra text lands right after the ports object, so it has to bring its own leading comma,
    // as in ', "limits": {...}'.
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"name": "HQ", "address": "127.0.0.1", "mesh": {{"enabled": false}},
             "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": {}, "enroll": {},
                       "websocket": 0, "api": {}}}{},
             "plugins": [{}]}})",
        http_, https_, enroll_, api_, more, plugins);
  }
  void start() {
    auto s = Server::New(root_, {}, "9.9.9-test");
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    // The users are made before the server starts, so the first request can already sign in. The
    // administrator's name is taken from the result rather than assumed, and alice's groups A and
    // B come back later as the header value "A,B".
    auto admin = srv_->EnsureAdmin("admin-pass-1");
    ASSERT_TRUE(admin);
    admin_ = admin->user;
    ASSERT_TRUE(srv_->Directory().AddUser("alice", "alice-pass-1", false, {"A", "B"}));
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  // A python3 plugin on a busy machine takes its time to start; the wait
  // ends as soon as it takes a connection.
  void waitRunning(const std::string& name) {
    EXPECT_TRUE(kelb::testing::PollUntil(
        [&] {
          // There may be no manager yet, and a plugin that is not up has an empty address; both
          // mean keep polling.
          auto m = srv_->Plugins().manager();
          if (!m) return false;
          auto [addr, secret] = m->httpTarget(name);
          if (addr.empty()) return false;
          // Listening too: a connection is taken.
          auto r = curl({"--max-time", "2", "http://" + addr + "/"});
          // The probe goes straight to the plugin, past the proxy, and any HTTP answer counts,
          // even a refusal from the WebSocket plugin. The echo plugin logs these probes too, so
          // tests look for their own words in the log or compare it before and after.
          return r.exitCode == 0 || r.status > 0;
        },
        60s))
        << name << " never listened";
  }

  // Only "alice" and "admin" add credentials; any other name, such as "nobody", sends the request
  // without any.
  CurlResult call(const std::string& method, const std::string& path, const std::string& who = "alice",
                  std::vector<std::string> extra = {}) {
    std::vector<std::string> args = std::move(extra);
    args.insert(args.end(), {"-X", method});
    if (who == "admin") args.insert(args.end(), {"-u", admin_ + ":admin-pass-1"});
    if (who == "alice") args.insert(args.end(), {"-u", "alice:alice-pass-1"});
    args.push_back(fmt::format("http://127.0.0.1:{}{}", http_, path));
    return curl(args);
  }
  // The headers the echo plugin saw, by lower-case name (all values of a name).
  static std::multimap<std::string, std::string> headersOf(const bj::value& v) {
    std::multimap<std::string, std::string> out;
    if (!v.is_object()) return out;
    for (const auto& pair : v.at("headers").as_array()) {
      // Names are lower-cased because HTTP header names ignore case, and the multimap keeps
      // repeats that a plain map would hide.
      out.emplace(ascii::Lower(std::string(pair.as_array()[0].as_string())),
                  std::string(pair.as_array()[1].as_string()));
    }
    return out;
  }
  // A repeated header is marked, so if a forged value travelled next to the real one the result
  // would read like "alice<and more>" and fail an equality check. Plain lookup of the first value
  // could miss that.
  static std::string one(const std::multimap<std::string, std::string>& h, const std::string& name) {
    auto [a, b] = h.equal_range(name);
    if (a == b) return "<none>";
    std::string v = a->second;
    if (++a != b) v += "<and more>";
    return v;
  }
  // The name must have the case used in the configuration, as it is a folder name. A log that does
  // not exist yet reads as empty.
  std::string requestsSeen(const std::string& name) {
    std::ifstream in(fs::path(root_) / "plugins" / name / "requests.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string root_, admin_;
  int http_ = 0, https_ = 0, enroll_ = 0, api_ = 0;
  std::unique_ptr<Server> srv_;
};

TEST_F(PluginProxy, RequestsReachThePluginWithTheCallersIdentityAndNothingElse) {
  writeConfig(plugin("Radar", "echo.py", R"({"http": true, "public": true, "description": "Tracks"})"));
  start();
  waitRunning("Radar");

  // The request mixes forged identity headers in both spellings, a guessed secret, false
  // forwarding data and hop-by-hop headers. X-Private is dropped because Connection names it, and
  // X-Plain shows that ordinary headers still pass. The address says radar while the entry is
  // Radar.
  auto r =
      call("GET", "/plugins/radar/api/tracks?since=5", "alice", {"-H", "Cookie: kt_session=abc",
                                                                 "-H", "X-CSRF-Token: t",
                                                                 "-H", "X-Kelb-Tak-User: mallory",
                                                                 "-H", "X-BriselTAKServer-Admin: true",
                                                                 "-H", "X-Forwarded-For: 10.9.9.9",
                                                                 "-H", "Forwarded: for=10.9.9.9",
                                                                 "-H", "X-Kelb-Tak-Proxy-Secret: guess",
                                                                 "-H", "Keep-Alive: 5",
                                                                 "-H", "Connection: keep-alive, X-Private",
                                                                 "-H", "X-Private: hop",
                                                                 "-H", "X-Plain: kept"});
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parsedJSON(r.body);
  ASSERT_TRUE(v.is_object()) << r.body;
  // The plugin sees its own root: "/plugins/radar" is cut off and the query stays.
  EXPECT_EQ(v.at("path"), "/api/tracks?since=5");
  auto h = headersOf(v);
  // Host names the plugin's own listening address; the one the caller used is carried in
  // X-Forwarded-Host.
  auto addr = srv_->Plugins().manager()->httpTarget("Radar").first;
  EXPECT_EQ(one(h, "host"), addr);
  const std::string groups = "A,B";
  // Both spellings have to carry the server's values. The caller forged the user in one and the
  // admin flag in the other, so each loop pass would catch a leak.
  for (std::string p : {"x-kelb-tak-", "x-briseltakserver-"}) {
    EXPECT_EQ(one(h, p + "user"), "alice");
    EXPECT_EQ(one(h, p + "admin"), "false");
    EXPECT_EQ(one(h, p + "groups"), groups);
    // The base has the configured spelling, whatever case the caller typed.
    EXPECT_EQ(one(h, p + "base"), "/plugins/Radar/");
  }
  // The plugin puts the secret from its environment into its answer, so this compares both ends:
  // the header must match it and not the caller's "guess".
  EXPECT_EQ(one(h, "x-kelb-tak-proxy-secret"), std::string(v.at("secret").as_string()));
  EXPECT_GE(v.at("secret").as_string().size(), 32u);
  EXPECT_EQ(one(h, "x-forwarded-for"), "127.0.0.1");
  EXPECT_EQ(one(h, "x-forwarded-host"), fmt::format("127.0.0.1:{}", http_));
  EXPECT_EQ(one(h, "x-forwarded-proto"), "http");
  EXPECT_EQ(one(h, "x-plain"), "kept");
  for (std::string gone : {"cookie", "authorization", "x-csrf-token", "forwarded", "keep-alive", "x-private"})
    EXPECT_EQ(one(h, gone), "<none>") << gone;
  // The answer: no cookie of the plugin, a framing rule of its own or ours.
  EXPECT_EQ(r.headers.count("set-cookie"), 0u);
  // The server supplies SAMEORIGIN when the plugin sets no framing rule. A path with "frame" makes
  // the echo plugin send DENY, and that is left alone.
  EXPECT_EQ(r.headers["x-frame-options"], "SAMEORIGIN");
  EXPECT_EQ(call("GET", "/plugins/Radar/frame").headers["x-frame-options"], "DENY");

  // Public paths: no sign-in, no identity, whatever the caller claims.
  r = call("GET", "/plugins/radar/public/app.js", "nobody", {"-H", "X-Kelb-Tak-User: mallory"});
  ASSERT_EQ(r.status, 200) << r.body;
  h = headersOf(parsedJSON(r.body));
  EXPECT_EQ(one(h, "x-kelb-tak-user"), "<none>");
  EXPECT_EQ(one(h, "x-kelb-tak-admin"), "<none>");
  EXPECT_EQ(one(h, "x-kelb-tak-base"), "/plugins/Radar/");
  // Valid credentials change nothing on a public path: the plugin gets no user there even for
  // alice.
  r = call("GET", "/plugins/radar/public/app.js", "alice");
  EXPECT_EQ(one(headersOf(parsedJSON(r.body)), "x-kelb-tak-user"), "<none>");
  // Everything else needs the sign-in.
  for (std::string path : {"/plugins/radar/publicity", "/plugins/radar/", "/plugins/radar/x/public"}) {
    // None of these is public: one merely shares the first letters, one is the plugin's root, and
    // one has "public" as its second segment.
    r = call("GET", path, "nobody");
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_TRUE(r.headers["www-authenticate"].starts_with("Basic")) << path;
  }
  // A script's request gets its 401 with a JSON body that it can read.
  r = call("GET", "/plugins/radar/x", "nobody", {"-H", "X-Requested-With: XMLHttpRequest"});
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(parsedJSON(r.body).is_object()) << r.body;
  // Paths that would change meaning once decoded never go on.
  const std::string before = requestsSeen("Radar");
  for (std::string path : {"/plugins/radar/public/%2e%2e/admin", "/plugins/radar/public%2f..%2fadmin",
                           "/plugins/radar/public/%2E%2E/admin", "/plugins/radar/public%5c..%5cadmin",
                           "/plugins/radar/public/a%00"}) {
    // Without --path-as-is curl would resolve dot segments itself, and the server would never see
    // them. The answer is 400 rather than 401 although nobody signed in, so the path is judged
    // first.
    r = call("GET", path, "nobody", {"--path-as-is"});
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, "bad plugin path") << path;
  }
  // The unchanged log proves that the refused paths stopped at the server; the status alone would
  // not.
  EXPECT_EQ(requestsSeen("Radar"), before);

  // Signed in by the dashboard's cookie, a change needs the CSRF token.
  const std::string jar = root_ + "/jar.txt", site = fmt::format("http://127.0.0.1:{}", http_);
  // Here -c stores the session cookie in the jar, and the later -b calls send it without any
  // password.
  r = curl({"-c", jar, "-H", "Content-Type: application/json", "--data",
            R"({"username": "alice", "password": "alice-pass-1"})", site + "/api/login"});
  ASSERT_EQ(r.status, 200) << r.body;
  // The token belongs to the session, so it is asked for with the same cookie.
  const auto me = parsedJSON(curl({"-b", jar, site + "/api/me"}).body);
  ASSERT_TRUE(me.is_object() && me.as_object().contains("csrf"));
  // --data makes this a POST. The cookie signs alice in but is not enough for a change, so the
  // request fails on the missing token and not on the sign-in.
  r = curl({"-b", jar, "--data", "x", site + "/plugins/radar/change"});
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("missing or invalid CSRF token"), std::string::npos) << r.body;
  r = curl({"-b", jar, "-H", "X-CSRF-Token: " + std::string(me.at("csrf").as_string()), "--data", "x",
            site + "/plugins/radar/change"});
  ASSERT_EQ(r.status, 200) << r.body;
  h = headersOf(parsedJSON(r.body));
  // The cookie yields the same identity as a password would, while the cookie and token themselves
  // stay with the server.
  EXPECT_EQ(one(h, "x-kelb-tak-user"), "alice");
  EXPECT_EQ(one(h, "cookie"), "<none>");
  EXPECT_EQ(one(h, "x-csrf-token"), "<none>");

  // The administrator is told so; the TAK submit routes.
  r = call("POST", "/Marti/api/plugins/radar/submit?x=1", "admin", {"--data-binary", "abc"});
  ASSERT_EQ(r.status, 200) << r.body;
  v = parsedJSON(r.body);
  // On this route the part before "submit" is cut, so the plugin finds it at "/submit" with its
  // query, and a longer path such as "/submit/result" stays whole.
  EXPECT_EQ(v.at("path"), "/submit?x=1");
  EXPECT_EQ(v.at("method"), "POST");
  EXPECT_EQ(one(headersOf(v), "x-kelb-tak-admin"), "true");
  r = call("PUT", "/Marti/api/plugins/radar/submit/result", "alice", {"--data-binary", "abc"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsedJSON(r.body).at("path"), "/submit/result");

  // The same through the HTTPS port, with and without a client certificate.
  const std::string ca = (fs::path(root_) / "certs" / "ca.pem").string();
  // The server's certificate is checked against the CA it wrote into its own folder, so the TLS
  // calls run with verification on.
  r = curl({"--cacert", ca, "-u", "alice:alice-pass-1",
            fmt::format("https://127.0.0.1:{}/plugins/radar/api?tls=1", https_)});
  ASSERT_EQ(r.status, 200) << r.body;
  h = headersOf(parsedJSON(r.body));
  EXPECT_EQ(one(h, "x-forwarded-proto"), "https");
  EXPECT_EQ(one(h, "x-kelb-tak-user"), "alice");
  // A client certificate of the server's CA signs its user in.
  auto p12 = srv_->PKI()->NewClientP12("alice", 30);
  ASSERT_TRUE(p12);
  // The bundle is locked with the password from the configuration. It is opened here to get the
  // certificate and key as separate PEM files, the form curl is given below.
  auto dec = pki::DecodePKCS12(p12->p12, srv_->Config()->certificates.password);
  ASSERT_TRUE(dec);
  const std::string cert = (fs::path(root_) / "c.pem").string(), key = (fs::path(root_) / "c.key").string();
  std::ofstream(cert) << dec->Cert.PEM();
  std::ofstream(key) << *pki::KeyPEM(dec->Key);
  // No password is sent, so the user name seen by the plugin can have come only from the
  // certificate.
  r = curl({"--cacert", ca, "--cert", cert, "--key", key,
            fmt::format("https://127.0.0.1:{}/plugins/radar/c", https_)});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(one(headersOf(parsedJSON(r.body)), "x-kelb-tak-user"), "alice");
  // The enrollment port and the API port serve the plugins too.
  r = curl({"--cacert", ca, "-u", "alice:alice-pass-1",
            fmt::format("https://127.0.0.1:{}/plugins/radar/e", enroll_)});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(one(headersOf(parsedJSON(r.body)), "x-kelb-tak-user"), "alice");
  // The API port speaks plain HTTP, unlike the enrollment port above.
  r = curl({"-u", "alice:alice-pass-1", fmt::format("http://127.0.0.1:{}/plugins/radar/a?b=c", api_)});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsedJSON(r.body).at("path"), "/a?b=c");
}

TEST_F(PluginProxy, SignInIsDecidedBeforeTheBodyIsRead) {
  // The limit of 16 leaves room for the 10 MiB upload below; it is lowered later to provoke the
  // refusal.
  writeConfig(plugin("Radar", "echo.py", R"({"http": true})") + ", " +
                  plugin("Boss", "echo.py", R"({"http": true, "adminOnly": true, "page": "Boss page"})"),
              R"(, "limits": {"maxUploadMB": 16})");
  start();
  waitRunning("Radar");
  waitRunning("Boss");
  // 100 MiB offered without credentials: refused in place of the 100 Continue.
  const std::string big = (fs::path(root_) / "big.bin").string();
  // The comma expression creates the file and yields its path, and resizing then gives it its
  // length without 100 MiB being written out by hand.
  fs::resize_file((std::ofstream(big), big), 100 << 20);
  // With Expect, curl holds the body back until the server speaks. The 30 seconds keep it from
  // losing patience and sending anyway, which would blur the result. The -w text adds the number
  // of uploaded bytes after the body.
  auto r = call("POST", "/plugins/radar/upload", "nobody",
                {"-H", "Expect: 100-continue", "--expect100-timeout", "30", "--data-binary", "@" + big, "-w",
                 "\nuploaded=%{size_upload}"});
  EXPECT_EQ(r.status, 401);
  const auto up = r.body.rfind("uploaded=");
  ASSERT_NE(up, std::string::npos) << r.body;
  // 9 is the length of "uploaded=". The bound of 4 MiB against 100 offered tolerates a little data
  // under way but not a body that was read through.
  EXPECT_LT(std::stoll(r.body.substr(up + 9)), 4 << 20);
  EXPECT_EQ(requestsSeen("Radar").find("upload"), std::string::npos);

  // 10 MiB signed in arrive whole.
  const std::string ten = (fs::path(root_) / "ten.bin").string();
  {
    std::ofstream out(ten, std::ios::binary);
    // Each line is 15 digits and a newline, 16 bytes, so 655360 lines make 10 MiB. As no two lines
    // are equal, lost, repeated or swapped blocks would change the hash.
    for (int i = 0; i < (10 << 20) / 16; ++i) out << fmt::format("{:015d}\n", i);
  }
  auto sha = kelb::testing::Proc("/usr/bin/sha256sum", {ten});
  ASSERT_EQ(sha.Wait(20s), 0);
  r = call("POST", "/plugins/radar/upload", "alice", {"--data-binary", "@" + ten});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsedJSON(r.body).at("size"), int64_t{10 << 20});
  // sha256sum prints 64 hex digits and then the file name, so just the first 64 characters are
  // compared.
  EXPECT_EQ(std::string(parsedJSON(r.body).at("sha256").as_string()), sha.out.substr(0, 64));

  // Over the upload limit: 413 and the plugin sees nothing.
  auto [now, st] = srv_->UpdateConfig([](Config& c) {
    // The limit is changed on the running server, so the next request has to be held to 1 MiB
    // without a restart. The file sent is 2 MiB.
    c.limits.maxUploadMB = 1;
    return Ok();
  });
  ASSERT_TRUE(st);
  const std::string two = (fs::path(root_) / "two.bin").string();
  fs::resize_file((std::ofstream(two), two), 2 << 20);
  r = call("POST", "/plugins/radar/toolarge", "alice", {"--data-binary", "@" + two});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "request body too large");
  // The name "toolarge" appears in no other request, so its absence from the log shows that the
  // plugin was not even contacted with part of the body.
  EXPECT_EQ(requestsSeen("Radar").find("toolarge"), std::string::npos);

  // An adminOnly plugin: the guard's 403 for alice, and no page for her.
  EXPECT_EQ(call("GET", "/plugins/boss/", "alice").status, 403);
  EXPECT_EQ(call("GET", "/plugins/boss/", "admin").status, 200);
  r = call("GET", "/api/plugin-pages", "alice");
  ASSERT_EQ(r.status, 200);
  // Radar's manifest names no page, so its own name stands in, and the missing description becomes
  // an empty text. Boss is absent, not listed as forbidden.
  EXPECT_EQ(
      parsedJSON(r.body),
      parsedJSON(R"([{"name": "Radar", "page": "Radar", "url": "/plugins/Radar/", "description": ""}])"));
  r = call("GET", "/api/plugin-pages", "admin");
  EXPECT_EQ(parsedJSON(r.body).as_array().size(), 2u);
  // Boss comes second, as in the configuration; sorting by name would put it first.
  EXPECT_EQ(parsedJSON(r.body).as_array()[1].at("page"), "Boss page");
}

TEST_F(PluginProxy, FailuresAnswerPlainly) {
  // Each plugin fails at a different stage: Radar is disabled, Plain does not ask for HTTP, Deaf
  // runs without listening, Quit exits at once, Silent accepts and says nothing, and Garbage
  // answers with other bytes.
  writeConfig(plugin("Radar", "echo.py", R"({"http": true})", false) + ", " +
              plugin("Plain", "deaf.py", R"({})") + ", " + plugin("Deaf", "deaf.py", R"({"http": true})") +
              ", " + plugin("Quit", "quit.py", R"({"http": true})") + ", " +
              plugin("Silent", "silent.py", R"({"http": true})") + ", " +
              plugin("Garbage", "garbage.py", R"({"http": true})"));
  start();
  // The answer limit is cut to 1.5 seconds so that the silent plugin's requests end quickly.
  srv_->Plugins().web().limits.answer = 1500ms;
  // A disabled plugin, an unknown name and a plugin without a web part give the same 404 before
  // any sign-in, so the answer does not reveal which of them it was.
  for (std::string path : {"/plugins/radar/", "/plugins/nothere/", "/plugins/plain/"}) {
    auto r = call("GET", path, "nobody");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found") << path;
  }
  // Waiting to start again: 503 before any sign-in.
  EXPECT_TRUE(kelb::testing::PollUntil(
      [&] {
        // Being in the restarting state is not enough. The next start must also lie more than a
        // second ahead, or the plugin could be launched while the request below is on its way.
        for (const auto& s : srv_->Plugins().manager()->status()) {
          if (s.cfg.name == "Quit" && s.state == "restarting" &&
              s.nextStart > std::chrono::system_clock::now() + 1s)
            return true;
        }
        return false;
      },
      60s));
  auto r = call("GET", "/plugins/quit/", "nobody");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(parsedJSON(r.body), parsedJSON(R"({"error": "the plugin is not running"})"));
  // Running but not listening.
  EXPECT_TRUE(
      kelb::testing::PollUntil([&] { return !srv_->Plugins().manager()->httpAddr("Deaf").empty(); }, 60s));
  // A non-empty address says that the plugin is meant to be running, not that it listens. That is
  // why this part does not use waitRunning, which would run into its time limit here.
  r = call("GET", "/plugins/deaf/", "alice");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parsedJSON(r.body), parsedJSON(R"({"error": "the plugin did not answer"})"));
  // Answering with something that is not HTTP.
  EXPECT_TRUE(
      kelb::testing::PollUntil([&] { return !srv_->Plugins().manager()->httpAddr("Garbage").empty(); }, 60s));
  EXPECT_TRUE(kelb::testing::PollUntil(
      [&] {
        const std::string addr = srv_->Plugins().manager()->httpAddr("Garbage");
        // The port is the part after the last colon. The probe is a raw exchange, as the reply is
        // not HTTP, and it makes sure the plugin really listens; otherwise the 502 below could
        // come from a refused connection and prove nothing about the garbage.
        return rawExchange(std::stoi(addr.substr(addr.rfind(':') + 1)), "GET / HTTP/1.0\r\n\r\n", 2s)
            .starts_with("this is not http");
      },
      60s));
  r = call("GET", "/plugins/garbage/", "alice");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parsedJSON(r.body), parsedJSON(R"({"error": "the plugin did not answer"})"));
  // Never answering: each of many requests gets 502 after the answer limit,
  // and the rest of the server keeps answering meanwhile.
  EXPECT_TRUE(
      kelb::testing::PollUntil([&] { return !srv_->Plugins().manager()->httpAddr("Silent").empty(); }, 60s));
  // The 40 requests must overlap, so each gets its own thread. Without the async policy they could
  // be deferred until get() and run one after another.
  std::vector<std::future<CurlResult>> waiting;
  for (int i = 0; i < 40; ++i)
    waiting.push_back(
        std::async(std::launch::async, [&] { return call("GET", "/plugins/silent/x", "alice"); }));
  // These run while the slow requests are held. If waiting for a plugin used up the server's
  // capacity, they would stall behind it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("GET", "/api/plugin-pages", "alice").status, 200);
  for (auto& f : waiting) {
    // get() blocks until that request is finished, so every thread is done before the server is
    // stopped.
    auto w = f.get();
    EXPECT_EQ(w.status, 502);
  }
}

TEST_F(PluginProxy, AnswersStreamAndSocketsRelay) {
  writeConfig(plugin("Radar", "echo.py", R"({"http": true})") + ", " +
              plugin("Socket", "ws.py", R"({"http": true})"));
  start();
  waitRunning("Radar");
  // The first chunk arrives while the plugin still holds back the second.
  kelb::testing::Proc c("/usr/bin/curl", {"-sN", "-u", "alice:alice-pass-1",
                                          fmt::format("http://127.0.0.1:{}/plugins/radar/stream", http_)});
  // -N turns off curl's own buffering, which could otherwise hide the first chunk. The plugin
  // waits up to 1000 times 0.02 seconds for "go", about 20 seconds, so a proxy that collected the
  // whole answer first would not show "first" in good time.
  ASSERT_TRUE(c.WaitFor("first", 20s)) << c.out << c.err;
  EXPECT_EQ(c.out.find("second"), std::string::npos);
  // The file goes to the data folder, spelled as in the configuration, and releases the second
  // chunk.
  std::ofstream(fs::path(root_) / "plugins" / "Radar" / "go") << "go";
  EXPECT_EQ(c.Wait(20s), 0);
  // The output is the two texts alone: the chunk sizes belong to the transfer and must not turn up
  // in the body.
  EXPECT_EQ(c.out, "first\nsecond\n");

  waitRunning("Socket");
  kelb::testing::Proc ws("/usr/bin/python3",
                         {(fs::path(root_) / "client.py").string(),
                          fmt::format("ws://127.0.0.1:{}/plugins/socket/ws", http_), "alice:alice-pass-1"});
  EXPECT_EQ(ws.Wait(20s), 0) << ws.err;
  // The text came back as text and the bytes 00 01 ff unchanged, shown in hex. Either one arriving
  // in the wrong type would change this line or fail the script.
  EXPECT_EQ(ws.out, "echo hello 0001ff\n");
  // Without sign-in the upgrade is refused.
  kelb::testing::Proc denied("/usr/bin/python3",
                             {(fs::path(root_) / "client.py").string(),
                              fmt::format("ws://127.0.0.1:{}/plugins/socket/ws", http_), "alice:wrong"});
  // A wrong password has to stop the handshake itself: the client cannot connect, exits with an
  // error and names the 401 in its trace.
  EXPECT_NE(denied.Wait(20s), 0);
  EXPECT_NE(denied.err.find("401"), std::string::npos) << denied.err;
}

}  // namespace
}  // namespace kelb::server::test
