// A running HTTP frame serving the identity routes over the real cores, a
// data directory of its own, an SMTP sink and curl.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "json/value.hpp"
#include "server/http/frame.hpp"
#include "server/identity/account.hpp"
#include "server/identity/bearer.hpp"
#include "server/identity/child.hpp"
#include "server/identity/dir_fixture.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/mail.hpp"
#include "server/identity/oauth.hpp"
#include "server/identity/oidc.hpp"
#include "server/identity/proc.hpp"
#include "server/identity/web/identity_web.hpp"
#include "server/frame/reply.hpp"
#include "support/paths.hpp"

namespace kelb::server::testing {

// Wires the frame's credentials seams to the directory and the bearer tokens,
// as the server object does.
struct Identities final : IdentitySource {
  // Neither pointer is owned. Both must be set before the frame takes requests, as the methods use
  // them unchecked: passwords, sessions and names go to the directory, OAuth and OIDC tokens to
  // the bearer side.
  Directory* dir = nullptr;
  BearerIdentities* bearer = nullptr;
  Result<IdentityPtr> certIdentity(x509_st*) override { return Fail("no certificates here"); }
  Result<IdentityPtr> checkPassword(std::string_view a, std::string_view u, std::string_view p) override {
    return dir->CheckPassword(a, u, p, PasswordUse::SignIn);
  }
  Result<IdentityPtr> checkToken(std::string_view a, std::string_view s) override {
    return dir->CheckToken(a, s);
  }
  std::optional<Session> sessionFor(std::string_view id) override { return dir->SessionFor(id); }
  Result<IdentityPtr> identityFor(std::string_view u, std::string_view via) override {
    return dir->Identity(u, via);
  }
  IdentityPtr anonymous() override { return dir->Anonymous(); }
  Result<IdentityPtr> oauthIdentity(std::string_view t) override { return bearer->oauthIdentity(t); }
  bool oidcUsable() override { return bearer->oidcUsable(); }
  Result<IdentityPtr> oidcIdentity(std::string_view t) override { return bearer->oidcIdentity(t); }
};

struct Reply {
  // Stays 0 when curl delivered no complete header block, for instance after a failed connection
  // or the 20-second limit.
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::vector<std::string> cookies;            // Set-Cookie values
  std::string body;
};

// Test certificates for the SMTP sink: a CA and a certificate for 127.0.0.1.
struct SinkCerts {
  std::string dir, ca, cert, key;
  // The certificates are made once per process on first use, since key generation is slow, and are
  // then shared by the sinks and the mailer.
  static const SinkCerts& get() {
    static SinkCerts c = [] {
      SinkCerts s;
      // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
      // literal.
      char tmpl[] = "/tmp/kelb-sink-certs-XXXXXX";
      s.dir = mkdtemp(tmpl);
      // atexit takes a plain function without captures, so the path has to live in a static. It is
      // built before the handler is registered, and is therefore still alive when the handler
      // runs.
      static std::string removeAtExit = s.dir;
      std::atexit([] { std::filesystem::remove_all(removeAtExit); });
      s.ca = s.dir + "/ca.pem";
      s.cert = s.dir + "/srv.pem";
      s.key = s.dir + "/srv.key";
      std::ofstream(s.dir + "/ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
      std::string d = s.dir;
      // Creates the CA, then a server key with its signing request, then signs that request with
      // the CA. The && chain stops at the first step that fails.
      runCommand(
          "cd " + d +
          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
          "-subj /CN=kelb-test-ca 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out "
          "srv.csr -subj /CN=localhost 2>/dev/null && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key "
          "-CAcreateserial -out srv.pem -days 2 -extfile ext 2>/dev/null");
      return s;
    }();
    return c;
  }
};

// Runs a small Python mail server as a child process. The two sides share a directory: the script
// leaves the messages there as numbered .eml files, and the test reads them back by number.
class SmtpSink {
 public:
  explicit SmtpSink(bool plain = false) {
    char tmpl[] = "/tmp/kelb-sink-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const auto& c = SinkCerts::get();
    std::vector<std::string> argv{kPython, ::kelb::testing::SourceDir() + "/tests/data/identity/smtp_sink.py",
                                  dir_};
    if (plain) {
      argv.push_back("--plain");
    } else {
      argv.insert(argv.end(), {"--cert", c.cert, "--key", c.key});
    }
    child_ = std::make_unique<Child>(argv);
  }
  // The child goes first, because its directory is deleted next.
  ~SmtpSink() {
    child_.reset();
    std::filesystem::remove_all(dir_);
  }
  int port() const { return child_->port(); }
  // The n-th message (1-based), waiting for it up to 10 seconds; "" when none came.
  std::string message(int n) {
    char name[16];
    // Numbers are padded to three digits, so message 1 is 001.eml.
    std::snprintf(name, sizeof name, "%03d.eml", n);
    // 200 tries with 50 milliseconds between them give the 10 seconds.
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(dir_ + "/" + name, std::ios::binary);
      if (in) return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
  // Counts what is there now and does not wait, unlike message(). To expect a mail that may still
  // be on its way, call message() first.
  int count() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_)) n += e.path().extension() == ".eml";
    return n;
  }

 private:
  std::string dir_;
  std::unique_ptr<Child> child_;
};

// Builds the whole server inside the test process and talks to it through curl as a separate
// client. The parts do not hold a fixed config but call cfg() when they need it, so change() acts
// on a running server. Two threads serve network events, and a pool takes blocking handlers and
// background jobs.
class WebTest : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    clock = cot::Time::Now();
    Config c = DefaultConfig();
    c.name = "Test TAK";
    c.address = "127.0.0.1";
    c.nodeId = "node-1";
    c.allowAnonymous = false;
    c.email.enabled = true;
    c.email.host = "127.0.0.1";
    c.email.from = "TAK <tak@example.org>";
    config = std::make_shared<const Config>(c);
    keys = TokenKeys::From(Key32{1, 2, 3});

    OAuthOptions oo;
    oo.log = Logger(log);
    oo.now = [this] { return now(); };
    // Routes the token files through the fixture's file layer, so a test can make chosen writes
    // fail.
    oo.store.fs = &fs;
    oauth = std::move(*OAuthIssuer::openOIDC(folder, keys.oauth, oo));
    // Lets the directory have a user's tokens revoked, as a password reset requires.
    dir->SetTokenRevoker([this](const std::string& u) { return oauth->revokeUser(u).status; });
    acct = std::move(*AccountSecurity::openAccountSecurity(folder, {}));
    OidcOptions op;
    op.log = Logger(log);
    oidc = std::make_unique<OidcProvider>(op);
    SmtpOptions so;
    // The sink's certificate comes from the test CA, which no system store knows, so the STARTTLS
    // check needs it named here.
    so.extraCAFile = SinkCerts::get().ca;
    mailer = NewSmtpMailer([this] { return cfg(); }, so);
    bearer = std::make_unique<BearerIdentities>(oauth.get(), oidc.get(), dir.get(), [this] { return cfg(); });
    ids.dir = dir.get();
    ids.bearer = bearer.get();

    IdentityWebDeps d;
    d.config = [this] { return cfg(); };
    // Changes a copy and swaps it in just when fn succeeds, so a refused update leaves the config
    // as it was. Readers holding the old pointer keep a consistent snapshot. fn runs under cfgMu,
    // so it must not call cfg() or change(): the mutex is not recursive and would deadlock.
    d.updateConfig =
        [this](const std::function<Status(Config&)>& fn) -> Result<std::shared_ptr<const Config>> {
      std::lock_guard lock(cfgMu);
      Config copy = *config;
      if (auto st = fn(copy); !st) return std::unexpected(st.error());
      copy.fill();
      config = std::make_shared<const Config>(copy);
      return config;
    };
    d.dir = dir.get();
    d.oauth = oauth.get();
    d.oidc = oidc.get();
    d.acct = acct.get();
    d.mail = mailer;
    d.background = [this](std::function<void()> fn) { boost::asio::post(pool, std::move(fn)); };
    d.log = Logger(log);
    d.stateKey = keys.state;
    d.qrSVG = [](std::string_view) { return std::string("<svg/>"); };
    web = std::make_unique<IdentityWeb>(std::move(d));

    auto table = std::make_shared<RouteTable>();
    web->routes(table->adders());
    // The dashboard's JSON password sign-in, as the dashboard area calls into this one.
    table->add(Access::Public, "POST /api/login",
               [this](Request& r, Response& w) {
                 std::string u = jsonText(r.body(), "username");
                 auto id = dir->CheckPassword(requestIP(r, r.remote), u, jsonText(r.body(), "password"),
                                              PasswordUse::SignIn);
                 if (!id) return apiError(w, 401, id.error());
                 auto rec = dir->User((*id)->Name);
                 // startLogin returns true when it has already answered with a second-factor
                 // challenge. Otherwise finishLogin completes the sign-in.
                 if (!web->startLogin(r, w, *rec)) web->finishLogin(r, w, *rec);
               },
               {.blocking = true});
    for (const auto& e : table->errors()) ADD_FAILURE() << e;

    HttpFrameDeps fd;
    fd.io = &io;
    fd.blocking = &pool;
    fd.log = Logger(log);
    fd.config = [this] { return cfg(); };
    fd.identities = &ids;
    frame = std::make_unique<HttpFrame>(std::move(fd));
    frame->setRoutes(table);
    // The work guard keeps io.run() from returning while nothing is pending. It is never released
    // early, so TearDown has to call io.stop() to end these threads.
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] {
        auto guard = boost::asio::make_work_guard(io);
        io.run();
      });
    ListenerSpec spec;
    spec.name = "http";
    // No port is given here. listen returns the one in use, which goes into base.
    spec.host = "127.0.0.1";
    auto p = frame->listen(spec);
    ASSERT_TRUE(p) << p.error().message();
    port = *p;
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  // The order matters: stop the frame, end the network threads and let the pool finish its jobs,
  // and then destroy the web object that their handlers use. The stores are closed before the base
  // fixture is torn down. The test on frame covers a SetUp that stopped before creating it.
  void TearDown() override {
    if (frame) frame->Stop();
    frame.reset();
    io.stop();
    for (auto& t : threads) t.join();
    pool.join();
    web.reset();
    oauth->Close();
    acct->Close();
    DirTest::TearDown();
  }

  std::shared_ptr<const Config> cfg() {
    std::lock_guard lock(cfgMu);
    return config;
  }
  // Swaps in a changed copy as updateConfig does, but without calling fill(), so the values stay
  // exactly as fn set them. fn must not call cfg(), which takes the same lock.
  void change(const std::function<void(Config&)>& fn) {
    std::lock_guard lock(cfgMu);
    Config c = *config;
    fn(c);
    config = std::make_shared<const Config>(c);
  }
  void useSink(SmtpSink& s, const std::string& security = "") {
    change([&](Config& c) {
      c.email.port = s.port();
      c.email.security = security;
    });
  }

  // Invalid JSON, a missing key and a value that is not a string all give "", so an empty result
  // does not tell them apart.
  static std::string jsonText(std::string_view body, std::string_view key) {
    auto v = json::Parse(body);
    if (!v || !v->is_object()) return "";
    auto* m = v->as_object().if_contains(key);
    return m && m->is_string() ? std::string(m->as_string()) : "";
  }

  // curl -s -i with the arguments; cookies kept in the test's jar when jar is set.
  Reply curl(const std::vector<std::string>& args, bool jar = true) {
    std::string cmd = "curl -s -i --max-time 20";
    // The same file is read for cookies to send and written with those received, which is how a
    // session lasts across separate curl runs.
    if (jar) cmd += " -b " + folder + "/jar -c " + folder + "/jar";
    for (const auto& a : args) cmd += " " + shellQuote(a);
    auto r = runCommand(cmd);
    Reply out;
    std::string text = r.out;
    // The last response (after a 100 Continue).
    size_t start = 0;
    // Goes through the header blocks in turn, starting afresh for the next one after a 100. In
    // "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from index 9 are
    // the status.
    for (;;) {
      size_t end = text.find("\r\n\r\n", start);
      if (end == std::string::npos) break;
      std::string head = text.substr(start, end - start);
      out.status = std::atoi(head.substr(head.find(' ') + 1, 3).c_str());
      out.headers.clear();
      out.cookies.clear();
      std::istringstream hs(head);
      std::string line;
      std::getline(hs, line);
      while (std::getline(hs, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Splitting at the first colon keeps later ones in the value, as in a Location with a full
        // address.
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string k = asciiLower(line.substr(0, colon));
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        if (k == "set-cookie") out.cookies.push_back(v);
        // A repeated header overwrites the earlier value here, which is why cookies are collected
        // in a list of their own.
        out.headers[k] = v;
      }
      out.body = text.substr(end + 4);
      if (out.status != 100) break;
      start = end + 4;
    }
    return out;
  }
  // Uses the jar, so a cookie from an earlier sign-in is sent along. The extra arguments go
  // straight to curl, placed before the address.
  Reply post(const std::string& path, const std::string& json, std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", json};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(base + path);
    return curl(a);
  }
  // Signs in through the dashboard API; the session cookie goes into the jar,
  // the CSRF token is kept.
  Reply signIn(const std::string& user, const std::string& password) {
    auto r = post("/api/login", "{\"username\":\"" + user + "\",\"password\":\"" + password + "\"}");
    // A failed sign-in keeps the previous token. session() sends whatever is stored here, so
    // signIn() has to succeed first.
    if (r.status == 200) csrf = jsonText(r.body, "csrf");
    return r;
  }
  // A state-changing call of the signed-in session.
  Reply session(const std::string& method, const std::string& path, const std::string& json = "{}") {
    return curl({"-X", method, "-H", "Content-Type: application/json", "-H", "X-CSRF-Token: " + csrf,
                 "--data-binary", json, base + path});
  }
  // Returns the first group if the pattern has one, otherwise the whole match, and "" when nothing
  // matches. m.size() counts the whole match too, hence the comparison with 1.
  static std::string find(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return "";
    return m.size() > 1 ? m[1].str() : m[0].str();
  }

  // Guards the pointer below, not the Config behind it: that is const, and updates replace it as a
  // whole.
  std::mutex cfgMu;
  std::shared_ptr<const Config> config;
  TokenKeys keys;
  std::unique_ptr<OAuthIssuer> oauth;
  std::unique_ptr<AccountSecurity> acct;
  std::unique_ptr<OidcProvider> oidc;
  std::shared_ptr<Mailer> mailer;
  std::unique_ptr<BearerIdentities> bearer;
  Identities ids;
  std::unique_ptr<IdentityWeb> web;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  std::vector<std::thread> threads;
  std::unique_ptr<HttpFrame> frame;
  int port = 0;
  // Has no trailing slash, so paths given to the helpers start with one.
  std::string base;
  std::string csrf;
};

}  // namespace kelb::server::testing
