// The dashboard's own account routes: password sign-in (with the second
// step of the sign-in area), sign-out, who the caller is, and the change of
// the caller's own password.
#include <boost/beast/http/field.hpp>

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/frame/reply.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/errors.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace bj = boost::json;

namespace {

struct LoginBody {
  std::string username, password;
  static constexpr auto fields() {
    return std::tuple{json::field("username", &LoginBody::username),
                      json::field("password", &LoginBody::password)};
  }
};

struct PasswordBody {
  std::string current, password;
  static constexpr auto fields() {
    return std::tuple{json::field("current", &PasswordBody::current),
                      json::field("password", &PasswordBody::password)};
  }
};

// A name as a log line may carry it: whatever its length, the first 64
// bytes; the logger quotes it where it needs quotes.
std::string loggedName(std::string_view name) {
  return std::string(name.substr(0, utf8::CutBoundary(name, 64)));
}

}  // namespace

void Dashboard::apiLogin(Request& r, Response& w) {
  if (refuseForeignSignIn(r, w)) return;
  LoginBody body;
  if (auto st = decodeBody(r, body); !st) return apiError(w, 400, st.error());
  const std::string addr = requestIP(r, r.remote);
  auto id = d_.dir->CheckPassword(addr, body.username, body.password, PasswordUse::SignIn);
  if (!id) {
    d_.log.Warn("dashboard sign-in failed", {{"user", loggedName(body.username)}, {"remote", addr}});
    if (id.error().Is(ErrTooManyAttempts)) return apiError(w, 429, id.error());
    if (id.error().Is(ErrDirectoryUnreachable)) return apiError(w, 503, id.error());
    return apiError(w, 401, ErrBadCredentials.text);
  }
  auto user = d_.dir->User((*id)->Name);
  if (!user) return apiError(w, 401, ErrBadCredentials.text);
  if (d_.startLogin && d_.startLogin(r, w, *user)) return;
  if (!d_.finishLogin) return apiError(w, 503, "dashboard sign-in is not available");
  d_.finishLogin(r, w, *user);
}

void Dashboard::apiLogout(Request& r, Response& w) {
  auto id = r.cookie(kSessionCookie);
  // Another site's page may not end the session either: the session's own
  // CSRF token, or a request of this origin.
  bool token = false;
  if (std::string_view sent = r.header("X-CSRF-Token"); id && !id->empty() && !sent.empty()) {
    auto s = d_.dir->SessionFor(*id);
    token = s && !s->CSRF.empty() && constantTimeEqual(sent, s->CSRF);
  }
  if (!token && crossSite(r)) return apiError(w, 403, "cross-site sign-out refused");
  if (id && !id->empty()) d_.dir->EndSession(*id);
  w.insert(boost::beast::http::field::set_cookie, clearSessionCookie(r.tls));
  writeJSON(w, 200, bj::value(bj::object{{"ok", true}}));
}

void Dashboard::apiMe(Request& r, Response& w) {
  IdentityPtr id = identityOf(r);
  auto cfg = config();
  bj::object o;
  o["user"] = id->Name;
  o["admin"] = id->Admin;
  std::vector<std::string> groups = d_.dir->Names(id->In.Union(id->Out));
  o["groups"] = groups.empty() ? bj::value(nullptr) : bj::value(bj::array(groups.begin(), groups.end()));
  o["via"] = id->Via;
  // Clients name the group of callers without an account by this, rather
  // than by a name of their own.
  o["anonymousGroup"] = d_.dir->AnonGroup();
  o["server"] = cfg->name;
  o["version"] = d_.version;
  o["tileUrl"] = cfg->tileUrl;
  o["classification"] = cfg->vbm.networkClassification;
  if (auto sess = sessionOf(r)) o["csrf"] = sess->CSRF;
  if (d_.initialPasswordUser && !id->Name.empty()) {
    std::string first = d_.initialPasswordUser();
    if (!first.empty() && asciiLower(first) == asciiLower(id->Name)) o["initialPassword"] = true;
  }
  writeJSON(w, 200, bj::value(std::move(o)));
}

void Dashboard::apiMePassword(Request& r, Response& w) {
  PasswordBody body;
  if (auto st = decodeBody(r, body); !st) return apiError(w, 400, st.error());
  IdentityPtr id = identityOf(r);
  const std::string addr = requestIP(r, r.remote);
  auto before = d_.dir->User(id->Name);
  // A local hash beside the outside directory's password would be a second
  // password for the same account.
  if (before && before->external)
    return apiError(w, 400, "this account's password is managed by the outside directory");
  // The ordinary sign-in check: an enrollment code of the user is no password here.
  auto ok = d_.dir->CheckPassword(addr, id->Name, body.current, PasswordUse::SignIn);
  if (!ok) {
    if (ok.error().Is(ErrTooManyAttempts)) return apiError(w, 429, ok.error());
    return apiError(w, 403, "the current password is not correct");
  }
  auto sess = sessionOf(r);
  const std::string keep = sess ? sess->ID : std::string();
  if (auto st = d_.dir->SetPassword(id->Name, body.password); !st) {
    auto after = d_.dir->User(id->Name);
    const bool stored = before && after && after->hash != before->hash;
    if (!stored) {
      if (st.error().Is(ErrNoSuchUser) || body.password.size() < 8) return apiError(w, 400, st.error());
      return apiError(w, 500, st.error());
    }
    // The new password is stored, but not every token handed out before it
    // could be revoked.
    d_.log.Error("tokens could not be revoked after a password change",
                 {{"user", id->Name}, {"err", st.error()}});
    d_.dir->EndSessions(id->Name, keep);
    if (d_.forgetInitialPassword) d_.forgetInitialPassword(id->Name);
    return apiError(
        w, 500,
        "the password was changed, but earlier sign-ins could not all be ended; ask an administrator");
  }
  // A stolen session must not outlive the password it was opened with.
  d_.dir->EndSessions(id->Name, keep);
  if (d_.forgetInitialPassword) d_.forgetInitialPassword(id->Name);
  d_.log.Info("password changed", {{"user", id->Name}, {"remote", addr}});
  writeJSON(w, 200, bj::value(bj::object{{"ok", true}}));
}

}  // namespace kelb::server
