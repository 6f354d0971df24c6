// Dashboard sign-in with a second factor, the account endpoints, mail through
// a STARTTLS sink, password reset and self-registration.
#include "web_env.hpp"

namespace kelb::server::testing {
namespace {

// Walks through the sign-in flows a dashboard user meets: a second factor by authenticator or
// mail, password reset, self-registration and changes to the own account. signIn() puts the
// session cookie into the jar and keeps the CSRF token, session() sends both, and deleting the jar
// file brings the test back to a visitor without a session. Mailed codes and links are read from
// the SmtpSink by message number, so an added mail shifts the numbers in the steps after it. The
// tests check the HTTP replies and, for accounts, the records in the directory.
class SignInWeb : public WebTest {
 protected:
  // Lets oathtool compute the code for the base32 secret at the current time plus offset seconds.
  // With the 30-second period, an offset of 30 gives the next code, which the server has to accept
  // early. Taking six characters drops the trailing newline.
  std::string totpAt(const std::string& secret, int64_t offset) {
    auto r =
        runCommand("oathtool --totp -b " + secret + " -N @" + std::to_string(std::time(nullptr) + offset));
    return r.out.substr(0, 6);
  }
  SmtpSink sink;
};

TEST_F(SignInWeb, TOTPSetUpSignInAndRecoveryCodes) {
  addUser("alice");
  ASSERT_EQ(signIn("alice", "password-alice").status, 200);
  auto setup = session("POST", "/api/account/2fa/totp");
  ASSERT_EQ(setup.status, 200) << setup.body;
  std::string secret = jsonText(setup.body, "secret");
  // Both names come from the configured "Test TAK", but the space is encoded as %20 in the label
  // and as a plus sign in the issuer parameter.
  EXPECT_EQ(jsonText(setup.body, "uri"), "otpauth://totp/Test%20TAK:alice?secret=" + secret +
                                             "&issuer=Test+TAK&algorithm=SHA1&digits=6&period=30");
  // A wrong code does not discard the secret being set up, since the next request enables it with
  // the same one.
  EXPECT_EQ(session("POST", "/api/account/2fa/enable", R"({"method":"totp","code":"000000"})").status, 400);
  auto on =
      session("POST", "/api/account/2fa/enable", R"({"method":"totp","code":")" + totpAt(secret, 0) + "\"}");
  ASSERT_EQ(on.status, 200) << on.body;
  auto codes = json::Parse(on.body)->as_object().at("recoveryCodes").as_array();
  ASSERT_EQ(codes.size(), 10u);

  // The password step now ends in a challenge, and no session.
  std::filesystem::remove(folder + "/jar");
  auto step = signIn("alice", "password-alice");
  ASSERT_EQ(step.status, 200);
  EXPECT_EQ(jsonText(step.body, "twoFactor"), "totp");
  // The challenge links the password step to the code step and has to be sent back along with the
  // code.
  std::string ch = jsonText(step.body, "challenge");
  EXPECT_EQ(step.cookies.size(), 0u);
  // One wrong code leaves the challenge usable: the right code below is sent with the same one.
  auto wrong = post("/api/login/verify", R"({"challenge":")" + ch + R"(","code":"123456"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(jsonText(wrong.body, "error"), "that code is not correct");
  // The code of the next step (the one of the set-up step was used already).
  auto ok =
      post("/api/login/verify", R"({"challenge":")" + ch + R"(","code":")" + totpAt(secret, 30) + "\"}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(jsonText(ok.body, "user"), "alice");

  // A recovery code works once, in any case, with spaces around it.
  step = signIn("alice", "password-alice");
  ch = jsonText(step.body, "challenge");
  std::string code(codes[0].as_string());
  std::string upper = code;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(post("/api/login/verify", R"({"challenge":")" + ch + R"(","code":"  )" + upper + "  \"}").status,
            200);
  // Ten codes were issued and using one removes it from the record, which leaves nine.
  EXPECT_EQ(dir->User("alice")->recovery.size(), 9u);
  step = signIn("alice", "password-alice");
  ch = jsonText(step.body, "challenge");
  // The code was spent above in upper case and is refused in its original spelling too. This also
  // counts as the first wrong attempt on this challenge.
  EXPECT_EQ(post("/api/login/verify", R"({"challenge":")" + ch + R"(","code":")" + code + "\"}").status, 401);
  // Five wrong codes end the challenge.
  for (int i = 0; i < 4; ++i) post("/api/login/verify", R"({"challenge":")" + ch + R"(","code":"999999"})");
  // One refusal above and four in the loop make five, so this sixth attempt finds the challenge
  // gone and gets the expiry message instead of "that code is not correct".
  auto gone = post("/api/login/verify", R"({"challenge":")" + ch + R"(","code":"999999"})");
  EXPECT_EQ(jsonText(gone.body, "error"), "the sign-in expired; start again");

  // The form sign-in refuses accounts with a second factor; other hosts' forms are refused.
  auto form =
      curl({"-X", "POST", "--data-binary", "username=alice&password=password-alice", base + "/login"}, false);
  EXPECT_EQ(form.status, 403);
  addUser("bob");
  // The user name and password are right and bob has no second factor, so the Origin header alone
  // causes this 403. The same form with the origin "null" is accepted below.
  auto cross = curl({"-X", "POST", "-H", "Origin: http://evil.example", "--data-binary",
                     "username=bob&password=password-bob", base + "/login"},
                    false);
  EXPECT_EQ(cross.status, 403);
  auto same = curl({"-X", "POST", "-H", "Origin: null", "--data-binary", "username=bob&password=password-bob",
                    base + "/login"},
                   false);
  EXPECT_EQ(same.status, 302);
  EXPECT_EQ(same.headers["location"], "/");
  ASSERT_EQ(same.cookies.size(), 1u);
  // 43200 seconds are 12 hours.
  EXPECT_NE(same.cookies[0].find("Max-Age=43200"), std::string::npos);

  // The administrator clears the second factor.
  addUser("root", {}, true);
  EXPECT_EQ(curl({"-X", "DELETE", "-u", "root:password-root", base + "/api/users/nobody/2fa"}, false).status,
            404);
  EXPECT_EQ(curl({"-X", "DELETE", "-u", "root:password-root", base + "/api/users/alice/2fa"}, false).status,
            204);
  // Without the old cookie the password step starts afresh. An empty challenge shows that the
  // password alone is enough again.
  std::filesystem::remove(folder + "/jar");
  EXPECT_TRUE(jsonText(signIn("alice", "password-alice").body, "challenge").empty());
}

// Turns on the mailed second factor, signs in with it, and then checks the mailer itself: when it
// refuses to send and how it writes headers and body.
TEST_F(SignInWeb, MailedCodesThroughStartTLS) {
  useSink(sink);
  addUser("alice");
  // The address is put straight into the directory, because the codes are mailed to the account's
  // own address.
  ASSERT_TRUE(dir->UpdateUser("alice", [](User& u) {
    u.email = "alice@example.org";
    return Ok();
  }));
  ASSERT_EQ(signIn("alice", "password-alice").status, 200);
  // Without a code this request mails one; the second request with the code switches the method
  // on.
  auto sent = session("POST", "/api/account/2fa/enable", R"({"method":"email"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string mail = sink.message(1);
  EXPECT_NE(mail.find("Subject: Confirm two-factor sign-in"), std::string::npos);
  EXPECT_NE(mail.find("X-Rcpt-To: alice@example.org"), std::string::npos);
  std::string code = find(mail, "Your confirmation code is ([0-9]{6})\\.");
  ASSERT_EQ(code.size(), 6u);
  auto on = session("POST", "/api/account/2fa/enable", R"({"method":"email","code":")" + code + "\"}");
  ASSERT_EQ(on.status, 200);
  // A confirmation code counts once, so the same request fails when repeated.
  EXPECT_EQ(session("POST", "/api/account/2fa/enable", R"({"method":"email","code":")" + code + "\"}").status,
            400);

  std::filesystem::remove(folder + "/jar");
  auto step = signIn("alice", "password-alice");
  EXPECT_EQ(jsonText(step.body, "twoFactor"), "email");
  // The confirmation was message 1. The password step has sent this second mail by itself, with no
  // further request from the client.
  std::string signInMail = sink.message(2);
  EXPECT_NE(signInMail.find("Subject: Your Test TAK sign-in code"), std::string::npos);
  std::string six = find(signInMail, "Your sign-in code is ([0-9]{6})\\.");
  auto ok = post("/api/login/verify",
                 R"({"challenge":")" + jsonText(step.body, "challenge") + R"(","code":")" + six + "\"}");
  EXPECT_EQ(ok.status, 200);

  // A mail server that offers no STARTTLS is refused unless security is "none".
  SmtpSink plain(true);
  useSink(plain);
  auto st = mailer->sendMail("bob@example.org", "hello", "a\nb");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the mail server does not offer STARTTLS; set security to tls or none");
  // The refusal comes before the message is handed over, so the sink has stored nothing.
  EXPECT_EQ(plain.count(), 0);
  useSink(plain, "none");
  // One call covers several rules. The To header keeps the display name, while the envelope
  // recipient is the bare address. In the subject, ü becomes =C3=BC and ß becomes =C3=9F, and the
  // line break turns into two underscores, so "Bcc:" stays subject text and starts no header. The
  // lone \n in the body is sent as \r\n, and the existing \r\n is not doubled.
  ASSERT_TRUE(mailer->sendMail("Bob <bob@example.org>", "Grüße aus\r\nBcc: x@y", "a\nb\r\nc"));
  std::string m = plain.message(1);
  EXPECT_NE(m.find("To: Bob <bob@example.org>\r\n"), std::string::npos);
  EXPECT_NE(m.find("X-Rcpt-To: bob@example.org"), std::string::npos);
  EXPECT_NE(m.find("Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe_aus__Bcc:_x@y?="), std::string::npos);
  EXPECT_NE(m.find("\r\n\r\na\r\nb\r\nc\r\n"), std::string::npos);
  EXPECT_NE(m.find("From: \"TAK\" <tak@example.org>"), std::string::npos);
  // The password never goes over a plain connection to another host.
  change([](Config& c) {
    c.email.username = "u";
    c.email.password = "p";
    c.email.host = "127.0.0.2";
  });
  auto refused = mailer->sendMail("bob@example.org", "s", "b");
  EXPECT_FALSE(refused);
  change([](Config& c) { c.email.enabled = false; });
  EXPECT_EQ(mailer->sendMail("bob@example.org", "s", "b").error().message(),
            "email is not set up on this server");
}

// Requests a reset link, uses it once, and checks that the old password and the tokens issued
// earlier stop working.
TEST_F(SignInWeb, PasswordResetLinksUseThePublicAddress) {
  useSink(sink);
  // The trailing slash must not be doubled: the link checked below has a single slash before the
  // #.
  change([](Config& c) { c.email.publicUrl = "https://tak.example.org/"; });
  addUser("alice");
  // The stored address has capitals while the request below writes it in lower case, so the lookup
  // has to ignore case.
  ASSERT_TRUE(dir->UpdateUser("alice", [](User& u) {
    u.email = "Alice@Example.org";
    return Ok();
  }));
  // Fetched before the reset on purpose. The directory reports to the OAuth issuer through the
  // revoker set in WebTest::SetUp, and the last request of this test proves that this access token
  // has died.
  auto pair = curl({"-X", "POST", "--data-binary",
                    "grant_type=password&username=alice&password=password-alice", base + "/oauth/token"},
                   false);
  // The Host header names a foreign host. The link in the mail must still start with publicUrl and
  // not with what the client sent.
  auto r = post("/api/password/forgot", R"({"login":"alice@example.org"})", {"-H", "Host: evil.example"});
  EXPECT_EQ(r.status, 200);
  // An unknown login gets the same body as a known one, so the reply does not tell whether the
  // account exists.
  auto unknown = post("/api/password/forgot", R"({"login":"nobody"})");
  EXPECT_EQ(unknown.body, r.body);
  std::string mail = sink.message(1);
  std::string link = find(mail, "(https?://[^\\s]+)");
  ASSERT_TRUE(link.starts_with("https://tak.example.org/#/reset/")) << mail;
  std::string token = link.substr(link.rfind('/') + 1);
  // A password that is too short must not use up the token, because the next request succeeds with
  // the same one.
  EXPECT_EQ(jsonText(post("/api/password/reset", R"({"token":")" + token + R"(","password":"short"})").body,
                     "error"),
            "password must be at least 8 characters");
  auto done = post("/api/password/reset", R"({"token":")" + token + R"(","password":"a-new-password"})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(
      jsonText(
          post("/api/password/reset", R"({"token":")" + token + R"(","password":"a-new-password"})").body,
          "error"),
      "this link has expired or was already used");
  EXPECT_EQ(signIn("alice", "password-alice").status, 401);
  EXPECT_EQ(signIn("alice", "a-new-password").status, 200);
  // Tokens issued before the reset stop working.
  EXPECT_EQ(
      curl({"-H", "Authorization: Bearer " + jsonText(pair.body, "access_token"), base + "/token/callsign"},
           false)
          .status,
      401);
  // Two requests were made but one mail was sent: the unknown login produced none.
  EXPECT_EQ(sink.count(), 1);
}

// Takes an account through its states: disabled with pending "verify", then "approval" once the
// address is confirmed, then usable after an administrator approves it.
TEST_F(SignInWeb, SelfRegistrationWithDomainsVerificationAndApproval) {
  useSink(sink);
  change([](Config& c) {
    c.email.allowRegistration = true;
    c.email.approveRegistrations = true;
    c.email.allowedDomains = Strings{"@Example.org"};
    c.email.blockedDomains = Strings{"bad.example.org"};
    c.email.publicUrl = "https://tak.example.org";
  });
  addUser("root", {}, true);
  ASSERT_TRUE(dir->UpdateUser("root", [](User& u) {
    u.email = "root@example.org";
    return Ok();
  }));
  // The JSON is put together without escaping, so the arguments must contain no quotes or
  // backslashes.
  auto reg = [&](const std::string& user, const std::string& email, const std::string& pw = "good-password") {
    return post("/api/register",
                R"({"username":")" + user + R"(","email":")" + email + R"(","password":")" + pw + "\"}");
  };
  EXPECT_EQ(reg("x", "x@bad.example.org").status, 403);
  EXPECT_EQ(reg("x", "x@other.org").status, 403);
  // An address with a display name is malformed input and gets 400, unlike the 403 for a domain
  // that is not admitted.
  EXPECT_EQ(reg("x", "X <x@example.org>").status, 400);
  EXPECT_EQ(reg("x", "x@example.org", "with:colon").status, 400);
  auto ok = reg("dave", "dave@sub.example.org");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto u = dir->User("dave");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->disabled);
  EXPECT_EQ(u->pending, "verify");
  // Addresses are compared without regard to case, so a second user name cannot take dave's
  // address in capitals.
  EXPECT_EQ(reg("dave2", "DAVE@sub.example.org").status, 409);
  EXPECT_EQ(signIn("dave", "good-password").status, 401);

  std::string link = find(sink.message(1), "(https://tak.example.org/#/verify/[A-Za-z0-9_-]+)");
  ASSERT_FALSE(link.empty());
  std::string token = link.substr(link.rfind('/') + 1);
  auto v = post("/api/register/verify", R"({"token":")" + token + "\"}");
  ASSERT_EQ(v.status, 200);
  EXPECT_EQ(jsonText(v.body, "message"),
            "Your email is confirmed. An administrator will approve the account.");
  EXPECT_EQ(dir->User("dave")->pending, "approval");
  EXPECT_NE(sink.message(2).find("dave registered on Test TAK"), std::string::npos);
  // The first use moved the account on to "approval" and spent the token.
  EXPECT_EQ(jsonText(post("/api/register/verify", R"({"token":")" + token + "\"}").body, "error"),
            "this link has expired or was already used");
  EXPECT_EQ(signIn("dave", "good-password").status, 401);
  EXPECT_EQ(curl({"-X", "POST", "-u", "root:password-root", base + "/api/users/dave/approve"}, false).status,
            204);
  // Approval works on a pending account. The first call cleared that state, so the second finds
  // nothing to approve.
  EXPECT_EQ(curl({"-X", "POST", "-u", "root:password-root", base + "/api/users/dave/approve"}, false).status,
            404);
  EXPECT_EQ(signIn("dave", "good-password").status, 200);

  // A verify link for an account that an administrator disabled meanwhile changes nothing.
  auto e = reg("erin", "erin@example.org");
  ASSERT_EQ(e.status, 200);
  // Mails are numbered across the test, and the steps for dave used up the first three.
  std::string eLink = find(sink.message(4), "(https://tak.example.org/#/verify/[A-Za-z0-9_-]+)");
  // Clearing pending while disabled stays true gives the record of an account switched off by an
  // administrator. The link must not enable it.
  ASSERT_TRUE(dir->UpdateUser("erin", [](User& rec) {
    rec.pending.clear();
    return Ok();
  }));
  auto ev = post("/api/register/verify", R"({"token":")" + eLink.substr(eLink.rfind('/') + 1) + "\"}");
  EXPECT_EQ(ev.status, 400);
  EXPECT_TRUE(dir->User("erin")->disabled);

  // When the confirmation cannot be mailed, no account is left behind.
  change([](Config& c) { c.email.port = 1; });
  EXPECT_EQ(reg("fay", "fay@example.org").status, 503);
  EXPECT_FALSE(dir->User("fay"));
}

TEST_F(SignInWeb, AccountEndpointsAndOptions) {
  addUser("alice");
  ASSERT_EQ(signIn("alice", "password-alice").status, 200);
  auto acc = curl({base + "/api/account"});
  ASSERT_EQ(acc.status, 200);
  EXPECT_EQ(jsonText(acc.body, "name"), "alice");
  // A valid session is not enough to change the address; the current password is asked for as
  // well.
  EXPECT_EQ(session("PUT", "/api/account/email", R"({"email":"a@example.org","password":"wrong"})").status,
            403);
  EXPECT_EQ(
      session("PUT", "/api/account/email", R"({"email":"A <a@example.org>","password":"password-alice"})")
          .status,
      400);
  EXPECT_EQ(
      session("PUT", "/api/account/email", R"({"email":"a@example.org","password":"password-alice"})").status,
      200);
  EXPECT_EQ(dir->User("alice")->email, "a@example.org");
  // Without the CSRF header a session cannot change anything.
  EXPECT_EQ(curl({"-X", "PUT", "--data-binary", R"({"email":"","password":"password-alice"})",
                  base + "/api/account/email"})
                .status,
            403);
  // The reply mentions "sso" just when a login button is configured. The change below makes it
  // appear without a restart, with a general label because the test sets none.
  auto opts = curl({base + "/api/auth/options"}, false);
  EXPECT_EQ(opts.body.find("sso"), std::string::npos);
  EXPECT_EQ(jsonText(opts.body, "x"), "");
  change([](Config& c) {
    c.oauth.enabled = true;
    c.oauth.issuer = "https://idp.example";
    c.oauth.clientId = "kelb";
    c.oauth.loginButton = true;
  });
  EXPECT_EQ(jsonText(curl({base + "/api/auth/options"}, false).body, "sso"), "Identity provider");
}

}  // namespace
}  // namespace kelb::server::testing
