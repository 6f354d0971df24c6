// Sign-in on a running server, over real HTTP with curl: the OAuth token
// endpoint and its tokens as credentials (refresh, revocation when the
// password changes, kept across a restart), the dashboard's form sign-in,
// mail through the configured SMTP server, a token of an outside identity
// provider, and the upgrade of a version-2 data directory at construction.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../http/support.hpp"
#include "cmd/proc.hpp"
#include "json/writer.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/http/routes.hpp"
#include "server/identity/child.hpp"
#include "server/identity/directory.hpp"
#include "support/paths.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
namespace bjson = boost::json;
using test::curl;
using test::CurlResult;
using test::streamSignIn;
using testing::Child;

// The helper scripts smtp_sink.py and oidc_provider.py run under this interpreter, so the tests
// that use them need it at exactly this path.
const char* kPython = "/usr/bin/python3";

// The stream is a temporary: it is flushed and closed at the end of the statement, so a server
// built right after reads the whole text.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Bad JSON or a value that is not an object gives an empty object, so an unexpected body shows up
// as missing fields in the caller's checks and not as an exception.
bjson::object parseSignInObject(const std::string& s) {
  boost::system::error_code ec;
  auto v = bjson::parse(s, ec);
  return !ec && v.is_object() ? v.as_object() : bjson::object();
}

// A missing field and one that is not a string both read as "". Callers assert that a token is not
// empty before they use it to show that something is refused.
std::string text(const bjson::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string dataFile(std::string_view name) {
  return ::kelb::testing::SourceDir() + "/tests/data/identity/" + std::string(name);
}

// Each test works on its own temporary directory, which holds the configuration, the db files and
// the logs. start() builds a server on it and stop() destroys that server but leaves the data, so
// a test can open the same directory again. A test that calls Server::New itself hands the result
// to srv_, and TearDown then ends it.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override { root_ = kelb::testing::TempDir("kelb-signin"); }
  // The server goes before its directory does, since it still works with the files in it.
  void TearDown() override {
    stop();
    fs::remove_all(root_);
  }

  // A server with only the HTTP listener on a free port; extra is added to
  // the configuration's top level. With keep, the configuration of the last
  // start stays as it is.
  void start(const std::string& extra = "", bool keep = false) {
    // port_ changes only together with the file. After a restart with keep it still names the port
    // in the stored configuration, and url() stays right.
    if (!keep) {
      port_ = kelb::testing::FreePort();
      // Doubled braces are fmt's escape for one brace. extra is placed right after the ports
      // object, so it must be empty or begin with a comma.
      writeFile(
          fs::path(root_) / "config.json",
          fmt::format(R"({{"address": "127.0.0.1", "allowAnonymous": false, "mesh": {{"enabled": false}},
                   "ports": {{"tcp": {}, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                             "websocket": 0, "api": 0}}{}}})",
                      tcp_, port_, extra));
    }
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    // The accounts are made between construction and Start, so they exist before the first request
    // can arrive. With keep they are on disk already and are not added again.
    if (!keep) {
      ASSERT_TRUE(srv_->EnsureAdmin("admin-pass-1"));
      ASSERT_TRUE(srv_->Directory().AddUser("alice", "alice-pass-1", false, {}));
    }
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  // Does nothing when no server is held, so a test may stop its server and TearDown may call this
  // again. Destroying the server is what lets the next one open the same directory.
  void stop() {
    if (srv_) srv_->Stop();
    srv_.reset();
  }
  // Uses the port chosen by start(), so it is of use only after that call.
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // curl sends form byte for byte, without any encoding, so its values must already be fit for a
  // form. query is appended to the path as it is and must bring its own "?".
  CurlResult token(const std::string& form, const std::string& query = "") {
    return curl({"-X", "POST", "-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary", form,
                 url("/oauth/token" + query)});
  }
  // GET /api/me with the bearer token: the status and, on 200, the user.
  std::pair<int, bjson::object> me(const std::string& bearer) {
    auto r = curl({"-H", "Authorization: Bearer " + bearer, url("/api/me")});
    return {r.status, parseSignInObject(r.body)};
  }
  std::string logText() const { return kelb::testing::ReadAll(fs::path(root_) / "logs" / "kelb-tak.log"); }

  std::string root_;
  std::unique_ptr<Server> srv_;
  int port_ = 0;
  int tcp_ = 0;  // the CoT stream port, when a test wants one
};

// One sequence on one account, in which the order matters: access and second must be issued before
// the password change and fresh after it, or the checks on which tokens survive would mean
// nothing.
TEST_F(SignIn, OAuthTokensAuthoriseRotateAndEndWithThePassword) {
  start();
  // gtest evaluates the streamed message only when the expectation fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(srv_->Routes().errors().empty()) << srv_->Routes().errors().front();

  auto r = token("grant_type=password&username=alice&password=alice-pass-1");
  ASSERT_EQ(r.status, 200) << r.body;
  auto pair = parseSignInObject(r.body);
  std::string access = text(pair, "access_token"), refresh = text(pair, "refresh_token");
  // An empty bearer would make the later 401 checks pass for the wrong reason, so both tokens must
  // be present before the test goes on.
  ASSERT_FALSE(access.empty());
  ASSERT_FALSE(refresh.empty());
  auto [status, who] = me(access);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(text(who, "user"), "alice");
  EXPECT_EQ(text(who, "via"), "oauth");
  EXPECT_EQ(me(refresh).first, 401) << "a refresh token is no access token";
  // An administrator's token reaches the TAK API, which lists what was issued.
  auto adminAccess =
      text(parseSignInObject(token("grant_type=password&username=admin&password=admin-pass-1").body),
           "access_token");
  auto issued = curl({"-H", "Authorization: Bearer " + adminAccess, url("/Marti/api/token")});
  ASSERT_EQ(issued.status, 200) << issued.body;
  EXPECT_NE(issued.body.find(R"("username":"alice")"), std::string::npos) << issued.body;
  // The same token was accepted at /api/me, so the answer here is 403 and not 401: alice is known
  // but is no administrator.
  EXPECT_EQ(curl({"-H", "Authorization: Bearer " + access, url("/Marti/api/token")}).status, 403);

  // One request to the token endpoint, split into body and query, with the status and OAuth error
  // code it must get.
  struct Refused {
    std::string form, query;
    int status;
    std::string error;
  };
  // The third row hands in an access token where a refresh token is due and gets the same
  // invalid_grant as a wrong password. Only a grant type the endpoint does not offer is reported
  // as unsupported_grant_type.
  const std::vector<Refused> refused = {
      {"grant_type=password&username=alice&password=wrong", "", 400, "invalid_grant"},
      // The body wins over the query where both carry a field.
      {"grant_type=password&username=alice&password=wrong", "?password=alice-pass-1", 400, "invalid_grant"},
      {"grant_type=refresh_token&refresh_token=" + access, "", 400, "invalid_grant"},
      {"grant_type=client_credentials", "", 400, "unsupported_grant_type"},
  };
  // Expectations, not assertions, so that one failing row does not hide the others. The message
  // names the row by its form and query.
  for (const auto& c : refused) {
    auto x = token(c.form, c.query);
    EXPECT_EQ(x.status, c.status) << c.form << c.query;
    EXPECT_EQ(text(parseSignInObject(x.body), "error"), c.error) << c.form << c.query << ": " << x.body;
  }

  // TAK tools send the password grant in the query with an empty body.
  auto queried = token("", "?grant_type=password&username=alice&password=alice-pass-1");
  ASSERT_EQ(queried.status, 200) << queried.body;
  EXPECT_EQ(me(text(parseSignInObject(queried.body), "access_token")).first, 200);

  // A refresh buys one new pair; the used refresh token is spent.
  auto rotated = token("grant_type=refresh_token&refresh_token=" + refresh);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  auto second = parseSignInObject(rotated.body);
  // The refresh token must differ from the old one, because the next lines present the old one
  // again and expect it to be refused.
  EXPECT_NE(text(second, "refresh_token"), refresh);
  EXPECT_EQ(me(text(second, "access_token")).first, 200);
  EXPECT_EQ(text(parseSignInObject(token("grant_type=refresh_token&refresh_token=" + refresh).body), "error"),
            "invalid_grant");

  // A new password ends every token handed out before it.
  ASSERT_TRUE(srv_->Directory().SetPassword("alice", "alice-pass-2"));
  // Both access tokens worked a moment ago, one from the password grant and one from the refresh,
  // so the 401 comes from the password change alone.
  EXPECT_EQ(me(access).first, 401);
  EXPECT_EQ(me(text(second, "access_token")).first, 401);
  // This refresh token has not been used before, so the 400 is due to the new password and not to
  // the token being spent.
  EXPECT_EQ(token("grant_type=refresh_token&refresh_token=" + text(second, "refresh_token")).status, 400);
  // Signing in again with the new password gives a working token, which shows that the older
  // tokens were ended and not the account.
  auto fresh = text(parseSignInObject(token("grant_type=password&username=alice&password=alice-pass-2").body),
                    "access_token");
  EXPECT_EQ(me(fresh).first, 200);

  // Both kinds survive a restart: the signing key and the revocations are on disk.
  stop();
  // keep leaves port, configuration and accounts as they were, so the tokens meet the same data
  // under a new server object.
  start("", true);
  EXPECT_EQ(me(fresh).first, 200);
  EXPECT_EQ(me(access).first, 401);
  EXPECT_NE(kelb::testing::ReadAll(fs::path(root_) / "db" / "oauth-revoked.jsonl").find("alice"),
            std::string::npos);
}

// Follows one browser session from sign-in to sign-out, with curl's cookie file as the only
// credential between requests.
TEST_F(SignIn, DashboardFormSignInGivesASession) {
  start();
  // curl writes the cookies it receives here with -c and sends them with -b, so separate curl runs
  // act as one browser.
  const std::string jar = root_ + "/jar";
  auto bad = curl({"-c", jar, "--data-binary", "username=alice&password=wrong", url("/login")});
  EXPECT_EQ(bad.status, 302);
  // A failed sign-in redirects with 302 just like a good one. Only the Location header tells them
  // apart: "/login?error" here, "/" below.
  EXPECT_EQ(bad.headers["location"], "/login?error");

  auto ok = curl({"-c", jar, "--data-binary", "username=alice&password=alice-pass-1", url("/login")});
  ASSERT_EQ(ok.status, 302) << ok.body;
  EXPECT_EQ(ok.headers["location"], "/");
  EXPECT_NE(ok.headers["set-cookie"].find("kelb_tak_session="), std::string::npos);
  auto me = curl({"-b", jar, url("/api/me")});
  ASSERT_EQ(me.status, 200) << me.body;
  auto who = parseSignInObject(me.body);
  EXPECT_EQ(text(who, "user"), "alice");
  // The CSRF token is read from /api/me. It goes back in the X-CSRF-Token header when signing out,
  // since a POST with the session cookie needs it.
  EXPECT_FALSE(text(who, "csrf").empty());

  // A session cannot change state without its CSRF token.
  auto noCsrf = curl({"-b", jar, "-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                      R"({"email":"alice@example.org"})", url("/api/account/email")});
  EXPECT_EQ(noCsrf.status, 403) << noCsrf.body;

  // Signing out ends it.
  curl({"-b", jar, "-c", jar, "-X", "POST", "-H", "X-CSRF-Token: " + text(who, "csrf"), url("/logout")});
  EXPECT_EQ(curl({"-b", jar, url("/api/me")}).status, 401);
}

// The mails are told apart by their number, so the order of the requests matters: the test mail is
// the first and the reset mail the second.
TEST_F(SignIn, MailedResetLinkSetsThePasswordAndEndsOldTokens) {
  const std::string out = root_ + "/mail";
  fs::create_directories(out);
  // The sink runs before the server because its port goes into the server's configuration.
  Child sink({kPython, dataFile("smtp_sink.py"), out, "--plain"});
  ASSERT_GT(sink.port(), 0);
  // publicUrl is the base of the link in the reset mail. It differs from the address the server
  // listens on, so the prefix searched for below can only come from this setting.
  start(fmt::format(R"(, "name": "Signin TAK", "email": {{"enabled": true, "host": "127.0.0.1", "port": {},
                       "security": "none", "from": "TAK <tak@example.org>", "publicUrl": "https://tak.example.org"}})",
                    sink.port()));
  // Waits for the nth mail in the sink's directory, where n = 2 reads "002.eml". It tries 200
  // times with pauses of 50 ms, about ten seconds in all, and then returns "", on which the
  // caller's search fails.
  auto mailAt = [&](int n) {
    std::string name = fmt::format("{:03}.eml", n), mail;
    for (int i = 0; i < 200 && mail.empty(); ++i) {
      mail = kelb::testing::ReadAll(fs::path(out) / name);
      if (mail.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return mail;
  };

  auto test = curl({"-u", "admin:admin-pass-1", "-H", "Content-Type: application/json", "--data-binary",
                    R"({"to":"ops@example.org"})", url("/api/settings/email/test")});
  ASSERT_EQ(test.status, 200) << test.body;
  std::string first = mailAt(1);
  EXPECT_NE(first.find("ops@example.org"), std::string::npos) << first;
  EXPECT_NE(first.find("Email from Signin TAK works."), std::string::npos) << first;

  // start() adds alice without a mail address, and the reset link needs one to go to.
  ASSERT_TRUE(srv_->Directory().UpdateUser("alice", [](User& u) {
    u.email = "alice@example.org";
    return Ok();
  }));
  auto access =
      text(parseSignInObject(token("grant_type=password&username=alice&password=alice-pass-1").body),
           "access_token");
  // The token is shown to work before the reset, so that the 401 afterwards can be put down to the
  // reset.
  ASSERT_EQ(me(access).first, 200);
  auto forgot = curl({"-H", "Content-Type: application/json", "--data-binary", R"({"login":"alice"})",
                      url("/api/password/forgot")});
  ASSERT_EQ(forgot.status, 200) << forgot.body;
  std::string reset = mailAt(2);
  const std::string prefix = "https://tak.example.org/#/reset/";
  size_t at = reset.find(prefix);
  ASSERT_NE(at, std::string::npos) << reset;
  std::string secret = reset.substr(at + prefix.size());
  secret = secret.substr(0, secret.find_first_of("\r\n"));
  // An empty secret would be found at position 0 and fail this check too, so it also shows that
  // the link carried one.
  EXPECT_EQ(kelb::testing::ReadAll(fs::path(root_) / "db" / "auth-tokens.jsonl").find(secret),
            std::string::npos)
      << "only the hash of a mailed secret is stored";

  // The values go into the JSON text without escaping, so a password used here must not contain
  // quotes or backslashes.
  auto body = [&](const std::string& password) {
    return fmt::format(R"({{"token":"{}","password":"{}"}})", secret, password);
  };
  auto done = curl({"-H", "Content-Type: application/json", "--data-binary", body("alice-pass-9"),
                    url("/api/password/reset")});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(me(access).first, 401) << "the reset ends the tokens handed out before it";
  EXPECT_EQ(curl({"-u", "alice:alice-pass-9", url("/api/me")}).status, 200);
  // The same secret with another new password, so the refusal is about the used link and not about
  // the password.
  auto again = curl({"-H", "Content-Type: application/json", "--data-binary", body("alice-pass-10"),
                     url("/api/password/reset")});
  EXPECT_EQ(again.status, 400) << "a link works once";
}

// A provider script on a local port stands for the outside identity service, and the server is
// configured with its URL as issuer.
TEST_F(SignIn, OutsideProviderTokenAuthorises) {
  Child provider({kPython, dataFile("oidc_provider.py")});
  ASSERT_GT(provider.port(), 0);
  // The same string is the configured issuer, the iss claim and the base of the mint URL, so
  // issuer and claim match exactly.
  const std::string idp = fmt::format("http://127.0.0.1:{}", provider.port());
  start(fmt::format(R"(, "oauth": {{"enabled": true, "issuer": "{}", "clientId": "kelb", "insecure": true}})",
                    idp));
  // The notice follows from "insecure": true and is logged even though this issuer is plain http.
  EXPECT_NE(logText().find("the identity provider's TLS certificate is not checked"), std::string::npos);

  // Has the provider sign a token that is valid for 300 seconds. Only the audience varies between
  // calls, so a different outcome can only come from aud.
  auto mint = [&](const std::string& aud) {
    bjson::object claims{{"iss", idp},
                         {"aud", aud},
                         {"preferred_username", "frank"},
                         {"exp", std::time(nullptr) + 300},
                         {"iat", std::time(nullptr)}};
    bjson::object req{{"alg", "ES256"}, {"key", "ec256"}, {"kid", "ec256"}, {"claims", claims}};
    auto r = curl({"-X", "POST", "--data-binary", bjson::serialize(req), idp + "/mint"});
    return r.body;
  };
  // frank has no account made by start(). His name comes from the preferred_username claim.
  auto [status, who] = me(mint("kelb"));
  ASSERT_EQ(status, 200);
  EXPECT_EQ(text(who, "user"), "frank");
  // Issuer, key and lifetime are as before, but the audience is not the configured clientId
  // "kelb", so the token is refused.
  EXPECT_EQ(me(mint("someone-else")).first, 401);

  // The server's own refresh token is never tried at the provider.
  auto pair = parseSignInObject(token("grant_type=password&username=alice&password=alice-pass-1").body);
  EXPECT_EQ(me(text(pair, "refresh_token")).first, 401);
  EXPECT_EQ(me(text(pair, "access_token")).first, 200);
}

// A CoT stream signs in with an access token as its password: the server's
// own token or the provider's; anything else shaped like a token falls back
// to the password check and fails there.
TEST_F(SignIn, StreamSignInTakesTokensAsPasswords) {
  Child provider({kPython, dataFile("oidc_provider.py")});
  ASSERT_GT(provider.port(), 0);
  const std::string idp = fmt::format("http://127.0.0.1:{}", provider.port());
  // The port must be set before start(), which writes it into the configuration. Left at 0, there
  // is no stream listener to sign in to.
  tcp_ = kelb::testing::FreePort();
  start(fmt::format(R"(, "oauth": {{"enabled": true, "issuer": "{}", "clientId": "kelb", "insecure": true}})",
                    idp));
  auto pair = parseSignInObject(token("grant_type=password&username=alice&password=alice-pass-1").body);
  // These are the claims the HTTP test above gets accepted, with the audience equal to the
  // configured clientId.
  bjson::object claims{{"iss", idp},
                       {"aud", "kelb"},
                       {"preferred_username", "frank"},
                       {"exp", std::time(nullptr) + 300},
                       {"iat", std::time(nullptr)}};
  bjson::object req{{"alg", "ES256"}, {"key", "ec256"}, {"kid", "ec256"}, {"claims", claims}};
  const std::string external =
      curl({"-X", "POST", "--data-binary", bjson::serialize(req), idp + "/mint"}).body;

  struct Case {
    std::string user, password;
    bool admitted;
  };
  // With an empty user name the access token alone says who signs in. The refresh token is refused
  // here as it is over HTTP, and the last row shows that a plain password still works on the same
  // listener.
  const std::vector<Case> cases = {
      {"alice", text(pair, "access_token"), true},
      {"", text(pair, "access_token"), true},
      {"frank", external, true},
      {"alice", text(pair, "refresh_token"), false},
      {"alice", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.bad", false},
      {"alice", "alice-pass-1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(streamSignIn(tcp_, c.user, c.password), c.admitted) << c.user << " / " << c.password;
  }
}

// The old hash: PBKDF2-HMAC-SHA256, 210000 iterations, 32 bytes, in standard base64.
std::string oldHash(const std::string& password, const std::string& salt) {
  unsigned char key[32];
  // The raw salt bytes go into the hash, while users.json holds them in base64, so the upgrade has
  // to decode the salt before a password can match.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    210000, EVP_sha256(), sizeof key, key);
  std::string out;
  // The length is given explicitly because the key is binary and may contain zero bytes.
  kelb::json::AppendBase64(out, std::string_view(reinterpret_cast<const char*>(key), sizeof key));
  return out;
}

std::string b64(std::string_view raw) {
  std::string out;
  kelb::json::AppendBase64(out, raw);
  return out;
}

// Writes a version-2 directory by hand and only constructs the server. Start is not called, since
// the upgrade is done by Server::New.
TEST_F(SignIn, VersionTwoDataIsUpgradedWhenTheServerIsBuilt) {
  const std::string salt = "0123456789abcdef";
  writeFile(fs::path(root_) / "config.json",
            R"({"name": "Old TAK", "host": "127.0.0.1", "tcpPort": 8087, "streamPort": 18089})");
  // carol has a hash that can be carried over. dave's salt is no base64, so his record stands for
  // one whose password cannot be kept.
  writeFile(fs::path(root_) / "users.json",
            R"({"users": {"carol": {"salt": ")" + b64(salt) + R"(", "hash": ")" +
                oldHash("old-secret", salt) +
                R"(", "created": "2023-05-01T10:00:00Z", "serials": ["ABC123"]},
                "dave": {"salt": "not base64!", "hash": "AAAA"}},
                "revoked": ["ABC123"]})");
  auto s = Server::New(root_);
  ASSERT_TRUE(s) << s.error().message();
  srv_ = std::move(*s);

  auto cfg = srv_->Config();
  EXPECT_EQ(cfg->name, "Old TAK");
  // The flat keys of the old file move into the ports object: streamPort 18089 becomes ports.tls
  // and tcpPort 8087 becomes ports.tcp.
  EXPECT_EQ(cfg->ports.tls, 18089);
  EXPECT_EQ(cfg->ports.tcp, 8087);
  EXPECT_TRUE(cfg->allowAnonymous);
  EXPECT_NE(kelb::testing::ReadAll(fs::path(root_) / "config.json").find("\"ports\""), std::string::npos);
  EXPECT_TRUE(fs::exists(fs::path(root_) / "backup-2.x" / "users.json"));
  // The old password still matches after the move, so carol need not choose a new one.
  EXPECT_TRUE(srv_->Directory().CheckPassword("", "carol", "old-secret", PasswordUse::SignIn));
  // The serial was written as "ABC123" and is asked for in lower case, so the lookup must not
  // depend on case.
  EXPECT_TRUE(srv_->Directory().IsRevoked("abc123"));
  // dave is kept as an account although his password could not be, and the log says so.
  ASSERT_TRUE(srv_->Directory().User("dave"));
  // The upgrade's own warnings reach the server's log, then its summary.
  std::string log = logText();
  size_t warned = log.find("without a password");
  size_t done = log.find("upgraded the data from version 2");
  EXPECT_NE(warned, std::string::npos) << log;
  ASSERT_NE(done, std::string::npos) << log;
  EXPECT_LT(warned, done);
  EXPECT_NE(log.find(root_ + "/backup-2.x"), std::string::npos);

  // Built again on the upgraded directory, nothing happens a second time.
  stop();
  auto again = Server::New(root_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE((*again)->Directory().CheckPassword("", "carol", "old-secret", PasswordUse::SignIn));
  (*again)->Stop();
  // Resets the pointer inside the result, which destroys the second server before its log is read.
  // It is not held in srv_, so TearDown would not stop it.
  again->reset();
  std::string all = logText();
  size_t count = 0;
  // Each search starts one character after the last hit, so every occurrence counts once, and two
  // builds must leave exactly one.
  for (size_t at = all.find("upgraded the data"); at != std::string::npos;
       at = all.find("upgraded the data", at + 1))
    ++count;
  EXPECT_EQ(count, 1u);
}

// users.json is not valid JSON, so the upgrade fails while moving the users, after the backup was
// made.
TEST_F(SignIn, AFailedUpgradeStopsTheServerAndKeepsTheOriginals) {
  writeFile(fs::path(root_) / "config.json", R"({"host": "127.0.0.1"})");
  writeFile(fs::path(root_) / "users.json", "{not json");
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second attempt fails the same way: the first let the lock go.
    auto s = Server::New(root_);
    ASSERT_FALSE(s);
    const std::string& msg = s.error().message();
    // Only the beginning and the end of the message are compared. The reason for the failure
    // stands between them and is left open.
    EXPECT_TRUE(msg.starts_with(
        fmt::format("upgrading the data in {} from version 2: could not move the users over: ", root_)))
        << msg;
    EXPECT_TRUE(msg.ends_with(fmt::format("(the original files are in {}/backup-2.x)", root_))) << msg;
  }
  EXPECT_EQ(kelb::testing::ReadAll(fs::path(root_) / "backup-2.x" / "users.json"), "{not json");
  // The configuration is still in its old form, byte for byte, so a later attempt starts from the
  // same input.
  EXPECT_EQ(kelb::testing::ReadAll(fs::path(root_) / "config.json"), R"({"host": "127.0.0.1"})");
}

}  // namespace
}  // namespace kelb::server
