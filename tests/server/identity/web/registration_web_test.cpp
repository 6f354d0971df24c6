// Self-registration and password reset from outside, with curl from an
// address of each test's own and a real SMTP sink: the groups a whitelist
// gives, which domains are let in, the limits on forgot and register, which
// accounts a reset reaches, and the mails sent.
#include <algorithm>
#include <set>

#include "web_env.hpp"

namespace kelb::server::testing {
namespace {

// One mail as the sink wrote it: the envelope recipients, the headers and
// the body with its line ends as LF.
struct Mail {
  std::string to, subject, body;
};

Mail parseMail(const std::string& raw) {
  Mail m;
  const size_t split = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, split);
  std::string body = split == std::string::npos ? "" : raw.substr(split + 4);
  std::istringstream hs(head);
  for (std::string line; std::getline(hs, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("X-Rcpt-To: ")) m.to = line.substr(11);
    if (line.starts_with("Subject: ")) m.subject = line.substr(9);
  }
  for (size_t at = body.find("\r\n"); at != std::string::npos; at = body.find("\r\n", at))
    body.replace(at, 2, "\n");
  if (body.ends_with("\n")) body.pop_back();
  m.body = body;
  return m;
}

class RegistrationWeb : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    useSink(sink);
    change([](Config& c) {
      c.email.allowRegistration = true;
      c.email.publicUrl = "https://tak.example.org";
    });
  }
  // The account-security limiter is one for the whole process: each test
  // calls from a loopback address of its own.
  Reply from(const std::string& address, const std::string& path, const std::string& json) {
    return post(path, json, {"--interface", address});
  }
  Reply reg(const std::string& address, const std::string& user, const std::string& email,
            const std::string& token = "", const std::string& password = "good-password") {
    return from(address, "/api/register",
                fmt::format(R"({{"username":"{}","email":"{}","password":"{}","token":"{}"}})", user, email,
                            password, token));
  }
  Mail mail(int n) {
    std::string raw = sink.message(n);
    EXPECT_FALSE(raw.empty()) << "mail " << n << " did not come";
    return parseMail(raw);
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  bool logged(const std::string& text) {
    for (const auto& l : log->snapshot())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  SmtpSink sink;
};

TEST_F(RegistrationWeb, TheWhitelistGivesTheGroups) {
  change([](Config& c) {
    c.email.registrationGroups = Strings{"fallback"};
    RegistrationWhitelist partner, tokenA, tokenB, open, dotted;
    partner.domain = "  @Partner.ORG ";
    partner.groups = Strings{"extra"};
    partner.privateGroup = true;
    tokenA.domain = "tokens.example";
    tokenA.token = "t0ken-A";
    tokenA.group = " Team A ";
    tokenA.groups = Strings{"shared"};
    tokenB.token = "t0ken-B";
    open.domain = ".open.example";
    dotted.domain = "@.Dotted.example";
    dotted.privateGroup = true;
    c.email.whitelist = {partner, tokenA, tokenB, open, dotted};
  });
  struct Case {
    std::string user, email, token;
    std::vector<std::string> groups;  // empty: refused with 403
  };
  const std::vector<Case> cases{
      // A private group named after the entry's domain, before its groups;
      // the entry's domain, not the address's, for a subdomain too.
      {"ann", "ann@partner.org", "", {"partner.org", "extra"}},
      {"bo", "bo@Sub.Partner.org", "", {"partner.org", "extra"}},
      // A name that merely ends in the same letters is another domain.
      {"cy", "cy@evilpartner.org", "", {}},
      // A token fits only an entry with that token, and its domain holds.
      {"di", "di@tokens.example", "t0ken-A", {"Team A", "shared"}},
      {"ed", "ed@tokens.example", "", {}},
      {"fa", "fa@partner.org", "wrong", {}},
      {"ha", "ha@partner.org", "t0ken-A", {}},
      // An entry without a domain takes every domain; without groups, the
      // fallback groups.
      {"gu", "gu@anywhere.example", "t0ken-B", {"fallback"}},
      // A leading "." is for subdomains only.
      {"io", "io@open.example", "", {}},
      {"jo", "jo@www.open.example", "", {"fallback"}},
      // "@" then "." dropped for the private group's name.
      {"ky", "ky@a.dotted.example", "", {"dotted.example"}},
  };
  // A password the server cannot carry is refused once the groups were
  // made sure of.
  auto colon = reg("127.0.0.11", "ann", "ann@partner.org", "", "with:colon");
  EXPECT_EQ(colon.status, 400) << colon.body;
  EXPECT_EQ(jsonText(colon.body, "error"),
            "passwords cannot contain @ or : because they break video and server links");
  EXPECT_FALSE(dir->User("ann"));
  EXPECT_TRUE(dir->Group("partner.org"));
  for (const Case& c : cases) {
    auto r = reg("127.0.0.11", c.user, c.email, c.token);
    if (c.groups.empty()) {
      EXPECT_EQ(r.status, 403) << c.email << ": " << r.body;
      EXPECT_EQ(jsonText(r.body, "error"), "accounts cannot be created with that email address") << c.email;
      EXPECT_FALSE(dir->User(c.user)) << c.email;
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.email << ": " << r.body;
    auto u = dir->User(c.user);
    ASSERT_TRUE(u) << c.email;
    EXPECT_EQ(u->in, sorted(c.groups)) << c.email;
    EXPECT_EQ(u->out, sorted(c.groups)) << c.email;
    for (const auto& g : c.groups) {
      auto rec = dir->Group(g);
      ASSERT_TRUE(rec) << g;
      EXPECT_FALSE(rec->system) << g;
    }
  }
  EXPECT_EQ(dir->Group("partner.org")->description, "Registration");
}

TEST_F(RegistrationWeb, WithoutAWhitelistTheFallbackServesThoseWithoutAToken) {
  struct Case {
    Strings fallback;
    std::string user, token;
    int status;
    std::vector<std::string> groups;
  };
  const std::vector<Case> cases{
      {Strings{"fallback", "second"}, "ann", "", 200, {"fallback", "second"}},
      {Strings{"fallback"}, "bo", "any-token", 403, {}},
      // No groups at all: the directory's default.
      {Strings{}, "cy", "", 200, {"__ANON__"}},
  };
  for (const Case& c : cases) {
    change([&](Config& cfg) { cfg.email.registrationGroups = c.fallback; });
    auto r = reg("127.0.0.12", c.user, c.user + "@example.org", c.token);
    ASSERT_EQ(r.status, c.status) << c.user << ": " << r.body;
    if (c.status != 200) continue;
    auto u = dir->User(c.user);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->in, c.groups) << c.user;
  }
}

TEST_F(RegistrationWeb, AllowedAndBlockedDomains) {
  struct Case {
    Strings allowed, blocked;
    std::string email;
    bool in;
  };
  // A leading "@", capitals and spaces are written away; an empty pattern
  // matches nothing, neither in the allowed nor in the blocked list.
  const Strings allowed{"  @Example.ORG "}, blocked{".bad.example.org", ""};
  const std::vector<Case> cases{
      {allowed, blocked, "a@example.org", true},
      {allowed, blocked, "b@EXAMPLE.org", true},
      {allowed, blocked, "c@sub.example.org", true},
      {allowed, blocked, "d@evilexample.org", false},
      {allowed, blocked, "e@example.org.evil.net", false},
      // The blocked pattern with its dot takes the subdomains, and wins.
      {allowed, blocked, "f@bad.example.org", true},
      {allowed, blocked, "g@very.bad.example.org", false},
      {Strings{""}, {}, "h@example.org", false},
      {{}, Strings{""}, "i@example.org", true},
      {{}, Strings{"Example.org"}, "j@mail.example.org", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    change([&](Config& cfg) {
      cfg.email.allowedDomains = c.allowed;
      cfg.email.blockedDomains = c.blocked;
    });
    const std::string user = fmt::format("user{}", ++n);
    auto r = reg("127.0.0.13", user, c.email);
    EXPECT_EQ(r.status, c.in ? 200 : 403) << c.email << ": " << r.body;
    EXPECT_EQ(bool(dir->User(user)), c.in) << c.email;
  }
}

TEST_F(RegistrationWeb, RegistrationIsOpenOnlyWithMailAndTheSetting) {
  const std::vector<std::function<void(Config&)>> closed{
      [](Config& c) { c.email.allowRegistration = false; },
      [](Config& c) { c.email.enabled = false; },
      [](Config& c) { c.email.host = ""; },
  };
  for (size_t i = 0; i < closed.size(); ++i) {
    change([](Config& c) {
      c.email.allowRegistration = true;
      c.email.enabled = true;
      c.email.host = "127.0.0.1";
    });
    change(closed[i]);
    // Refused before the body is read or the address counted.
    auto r = from("127.0.0.14", "/api/register", "not json");
    EXPECT_EQ(r.status, 404) << i;
    EXPECT_EQ(jsonText(r.body, "error"), "registration is not open on this server") << i;
  }
  EXPECT_EQ(sink.count(), 0);
}

TEST_F(RegistrationWeb, ForgotAndRegisterCountEveryRequestPerAddress) {
  const std::string a = "127.0.0.15", b = "127.0.0.16";
  // Twenty requests of any kind are answered; the next is refused, on both
  // endpoints, and only for that address.
  for (int i = 0; i < 10; ++i) {
    auto r = from(a, "/api/password/forgot", R"({"login":"nobody"})");
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
  }
  for (int i = 0; i < 10; ++i) {
    auto r = reg(a, "x", "not an address");
    ASSERT_EQ(r.status, 400) << i << ": " << r.body;
    EXPECT_EQ(jsonText(r.body, "error"), "enter a valid email address");
  }
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/password/forgot", R"({"login":"nobody"})"},
           {"/api/register", R"({"username":"y","email":"y@example.org","password":"good-password"})"}}) {
    auto r = from(a, path, body);
    EXPECT_EQ(r.status, 429) << path;
    EXPECT_EQ(jsonText(r.body, "error"), "too many failed sign-in attempts; try again later") << path;
  }
  EXPECT_FALSE(dir->User("y"));
  // A body that cannot be read is answered before the count.
  EXPECT_EQ(from(a, "/api/password/forgot", "[").status, 400);
  // Closed registration answers 404 before the count too.
  change([](Config& c) { c.email.allowRegistration = false; });
  EXPECT_EQ(reg(a, "y", "y@example.org").status, 404);
  change([](Config& c) { c.email.allowRegistration = true; });
  auto other = reg(b, "y", "y@example.org");
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(from(b, "/api/password/forgot", R"({"login":"nobody"})").status, 200);
}

TEST_F(RegistrationWeb, ForgotPicksTheFirstUsableAccount) {
  struct Account {
    std::string name, email;
    bool external = false, disabled = false;
  };
  const std::vector<Account> accounts{
      {"amy", "shared@example.org"},           {"bea", "bea@example.org", true},
      {"cid", "cid@example.org", false, true}, {"dan", ""},
      {"eve", "Shared@Example.org"},           {"zed", "zed@example.org"},
  };
  for (const Account& a : accounts) {
    addUser(a.name);
    ASSERT_TRUE(dir->UpdateUser(a.name, [&](User& u) {
      u.email = a.email;
      u.external = a.external;
      u.disabled = a.disabled;
      return Ok();
    }));
  }
  struct Case {
    std::string login, user, to;  // user empty: no mail
  };
  const std::vector<Case> cases{
      {"nobody", "", ""},
      {"bea", "", ""},
      {"bea@example.org", "", ""},
      {"cid", "", ""},
      {"dan", "", ""},
      {"", "", ""},
      {"  AMY ", "amy", "shared@example.org"},
      // Two accounts share the address: the first by name.
      {"shared@EXAMPLE.org", "amy", "shared@example.org"},
      {"eve", "eve", "Shared@Example.org"},
      {"ZED@example.org", "zed", "zed@example.org"},
  };
  std::string answer;
  int mails = 0;
  for (const Case& c : cases) {
    auto r = from("127.0.0.17", "/api/password/forgot", fmt::format(R"({{"login":"{}"}})", c.login));
    ASSERT_EQ(r.status, 200) << c.login << ": " << r.body;
    if (answer.empty()) answer = r.body;
    EXPECT_EQ(r.body, answer) << c.login;
    EXPECT_EQ(jsonText(r.body, "message"),
              "If an account with that name or email exists, a reset link is on its way.");
    if (c.user.empty()) continue;
    Mail m = mail(++mails);
    EXPECT_EQ(m.to, c.to) << c.login;
    EXPECT_EQ(m.subject, "Reset your Test TAK password") << c.login;
    const std::string link = find(m.body, "(https://tak.example.org/#/reset/[A-Za-z0-9_-]+)");
    ASSERT_FALSE(link.empty()) << m.body;
    EXPECT_EQ(m.body, "Someone asked to reset the password for " + c.user +
                          ".\n\nOpen this link within an hour to choose a new password:\n" + link +
                          "\n\nIf it was not you, ignore this message.");
    EXPECT_TRUE(logged("password reset requested user=" + c.user + " remote=127.0.0.17")) << c.login;
  }
  // The link works once for the account it names.
  const std::string token = find(mail(mails).body, "/#/reset/([A-Za-z0-9_-]+)");
  auto done = from("127.0.0.17", "/api/password/reset",
                   fmt::format(R"({{"token":"{}","password":"zed-new-password"}})", token));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(dir->CheckPassword("", "zed", "zed-new-password", PasswordUse::SignIn));
  // Nothing more was sent than those.
  EXPECT_EQ(sink.count(), mails);
}

TEST_F(RegistrationWeb, TheMailsOfRegistrationAndApproval) {
  addUser("root", {}, true);
  addUser("admin2", {}, true);
  addUser("quiet", {}, true);  // an administrator without an address gets nothing
  for (const auto& [name, email] : std::vector<std::pair<std::string, std::string>>{
           {"root", "root@example.org"}, {"admin2", "a2@example.org"}})
    ASSERT_TRUE(dir->UpdateUser(name, [&](User& u) {
      u.email = email;
      return Ok();
    }));
  const std::string ip = "127.0.0.18";
  struct Case {
    bool approve;
    std::string user;
  };
  int mails = 0;
  for (const Case& c : std::vector<Case>{{false, "fern"}, {true, "gil"}}) {
    change([&](Config& cfg) { cfg.email.approveRegistrations = c.approve; });
    auto r = reg(ip, c.user, c.user + "@example.org");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(jsonText(r.body, "message"), "Check your email for a link to confirm the account.");
    Mail confirm = mail(++mails);
    EXPECT_EQ(confirm.to, c.user + "@example.org");
    EXPECT_EQ(confirm.subject, "Confirm your Test TAK account");
    const std::string link = find(confirm.body, "(https://tak.example.org/#/verify/[A-Za-z0-9_-]+)");
    ASSERT_FALSE(link.empty()) << confirm.body;
    EXPECT_EQ(confirm.body, "Open this link within a day to confirm your email address:\n" + link);
    EXPECT_TRUE(
        logged("account registered, waiting for email confirmation user=" + c.user + " remote=" + ip));

    auto v = from(ip, "/api/register/verify",
                  fmt::format(R"({{"token":"{}"}})", link.substr(link.rfind('/') + 1)));
    ASSERT_EQ(v.status, 200) << v.body;
    auto u = dir->User(c.user);
    ASSERT_TRUE(u);
    if (!c.approve) {
      EXPECT_EQ(jsonText(v.body, "message"), "Your account is ready. Sign in.");
      EXPECT_FALSE(u->disabled);
      EXPECT_EQ(u->pending, "");
      continue;
    }
    EXPECT_EQ(jsonText(v.body, "message"),
              "Your email is confirmed. An administrator will approve the account.");
    EXPECT_TRUE(u->disabled);
    EXPECT_EQ(u->pending, "approval");
    // Each administrator with an address is told, in mails of their own.
    std::set<std::string> told;
    for (int i = 0; i < 2; ++i) {
      Mail notice = mail(++mails);
      EXPECT_EQ(notice.subject, "New account waiting for approval");
      EXPECT_EQ(notice.body, c.user + " registered on Test TAK. Approve it in the dashboard under Users.");
      told.insert(notice.to);
    }
    EXPECT_EQ(told, (std::set<std::string>{"root@example.org", "a2@example.org"}));
    auto approved =
        curl({"-X", "POST", "-u", "root:password-root", base + "/api/users/" + c.user + "/approve"}, false);
    EXPECT_EQ(approved.status, 204);
    EXPECT_TRUE(approved.body.empty());
    Mail done = mail(++mails);
    EXPECT_EQ(done.to, c.user + "@example.org");
    EXPECT_EQ(done.subject, "Your Test TAK account is approved");
    EXPECT_EQ(done.body, "You can now sign in as " + c.user + ".");
    EXPECT_TRUE(logged("account approved user=" + c.user + " by=root"));
    EXPECT_FALSE(dir->User(c.user)->disabled);
  }
  EXPECT_EQ(sink.count(), mails);
}

}  // namespace
}  // namespace kelb::server::testing
