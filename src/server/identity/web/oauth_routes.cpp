// The OAuth token endpoint, the TAK token endpoints and browser sign-in
// through the outside provider.
#include <algorithm>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "base/text.hpp"
#include "json/value.hpp"
#include "server/http/auth.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/http_client.hpp"
#include "server/identity/oauth.hpp"
#include "server/identity/oidc.hpp"
#include "server/identity/secrets.hpp"
#include "server/identity/web/identity_web.hpp"
#include "server/identity/web/web_util.hpp"

namespace kelb::server {

namespace bj = boost::json;
namespace http = boost::beast::http;

namespace {

// Largest token request body in bytes that is parsed. A larger one is answered like a malformed
// form.
constexpr size_t kTokenBodyLimit = 16384;
// Shared by loginAuth, which sets the cookie, and loginRedirect, which reads and deletes it.
constexpr const char* kStateCookie = "kelb_tak_oidc";

// These replies can carry tokens, so no-store keeps them out of caches.
void writeOAuthReply(Response& w, const OAuthReply& r) {
  writeObject(w, r.status, r.body);
  w.set(http::field::cache_control, "no-store");
}

// Builds both the setting and the deleting form: maxAge 600 keeps the cookie ten minutes, 0
// deletes it. Path=/login covers /login/redirect, where it is read, and a deletion must repeat the
// same name and path to hit the cookie. SameSite=Lax still lets it come along when the provider
// sends the browser back; Strict would withhold it there.
std::string stateCookie(std::string_view value, bool secure, int maxAge) {
  // A deletion also carries an expiry in the past, for clients that honour
  // only that.
  return fmt::format("{}={}; Path=/login; Max-Age={}; {}HttpOnly; SameSite=Lax{}", kStateCookie, value,
                     maxAge, maxAge == 0 ? "Expires=Thu, 01 Jan 1970 00:00:00 GMT; " : "",
                     secure ? "; Secure" : "");
}

// A format pattern in which {0} stands twice, both times inside a quoted attribute, so the
// argument must already be HTML-escaped. A literal brace added here would have to be doubled. The
// link serves clients that ignore the refresh.
constexpr std::string_view kContinuePage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0; "
    "url={0}\">"
    "<title>Signing in</title></head><body><a href=\"{0}\">Continue</a></body></html>\n";

}  // namespace

// Merges the body and query fields into one form and leaves the grant itself to oauthGrant. With
// username=a in the query and username=b in the body, b is used, because try_emplace does not
// replace an existing key.
void IdentityWeb::oauthToken(Request& r, Response& w) {
  std::optional<std::map<std::string, std::string>> form;
  if (r.body().size() <= kTokenBodyLimit) form = parseForm(r.body());
  if (!form) {
    writeOAuthReply(w, oauthError(400, "invalid_request", "could not read the request"));
    return;
  }
  // TAK tools send the password grant in the query string with an empty
  // body; the access and audit logs mask its secrets. A field given in both
  // places is taken from the body.
  for (auto& [k, v] : r.queryValues()) form->try_emplace(std::move(k), std::move(v));
  writeOAuthReply(w, oauthGrant(*d_.oauth, *d_.dir, *form, ip(r)));
}

// Issues an access token to a caller who is already signed in. Anonymous identities are refused,
// since the token is signed for a named user.
void IdentityWeb::tokenAccess(Request& r, Response& w) {
  auto id = identityOf(r);
  if (!id || id->Anon) return writeText(w, 401, "sign in first");
  auto t = d_.oauth->signOAuthTokenOf(id->Name, "", kAccessLifetime);
  // A signing error and a recording error end in the same status. The token is handed out only
  // after it was recorded, so none leaves here that the issuer has no record of.
  Status st = t ? d_.oauth->record(kAccessClient, false, t->claims) : Status(std::unexpected(t.error()));
  if (!st) {
    d_.log.Error("access token could not be recorded", {{"user", id->Name}, {"err", st.error()}});
    return writeText(w, 500, "the token could not be recorded; try again later");
  }
  w.set(http::field::cache_control, "no-store");
  writeText(w, 200, t->text);
}

// Falls back to the identity's own name when there is no account record or its callsign is empty.
void IdentityWeb::tokenCallsign(Request& r, Response& w) {
  auto id = identityOf(r);
  if (!id || id->Anon) return writeText(w, 401, "sign in first");
  auto u = d_.dir->User(id->Name);
  writeText(w, 200, u && !u->callsign.empty() ? u->callsign : id->Name);
}

void IdentityWeb::martiTokens(Request& r, Response& w) {
  bool expired = boolParam(r, "expired");
  auto list = d_.oauth->issuedTokens();
  // Newest first; tokens issued at the same instant keep the order the issuer gave.
  std::stable_sort(list.begin(), list.end(),
                   [](const IssuedToken& a, const IssuedToken& b) { return a.issued > b.issued; });
  cot::Time t = d_.oauth->now();
  bj::array out;
  for (const auto& rec : list) {
    // The parameter picks one of two separate lists, not a wider one. With now at 100, a token
    // expiring at 99 shows only for expired=true, while one expiring at exactly 100 still counts
    // as live.
    if ((rec.expires < t) != expired) continue;
    bj::object e;
    e["clientId"] = rec.clientId.empty() ? std::string(kEndpointClient) : rec.clientId;
    // The token's id, not its signed text, so the listing gives nobody a usable token.
    e["token"] = rec.jti;
    e["username"] = rec.user;
    e["expires"] =
        isoTime(std::chrono::system_clock::time_point(std::chrono::nanoseconds(rec.expires.UnixNanos())));
    e["issued"] =
        isoTime(std::chrono::system_clock::time_point(std::chrono::nanoseconds(rec.issued.UnixNanos())));
    e["refresh"] = rec.refresh;
    out.push_back(std::move(e));
  }
  tak(w, 200, "com.bbn.marti.oauth.TokenApi$TokenResult", std::move(out));
}

// Revokes each token of a list and reports one result for all. An error on one item does not stop
// the rest: if the second of three cannot be stored, the third is still tried and the reply is
// 500.
void IdentityWeb::martiTokenRevoke(Request& r, Response& w) {
  // Either path parameter may carry the list, so one handler serves routes with tokens and routes
  // with token.
  std::string list = r.pathValue("tokens");
  if (list.empty()) list = r.pathValue("token");
  int count = 0;
  Status failed;
  for (const auto& item : splitList(list)) {
    auto done = d_.oauth->revoke(jtiOf(item));
    if (!done) {
      joinError(failed, std::unexpected(done.error()));
    } else if (*done) {
      ++count;
    }
  }
  auto id = identityOf(r);
  // A default Status means success, so this tests whether joinError added at least one error in
  // the loop. It comes before the count, so a storage error is not hidden by other items that were
  // revoked.
  if (!failed) {
    d_.log.Error("oauth token revocation could not be stored", {{"err", failed.error()}});
    return tak(w, 500, "error", "the revocation could not be stored");
  }
  // Only a list without a single match is a 404. Of two ids with one known, the known one is
  // revoked and the reply is 200.
  if (count == 0) return tak(w, 404, "error", "no such token");
  d_.log.Info("oauth tokens revoked", {{"count", count}, {"by", id ? id->Name : std::string()}});
  w.result(http::status::ok);
  w.body().clear();
}

// First half of the provider sign-in. It makes a state and a verifier, keeps both in a signed
// cookie, and sends the browser to the provider with the state and a hash of the verifier. The
// server stores nothing in between; loginRedirect gets everything back from the cookie.
void IdentityWeb::loginAuth(Request& r, Response& w) {
  auto c = cfg();
  if (!oauthUsable(c->oauth) || c->oauth.clientId.empty())
    return writeText(w, 404, "sign-in with an identity provider is not configured");
  auto disc = d_.oidc->oidcDiscover(c->oauth);
  if (!disc || disc->authorization.empty()) {
    d_.log.Warn("identity provider unavailable",
                {{"err", disc ? std::string("no authorization endpoint") : disc.error().message()}});
    return writeText(w, 502, "the identity provider is unavailable");
  }
  // Reduced to a path of this site before signing, so the cookie never holds an outside address.
  std::string next = localPath(r.query("next").value_or(""));
  std::string state = NewSecret(16);
  std::string verifier = NewSecret(32);
  bj::object blob;
  blob["state"] = state;
  blob["verifier"] = verifier;
  blob["next"] = next;
  // The same 600 seconds as the cookie's Max-Age, but inside the signed data. loginRedirect checks
  // this value, because a client may keep a cookie longer than it was told to.
  blob["exp"] = (cot::Time::Now() + std::chrono::seconds(600)).UnixSeconds();
  w.insert(http::field::set_cookie,
           stateCookie(signBlob(json::Serialize(bj::value(blob)).value_or("{}")), r.tls, 600));
  // The challenge is the base64url form of the verifier's SHA-256 hash. The verifier itself
  // follows only in loginRedirect's token request, which lets the provider tie that request to
  // this one.
  std::map<std::string, std::string> q = {
      {"client_id", c->oauth.clientId},
      {"code_challenge", base64Url(sha256Raw(verifier))},
      {"code_challenge_method", "S256"},
      {"redirect_uri", oidcRedirectURI(*c)},
      {"response_type", "code"},
      {"scope", c->oauth.scope.empty() ? std::string("openid profile email") : c->oauth.scope},
      {"state", state},
  };
  // An endpoint that already has a query is continued with an ampersand: /auth?p=x becomes
  // /auth?p=x&client_id=... and so on.
  std::string target =
      disc->authorization + (disc->authorization.find('?') != std::string::npos ? "&" : "?") + formEncode(q);
  w.result(http::status::found);
  w.set(http::field::location, target);
}

// Second half of the provider sign-in: checks the cookie against the returned state, exchanges the
// code for tokens, turns a token into a local identity and starts the session. Each step depends
// on the one before, so the provider is not contacted until state and expiry have passed.
void IdentityWeb::loginRedirect(Request& r, Response& w) {
  auto cookie = r.cookie(kStateCookie);
  if (!cookie) return writeText(w, 400, "the sign-in took too long or cookies are blocked; try again");
  // The state cookie is deleted on every way out, after any cookie this reply
  // sets: some clients keep a deleted cookie that another Set-Cookie follows.
  struct DeleteState {
    Response& w;
    bool tls;
    // Runs when the handler's locals are destroyed, after a returned writeText has filled the
    // reply. It inserts rather than sets, so the session cookie from startSession stays beside it.
    ~DeleteState() { w.insert(http::field::set_cookie, stateCookie("", tls, 0)); }
  } deleteState{w, r.tls};
  auto data = openBlob(*cookie);
  std::optional<bj::value> st;
  if (data) {
    // Text that is not a JSON object leaves st empty and ends in the same 400 as a wrong state.
    if (auto v = json::Parse(*data); v && v->is_object()) st = std::move(*v);
  }
  std::string queryState = r.query("state").value_or("");
  // The empty test matters: without it, a blob lacking a state would match a request that also
  // lacks one.
  if (!st || textOf(*st, "state").empty() || textOf(*st, "state") != queryState)
    return writeText(w, 400, "state did not match request");
  auto* exp = st->as_object().if_contains("exp");
  // A missing or non-integer expiry is refused like a past one. The comparison is in whole
  // seconds, and the expiry second itself still passes.
  if (!exp || !exp->is_int64() || exp->as_int64() < cot::Time::Now().UnixSeconds())
    return writeText(w, 400, "state did not match request");
  // Read only after the state matched, so the provider's error text is shown just for a sign-in
  // this browser began.
  if (auto e = r.query("error"); e && !e->empty())
    return writeText(w, 401, "the identity provider refused the sign-in: " + quoteText(*e));
  auto c = cfg();
  // The redirect address must equal the one sent by loginAuth, which OAuth requires for the
  // exchange; both take it from oidcRedirectURI. The configuration is read afresh, so a change
  // between the two steps can make the provider refuse.
  auto tokens = d_.oidc->oidcTokenRequest({{"grant_type", "authorization_code"},
                                           {"code", r.query("code").value_or("")},
                                           {"redirect_uri", oidcRedirectURI(*c)},
                                           {"code_verifier", textOf(*st, "verifier")}},
                                          c->oauth);
  if (!tokens) {
    d_.log.Warn("identity provider token exchange failed", {{"err", tokens.error()}});
    return writeText(w, 502, "the identity provider did not issue a token");
  }
  IdentityPtr id;
  std::string lastErr;
  // The access token is tried first and the ID token second, and the first that yields an identity
  // wins. An access token need not be a JWT, so one that does not look like it is skipped without
  // an error; lastErr then stays empty if the other is missing too.
  for (const char* m : {"access_token", "id_token"}) {
    auto* v = tokens->if_contains(m);
    if (!v || !v->is_string() || !looksLikeJWT(v->as_string())) continue;
    auto got = d_.oidc->oidcIdentity(v->as_string(), c->oauth, *d_.dir);
    if (got) {
      id = *got;
      break;
    }
    lastErr = got.error().message();
  }
  if (!id) {
    d_.log.Warn("identity provider token rejected", {{"err", lastErr}});
    return writeText(w, 401, "the identity provider's token was not accepted");
  }
  auto user = d_.dir->User(id->Name);
  if (!user) return writeText(w, 401, "no account");
  startSession(r, w, *user);
  d_.log.Info("dashboard sign-in with identity provider", {{"user", user->name}, {"remote", ip(r)}});
  // Checked as a local path again and then HTML-escaped, because it goes into the attributes of
  // kContinuePage.
  std::string target = htmlEscape(localPath(textOf(*st, "next")));
  w.result(http::status::ok);
  w.set(http::field::content_type, "text/html; charset=utf-8");
  w.set(http::field::cache_control, "no-store");
  w.body() = fmt::format(fmt::runtime(kContinuePage), target);
}

// Refreshing means going through loginAuth again. The path is escaped so that its own query stays
// inside next: in /map?a=1&b=2, the part after the ampersand would otherwise become a separate
// parameter.
void IdentityWeb::loginRefresh(Request& r, Response& w) {
  redirectLocal(w, r, "/login/auth?next=" + queryEscape(localPath(r.query("next").value_or(""))), 302);
}

void IdentityWeb::loginAuthServer(Request&, Response& w) {
  auto c = cfg();
  writeText(w, 200,
            oauthUsable(c->oauth) ? (c->oauth.name.empty() ? std::string("Identity provider") : c->oauth.name)
                                  : "");
}

void IdentityWeb::loginOpenIDConfig(Request& r, Response& w) {
  auto c = cfg();
  if (oauthUsable(c->oauth)) {
    // The provider's discovery document is passed on as received. If it cannot be fetched or is
    // empty, control falls through to the description of this server's own token endpoint.
    if (auto disc = d_.oidc->oidcDiscover(c->oauth); disc && !disc->raw.empty()) {
      w.result(http::status::ok);
      w.set(http::field::content_type, "application/json");
      w.body() = disc->raw;
      return;
    }
  }
  std::string host(r.header("Host"));
  std::string base = (r.tls ? "https://" : "http://") + host;
  bj::object o;
  o["issuer"] = base;
  o["token_endpoint"] = base + "/oauth/token";
  o["grant_types_supported"] = bj::array{"password", "refresh_token"};
  o["token_endpoint_auth_methods_supported"] = bj::array{"none", "client_secret_post"};
  writeObject(w, 200, std::move(o));
}

// Ends the local session and clears its cookie before asking the provider for anything, so an
// unreachable provider cannot keep the user signed in here. The browser then goes to the
// provider's sign-out address if there is one, else to the start page.
void IdentityWeb::loginLogout(Request& r, Response& w) {
  if (auto s = r.cookie(kSessionCookie); s && !s->empty()) d_.dir->EndSession(*s);
  w.insert(http::field::set_cookie, clearSessionCookie(r.tls));
  auto c = cfg();
  if (oauthUsable(c->oauth)) {
    if (auto disc = d_.oidc->oidcDiscover(c->oauth); disc && !disc->endSession.empty()) {
      std::string base = oidcRedirectURI(*c);
      if (base.ends_with("/login/redirect"))
        base.resize(base.size() - std::string_view("/login/redirect").size());
      std::map<std::string, std::string> q = {{"client_id", c->oauth.clientId},
                                              {"post_logout_redirect_uri", base + "/"}};
      w.result(http::status::found);
      w.set(http::field::location, disc->endSession + "?" + formEncode(q));
      return;
    }
  }
  redirectLocal(w, r, "/", 302);
}

}  // namespace kelb::server
