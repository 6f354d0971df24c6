// Password reset, self-registration, approval, the account and two-factor
// endpoints and the mail test.
#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "base/utf8.hpp"
#include "server/identity/account.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/http_client.hpp"
#include "server/identity/limiter.hpp"
#include "server/identity/mail.hpp"
#include "server/identity/secrets.hpp"
#include "server/identity/web/identity_web.hpp"
#include "server/identity/web/web_util.hpp"

namespace kelb::server {

namespace bj = boost::json;
namespace http = boost::beast::http;

namespace {

// Given both when a token cannot be redeemed and when the account no longer waits for
// confirmation, so the reply does not tell which it was.
constexpr std::string_view kLinkUsed = "this link has expired or was already used";

bool addressTaken(Directory& dir, std::string_view address) {
  std::string a = asciiLower(address);
  for (const auto& u : dir.Users()) {
    if (!u.email.empty() && asciiLower(u.email) == a) return true;
  }
  return false;
}

// Works on bytes, so a UTF-8 letter such as "é" becomes "%C3%A9". The loop variable must stay
// unsigned: a negative char shifted right by 4 would index before the start of kHex. A space is
// 0x20, which gives digits 2 and 0 and so "%20".
std::string pathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("$&+-.:=@_~").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Sends in the request itself instead of through mailLater, so that the administrator gets the
// mailer's own error in the 502 reply.
void IdentityWeb::apiEmailTest(Request& r, Response& w) {
  bj::value body;
  auto st = decodeBody(r, body);
  // An unreadable body leaves the address empty and so ends in the same 400 as a missing one.
  std::string to = st ? textOf(body, "to") : "";
  if (to.empty()) return apiError(w, 400, "enter an address to send the test to");
  Status sent = d_.mail->sendMail(to, "KELB TAK test message", "Email from " + cfg()->name + " works.");
  if (!sent) return apiError(w, 502, sent.error());
  writeObject(w, 200, bj::object{{"ok", true}});
}

// Answers with one fixed message whether an account matched, none matched or the link could not be
// stored. The differences show only in the log. The mail goes through mailLater, so its outcome
// cannot change the reply either.
void IdentityWeb::apiPasswordForgot(Request& r, Response& w) {
  bj::value body;
  if (auto st = decodeBody(r, body); !st) return apiError(w, 400, st.error());
  std::string addr = ip(r);
  Limiter& lim = accountSecurityLimiter();
  if (lim.blocked(addr)) return apiError(w, 429, kTooManyAttempts);
  // Each request counts as an attempt before the lookup, whether or not an account matches,
  // because the reply itself never says that one failed.
  lim.fail(addr);
  std::string login = asciiLower(utf8::TrimSpace(textOf(body, "login")));
  auto c = cfg();
  if (!login.empty()) {
    for (const auto& u : d_.dir->Users()) {
      // External accounts, disabled accounts and accounts without an address get no link.
      if (u.external || u.disabled || u.email.empty()) continue;
      if (asciiLower(u.name) != login && asciiLower(u.email) != login) continue;
      auto secret = d_.acct->issue("reset", u.name, kResetLifetime);
      if (!secret) {
        d_.log.Error("password reset link could not be stored", {{"user", u.name}, {"err", secret.error()}});
        // Leaves the loop for the common reply below; an error status here would reveal that the
        // account exists.
        break;
      }
      std::string link = publicBase(*c) + "/#/reset/" + *secret;
      // The hour in this text is written by hand and has to be changed together with
      // kResetLifetime.
      mailLater(u.email, "Reset your " + c->name + " password",
                "Someone asked to reset the password for " + u.name +
                    ".\n\nOpen this link within an hour to choose a new password:\n" + link +
                    "\n\nIf it was not you, ignore this message.",
                "password reset email failed", u.name);
      d_.log.Info("password reset requested", {{"user", u.name}, {"remote", addr}});
      break;
    }
  }
  writeObject(
      w, 200,
      bj::object{{"message", "If an account with that name or email exists, a reset link is on its way."}});
}

// Trades a token from apiPasswordForgot for a new password. The token alone names the account; the
// request carries no user name that could disagree with it.
void IdentityWeb::apiPasswordReset(Request& r, Response& w) {
  bj::value body;
  if (auto st = decodeBody(r, body); !st) return apiError(w, 400, st.error());
  std::string password = textOf(body, "password");
  // Checked before redeem, so that a password that is too short is refused without presenting the
  // token.
  if (password.size() < 8) return apiError(w, 400, "password must be at least 8 characters");
  auto user = d_.acct->redeem("reset", textOf(body, "token"));
  if (!user) return apiError(w, 400, kLinkUsed);
  if (auto st = d_.dir->SetPassword(*user, password); !st) {
    if (st.error().Is(ErrNoSuchUser)) return apiError(w, 400, st.error());
    // The password is stored, but the tokens issued before could not all be revoked.
    d_.log.Error("tokens could not be revoked after a password reset",
                 {{"user", *user}, {"err", st.error()}});
    // Browser sessions are ended on this path too, since the new password is already in force
    // although the request reports an error.
    d_.dir->EndSessions(*user);
    return apiError(
        w, 500,
        "the password was changed, but earlier sign-ins could not all be ended; ask an administrator");
  }
  d_.dir->EndSessions(*user);
  if (d_.forgetInitialPassword) d_.forgetInitialPassword(*user);
  d_.log.Info("password reset by email link", {{"user", *user}, {"remote", ip(r)}});
  writeObject(w, 200, bj::object{{"ok", true}});
}

// Creates a disabled account and mails a confirmation link. The steps run from cheap refusals to
// lasting changes: registration open, attempt limit, address, domain and token rules, then groups,
// password and account. The account is removed again if its link cannot be stored or sent.
void IdentityWeb::apiRegister(Request& r, Response& w) {
  auto c = cfg();
  if (!mailSetUp(c->email) || !c->email.allowRegistration)
    return apiError(w, 404, "registration is not open on this server");
  bj::value body;
  if (auto st = decodeBody(r, body); !st) return apiError(w, 400, st.error());
  std::string addr = ip(r);
  Limiter& lim = accountSecurityLimiter();
  if (lim.blocked(addr)) return apiError(w, 429, kTooManyAttempts);
  lim.fail(addr);
  std::string email(utf8::TrimSpace(textOf(body, "email")));
  if (!plainAddress(email)) return apiError(w, 400, "enter a valid email address");
  // The second value tells whether the whitelist and token admit the address. It is separate from
  // the domain lists, and both must agree below.
  auto [groups, allowed] = registrationGroups(email, utf8::TrimSpace(textOf(body, "token")), c->email);
  if (!domainAllowed(email, c->email) || !allowed)
    return apiError(w, 403, "accounts cannot be created with that email address");
  // Runs only after the address has been accepted, so a refused address creates no groups.
  for (const auto& g : groups) (void)d_.dir->EnsureGroup(g, "Registration", false);
  std::string password = textOf(body, "password");
  // In a link of the form user:password@host these two characters are the separators, so a
  // password containing one would be split in the wrong place.
  if (password.find_first_of("@:") != std::string::npos)
    return apiError(w, 400, "passwords cannot contain @ or : because they break video and server links");
  if (addressTaken(*d_.dir, email)) return apiError(w, 409, "an account already uses that email address");
  std::string name(utf8::TrimSpace(textOf(body, "username")));
  // Disabled and waiting in the same write that creates it: the account never
  // exists enabled before its address is confirmed.
  auto u = d_.dir->AddUserWith(name, password, false, groups, [&](User& rec) {
    rec.email = email;
    rec.disabled = true;
    // apiRegisterVerify accepts only this exact value, so the two strings have to change together.
    rec.pending = "verify";
  });
  if (!u) return apiError(w, 400, u.error());
  auto secret = d_.acct->issue("verify", u->name, kVerifyLifetime);
  // Folds a failure to store the token into the same status as a failure to send, so one clean-up
  // branch below serves both.
  Status sent = secret ? Ok() : Status(std::unexpected(secret.error()));
  if (sent) {
    // Sent while the request waits, not through mailLater, because a failure has to undo the
    // account and reach the caller.
    sent = d_.mail->sendMail(email, "Confirm your " + c->name + " account",
                             "Open this link within a day to confirm your email address:\n" + publicBase(*c) +
                                 "/#/verify/" + *secret);
  }
  if (!sent) {
    (void)d_.dir->DeleteUser(u->name);
    d_.log.Error("registration email failed", {{"err", sent.error()}});
    return apiError(w, 503, "the confirmation email could not be sent; try again later");
  }
  d_.log.Info("account registered, waiting for email confirmation", {{"user", u->name}, {"remote", addr}});
  writeObject(w, 200, bj::object{{"message", "Check your email for a link to confirm the account."}});
}

// Redeems the mailed token and moves the account on from "verify". With approval required it goes
// to "approval" and stays disabled until apiUserApprove; otherwise pending is cleared and the
// account is enabled at once.
void IdentityWeb::apiRegisterVerify(Request& r, Response& w) {
  bj::value body;
  if (auto st = decodeBody(r, body); !st) return apiError(w, 400, st.error());
  auto name = d_.acct->redeem("verify", textOf(body, "token"));
  if (!name) return apiError(w, 400, kLinkUsed);
  auto c = cfg();
  // Read once, so the change to the account, the notices and the reply follow the same setting
  // even if the configuration changes meanwhile.
  bool approve = c->email.approveRegistrations;
  // Only an account that still waits for this confirmation changes: one that
  // an administrator has since disabled, or re-created, is left alone.
  auto u = d_.dir->UpdateUser(*name, [&](User& rec) {
    if (rec.pending != "verify") return Status(Fail(std::string(kLinkUsed)));
    if (approve) {
      rec.pending = "approval";
    } else {
      rec.pending.clear();
      rec.disabled = false;
    }
    return Ok();
  });
  if (!u) return apiError(w, 400, kLinkUsed);
  if (approve) {
    // Every administrator with an address gets a notice of their own; a failed one is logged and
    // does not affect the reply.
    for (const auto& a : d_.dir->Users()) {
      if (!a.admin || a.email.empty()) continue;
      mailLater(a.email, "New account waiting for approval",
                *name + " registered on " + c->name + ". Approve it in the dashboard under Users.",
                "approval notice email failed", a.name);
    }
    return writeObject(
        w, 200,
        bj::object{{"message", "Your email is confirmed. An administrator will approve the account."}});
  }
  writeObject(w, 200, bj::object{{"message", "Your account is ready. Sign in."}});
}

// Enables an account that is waiting. Any non-empty pending value is accepted, "verify" as well as
// "approval"; once it is cleared, a confirmation link still under way is answered with kLinkUsed.
void IdentityWeb::apiUserApprove(Request& r, Response& w) {
  std::string name = r.pathValue("name");
  auto u = d_.dir->UpdateUser(name, [&](User& rec) {
    // Keeps this call from enabling an account that an administrator disabled, since such an
    // account has no pending value.
    if (rec.pending.empty()) return Status(Fail("not pending"));
    rec.pending.clear();
    rec.disabled = false;
    return Ok();
  });
  if (!u) return apiError(w, 404, "no account waiting for approval with that name");
  auto c = cfg();
  if (!u->email.empty())
    mailLater(u->email, "Your " + c->name + " account is approved", "You can now sign in as " + u->name + ".",
              "approval email failed", u->name);
  auto id = identityOf(r);
  d_.log.Info("account approved", {{"user", u->name}, {"by", id ? id->Name : std::string()}});
  w.result(http::status::no_content);
  w.body().clear();
}

// Reports the caller's own account. Of the recovery codes only the number left is given, and the
// TOTP secret is not included.
void IdentityWeb::apiAccount(Request& r, Response& w) {
  auto id = identityOf(r);
  auto u = id ? d_.dir->User(id->Name) : std::nullopt;
  if (!u) return apiError(w, 404, "no such user");
  bj::object o;
  o["name"] = u->name;
  o["email"] = u->email;
  o["twoFactor"] = u->twoFactor;
  o["recoveryCodes"] = static_cast<int64_t>(u->recovery.size());
  o["emailEnabled"] = mailSetUp(cfg()->email);
  writeObject(w, 200, std::move(o));
}

// Asks for the password again, so holding a signed-in session is not enough to redirect the
// account's mail. An empty address is accepted and removes the stored one.
void IdentityWeb::apiAccountEmail(Request& r, Response& w) {
  bj::value body;
  if (auto st = decodeBody(r, body); !st) return apiError(w, 400, st.error());
  auto id = identityOf(r);
  if (!id || !d_.dir->CheckPassword(ip(r), id->Name, textOf(body, "password"), PasswordUse::SignIn))
    return apiError(w, 403, "the password is not correct");
  std::string email(utf8::TrimSpace(textOf(body, "email")));
  if (!email.empty() && !plainAddress(email)) return apiError(w, 400, "that is not a valid email address");
  auto u = d_.dir->UpdateUser(id->Name, [&](User& rec) {
    rec.email = email;
    // Codes sent by mail would have nowhere to go without an address, so that method is turned off
    // in the same update. A "totp" setting is left as it is.
    if (email.empty() && rec.twoFactor == "email") rec.twoFactor.clear();
    return Ok();
  });
  if (!u) return apiError(w, 500, u.error());
  writeObject(w, 200, bj::object{{"ok", true}});
}

// Starts TOTP enrollment. The new secret is only parked under the user's name; the directory
// record stays unchanged until apiTwoFactorEnable sees a code made from it.
void IdentityWeb::apiTOTPSetup(Request& r, Response& w) {
  auto id = identityOf(r);
  if (!id) return apiError(w, 401, "sign in first");
  std::string secret = AccountSecurity::newTOTPSecret();
  d_.acct->setPending(id->Name, secret);
  auto c = cfg();
  std::string issuer = queryEscape(c->name);
  // The label is a path part and the issuer a query value, hence two escapers: pathEscape leaves
  // "&" and "=" alone, which would break the query apart. The label for user "ana" on "KELB TAK"
  // becomes "KELB%20TAK:ana".
  std::string uri = "otpauth://totp/" + pathEscape(c->name + ":" + id->Name) + "?secret=" + secret +
                    "&issuer=" + issuer + "&algorithm=SHA1&digits=6&period=30";
  bj::object o;
  o["secret"] = secret;
  o["uri"] = uri;
  o["qr"] = d_.qrSVG ? d_.qrSVG(uri) : std::string();
  writeObject(w, 200, std::move(o));
}

// Finishes enrollment for either method. For "totp" the code is checked against the secret parked
// by apiTOTPSetup. For "email" the call is made twice: without a code it mails one and returns
// codeSent, and with the code it confirms. Only then is the account record written.
void IdentityWeb::apiTwoFactorEnable(Request& r, Response& w) {
  bj::value body;
  if (auto st = decodeBody(r, body); !st) return apiError(w, 400, st.error());
  auto id = identityOf(r);
  auto u = id ? d_.dir->User(id->Name) : std::nullopt;
  if (!u) return apiError(w, 404, "no such user");
  std::string method = textOf(body, "method");
  std::string code = typedCode(textOf(body, "code"));
  std::string secret;
  if (method == "totp") {
    auto got = d_.acct->checkPending(u->name, [&](const std::string& s) {
      if (!d_.acct->checkTOTP(u->name, s, code)) return false;
      // Copied out only when the code fits, for the update below. With the "email" method secret
      // stays empty, and the update then clears any TOTP secret stored earlier.
      secret = s;
      return true;
    });
    if (got != PendingCheck::Accepted) return apiError(w, 400, "that code is not correct");
  } else if (method == "email") {
    if (u->email.empty()) return apiError(w, 400, "add an email address first");
    // The prefix keeps the mailed code apart from a TOTP secret parked under the bare user name,
    // so the two enrollments cannot overwrite each other.
    std::string key = "email:" + u->name;
    if (code.empty()) {
      std::string six = AccountSecurity::sixDigits();
      Status st =
          d_.mail->sendMail(u->email, "Confirm two-factor sign-in", "Your confirmation code is " + six + ".");
      if (!st) return apiError(w, 503, st.error());
      // Parked only after the mail went out, so a failed send leaves no new code waiting.
      d_.acct->setPending(key, six);
      return writeObject(w, 200, bj::object{{"codeSent", true}});
    }
    auto got = d_.acct->checkPending(key, [&](const std::string& s) { return constantTimeEqual(s, code); });
    if (got != PendingCheck::Accepted) return apiError(w, 400, "that code is not correct");
  } else {
    return apiError(w, 400, "method must be totp or email");
  }
  // The plain codes go into the reply and the hashes into the record, so the user has to note the
  // codes from this reply.
  auto [codes, hashes] = AccountSecurity::recoveryCodes();
  // Method, secret and recovery hashes change in one update, so codes from an earlier enrollment
  // stop counting together with it.
  auto done = d_.dir->UpdateUser(u->name, [&](User& rec) {
    rec.twoFactor = method;
    rec.totp = secret;
    rec.recovery = hashes;
    return Ok();
  });
  if (!done) return apiError(w, 500, done.error());
  // Drops both entries whichever method was confirmed, so a half-finished enrollment of the other
  // kind does not linger.
  d_.acct->dropPending(u->name);
  d_.acct->dropPending("email:" + u->name);
  d_.log.Info("two-factor sign-in turned on", {{"user", u->name}, {"method", method}});
  bj::array list;
  for (auto& c : codes) list.emplace_back(c);
  writeObject(w, 200, bj::object{{"recoveryCodes", std::move(list)}});
}

namespace {
// Clears the method, the TOTP secret and the recovery hashes in one update, so nothing of the old
// enrollment remains. Shared by the user's own switch-off and the administrator's reset.
Status clearTwoFactor(Directory& dir, const std::string& name) {
  auto r = dir.UpdateUser(name, [](User& rec) {
    rec.twoFactor.clear();
    rec.totp.clear();
    rec.recovery.clear();
    return Ok();
  });
  return r ? Ok() : Status(std::unexpected(r.error()));
}
}  // namespace

void IdentityWeb::apiTwoFactorDisable(Request& r, Response& w) {
  bj::value body;
  std::string password;
  // An unreadable body is not answered with 400; the password stays empty and goes to the check
  // below.
  if (decodeBody(r, body)) password = textOf(body, "password");
  auto id = identityOf(r);
  if (!id || !d_.dir->CheckPassword(ip(r), id->Name, password, PasswordUse::SignIn))
    return apiError(w, 403, "the password is not correct");
  if (auto st = clearTwoFactor(*d_.dir, id->Name); !st) return apiError(w, 500, st.error());
  d_.log.Info("two-factor sign-in turned off", {{"user", id->Name}});
  writeObject(w, 200, bj::object{{"ok", true}});
}

// The administrator's way to help a user who lost the second factor: it names the account in the
// path and asks for no password, unlike apiTwoFactorDisable.
void IdentityWeb::apiUserReset2FA(Request& r, Response& w) {
  std::string name = r.pathValue("name");
  // Looked up first so that an unknown name gives 404, while a failing update gives 500.
  if (!d_.dir->User(name)) return apiError(w, 404, "no such user");
  if (auto st = clearTwoFactor(*d_.dir, name); !st) return apiError(w, 500, st.error());
  auto id = identityOf(r);
  d_.log.Info("two-factor sign-in reset by an administrator",
              {{"user", name}, {"by", id ? id->Name : std::string()}});
  w.result(http::status::no_content);
  w.body().clear();
}

}  // namespace kelb::server
