// Connection help and onboarding on a running server: addresses and
// connection strings, enrollment codes, QR images (read back with zbarimg),
// connection packages (listed with unzip), one-time download links over the
// enrollment port, and the CA and truststore files (read with openssl).
#include <regex>
#include <set>

#include <boost/json/serialize.hpp>

#include "fixture.hpp"
#include "json/time.hpp"
#include "pki/pki.hpp"
#include "server/frame/config_net.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server::test {
namespace {

// Runs a real server on its own free TLS and enrollment ports, calls its HTTP API with curl, and
// compares the answers with the server's in-process state and with what outside tools read back.
// Each test begins with StartOn, since srv_ is used by nearly every helper after it. JSON replies
// go through object() and then str(); QR images go from SVG to PNG to text. Checks that something
// was or was not created take a snapshot first (tokenIDs, certs) and compare it after the
// requests. Config edits made through ports() and trustLoopback() act on the running server, so
// the order of steps within a test matters.
class Onboarding : public DashboardTest {
 protected:
  // Only picks the port numbers. The server starts later, in StartOn, so that a test can add its
  // own settings and still know the ports for its expected strings.
  void SetUp() override {
    tls_ = kelb::testing::FreePort();
    enroll_ = kelb::testing::FreePort();
  }
  // Splices raw JSON into the config: extra lands right after the ports object, so it must be
  // empty or begin with a comma. The doubled braces are fmt escapes; ports 5001 and 5002 give ,
  // "ports": {"tls": 5001, "enroll": 5002}.
  void StartOn(const std::string& extra = "") {
    Start(fmt::format(R"(, "ports": {{"tls": {}, "enroll": {}}}{})", tls_, enroll_, extra));
  }
  // Names this machine as the reverse proxy whose forwarded headers count.
  void trustLoopback() {
    auto [cfg, st] = srv_->UpdateConfig([&](Config& c) {
      c.web.trustedProxies = {"127.0.0.1", "::1"};
      return Ok();
    });
    // ASSERT leaves only this helper, not the test that called it; the failure is recorded and the
    // caller runs on.
    ASSERT_TRUE(st) << st.error().message();
  }
  // Edits the ports of the running server's config. Tests call it between requests to see that
  // addresses are worked out from the current config each time, not once at start.
  void ports(const std::function<void(Ports&)>& fn) {
    auto [cfg, st] = srv_->UpdateConfig([&](Config& c) {
      fn(c.ports);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  // A reply that is no JSON object becomes an empty one, so the str() checks that follow report
  // "<missing>" instead of throwing. Direct o.at() calls still throw on an absent key.
  boost::json::object object(const CurlResult& r) {
    auto v = parse(r);
    return v.is_object() ? v.as_object() : boost::json::object();
  }
  // An absent key and a value that is no string both give "<missing>", which keeps them apart from
  // the empty string the API sends for an address whose port is off.
  static std::string str(const boost::json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string("<missing>");
  }
  // Always signs in as alice. The query must bring its own "?", and extra holds further curl
  // arguments such as headers.
  CurlResult connect(const std::string& query = "", std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-u", creds("alice")};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url("/api/connect" + query));
    return curl(args);
  }
  // Fits bodies that Boost.JSON can hold. Tests that need malformed JSON or numbers beyond 64 bits
  // call send() with their own text.
  CurlResult post(const std::string& user, std::string_view path, const boost::json::object& body) {
    return send(user, "POST", path, boost::json::serialize(body));
  }
  // The text of a QR code image.
  std::string decode(const std::string& png) {
    // With --raw zbarimg prints the content without its "QR-Code:" prefix. A failure is returned
    // as text, so the caller's comparison fails and shows the reason.
    auto r = sh("(zbarimg --raw -q " + png + " 2>/dev/null)");
    if (r.status != 0) return "<zbarimg failed: " + r.out + ">";
    // zbarimg ends its output with a newline that is not part of the code. Just one is removed, so
    // a newline inside the data would survive.
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  // Rasterizes the SVG first, because zbarimg is given a bitmap. Both file names are fixed and
  // overwritten by each call.
  std::string decodeSVG(const std::string& svg) {
    const std::string in = file("qr.svg"), out = file("qr.png");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // rsvg-convert opens it.
    std::ofstream(in, std::ios::trunc) << svg;
    auto r = sh("rsvg-convert -o " + out + " " + in);
    if (r.status != 0) return "<rsvg-convert failed: " + r.out + ">";
    return decode(out);
  }
  // A snapshot for newToken() and for whole-set comparisons; equal sets mean that no token was
  // added or removed in between.
  std::set<std::string> tokenIDs() {
    std::set<std::string> ids;
    for (const auto& t : srv_->Directory().Tokens()) ids.insert(t.id);
    return ids;
  }
  // Returns a copy of the first token whose id is not in the snapshot. Take the snapshot right
  // before the request: with several new tokens, which one comes back depends on the directory's
  // order.
  std::optional<Token> newToken(const std::set<std::string>& before) {
    for (const auto& t : srv_->Directory().Tokens()) {
      if (!before.count(t.id)) return t;
    }
    return std::nullopt;
  }
  // The user must exist, as the lookup result is dereferenced unchecked.
  size_t certs(const std::string& user) { return srv_->Directory().User(user)->certs.size(); }
  // The enrollment port's URL of a path (TLS; curl -k for the server's own certificate).
  std::string secure(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", enroll_, path);
  }
  // Certificate packages need this way in, as the plain HTTP port answers them with 403.
  CurlResult getTLS(const std::string& user, std::string_view path) {
    return curl({"-k", "-u", creds(user), secure(path)});
  }
  // A download of a link with curl (TLS of the server's own certificate).
  CurlResult download(const std::string& link, const std::string& out = "") {
    // No user is sent: the token in the link is all that entitles the caller to the file.
    auto r = curl({"-k", link});
    if (!out.empty()) save(r, out);
    return r;
  }
  // The body of a reply as a file.
  static void save(const CurlResult& r, const std::string& path) {
    // Binary mode and truncation keep the file byte for byte equal to the reply, whatever an
    // earlier call left there.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << r.body;
  }
  // Seconds from now until the given time. A string that does not parse gives -1, which lies far
  // outside the ranges the tests accept, the smallest being 30 minutes give or take two.
  static std::chrono::seconds fromNow(const std::string& rfc3339) {
    auto t = json::ParseRFC3339(rfc3339);
    if (!t) return std::chrono::seconds(-1);
    return std::chrono::seconds(t->unix_seconds - std::time(nullptr));
  }

  int tls_ = 0, enroll_ = 0;
};

TEST_F(Onboarding, ConnectHostsAndConnectionStrings) {
  // The extra names deliberately hold the ACME domain twice (other case, padded with spaces), an
  // empty entry, the server's own address and one padded new name.
  StartOn(R"(, "name": "Ops, North", "acmeDomain": "tak.example.org",
             "extraNames": ["Tak.Example.org", " tak.example.org ", "", "127.0.0.1", " alt.example.org "])");
  auto r = connect();
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = object(r);
  EXPECT_EQ(str(o, "name"), "Ops, North");
  EXPECT_EQ(str(o, "host"), "127.0.0.1");
  // The order counts: configured address, ACME domain, extra names, then local addresses. Of the
  // five extra names only the last adds an entry, trimmed: two equal the ACME domain once case and
  // spaces are ignored, one is empty, and one is the address already listed first.
  std::vector<std::string> want{"127.0.0.1", "tak.example.org", "alt.example.org"};
  // Depends on the machine, so the expected list is built at run time with the same rule: a local
  // address already listed is not repeated.
  for (const auto& ip : LocalIPs()) {
    if (std::find(want.begin(), want.end(), ip) == want.end()) want.push_back(ip);
  }
  std::vector<std::string> hosts;
  for (const auto& h : o.at("hosts").as_array()) hosts.emplace_back(h.as_string());
  EXPECT_EQ(hosts, want);

  // Commas separate the fields of this string, so the one in the name turns into a space: "Ops,
  // North" becomes "Ops  North" with two spaces, and the host stays the second field.
  EXPECT_EQ(str(o, "itak"), fmt::format("Ops  North,127.0.0.1,{},SSL", tls_));
  EXPECT_EQ(str(o, "itakTcp"), fmt::format("Ops  North,127.0.0.1,{},TCP", tcp_));
  EXPECT_EQ(str(o, "tlsConnect"), fmt::format("127.0.0.1:{}:ssl", tls_));
  EXPECT_EQ(str(o, "tcpConnect"), fmt::format("127.0.0.1:{}:tcp", tcp_));
  EXPECT_EQ(str(o, "enrollUrl"), fmt::format("https://127.0.0.1:{}", enroll_));
  EXPECT_EQ(str(o, "dashboardUrl"), fmt::format("https://127.0.0.1:{}/", enroll_));
  EXPECT_EQ(str(o, "websocketUrl"), "") << "the WebSocket port is off";
  EXPECT_EQ(str(o, "caFingerprint"), pki::Fingerprint(srv_->PKI()->CA().Cert));
  EXPECT_EQ(str(o, "truststorePassword"), srv_->Config()->certificates.password);
  EXPECT_FALSE(o.at("enrollTrusted").as_bool());
  EXPECT_EQ(o.at("ports").as_object().at("tls").as_int64(), tls_);

  // An IPv6 literal: brackets in URLs, none in connection strings.
  auto v6 = object(connect("?host=2001:db8::1"));
  EXPECT_EQ(str(v6, "host"), "2001:db8::1");
  EXPECT_EQ(str(v6, "enrollUrl"), fmt::format("https://[2001:db8::1]:{}", enroll_));
  EXPECT_EQ(str(v6, "tlsConnect"), fmt::format("2001:db8::1:{}:ssl", tls_));
  EXPECT_FALSE(v6.at("enrollTrusted").as_bool());

  // The second TCP port stands in for the first; the WebSocket URL follows a TLS proxy.
  ports([](Ports& p) {
    // Zero means off.
    p.tcp = 0;
    p.tcpAlt = 8088;
    p.websocket = 8090;
  });
  o = object(connect());
  EXPECT_EQ(str(o, "tcpConnect"), "127.0.0.1:8088:tcp");
  EXPECT_EQ(str(o, "itakTcp"), "Ops  North,127.0.0.1,8088,TCP");
  EXPECT_EQ(str(o, "websocketUrl"), "ws://127.0.0.1:8090/");
  // Only a trusted proxy's word counts.
  EXPECT_EQ(str(object(connect("", {"-H", "X-Forwarded-Proto: HTTPS"})), "websocketUrl"),
            "ws://127.0.0.1:8090/");
  // The same header was sent just before and ignored. Only the trust setting changes between the
  // two requests, so it alone explains the new answer.
  trustLoopback();
  // Behind the proxy the scheme becomes wss and port 8090 disappears, since clients then connect
  // to the proxy's address. The header value is matched without regard to case.
  EXPECT_EQ(str(object(connect("", {"-H", "X-Forwarded-Proto: HTTPS"})), "websocketUrl"), "wss://127.0.0.1/");
  // Asking for another host than the default keeps the direct ws address with its port, even
  // though the proxy's header is now believed.
  EXPECT_EQ(str(object(connect("?host=tak.example.org", {"-H", "X-Forwarded-Proto: HTTPS"})), "websocketUrl"),
            "ws://tak.example.org:8090/");

  // A port that is off gives no connection string or address.
  ports([](Ports& p) { p.tcp = p.tcpAlt = p.tls = p.enroll = p.websocket = 0; });
  // The keys must still be present with empty values; a dropped key would read as "<missing>" and
  // fail the comparison.
  o = object(connect());
  for (const char* key :
       {"itak", "itakTcp", "tlsConnect", "tcpConnect", "enrollUrl", "dashboardUrl", "websocketUrl"})
    EXPECT_EQ(str(o, key), "") << key;
}

// Sends every bad host to all four endpoints that accept one, then checks that none of the
// requests left a code, certificate or link behind.
TEST_F(Onboarding, HostsThatAreNoHostAreRefusedEverywhere) {
  StartOn();
  // Most of these would change the meaning of a URL or a comma-separated connection string. The
  // control character's literal is split because a hex escape takes all hex digits after it:
  // "\x01b" would be the single byte 0x1b. 254 characters is one more than a DNS name may have,
  // and brackets belong to URLs, not to the host itself.
  const std::vector<std::string> bad = {"a/b",
                                        "alice@host",
                                        "a?b",
                                        "a#b",
                                        "a,b",
                                        "a b",
                                        "a\x01"
                                        "b",
                                        std::string(254, 'a'),
                                        "[::1]"};
  const auto tokens = tokenIDs();
  const size_t aliceCerts = certs("alice");
  for (const std::string& h : bad) {
    // With --get, curl moves the encoded data into the query, so characters such as "#" and "?"
    // reach the server as part of the host value.
    auto c = curl({"-u", creds("alice"), "--get", "--data-urlencode", "host=" + h, url("/api/connect")});
    EXPECT_EQ(c.status, 400) << h;
    EXPECT_EQ(str(object(c), "error"), "host must be a host name or an IP address") << h;
    auto e = post("alice", "/api/connect/enroll", {{"host", h}});
    EXPECT_EQ(e.status, 400) << h;
    EXPECT_EQ(str(object(e), "error"), "host must be a host name or an IP address") << h;
    // Sent over TLS, so that the 400 comes from the host check; on the plain port this package
    // type would be refused with 403 anyway.
    auto p =
        curl({"-k", "-u", creds("alice"), "--get", "--data-urlencode", "host=" + h, secure("/api/package")});
    EXPECT_EQ(p.status, 400) << h;
    auto l = post("alice", "/api/package/link", {{"host", h}});
    EXPECT_EQ(l.status, 400) << h;
    EXPECT_EQ(str(object(l), "error"), "host must be a host name or an IP address") << h;
  }
  EXPECT_EQ(tokenIDs(), tokens) << "no enrollment code was made";
  EXPECT_EQ(certs("alice"), aliceCerts) << "no certificate was issued";
  // Absolute zero works here because the server is fresh and no valid link request was made in
  // this test.
  EXPECT_EQ(srv_->DashboardAPI().linkCount(), 0u) << "no link was made";
}

TEST_F(Onboarding, EnrollmentCodes) {
  StartOn();
  // Must come before the request, or newToken() could not tell the new code from older ones.
  auto before = tokenIDs();
  auto r = post("alice", "/api/connect/enroll", {});
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = object(r);
  EXPECT_EQ(str(o, "user"), "alice");
  const std::string code = str(o, "token");
  // Four groups of four, as in "abcd-efgh-jkmn-pq23". The alphabet leaves out i, l, o, 0 and 1,
  // which are easily misread when typed by hand.
  EXPECT_TRUE(std::regex_match(code, std::regex("[a-hjkmnp-z2-9]{4}(-[a-hjkmnp-z2-9]{4}){3}"))) << code;
  // The reply is what the user sees; the directory entry is what decides later use. Both are
  // checked so that they cannot drift apart.
  auto tok = newToken(before);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->kind, "enroll");
  EXPECT_EQ(tok->user, "alice");
  EXPECT_EQ(tok->maxUses, 1);  // one-time, as the page says
  EXPECT_EQ(o.at("uses"), boost::json::value(1));
  EXPECT_EQ(tok->expires - tok->created, std::chrono::hours(24));
  EXPECT_EQ(str(o, "expires"), RFC3339Time(tok->expires.ToSys()));
  EXPECT_EQ(str(o, "itak"), fmt::format("Test <&> Server,127.0.0.1,{},SSL", tls_));
  // Finding the prefix at position 0, with the search limited to that position, is a starts-with
  // test.
  EXPECT_EQ(str(o, "atak").rfind("tak://com.atakmap.app/enroll?", 0), 0u) << str(o, "atak");
  EXPECT_NE(str(o, "atak").find(code), std::string::npos);
  // Reading the image back proves that the code holds exactly the link shown as text.
  EXPECT_EQ(decodeSVG(str(o, "atakQR")), str(o, "atak"));
  EXPECT_EQ(decodeSVG(str(o, "itakQR")), str(o, "itak"));

  // Lifetimes outside 1 to 720 hours become 24; uses from 1 to 1000, the
  // answer saying how many.
  struct Case {
    // Kept as text and pasted into the body unquoted, since the last row does not fit any 64-bit
    // integer.
    std::string hours, uses;
    std::int64_t wantHours, wantUses;
  };
  // The two fields treat excess differently: hours fall back to the default, while uses move to
  // the nearest limit. So 9223372036854775807 gives 24 hours but 1000 uses, and -4 uses becomes 1.
  // 720 and 1000 are the highest values accepted unchanged.
  const std::vector<Case> cases = {
      {"0", "3", 24, 3},
      {"721", "-4", 24, 1},
      {"-5", "1", 24, 1},
      {"720", "0", 720, 1},
      {"1", "1000", 1, 1000},
      {"9223372036854775807", "9223372036854775807", 24, 1000},
      {"-9223372036854775808", "-9223372036854775808", 24, 1},
      {"99999999999999999999", "99999999999999999999", 24, 1000},
  };
  for (const Case& c : cases) {
    // Taken anew in each round, so that newToken() finds this round's code and not one from an
    // earlier row.
    before = tokenIDs();
    auto e = send("alice", "POST", "/api/connect/enroll",
                  fmt::format(R"({{"hours": {}, "uses": {}}})", c.hours, c.uses));
    ASSERT_EQ(e.status, 200) << c.hours << " " << e.body;
    auto t = newToken(before);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->expires - t->created, std::chrono::hours(c.wantHours)) << c.hours;
    EXPECT_EQ(t->maxUses, c.wantUses) << c.uses;
    EXPECT_EQ(object(e).at("uses"), boost::json::value(c.wantUses)) << c.uses;
  }

  // Only an administrator makes codes for someone else.
  auto other = post("alice", "/api/connect/enroll", {{"user", "bob"}});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(str(object(other), "error"), "you can only create enrollment codes for yourself");
  auto forBob = post("admin", "/api/connect/enroll", {{"user", "bob"}, {"host", "tak.example.org"}});
  ASSERT_EQ(forBob.status, 200) << forBob.body;
  EXPECT_EQ(str(object(forBob), "user"), "bob");
  EXPECT_NE(str(object(forBob), "atak").find("tak.example.org"), std::string::npos);
  // Even an administrator needs an existing user; the answer is 400, not 403.
  auto nobody = post("admin", "/api/connect/enroll", {{"user", "nobody"}});
  EXPECT_EQ(nobody.status, 400);
  EXPECT_EQ(str(object(nobody), "error"), "no such user");
  // Valid JSON that is not an object is refused as well.
  EXPECT_EQ(send("alice", "POST", "/api/connect/enroll", "[1]").status, 400);

  // No host asked and no configured address: the links carry an empty host.
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) {
    c.address.clear();
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  auto bare = post("alice", "/api/connect/enroll", {});
  ASSERT_EQ(bare.status, 200) << bare.body;
  auto b = object(bare);
  // The host field stays in place but empty, which leaves two commas in a row, so the port is
  // still the third field.
  EXPECT_EQ(str(b, "itak"), fmt::format("Test <&> Server,,{},SSL", tls_));
  // %3A is the encoded colon between host and port, so with no host the value starts with it
  // directly.
  EXPECT_TRUE(str(b, "atak").starts_with(fmt::format("tak://com.atakmap.app/enroll?host=%3A{}&token=", tls_)))
      << str(b, "atak");
  EXPECT_EQ(decodeSVG(str(b, "atakQR")), str(b, "atak"));
}

TEST_F(Onboarding, QRImages) {
  StartOn();
  // ASCII only: zbarimg guesses the character set of bytes beyond it.
  const std::string data = "name,host.example.org,8089,SSL & more: ?x=1#y %41 \"quoted\" <tag>";
  const std::string png = file("q.png");
  // curl encodes the percent sign as well, so the literal %41 must come back unchanged; decoding
  // the query twice would turn it into "A".
  auto r = curl({"-u", creds("alice"), "--get", "--data-urlencode", "data=" + data, "--data", "format=png",
                 url("/api/qr")});
  ASSERT_EQ(r.status, 200);
  save(r, png);
  EXPECT_EQ(r.headers["content-type"], "image/png");
  EXPECT_EQ(decode(png), data);

  // The format name is case-sensitive: "PNG" does not select PNG, and SVG comes back.
  auto svg = curl({"-u", creds("alice"), url("/api/qr?data=abc&format=PNG")});
  ASSERT_EQ(svg.status, 200);
  EXPECT_EQ(svg.headers["content-type"], "image/svg+xml");
  EXPECT_EQ(decodeSVG(svg.body), "abc");

  // The limit is inclusive: 2000 characters pass, 2001 do not. An empty value and a missing
  // parameter get the same error as one that is too long.
  EXPECT_EQ(curl({"-u", creds("alice"), url("/api/qr?data=" + std::string(2000, 'q'))}).status, 200);
  for (const std::string& q : {"?data=" + std::string(2001, 'q'), std::string("?data="), std::string()}) {
    auto bad = curl({"-u", creds("alice"), url("/api/qr" + q)});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(str(object(bad), "error"), "data parameter is required (up to 2000 characters)");
  }
}

TEST_F(Onboarding, Packages) {
  StartOn();
  // Both paths serve the same package, and without a type that is the one with a certificate.
  for (const char* path : {"/api/package", "/package"}) {
    const std::string zip = file("own.zip");
    // Removes the first round's archive, so the second round cannot be judged by it.
    fs::remove(zip);
    auto own = getTLS("alice", path);
    ASSERT_EQ(own.status, 200) << path;
    save(own, zip);
    EXPECT_EQ(own.headers["content-type"], "application/zip");
    EXPECT_TRUE(
        std::regex_match(own.headers["content-disposition"], std::regex(R"(attachment; filename=".+\.zip")")))
        << own.headers["content-disposition"];
    auto list = sh("unzip -l " + zip);
    EXPECT_EQ(list.status, 0) << list.out;
    EXPECT_NE(list.out.find("MANIFEST/manifest.xml"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(".p12"), std::string::npos) << list.out;
    // Unpacks in memory and compares checksums, which catches damaged content that a mere listing
    // would not show.
    EXPECT_EQ(sh("unzip -tq " + zip).status, 0);
  }
  // One certificate for each of the two downloads: a package is built with a new certificate
  // instead of reusing the last one.
  EXPECT_EQ(certs("alice"), 2u);

  auto foreign = getTLS("alice", "/api/package?type=cert&user=bob");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(str(object(foreign), "error"), "you can only download your own connection package");
  EXPECT_EQ(getTLS("alice", "/api/package?type=enroll&user=bob").status, 403);
  // This type carries no key, so alice may fetch it for bob and over plain HTTP, unlike the two
  // types refused just above.
  auto tcp = get("alice", "/api/package?type=tcp&user=bob");
  EXPECT_EQ(tcp.status, 200);
  EXPECT_EQ(tcp.headers["content-type"], "application/zip");
  auto unknown = get("alice", "/api/package?type=x");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(str(object(unknown), "error"), "unknown package type \"x\"");
  EXPECT_EQ(getTLS("admin", "/api/package?type=cert&user=bob").status, 200);
  EXPECT_EQ(getTLS("admin", "/api/package?type=cert&user=nobody").status, 400);
  EXPECT_EQ(curl({url("/api/package")}).status, 401);
}

// A package with a certificate holds its private key and the package
// password: the plain HTTP port never hands one out, whatever asks for it.
TEST_F(Onboarding, CertificatePackagesOnlyOverHTTPS) {
  StartOn();
  // Compared after the refusals, to show that the check comes before a certificate is issued.
  const size_t before = certs("alice");
  const std::string https = "connection packages with a certificate are only served over HTTPS";
  // Leaving out the type must not get around the rule, so the default is tested beside the
  // explicit one.
  for (const std::string& path : {"/api/package", "/package", "/api/package?type=cert"}) {
    auto r = get("alice", path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(str(object(r), "error"), https) << path;
  }
  // Administrators are bound by it too.
  EXPECT_EQ(get("admin", "/api/package?type=cert&user=bob").status, 403);
  EXPECT_EQ(certs("alice"), before) << "no certificate was issued for a refused package";
  // Behind a trusted TLS proxy the request did travel over TLS; any other
  // client's word for it counts for nothing.
  auto claimed = curl({"-u", creds("alice"), "-H", "X-Forwarded-Proto: https", url("/api/package")});
  EXPECT_EQ(claimed.status, 403) << claimed.body;
  trustLoopback();
  // Identical to the request refused above; only the trusted proxy setting has changed.
  auto proxied = curl({"-u", creds("alice"), "-H", "X-Forwarded-Proto: https", url("/api/package")});
  EXPECT_EQ(proxied.status, 200) << proxied.body;

  // What carries no key keeps working on the plain port.
  EXPECT_EQ(get("alice", "/api/package?type=tcp").status, 200);
  EXPECT_EQ(get("alice", "/api/package?type=enroll").status, 200);
  EXPECT_EQ(curl({url("/api/ca.pem")}).status, 200);
  EXPECT_EQ(curl({url("/api/truststore.p12")}).status, 200);

  // A one-time link to a certificate package typed with http is refused and
  // keeps its use for https.
  const std::string link = str(object(post("alice", "/api/package/link", {})), "url");
  // The link points at the enrollment port, so only its token is kept and put on the plain port's
  // address.
  const std::string token = link.substr(link.rfind('/') + 1);
  auto clear = curl({url("/dl/" + token)});
  EXPECT_EQ(clear.status, 403);
  // Links answer errors as plain text, not as the JSON object the API paths send.
  EXPECT_EQ(clear.body, https);
  // Shows that the refusal did not consume the link, although it allows a single download.
  EXPECT_EQ(download(link).status, 200);

  std::ifstream in(file("logs/kelb-tak.log"));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(
      log.find("connection package refused over plain HTTP type=cert user=alice by=alice remote=127.0.0.1"),
      std::string::npos)
      << log;
}

TEST_F(Onboarding, OneTimeLinks) {
  StartOn();
  auto r = post("alice", "/api/package/link", {});
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = object(r);
  const std::string link = str(o, "url");
  std::smatch m;
  // The token is 32 characters that need no escaping in a URL. The match keeps it in m[1], which
  // points into link, so link has to outlive m.
  ASSERT_TRUE(std::regex_match(
      link, m, std::regex(fmt::format(R"(https://127\.0\.0\.1:{}/dl/([A-Za-z0-9_-]{{32}}))", enroll_))))
      << link;
  // The download URL is itself a parameter here, so its colons and slashes must be
  // percent-encoded.
  EXPECT_EQ(str(o, "import"),
            fmt::format("tak://com.atakmap.app/import?url=https%3A%2F%2F127.0.0.1%3A{}%2Fdl%2F{}", enroll_,
                        m[1].str()));
  EXPECT_EQ(decodeSVG(str(o, "qr")), str(o, "import"));
  // Two minutes of tolerance cover slow machines and the time spent on the QR check before this
  // line.
  EXPECT_NEAR(fromNow(str(o, "expires")).count(), 30 * 60, 120);

  const std::string zip = file("link.zip");
  auto first = download(link, zip);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers["content-type"], "application/zip");
  EXPECT_EQ(sh("unzip -tq " + zip).status, 0);
  auto second = download(link);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, "this download link has expired or was already used");

  // Of twenty simultaneous downloads of one link exactly one gets the zip.
  const std::string race = str(object(post("alice", "/api/package/link", {{"type", "tcp"}})), "url");
  // --parallel-immediate opens connections at once instead of waiting to share one, so the
  // requests really compete. -w prints one status per line for the count below.
  std::string cmd = "curl -sk --parallel --parallel-immediate --parallel-max 20 -w '%{http_code}\\n'";
  // curl pairs each -o with one URL, so it is repeated for every transfer; otherwise bodies would
  // mix with the status lines.
  for (int i = 0; i < 20; ++i) cmd += " -o /dev/null " + race;
  auto codes = sh(cmd);
  int ok = 0, gone = 0;
  std::istringstream lines(codes.out);
  for (std::string line; std::getline(lines, line);) {
    if (line == "200") ok++;
    if (line == "404") gone++;
  }
  EXPECT_EQ(ok, 1) << codes.out;
  // 1 and 19 add up to all twenty, so no request ended in any other status.
  EXPECT_EQ(gone, 19) << codes.out;

  // Lifetimes outside 1 to 10080 minutes become 30.
  for (const auto& [minutes, want] : std::vector<std::pair<std::string, int>>{{"0", 30},
                                                                              {"10081", 30},
                                                                              {"10080", 10080},
                                                                              {"-9223372036854775808", 30},
                                                                              {"99999999999999999999", 30}}) {
    auto l = send("alice", "POST", "/api/package/link", fmt::format(R"({{"minutes": {}}})", minutes));
    ASSERT_EQ(l.status, 200) << minutes << l.body;
    // Compared in seconds: the longest lifetime, 10080 minutes, is 604800 seconds.
    EXPECT_NEAR(fromNow(str(object(l), "expires")).count(), want * 60, 120) << minutes;
  }

  // A link whose time has passed is gone.
  const std::string late = str(object(post("alice", "/api/package/link", {{"minutes", 1}})), "url");
  Dashboard& dash = srv_->DashboardAPI();
  // Moves the clock that links are checked against two minutes ahead, past this link's one minute,
  // so the test need not sleep.
  dash.linkClockShiftNs = std::chrono::nanoseconds(std::chrono::minutes(2)).count();
  EXPECT_EQ(download(late).status, 404);
  // Back to real time, so that the requests below are not judged by the shifted clock.
  dash.linkClockShiftNs = 0;

  // Broken or made-up tokens read nothing.
  for (const std::string& path :
       {std::string("/dl/"), "/dl/" + std::string(5000, 'a'), std::string("/dl/a%2Fb"),
        "/dl/" + std::string(32, 'A'), std::string("/dl/x/y")}) {
    auto bad = curl({"-k", fmt::format("https://127.0.0.1:{}{}", enroll_, path)});
    EXPECT_EQ(bad.status, 404) << path;
    // A made-up token gets the same status and text as a used one, so the answer does not tell
    // which tokens ever existed.
    EXPECT_EQ(bad.body, "this download link has expired or was already used") << path;
  }
}

TEST_F(Onboarding, LinkRulesPortsAndFailures) {
  StartOn();
  // Asking for a plain link is not an error for a certificate package; the wish is ignored and the
  // link stays HTTPS.
  auto plainCert = object(post("alice", "/api/package/link", {{"plain", true}}));
  EXPECT_EQ(str(plainCert, "url").rfind(fmt::format("https://127.0.0.1:{}/dl/", enroll_), 0), 0u)
      << "a certificate package never travels in clear: " << str(plainCert, "url");
  auto plainTCP = object(post("alice", "/api/package/link", {{"type", "tcp"}, {"plain", true}}));
  const std::string httpLink = str(plainTCP, "url");
  EXPECT_EQ(httpLink.rfind(fmt::format("http://127.0.0.1:{}/dl/", http_), 0), 0u) << httpLink;
  EXPECT_EQ(curl({httpLink}).status, 200);

  // Stricter than the direct download: alice may fetch bob's tcp package herself, but not create a
  // link for him.
  auto other = post("alice", "/api/package/link", {{"type", "tcp"}, {"user", "bob"}});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(str(object(other), "error"), "you can only create links for yourself");
  auto unknown = post("alice", "/api/package/link", {{"type", "x"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(str(object(unknown), "error"), "unknown package type \"x\"");

  // A build that fails gives the use back.
  auto made = object(post("admin", "/api/package/link", {{"user", "bob"}}));
  const std::string bobLink = str(made, "url");
  // Deleting the user after the link was made is what makes the build fail at download time.
  ASSERT_TRUE(srv_->Directory().DeleteUser("bob").status);
  auto failed = download(bobLink);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "no such user");
  // A spent link would answer 404; a second 500 shows that the use was returned after the first
  // failure.
  EXPECT_EQ(download(bobLink).status, 500) << "still usable";
  ASSERT_TRUE(srv_->Directory().AddUser("bob", "bob-pass-1", false, {"A"}));
  // Once the user exists again the same link works, and this successful download finally spends
  // it.
  EXPECT_EQ(download(bobLink).status, 200);
  EXPECT_EQ(download(bobLink).status, 404);

  // At most 100 live links per user.
  Dashboard& dash = srv_->DashboardAPI();
  // Calls the dashboard directly to save a hundred curl runs. It stops at the first refusal; the
  // bound of 200 only ends the loop should no limit ever apply.
  for (size_t n = 0; dash.linkCount() < 200 && n < 200; ++n) {
    auto l = dash.packageLink("tcp", "carol", "", 30, false);
    if (!l) {
      EXPECT_EQ(l.error().status, 429);
      break;
    }
  }
  auto full = post("carol", "/api/package/link", {{"type", "tcp"}});
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(str(object(full), "error"), "too many open download links; wait for some to expire or use them");
  EXPECT_EQ(post("alice", "/api/package/link", {{"type", "tcp"}}).status, 200) << "others are not affected";

  // The HTTPS port stands in for the enrollment port; with neither there is no link.
  ports([](Ports& p) {
    p.enroll = 0;
    p.https = 8443;
  });
  // Only the text of the link is checked; nothing connects to port 8443.
  EXPECT_EQ(str(object(post("alice", "/api/package/link", {})), "url").rfind("https://127.0.0.1:8443/dl/", 0),
            0u);
  // The enrollment port is still off from the step before, so now neither is left.
  ports([](Ports& p) { p.https = 0; });
  auto none = post("alice", "/api/package/link", {});
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(str(object(none), "error"), "turn on the enrollment or HTTPS port first");
}

TEST_F(Onboarding, CAAndTrustStoreWithoutSignIn) {
  StartOn();
  const std::string pem = file("ca.pem");
  auto ca = curl({url("/api/ca.pem")});
  ASSERT_EQ(ca.status, 200);
  save(ca, pem);
  EXPECT_EQ(ca.headers["content-type"], "application/x-pem-file");
  EXPECT_EQ(ca.headers["content-disposition"], "attachment; filename=\"kelb-tak-ca.pem\"");
  std::ifstream in(pem);
  // The download must equal the CA's PEM exactly, without extra text or a changed line ending.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), srv_->PKI()->CA().Cert.PEM());

  const std::string p12 = file("trust.p12");
  auto ts = curl({url("/api/truststore.p12")});
  ASSERT_EQ(ts.status, 200);
  save(ts, p12);
  EXPECT_EQ(ts.headers["content-type"], "application/x-pkcs12");
  EXPECT_EQ(ts.headers["content-disposition"], "attachment; filename=\"kelb-tak-truststore.p12\"");
  const std::string pass = srv_->Config()->certificates.password;
  // The password comes from the config, the same value /api/connect reports. -nokeys prints
  // certificates only.
  auto out = sh("openssl pkcs12 -in " + p12 + " -passin pass:" + pass + " -nokeys");
  // OpenSSL 3 reads containers with older ciphers only with -legacy, while earlier releases do not
  // know the option, so it is a second attempt.
  if (out.status != 0) out = sh("openssl pkcs12 -legacy -in " + p12 + " -passin pass:" + pass + " -nokeys");
  ASSERT_EQ(out.status, 0) << out.out;
  size_t count = 0;
  // The increment steps past the match just found; without it, find would return the same position
  // forever.
  for (size_t at = 0; (at = out.out.find("BEGIN CERTIFICATE", at)) != std::string::npos; ++at) ++count;
  // A truststore holds the CA alone.
  EXPECT_EQ(count, 1u) << out.out;
  EXPECT_NE(out.out.find("friendlyName: kelb-tak-ca"), std::string::npos) << out.out;
  const std::string written = file("from-p12.pem");
  std::ofstream(written) << out.out;
  // The file also contains the attribute lines printed by pkcs12; x509 skips text before the BEGIN
  // line. Fingerprints are compared because the surrounding text differs.
  auto a = sh("openssl x509 -in " + written + " -noout -fingerprint -sha256");
  auto b = sh("openssl x509 -in " + pem + " -noout -fingerprint -sha256");
  EXPECT_EQ(a.out, b.out);
}

}  // namespace
}  // namespace kelb::server::test
