// The TAK security and authentication settings, invitations and sign-up with
// the page that creates the account, the registered users, the upload limit
// and the VBM settings.
#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/json/array.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "json/value.hpp"
#include "server/frame/config_json.hpp"
#include "server/identity/account.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/limiter.hpp"
#include "server/identity/mail.hpp"
#include "server/identity/web/identity_web.hpp"
#include "server/identity/web/web_util.hpp"

namespace kelb::server {

namespace bj = boost::json;
namespace http = boost::beast::http;

namespace {

// Body limit in bytes for the two settings handlers, 65536.
constexpr size_t kSettingsLimit = 64 * 1024;
// Stands in for a stored password. A client that sends this text back unchanged has not entered a
// new one, so the handlers below keep the old password.
constexpr std::string_view kMasked = "********";

// Null when v is not an object or lacks the key. The pointer leads into v and is valid only while
// v lives unchanged.
const bj::value* member(const bj::value& v, std::string_view k) {
  return v.is_object() ? v.as_object().if_contains(k) : nullptr;
}
// Empty for a missing key and for a value of another type, so the text "true" counts as not given.
// The settings handlers rely on this to leave such a setting as it is.
std::optional<bool> flagOf(const bj::value& v, std::string_view k) {
  auto* m = member(v, k);
  if (m && m->is_bool()) return m->as_bool();
  return std::nullopt;
}
std::optional<std::string> stringOf(const bj::value& v, std::string_view k) {
  auto* m = member(v, k);
  if (m && m->is_string()) return std::string(m->as_string());
  return std::nullopt;
}
// Accepts each way the parser may hold a number. A fraction is cut towards zero, so 7.9 gives 7.
std::optional<int64_t> intOf(const bj::value& v, std::string_view k) {
  auto* m = member(v, k);
  if (m && m->is_int64()) return m->as_int64();
  if (m && m->is_uint64()) return static_cast<int64_t>(m->as_uint64());
  if (m && m->is_double()) return static_cast<int64_t>(m->as_double());
  return std::nullopt;
}
std::string trimmed(std::string s) {
  return std::string(utf8::TrimSpace(s));
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, because an empty one is found at each
// position and the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
    s.replace(i, from.size(), to);
  return s;
}

// Gives a JSON object or an error, so callers can look up members without testing the type again.
// The size is checked before the body is parsed.
Result<bj::value> readLimited(const Request& r, size_t limit) {
  if (r.body().size() > limit) return Fail("too large");
  bj::value v;
  if (auto st = decodeBody(r, v); !st) return std::unexpected(st.error());
  if (!v.is_object()) return Fail("not an object");
  return v;
}

// Content of one page for writePage. Callers fill it by position and leave off the tail, so a new
// field belongs at the end; fields left off are empty, and their parts of the page are not
// written.
struct Page {
  int status;
  std::string title, message, user;
  std::string form;  // the action of a password form, empty when none
  std::string error;
};

// Builds the page for each outcome of the invitation link. The title, user name, message, error,
// form action and server name are all escaped here, so callers must pass plain text; escaped text
// would show its escapes.
void writePage(Response& w, const Page& p, std::string_view server) {
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, "
      "initial-scale=1\"><title>" +
      htmlEscape(p.title) +
      "</title></head><body style=\"font-family: sans-serif; max-width: 36em; margin: 3em auto; padding: 0 "
      "1em\">"
      "<h1>" +
      htmlEscape(p.title) + "</h1>";
  if (!p.user.empty()) html += "<p>User name: <b>" + htmlEscape(p.user) + "</b></p>";
  html += "<p>" + htmlEscape(p.message) + "</p>";
  if (!p.error.empty()) html += "<p><b>" + htmlEscape(p.error) + "</b></p>";
  if (!p.form.empty()) {
    // The minimum length and the required marks are checked only by the browser, so registerCreate
    // tests the password again.
    html += "<form method=\"post\" action=\"" + htmlEscape(p.form) +
            "\"><p><label>Password <input type=\"password\" name=\"password\" minlength=\"8\" required "
            "autocomplete=\"new-password\"></label></p><p><label>Repeat it <input type=\"password\" "
            "name=\"confirm\" "
            "minlength=\"8\" required autocomplete=\"new-password\"></label></p><p><button "
            "type=\"submit\">Create "
            "the account</button></p></form>";
  }
  html += "<p><a href=\"/\">Open " + htmlEscape(server) + "</a></p></body></html>\n";
  w.result(static_cast<http::status>(p.status));
  w.set(http::field::content_type, "text/html; charset=utf-8");
  // The form action contains the invitation secret, and no-store keeps such a page out of caches.
  w.set(http::field::cache_control, "no-store");
  w.body() = std::move(html);
}

// Keeps repeated parameters in their order: group=A&group=B gives A and B, where a lookup of a
// single value would give one.
std::vector<std::string> queryAll(const Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.queryValues()) {
    if (k == name) out.push_back(v);
  }
  return out;
}

}  // namespace

// Applies the TAK security settings as a partial change: a field that is absent or of the wrong
// type leaves its setting alone. The changes are made in the updateConfig callback, and a failure
// there comes back as a 400 with its message.
void IdentityWeb::martiSecurityConfigPut(Request& r, Response& w) {
  auto body = readLimited(r, kSettingsLimit);
  if (!body) return tak(w, 400, "error", "expected a security configuration");
  bool restart = false;
  auto done = d_.updateConfig([&](Config& c) -> Status {
    // Set back on entry, so the flag describes this run of the callback alone.
    restart = false;
    const bj::value& b = *body;
    // Two spellings of the same flag are accepted. The first wins when both are sent.
    if (auto v = flagOf(b, "x509addAnonymous")) {
      c.allowAnonymous = *v;
    } else if (auto v2 = flagOf(b, "x509addAnon")) {
      c.allowAnonymous = *v2;
    }
    if (auto v = intOf(b, "validityDays")) {
      // Both ends are allowed: 1 and 3650 pass, 0 and 3651 fail the whole update.
      if (*v < 1 || *v > 3650) return Fail("validityDays must be between 1 and 3650");
      c.certificates.clientDays = *v;
    }
    // Only microsoftca, in any letter case, selects certsrv. Any other text that is sent,
    // including an empty one, clears the mode.
    if (auto v = stringOf(b, "caType"))
      c.certificates.external.mode = asciiLower(*v) == "microsoftca" ? "certsrv" : "";
    if (auto v = stringOf(b, "mscaUserName")) c.certificates.external.username = *v;
    // The mask is skipped, otherwise saving an unchanged form would overwrite the real password
    // with asterisks.
    if (auto v = stringOf(b, "mscaPassword"); v && *v != kMasked) c.certificates.external.password = *v;
    if (auto v = stringOf(b, "mscaTemplateName")) c.certificates.external.templateName = *v;
    if (auto v = stringOf(b, "mscaUrl")) c.certificates.external.url = *v;
    // Enrollment is on when its port is not 0. Switching on puts in the default port only if the
    // port is 0, so a port chosen earlier is kept; a request for the state already in force
    // changes nothing and asks for no restart.
    if (auto v = flagOf(b, "enableEnrollment")) {
      if (*v && c.ports.enroll == 0) {
        c.ports.enroll = DefaultConfig().ports.enroll;
        restart = true;
      } else if (!*v && c.ports.enroll != 0) {
        c.ports.enroll = 0;
        restart = true;
      }
    }
    return Ok();
  });
  if (!done) return tak(w, 400, "error", done.error().message());
  tak(w, 200, "com.bbn.marti.remote.SecurityConfigInfo", bj::object{{"restartRequired", restart}});
}

// Applies the TAK authentication settings to the LDAP section as a partial change, then answers
// with the settings that resulted, not with those sent.
void IdentityWeb::martiAuthConfigPut(Request& r, Response& w) {
  auto body = readLimited(r, kSettingsLimit);
  if (!body) return tak(w, 400, "error", "expected an authentication configuration");
  const bj::value& b = *body;
  // The pattern is compiled before the update, so a bad one is refused with the reason and no
  // setting changes. A blank pattern skips the test, because it clears the setting.
  if (auto re = stringOf(b, "groupNameExtractorRegex"); re && !trimmed(*re).empty()) {
    RE2::Options o;
    // RE2 would otherwise also write a bad pattern to its own error log; the caller gets the error
    // in the reply.
    o.set_log_errors(false);
    RE2 compiled(trimmed(*re), o);
    if (!compiled.ok()) return tak(w, 400, "error", "groupNameExtractorRegex: " + compiled.error());
  }
  auto done = d_.updateConfig([&](Config& c) -> Status {
    LDAPConfig& l = c.ldap;
    // Sets a field only if the key holds a string. A missing key keeps the old value, while an
    // empty or blank string clears it.
    auto text = [&](const char* k, std::string& field) {
      if (auto v = stringOf(b, k)) field = trimmed(*v);
    };
    text("url", l.url);
    // The request marks the name's place with {username} and the stored setting with {user}, so
    // cn={username},ou=people is kept as cn={user},ou=people.
    if (auto v = stringOf(b, "userstring")) l.userDn = replaceAll(*v, "{username}", "{user}");
    text("style", l.style);
    text("serviceAccountDN", l.bindDn);
    // Not trimmed as the other texts are, since blanks can belong to a password.
    if (auto v = stringOf(b, "serviceAccountCredential"); v && *v != kMasked) l.bindPassword = *v;
    text("groupBaseRDN", l.groupBaseDn);
    // Only fills a base that is still empty; one already configured is not replaced.
    if (auto v = stringOf(b, "userBaseRDN"); v && l.baseDn.empty()) l.baseDn = trimmed(*v);
    text("groupprefix", l.groupPrefix);
    text("groupNameExtractorRegex", l.groupNameRegex);
    text("callsignAttribute", l.callsignAttribute);
    text("colorAttribute", l.colorAttribute);
    text("roleAttribute", l.roleAttribute);
    text("adminGroup", l.adminGroup);
    text("readOnlyGroup", l.readOnlyGroup);
    text("readGroupSuffix", l.readGroupSuffix);
    text("writeGroupSuffix", l.writeGroupSuffix);
    text("ldapsTruststoreFile", l.trustFile);
    if (auto v = flagOf(b, "loginWithEmail")) l.loginWithEmail = *v;
    if (auto v = flagOf(b, "nestedGroupLookup")) l.nestedGroups = *v;
    if (auto v = intOf(b, "nestedGroupMaxSearchDepth")) l.nestedMaxDepth = *v;
    // An explicit flag wins. Without it a url that was sent decides, so a blank url switches LDAP
    // off, and a body with neither leaves the switch alone. This must follow the url assignment
    // above, because it reads the trimmed new value.
    if (auto v = flagOf(b, "enabled")) {
      l.enabled = *v;
    } else if (stringOf(b, "url")) {
      l.enabled = !l.url.empty();
    }
    return Ok();
  });
  if (!done) return tak(w, 400, "error", done.error().message());
  tak(w, 200, "com.bbn.marti.remote.AuthenticationConfigInfo", ldapConfigJSON((*done)->ldap));
}

// Tests the settings in force, not a request body, so changes have to be saved before they can be
// tried.
void IdentityWeb::martiAuthConfigTest(Request&, Response& w) {
  auto c = cfg();
  if (!c->ldap.enabled || c->ldap.url.empty())
    return tak(w, 400, "java.lang.String", "LDAP is not configured");
  Status st = d_.ldapCheck ? d_.ldapCheck(c->ldap) : Fail("no directory client");
  if (!st) return tak(w, 400, "java.lang.String", "LDAP test failed: " + st.error().message());
  tak(w, 200, "java.lang.String", "LDAP connection and service account bind succeeded");
}

// Sends an invitation: the address and groups are stored under a fresh secret, and the secret goes
// out in the mailed link. registerConfirm and registerCreate take it from there.
void IdentityWeb::registerInvite(Request& r, Response& w) {
  std::string email = trimmed(r.query("emailAddress").value_or(""));
  if (!plainAddress(email)) return tak(w, 400, "error", "enter a valid email address");
  auto groups = queryAll(r, "group");
  if (groups.empty()) groups.push_back(d_.dir->AnonGroup());
  // All names are checked before anything is stored or mailed, so one bad group refuses the whole
  // invitation.
  for (const auto& g : groups) {
    if (!validGroupName(g)) return tak(w, 400, "error", "invalid group name " + quoteText(g));
  }
  InviteData inv{email, groups};
  // Encoding and storing are chained, so a failure of either ends in the one test of secret below.
  auto text = json::Encode(inv);
  auto secret = text ? d_.acct->issue("invite", *text, kInviteLifetime)
                     : Result<std::string>(std::unexpected(text.error()));
  if (!secret) return tak(w, 500, "error", "the invitation could not be stored: " + secret.error().message());
  auto c = cfg();
  std::string link = publicBase(*c) + "/register/token/" + *secret;
  Status st = d_.mail->sendMail(
      email, "Your " + c->name + " account",
      fmt::format("You are invited to {}.\n\nOpen this link within 7 days to create your account:\n{}\n",
                  c->name, link));
  if (!st) return tak(w, 503, "error", "the invitation email could not be sent: " + st.error().message());
  std::string joined;
  for (const auto& g : groups) joined += (joined.empty() ? "" : ",") + g;
  auto id = identityOf(r);
  d_.log.Info("registration invitation sent",
              {{"email", email}, {"groups", joined}, {"by", id ? id->Name : std::string()}});
  tak(w, 200, "java.lang.String", "invitation sent");
}

// Lists the accounts that have an email address; those without one are left out. Pending and
// disabled accounts are included and marked.
void IdentityWeb::registerUsers(Request&, Response& w) {
  bj::array list;
  for (const auto& u : d_.dir->Users()) {
    if (u.email.empty()) continue;
    bj::array groups;
    for (const auto& g : u.in) groups.emplace_back(g);
    bj::object o;
    o["username"] = u.name;
    o["emailAddress"] = u.email;
    o["pending"] = u.pending;
    o["disabled"] = u.disabled;
    o["groups"] = std::move(groups);
    o["created"] =
        isoTime(std::chrono::system_clock::time_point(std::chrono::nanoseconds(u.created.UnixNanos())));
    list.push_back(std::move(o));
  }
  tak(w, 200, "com.bbn.user.registration.model.User", std::move(list));
}

// Lets people request their own invitation. The link it mails holds the same kind of record as
// registerInvite's, so the pages behind it treat both alike.
void IdentityWeb::registerSignUp(Request& r, Response& w) {
  std::string email = trimmed(r.query("emailAddress").value_or(""));
  if (!plainAddress(email)) return tak(w, 400, "error", "enter a valid email address");
  std::string token = trimmed(r.query("token").value_or(""));
  auto c = cfg();
  auto [groups, allowed] = registrationGroups(email, token, c->email);
  // All the conditions share one reply, so the caller does not learn whether the address, the
  // token or the setting was the reason.
  if (!c->email.enabled || !c->email.allowRegistration || !domainAllowed(email, c->email) || !allowed)
    return tak(w, 403, "error", "registration is not open for that email address");
  std::string addr = ip(r);
  Limiter& lim = accountSecurityLimiter();
  if (lim.blocked(addr)) return tak(w, 429, "error", std::string(kTooManyAttempts));
  // Counted before the outcome is known, so successful requests count too. That bounds how many
  // mails one remote address can cause to be sent.
  lim.fail(addr);
  // Creates the groups ahead of the account that registerCreate will put in them.
  for (const auto& g : groups) (void)d_.dir->EnsureGroup(g, "Registration", false);
  InviteData inv{email, groups};
  auto text = json::Encode(inv);
  // Stored under the same purpose as an administrator's invitation, because the link pages look
  // only under that one; the lifetime is what differs.
  auto secret = text ? d_.acct->issue("invite", *text, kSignUpLifetime)
                     : Result<std::string>(std::unexpected(text.error()));
  if (!secret) return tak(w, 500, "error", "the sign-up could not be stored");
  std::string link = publicBase(*c) + "/register/token/" + *secret;
  Status st = d_.mail->sendMail(email, "Confirm your " + c->name + " account",
                                "Open this link within a day to create your account:\n" + link);
  if (!st) return tak(w, 503, "error", "the confirmation email could not be sent");
  tak(w, 200, "java.lang.String", "Check your email for a link to create the account.");
}

// Following the link only shows the form: link scanners that fetch every URL
// of a mail must not use up the invitation or create anything.
void IdentityWeb::registerConfirm(Request& r, Response& w) {
  auto c = cfg();
  std::string secret = r.pathValue("token");
  // peek reads the invitation and leaves it usable; only redeem in registerCreate uses it up.
  auto text = d_.acct->peek("invite", secret);
  if (!text)
    return writePage(
        w,
        {400, "Link expired",
         "This link was already used or has expired. Ask an administrator for a new invitation."},
        c->name);
  InviteData inv;
  if (!json::Decode(*text, inv) || inv.email.empty())
    return writePage(w, {400, "Invalid link", "This invitation could not be read."}, c->name);
  for (const auto& u : d_.dir->Users()) {
    // Letter case is ignored, so Ann@host and ann@host count as one address. Accounts without an
    // address are skipped.
    if (!u.email.empty() && asciiLower(u.email) == asciiLower(inv.email))
      return writePage(w,
                       {409, "Account exists",
                        "An account already uses this email address. Sign in or reset your password."},
                       c->name);
  }
  // The name shown is not sent back with the form. registerCreate works it out again from the
  // stored address, so it cannot be altered on the way.
  writePage(w,
            {200, "Create your account", "Choose a password of at least 8 characters.",
             userNameFromEmail(inv.email), "/register/token/" + secret},
            c->name);
}

// Handles the password form. Everything that can be refused is tested while the invitation is only
// peeked at; then the account is created, and the invitation is redeemed last. A mistake in the
// form therefore does not cost the user the link.
void IdentityWeb::registerCreate(Request& r, Response& w) {
  auto c = cfg();
  std::string secret = r.pathValue("token");
  auto expired = [&] {
    writePage(w,
              {400, "Link expired",
               "This link was already used or has expired. Ask an administrator for a new invitation."},
              c->name);
  };
  auto text = d_.acct->peek("invite", secret);
  if (!text) return expired();
  InviteData inv;
  if (!json::Decode(*text, inv) || inv.email.empty())
    return writePage(w, {400, "Invalid link", "This invitation could not be read."}, c->name);
  // Repeated from registerConfirm, because an account with this address may have appeared since
  // the form was shown.
  for (const auto& u : d_.dir->Users()) {
    if (!u.email.empty() && asciiLower(u.email) == asciiLower(inv.email))
      return writePage(w,
                       {409, "Account exists",
                        "An account already uses this email address. Sign in or reset your password."},
                       c->name);
  }
  std::string name = userNameFromEmail(inv.email);
  std::string action = "/register/token/" + secret;
  std::optional<std::map<std::string, std::string>> form;
  if (r.body().size() <= 65536) form = parseForm(r.body());
  // A missing or malformed form gives an empty password, which the length test below refuses. That
  // test must stay ahead of the confirm comparison, which reads the form without checking that it
  // exists.
  std::string password = form ? (*form)["password"] : "";
  // Shows the form again with the reason and the same link.
  auto again = [&](std::string why) {
    writePage(w,
              {400, "Create your account", "Choose a password of at least 8 characters.", name, action,
               std::move(why)},
              c->name);
  };
  if (password.size() < 8) return again("The password must be at least 8 characters.");
  if (password.find_first_of("@:") != std::string::npos)
    return again("Passwords cannot contain @ or : because they break video and server links.");
  if ((*form)["confirm"] != password) return again("The two passwords differ.");
  bool approve = c->email.approveRegistrations;
  // The callback fills in the address and the approval state as part of the creation. Setting them
  // in a later update would leave a moment in which an account awaiting approval was enabled.
  auto u = d_.dir->AddUserWith(name, password, false, inv.groups, [&](User& rec) {
    rec.email = inv.email;
    if (approve) {
      rec.pending = "approval";
      rec.disabled = true;
    }
  });
  // A failed creation leaves the invitation usable.
  if (!u) return writePage(w, {400, "Account not created", u.error().message()}, c->name);
  // Two requests may both pass the peek above, but the link is good for one account. Redeeming
  // decides which request keeps its account.
  if (!d_.acct->redeem("invite", secret)) {
    // Another request used the link meanwhile: this account is not the invited one.
    (void)d_.dir->DeleteUser(u->name);
    return expired();
  }
  // Handed to the background, so the page does not wait for the mail server, and a failed mail
  // does not undo the account.
  mailLater(inv.email, "Your " + c->name + " account",
            "Your account " + u->name + " on " + c->name + " is ready." +
                (approve ? " An administrator will approve it before you can sign in."
                         : " Sign in with the password you chose."),
            "account created email failed", u->name);
  d_.log.Info("account created from invitation", {{"user", u->name}});
  writePage(w,
            {200, "Account created",
             approve ? "An administrator will approve the account before you can sign in."
                     : "Sign in with the password you chose.",
             u->name},
            c->name);
}

void IdentityWeb::filesConfig(Request&, Response& w) {
  writeObject(w, 200, bj::object{{"uploadSizeLimit", cfg()->limits.maxUploadMB}});
}

void IdentityWeb::filesConfigSet(Request& r, Response& w) {
  auto body = readLimited(r, 4096);
  // An unreadable body and a missing number both leave v empty and share the 400 below.
  auto v = body ? intOf(*body, "uploadSizeLimit") : std::nullopt;
  if (!v || *v <= 0) return apiError(w, 400, "uploadSizeLimit must be a positive number of megabytes");
  auto done = d_.updateConfig([&](Config& c) -> Status {
    c.limits.maxUploadMB = *v;
    return Ok();
  });
  if (!done) return apiError(w, 500, done.error());
  // Answers from the configuration now in force, so the client sees what was stored.
  writeObject(w, 200, bj::object{{"uploadSizeLimit", (*done)->limits.maxUploadMB}});
}

void IdentityWeb::vbmConfig(Request&, Response& w) {
  writeJSON(w, 200, cfg()->vbm);
}

// Replaces the VBM settings as a whole. Decoding starts from a default VBMConfig, not from the
// settings in force.
void IdentityWeb::vbmSet(Request& r, Response& w) {
  VBMConfig v;
  if (auto st = decodeBody(r, v); !st) return apiError(w, 400, st.error());
  auto done = d_.updateConfig([&](Config& c) -> Status {
    // copTool is the exception: the stored value is put back after the replacement, so this
    // endpoint cannot change it even if the body names one.
    std::string cop = c.vbm.copTool;
    c.vbm = v;
    c.vbm.copTool = cop;
    return Ok();
  });
  if (!done) return apiError(w, 500, done.error());
  w.result(http::status::ok);
  w.body().clear();
}

void IdentityWeb::vbmClassification(Request&, Response& w) {
  writeText(w, 200, cfg()->vbm.networkClassification);
}

}  // namespace kelb::server
