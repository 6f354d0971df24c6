// Dashboard sign-in: the second step (TOTP, mailed code or recovery code),
// sessions, the form sign-in and the sign-in options.
#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "base/utf8.hpp"
#include "server/identity/account.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/limiter.hpp"
#include "server/identity/mail.hpp"
#include "server/identity/oidc.hpp"
#include "server/identity/secrets.hpp"
#include "server/identity/web/identity_web.hpp"
#include "server/identity/web/web_util.hpp"

namespace kelb::server {

namespace bj = boost::json;
namespace http = boost::beast::http;

namespace {

// Hashes the typed code and looks for that hash among the user's stored ones. The match is erased
// inside the same UpdateUser callback that finds it, so accepting a code and using it up are one
// update. Without a match the callback fails.
bool useRecoveryCode(Directory& dir, const Logger& log, const std::string& user, std::string_view code) {
  std::string h = recoveryHash(code);
  bool used = false;
  auto r = dir.UpdateUser(user, [&](User& rec) {
    for (auto it = rec.recovery.begin(); it != rec.recovery.end(); ++it) {
      if (constantTimeEqual(*it, h)) {
        rec.recovery.erase(it);
        used = true;
        break;
      }
    }
    return used ? Ok() : Fail("no such recovery code");  // nothing written
  });
  // Both tests are needed: the update itself can fail after the callback found the code. The
  // sign-in is then refused, because the code was not struck off and would work again.
  if (!r || !used) return false;
  log.Warn("recovery code used for sign-in", {{"user", user}});
  return true;
}

}  // namespace

bool IdentityWeb::startLogin(const Request& r, Response& w, const User& user) {
  if (user.twoFactor.empty()) return false;
  auto c = cfg();
  LoginChallenge ch{user.name, user.twoFactor, "", d_.acct->now() + kChallengeLifetime, 0};
  if (ch.method == "email") {
    // Only the email method fills the code. A TOTP challenge keeps it empty, since checkTOTP works
    // from the user's stored secret.
    ch.code = AccountSecurity::sixDigits();
    Status st = d_.mail->sendMail(
        user.email, "Your " + c->name + " sign-in code",
        "Your sign-in code is " + ch.code +
            ".\n\nIt expires in 5 minutes. If you did not try to sign in, change your password.");
    if (!st) {
      d_.log.Error("sign-in code could not be emailed", {{"user", user.name}, {"err", st.error()}});
      apiError(w, 503, "the sign-in code could not be emailed; ask an administrator");
      // True although the sign-in failed, because the reply is already written. With false the
      // caller would go on to finishLogin and grant a session on the password alone.
      return true;
    }
  }
  // Copied first, because the next line moves the challenge away.
  std::string method = ch.method;
  std::string id = d_.acct->addChallenge(std::move(ch));
  bj::object o;
  o["twoFactor"] = method;
  o["challenge"] = id;
  writeObject(w, 200, std::move(o));
  return true;
}

Session IdentityWeb::startSession(const Request& r, Response& w, const User& user) {
  // One lifetime serves both the stored session and its cookie, so the two are given the same
  // length.
  auto lifetime = sessionLifetime(cfg()->web.sessionMinutes);
  Session s = d_.dir->NewSession(lifetime, user);
  w.insert(http::field::set_cookie, sessionCookie(s, lifetime, r.tls));
  d_.log.Info("dashboard sign-in", {{"user", user.name}, {"remote", ip(r)}});
  return s;
}

void IdentityWeb::finishLogin(const Request& r, Response& w, const User& user) {
  Session s = startSession(r, w, user);
  bj::object o;
  o["user"] = user.name;
  o["admin"] = user.admin;
  o["csrf"] = s.CSRF;
  writeObject(w, 200, std::move(o));
}

// Second step after startLogin. The order is limiter, challenge, account, code; success drops the
// challenge and makes the session through finishLogin, while a wrong code is counted and the
// challenge can be tried again as far as challengeFailed allows.
void IdentityWeb::apiLoginVerify(Request& r, Response& w) {
  if (refuseForeignSignIn(r, w)) return;
  bj::value body;
  if (auto st = decodeBody(r, body); !st) return apiError(w, 400, st.error());
  std::string addr = ip(r);
  Limiter& lim = accountSecurityLimiter();
  if (lim.blocked(addr)) return apiError(w, 429, kTooManyAttempts);
  std::string chId = textOf(body, "challenge");
  auto ch = d_.acct->challenge(chId);
  if (!ch) return apiError(w, 401, "the sign-in expired; start again");
  auto user = d_.dir->User(ch->user);
  // The account is read again because it may have been disabled or removed since the password was
  // accepted.
  if (!user || user->disabled) return apiError(w, 401, "the account is not available");
  std::string code = typedCode(textOf(body, "code"));
  bool ok = false;
  if (ch->method == "totp") {
    ok = d_.acct->checkTOTP(user->name, user->totp, code);
  } else if (ch->method == "email") {
    // Both lengths must be six, so an empty input can never equal an empty stored code.
    ok = code.size() == 6 && ch->code.size() == 6 && constantTimeEqual(code, ch->code);
  }
  // Recovery codes work as a fallback for either method. Input of six characters or fewer is not
  // tried as one, so a mistyped 123456 causes no directory update.
  if (!ok && code.size() > 6) ok = useRecoveryCode(*d_.dir, d_.log, user->name, code);
  if (ok) {
    // Dropped before the reply, so the same challenge cannot open a second session.
    d_.acct->dropChallenge(chId);
    // The record again: a recovery code may just have changed it.
    auto fresh = d_.dir->User(user->name);
    return finishLogin(r, w, fresh ? *fresh : *user);
  }
  // A wrong code counts twice, against the remote address and against this challenge, so neither
  // changing the address nor starting new challenges avoids both counts.
  lim.fail(addr);
  d_.acct->challengeFailed(chId);
  d_.log.Warn("two-factor code rejected", {{"user", user->name}, {"remote", addr}});
  apiError(w, 401, "that code is not correct");
}

void IdentityWeb::formLogin(Request& r, Response& w) {
  std::string_view origin = r.header("Origin");
  // A browser's Origin must name this host. An Origin with host and port Host:8443 equals a Host
  // header of host:8443, since letter case is ignored; one that cannot be parsed leaves same false
  // and is refused.
  if (!origin.empty() && origin != "null") {
    auto u = boost::urls::parse_uri(origin);
    std::string host(r.header("Host"));
    bool same = false;
    if (u) {
      std::string oh = std::string(u->encoded_host_and_port());
      same = asciiLower(oh) == asciiLower(host);
    }
    if (!same) return writeText(w, 403, "cross-site sign-in refused");
  }
  std::optional<std::map<std::string, std::string>> form;
  // An oversized body is not parsed, and ends in the same 400 as a malformed one.
  if (r.body().size() <= 65536) form = parseForm(r.body());
  if (!form) return writeText(w, 400, "send username and password as a form");
  std::string name = (*form)["username"];
  std::string addr = ip(r);
  auto id = d_.dir->CheckPassword(addr, name, (*form)["password"], PasswordUse::SignIn);
  if (!id) {
    if (id.error().Is(ErrTooManyAttempts)) return writeText(w, 429, kTooManyAttempts);
    d_.log.Warn("form sign-in failed", {{"user", name}, {"remote", addr}, {"err", id.error()}});
    // An unreachable directory gets its own 503, so the user is not told that the password was
    // wrong. The remaining failures go back to the sign-in page.
    if (id.error().Is(ErrDirectoryUnreachable)) return writeText(w, 503, id.error().message());
    return redirectLocal(w, r, "/login?error", 302);
  }
  // Looked up by the name the password check returned, which need not be the text typed.
  auto user = d_.dir->User((*id)->Name);
  if (!user) return redirectLocal(w, r, "/login?error", 302);
  // A form post has no place for a second step. Without this refusal a two-factor account would
  // get a session from its password alone.
  if (!user->twoFactor.empty())
    return writeText(w, 403, "this account uses two-step sign-in; sign in on the dashboard");
  startSession(r, w, *user);
  redirectLocal(w, r, "/", 302);
}

void IdentityWeb::apiAuthOptions(Request&, Response& w) {
  auto c = cfg();
  bool mail = mailSetUp(c->email);
  bj::object o;
  // Registration depends on working mail, because the link that creates the account is sent by
  // mail.
  o["registration"] = mail && c->email.allowRegistration;
  o["passwordReset"] = mail;
  // The sso key is left out altogether when no sign-in button is to be shown.
  if (oauthUsable(c->oauth) && !c->oauth.clientId.empty() && c->oauth.loginButton)
    o["sso"] = c->oauth.name.empty() ? std::string("Identity provider") : c->oauth.name;
  writeObject(w, 200, std::move(o));
}

}  // namespace kelb::server
