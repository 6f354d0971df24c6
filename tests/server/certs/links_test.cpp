// Server link codes between two servers in one process, A inviting and B
// joining, each with its own data directory and loopback ports.
#include <sys/stat.h>

#include "fixture.hpp"
#include "server/certs/links.hpp"
#include "server/federation/peer_manager.hpp"

namespace kelb::server::test {
namespace {

using kelb::testing::TakClient;

// Runs two servers side by side: srv_ from the base class invites, and b_, built here, joins. A
// test posts to A's invite route, takes the code out of the reply and hands it through joinBody to
// B's join route. What B then holds as a peer, with its files on disk, is checked against what A
// stored for the account. A must be up before B is made, and TearDown goes the other way.
class LinkServers : public CertServer {
 protected:
  void SetUp() override {
    CertServer::SetUp();
    rootB_ = kelb::testing::TempDir("kelb-link-b");
    httpB_ = kelb::testing::FreePort();
    // B opens only a TLS and an HTTP port. The TLS port is picked inside this call and kept in no
    // member, so a test that needs it reads it back from B's configuration.
    writeFile(fs::path(rootB_) / "config.json",
              fmt::format(R"({{"name": "Field HQ", "address": "127.0.0.1", "mesh": {{"enabled": false}},
                "ports": {{"tcp": 0, "tcpAlt": 0, "tls": {}, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                           "websocket": 0, "api": 0}}}})",
                          kelb::testing::FreePort(), httpB_));
    auto b = Server::New(rootB_);
    ASSERT_TRUE(b) << b.error().message();
    b_ = std::move(*b);
    // B gets the same administrator password as A, which lets call() use one fixed password for
    // both servers.
    auto admin = b_->EnsureAdmin("admin-pass-1");
    ASSERT_TRUE(admin);
    adminB_ = admin->user;
    ASSERT_TRUE(b_->Start());
  }
  void TearDown() override {
    // b_ is still null when SetUp stopped at an earlier assertion. The server is stopped and
    // destroyed before its directory is removed.
    if (b_) b_->Stop();
    b_.reset();
    fs::remove_all(rootB_);
    CertServer::TearDown();
  }
  // Posts JSON as the given user, always with the password admin-pass-1. The body goes through a
  // file in A's directory, so its size and quoting never touch the command line. Each call
  // overwrites that file, so calls must follow one another.
  CurlResult call(int port, const std::string& admin, const std::string& route, const std::string& body) {
    writeFile(path("link-body.json"), body);
    return curl({"-u", admin + ":admin-pass-1", "-H", "Content-Type: application/json", "--data-binary",
                 "@" + path("link-body.json"), fmt::format("http://127.0.0.1:{}{}", port, route)});
  }
  CurlResult invite(const std::string& body) { return call(http_, admin_, "/api/links/invite", body); }
  CurlResult join(const std::string& body) { return call(httpB_, adminB_, "/api/links/join", body); }
  // The name is left empty, so B settles the link's name itself and tests read it from the reply.
  static std::string joinBody(const std::string& code) {
    return bj::serialize(bj::object{{"code", code}, {"name", ""}, {"groups", bj::array{"blue"}}});
  }

  std::string rootB_, adminB_;
  int httpB_ = 0;
  std::unique_ptr<Server> b_;
};

// Follows one code through its whole life: made by A, joined by B, used to sign in, refused a
// second time, and dead once the account is deleted.
TEST_F(LinkServers, InviteAndJoinGiveBACertificateThatASTLSPortAccepts) {
  auto res = invite(R"({"name": "field", "groups": ["blue"]})");
  ASSERT_EQ(res.status, 200) << res.body;
  // Whoever holds the code can join with it, so the reply must not stay in a cache.
  EXPECT_EQ(res.headers["cache-control"], "no-store");
  auto v = parseJSON(res.body).as_object();
  std::string code(v.at("code").as_string());
  EXPECT_TRUE(code.starts_with("kelb-tak-link:"));
  EXPECT_EQ(v.at("user").as_string(), "field");
  EXPECT_EQ(v.at("url").as_string(), fmt::format("tls://127.0.0.1:{}", tls_));
  auto u = srv_->Directory().User("field");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->link);
  // The account has no password hash; what it signs in with is the certificate recorded below with
  // source "link".
  EXPECT_TRUE(u->hash.empty());
  // The one groups list of the invitation fills both directions of the account.
  EXPECT_EQ(u->in, std::vector<std::string>{"blue"});
  EXPECT_EQ(u->out, std::vector<std::string>{"blue"});
  ASSERT_EQ(u->certs.size(), 1u);
  EXPECT_EQ(u->certs[0].source, "link");
  auto parsed = ParseLinkCode(code);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(RFC3339Time(parsed->expires.ToSys()), std::string(v.at("expires").as_string()));
  // The prefix "kelb-tak-link:" is 14 characters long, so this takes the first 40 characters of
  // the payload. The log may mention the link but must not hold the code.
  EXPECT_EQ(readFile(fs::path(root_) / "logs" / "kelb-tak.log").find(code.substr(14, 40)), std::string::npos);

  auto joined = join(joinBody(code));
  ASSERT_EQ(joined.status, 200) << joined.body;
  auto j = parseJSON(joined.body).as_object();
  std::string name(j.at("name").as_string());
  EXPECT_EQ(j.at("url").as_string(), fmt::format("tls://127.0.0.1:{}", tls_));
  auto peers = b_->Config()->peers;
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].name, name);
  EXPECT_TRUE(peers[0].enabled);
  EXPECT_EQ(peers[0].groups, Strings{"blue"});
  struct stat st {};
  ASSERT_EQ(::stat(peers[0].certFile.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. The file holds a private key, so
  // only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(peers[0].certFile.starts_with((fs::path(rootB_) / "links").string()));

  // The files B keeps sign in to A's TLS port as field.
  std::string pem = readFile(peers[0].certFile);
  // One file holds both the certificate and the key, so the same text is parsed twice.
  auto cert = pki::ParseCertPEM(pem);
  auto key = pki::ParseKeyPEM(pem);
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(cert->front().CommonName(), "field");
  {
    TakClient c;
    // Connecting alone is not enough proof: under TLS 1.3 a client can finish its handshake before
    // the server has refused its certificate. The event from the server shows that it let the
    // client in.
    EXPECT_TRUE(c.Connect(tls_, true, &cert->front(), &*key) && c.WaitType("t-x-takp-v"));
  }
  // A code makes one link: the same code again is refused and names the link it made.
  auto again = join(joinBody(code));
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_NE(again.body.find("already used here (link " + name + ")"), std::string::npos) << again.body;
  EXPECT_EQ(b_->Config()->peers.size(), 1u);

  // Deleting the account cuts the link.
  srv_->Directory().DeleteUser("field");
  TakClient cut;
  // The same certificate and key as before, so only the missing account can make the difference.
  // The wait is short because no event is expected.
  EXPECT_FALSE(cut.Connect(tls_, true, &cert->front(), &*key) && cut.WaitType("t-x-takp-v", 3s));
}

// A TLS client of a server in group blue, with a certificate of its CA.
std::unique_ptr<TakClient> blueClient(Server& s, const std::string& user, int port) {
  // The certificate is issued directly by the server's CA, without an enrollment request. These
  // are expectations, not assertions, so a failure is recorded and the caller still gets a client
  // that is not null.
  EXPECT_TRUE(s.Directory().AddUser(user, user + "-pass-1", false, {"blue"}));
  auto key = pki::GenerateECKey();
  auto cert = key ? s.PKI()->IssueClient(*key, user, 30) : Result<pki::Certificate>(Fail("no key"));
  EXPECT_TRUE(cert) << (cert ? "" : cert.error().message());
  auto c = std::make_unique<TakClient>();
  EXPECT_TRUE(cert && c->Connect(port, true, &*cert, &*key) && c->WaitType("t-x-takp-v"));
  return c;
}

std::string report(const std::string& uid) {
  // The uid is used twice, as the event's uid and as the callsign. The stale time in 2099 keeps
  // the event from being out of date when it arrives.
  return fmt::format(
      R"(<event version="2.0" uid="{0}" type="a-f-G-U-C" how="m-g" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z"><point lat="50.1" lon="8.25" )"
      R"(hae="120.5" ce="9.9" le="9999999"/><detail><contact callsign="{0}" endpoint="*:-1:stcp"/></detail></event>)",
      uid);
}

// Both servers know the group before the link starts.
TEST_F(LinkServers, EventsOfTheLinkGroupPassBothWays) {
  auto a = blueClient(*srv_, "dave", tls_);
  auto b = blueClient(*b_, "erin", static_cast<int>(b_->Config()->ports.tls));
  auto res = invite(R"({"name": "field", "groups": ["blue"]})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto joined = join(joinBody(std::string(parseJSON(res.body).as_object().at("code").as_string())));
  ASSERT_EQ(joined.status, 200) << joined.body;
  const std::string link(parseJSON(joined.body).as_object().at("name").as_string());
  ASSERT_TRUE(until(
      [&] {
        // There may be no peer manager yet; that counts as not connected and the poll goes on.
        // Reports are sent only after the link is up, since before that they have no way across.
        auto m = b_->Peers();
        if (!m) return false;
        for (const auto& r : m->Status()) {
          if (r.name == link && r.state == "connected") return true;
        }
        return false;
      },
      20s));
  auto saw = [](TakClient& c, const std::string& uid) {
    return c.WaitFor([&](const kelb::testing::Received& r) { return r.ev.UID == uid; }, 15s).has_value();
  };
  // Each direction has its own uid, so the first report cannot satisfy the second wait.
  a->Send(report("A-BLUE-1"));
  EXPECT_TRUE(saw(*b, "A-BLUE-1"));
  b->Send(report("B-BLUE-1"));
  EXPECT_TRUE(saw(*a, "B-BLUE-1"));
}

TEST_F(LinkServers, RefusedInvitations) {
  // Compares the whole error text, so a change of wording in the server has to be made here too.
  auto bad = [&](const std::string& body, const std::string& error) {
    auto res = invite(body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(parseJSON(res.body).as_object().at("error").as_string(), error) << body;
  };
  bad(R"({"name": "", "groups": ["blue"]})", "give the other server a name, for example hq or partner-team");
  bad(R"({"name": "alice"})",
      "a user named alice already exists and is not a server link; choose another name");
  auto [c1, s1] = srv_->UpdateConfig([](Config& c) -> Status {
    c.address = "";
    return Ok();
  });
  ASSERT_TRUE(s1);
  bad(R"({"name": "field"})",
      "set the public address of this server under Settings, General first, so the other server can reach "
      "it");
  auto [c2, s2] = srv_->UpdateConfig([](Config& c) -> Status {
    // The address is put back first; otherwise the refusal tested just before would still apply
    // and the port would not be the only thing wrong.
    c.address = "127.0.0.1";
    c.ports.tls = 0;
    return Ok();
  });
  ASSERT_TRUE(s2);
  bad(R"({"name": "field"})", "the TAK SSL port is turned off; turn it on under Settings, Ports first");
  // The name "field" was refused twice above, and neither attempt may leave an account behind.
  EXPECT_FALSE(srv_->Directory().User("field"));
  // call() sends admin-pass-1, which is not alice's password, so this is a failed sign-in and
  // gives 401.
  EXPECT_EQ(call(http_, "alice", "/api/links/invite", R"({"name": "x"})").status, 401);
}

TEST_F(LinkServers, RefusedCodesWriteNothing) {
  auto res = invite(R"({"name": "field", "groups": ["blue"]})");
  ASSERT_EQ(res.status, 200);
  auto good = ParseLinkCode(std::string(parseJSON(res.body).as_object().at("code").as_string()));
  ASSERT_TRUE(good);
  // The bad codes start as copies of a good one with a single field changed, so that field alone
  // is the reason for the refusal.
  LinkCode expired = *good;
  expired.expires = cot::Now() - std::chrono::hours(1);
  LinkCode badURL = *good;
  badURL.url = "https://127.0.0.1:8089";
  // B's own code.
  auto own = call(httpB_, adminB_, "/api/links/invite", R"({"name": "self"})");
  ASSERT_EQ(own.status, 200) << own.body;
  std::string ownCode(parseJSON(own.body).as_object().at("code").as_string());
  std::string wrongVersion = std::string(kLinkCodePrefix) + "eyJ2IjoyfQ";  // {"v":2}
  std::string notObject = std::string(kLinkCodePrefix) + "WzFd";           // [1]
  for (const std::string& code :
       {EncodeLinkCode(expired), EncodeLinkCode(badURL), ownCode, std::string("hello there"),
        std::string("other-prefix:abc"), std::string(kLinkCodePrefix) + "!!!", wrongVersion, notObject}) {
    auto r = join(joinBody(code));
    EXPECT_EQ(r.status, 400) << code;
    EXPECT_TRUE(parseJSON(r.body).as_object().contains("error")) << r.body;
  }
  // 70 << 10 is 71680 bytes of spaces. That is not valid JSON either, so 413 instead of 400 shows
  // that the size is judged before the content.
  EXPECT_EQ(join(std::string(70 << 10, ' ')).status, 413);
  EXPECT_TRUE(b_->Config()->peers.empty());
  // The directory may be missing or present but empty; what counts is that no file was left in it.
  EXPECT_FALSE(fs::exists(fs::path(rootB_) / "links") && !fs::is_empty(fs::path(rootB_) / "links"));
}

}  // namespace
}  // namespace kelb::server::test
