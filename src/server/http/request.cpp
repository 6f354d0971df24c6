/*
 * Gives handlers their view of a request: path, query, cookies and segments, cut out of the raw
 * target and headers on each call and not cached. On top of these stand the checks for
 * administrators, origin, trusted proxies and sign-ins, some of which write the refusal
 * themselves. Functions that return a string_view point into the request, so rewriting the target
 * ends the life of views taken from it. The last part wraps a handler so that it finds form fields
 * in the query.
 */
#include "server/http/request.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <span>

#include <boost/beast/http/field.hpp>

#include "base/ascii.hpp"
#include "server/frame/reply.hpp"
#include "server/http/auth.hpp"

namespace kelb::server {

// A request without an identity is refused like one from an ordinary user. On false the 403 is
// already written and the caller must just return.
bool requireAdmin(const Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  if (id && id->Admin) return true;
  apiError(w, 403, "administrators only");
  return false;
}

namespace {

// host and port of an authority ("h", "h:p", "[v6]", "[v6]:p"), the host in
// lower case; the port is empty when none is written.
std::pair<std::string, std::string> splitAuthority(std::string_view a) {
  // An IPv6 host has colons of its own, so the port is looked for after the bracket: "[::1]:8443"
  // gives "[::1]" and "8443".
  if (a.starts_with('[')) {
    std::size_t close = a.find(']');
    if (close == std::string_view::npos) return {ascii::Lower(a), ""};
    std::string_view rest = a.substr(close + 1);
    return {ascii::Lower(a.substr(0, close + 1)), rest.starts_with(':') ? std::string(rest.substr(1)) : ""};
  }
  std::size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return {ascii::Lower(a), ""};
  return {ascii::Lower(a.substr(0, colon)), std::string(a.substr(colon + 1))};
}

}  // namespace

bool sameOrigin(const Request& r) {
  std::string_view origin = r.header("Origin");
  if (origin.empty()) return true;
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and other opaque origins
  const std::string scheme = ascii::Lower(origin.substr(0, sep));
  std::string_view authority = origin.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  auto [oh, op] = splitAuthority(authority);
  if (op.empty()) op = scheme == "https" || scheme == "wss" ? "443" : "80";
  auto [hh, hp] = splitAuthority(r.header("Host"));
  if (hp.empty()) {
    // Behind a trusted TLS proxy the page was served over https.
    hp = r.tls || forwardedHTTPS(r) ? "443" : "80";
  }
  return !oh.empty() && oh == hh && op == hp;
}

bool crossSite(const Request& r) {
  // The browser's own word, which no page can change, counts first: it
  // also holds where a proxy in front has rewritten the Host.
  std::string_view site = r.header("Sec-Fetch-Site");
  // "same-site" counts as foreign too, so a page on a sibling subdomain is refused; "none" marks a
  // navigation the user started, such as a typed address.
  if (!site.empty()) return site != "same-origin" && site != "none";
  return !sameOrigin(r);
}

namespace {

// The span borrows the request's list and must not outlive it; a missing list becomes an empty
// one.
std::span<const std::string> proxiesOf(const Request& r) {
  if (!r.trustedProxies) return {};
  return *r.trustedProxies;
}

}  // namespace

std::string requestIP(const Request& r, std::string_view remote) {
  return forwardedClientIP(r, remote, proxiesOf(r));
}

bool fromTrustedProxy(const Request& r) {
  return inAddressBlocks(hostPart(r.remote), proxiesOf(r));
}

bool forwardedHTTPS(const Request& r) {
  // The header counts just when the peer is a listed proxy and this connection is not itself TLS.
  return !r.tls && fromTrustedProxy(r) &&
         ascii::IEquals(ascii::TrimBlanks(r.header("X-Forwarded-Proto")), "https");
}

// True means refused and answered, the reverse of requireAdmin. Demanding application/json shuts
// out plain HTML forms, which cannot send that type; parameters are cut off first, so
// "application/json; charset=utf-8" passes.
bool refuseForeignSignIn(const Request& r, Response& w) {
  if (crossSite(r)) {
    apiError(w, 403, "cross-site sign-in refused");
    return true;
  }
  std::string_view type = r.header("Content-Type");
  type = ascii::TrimBlanks(type.substr(0, type.find(';')));
  if (ascii::IEquals(type, "application/json")) return false;
  apiError(w, 415, "send the sign-in as application/json");
  return true;
}

// Tells whether a token was presented, not whether it is valid. Trimming reduces a bare "Bearer "
// to six characters, which fails the length test. A token in the query counts under "/api/" alone.
bool bearerCredentials(const Request& r) {
  std::string_view authz = ascii::TrimBlanks(r.header("Authorization"));
  if (authz.size() > 7 && ascii::IEquals(authz.substr(0, 7), "Bearer ")) return true;
  if (!r.path().starts_with("/api/")) return false;
  auto token = r.query("token");
  return token && !token->empty();
}

namespace {

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = ascii::HexValue(s[i + 1]), lo = ascii::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits an origin-form or absolute-form target into its path and query.
std::pair<std::string_view, std::string_view> splitTarget(std::string_view t) {
  if (!t.empty() && t.front() != '/') {
    // absolute-form: scheme "://" authority path
    size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      size_t start = t.find_first_of("/?", scheme + 3);
      if (start == std::string_view::npos) return {"/", {}};
      t = t.substr(start);
      if (t.front() == '?') return {"/", t.substr(1)};
    }
  }
  // The fragment goes first, so a "?" behind "#" starts no query: "/a#b?c" is the path "/a".
  size_t frag = t.find('#');
  if (frag != std::string_view::npos) t = t.substr(0, frag);
  size_t q = t.find('?');
  if (q == std::string_view::npos) return {t, {}};
  return {t.substr(0, q), t.substr(q + 1)};
}

// Appends the well-formed pairs to out and skips the rest. ok is cleared on a bad pair but not set
// otherwise, so the caller must start it as true; null means bad pairs are simply ignored.
void parseQuery(std::string_view q, std::vector<std::pair<std::string, std::string>>& out, bool* ok) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq), true);
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A raw ";" spoils the whole pair: "a=1;b=2" yields nothing, instead of one value "1;b=2".
    if (!k || !v || pair.find(';') != std::string_view::npos) {
      if (ok) *ok = false;
      continue;
    }
    out.emplace_back(std::move(*k), std::move(*v));
  }
}

bool unreservedQuery(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view s) {
  return unescape(s, false);
}
std::optional<std::string> unescapeQuery(std::string_view s) {
  return unescape(s, true);
}

// The reverse of unescapeQuery: a space becomes "+", and a literal "+" becomes "%2B" so that it
// survives the way back.
std::string escapeQuery(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreservedQuery(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {

std::string escapePathText(std::string_view s, bool keepSlash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, because a negative char shifted right would index before the start of hex.
  for (unsigned char c : s) {
    // "%" is not kept, so the text must come in unescaped: "%20" would turn into "%2520".
    bool keep = unreservedQuery(c) || (c == '/' && keepSlash) || c == '!' || c == '$' || c == '&' ||
                c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
                c == '=' || c == ':' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string escapePath(std::string_view s) {
  return escapePathText(s, true);
}

// A slash becomes "%2F", so the text stays one segment when it is put into a path.
std::string escapeSegment(std::string_view s) {
  return escapePathText(s, false);
}

std::string_view targetPath(std::string_view target) {
  auto p = splitTarget(target).first;
  return p.empty() ? std::string_view("/") : p;
}

std::string_view Request::path() const {
  return targetPath(target());
}

std::string_view Request::rawQuery() const {
  return splitTarget(target()).second;
}

void Request::setRawQuery(std::string_view q) {
  // The path is copied, and q appended, before target() replaces the storage that both may point
  // into. An absolute-form target is reduced to its path.
  std::string t(path());
  if (!q.empty()) {
    t.push_back('?');
    t.append(q);
  }
  target(t);
}

std::string Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

// The first pair of that name wins. "?a" gives an empty string, a missing name gives none.
std::optional<std::string> Request::query(std::string_view name) const {
  std::vector<std::pair<std::string, std::string>> all;
  parseQuery(rawQuery(), all, nullptr);
  for (auto& [k, v] : all) {
    if (k == name) return std::move(v);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Request::queryValues() const {
  std::vector<std::pair<std::string, std::string>> all;
  parseQuery(rawQuery(), all, nullptr);
  return all;
}

// Takes the first field of that name. An absent header and an empty one look the same to the
// caller.
std::string_view Request::header(std::string_view name) const {
  auto it = base().find(name);
  if (it == base().end()) return {};
  return it->value();
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  // Beast keeps fields of equal name next to each other, so stepping on from the first visits each
  // Cookie line and stops at the first other field.
  for (auto it = base().find(boost::beast::http::field::cookie);
       it != base().end() && it->name() == boost::beast::http::field::cookie; ++it) {
    std::string_view line = it->value();
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

// A path that does not start with prefix is split whole. Slashes at both ends are dropped, but a
// doubled one in the middle gives an empty segment.
std::vector<std::string> pathSegments(const Request& r, std::string_view prefix) {
  std::string_view p = r.path();
  if (p.starts_with(prefix)) p.remove_prefix(prefix.size());
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::vector<std::string> out;
  if (p.empty()) return out;
  while (true) {
    size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    // Decoding after the split keeps an escaped slash inside its segment: "a%2Fb/c" gives "a/b"
    // and "c". A segment with a broken escape is passed on as sent.
    auto dec = unescapePath(seg);
    out.push_back(dec ? std::move(*dec) : std::string(seg));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

Handler formAsQuery(Handler h) {
  return [h = std::move(h)](Request& r, Response& w) {
    namespace http = boost::beast::http;
    // The form stands in the query only while the handler runs: the access
    // log shows the target as it came, never a body field (passwords, camera
    // addresses, query texts).
    const std::string original(r.rawQuery());
    // A body over the limit does not stop the request: the handler still runs, with the query as
    // it came. A malformed pair in the body or the query has the same effect.
    bool ok = r.body().size() <= kFormLimit;
    std::vector<std::pair<std::string, std::string>> bodyValues;
    auto m = r.method();
    std::string_view ct = r.header("Content-Type");
    std::string_view mt = ct.substr(0, ct.find(';'));
    while (!mt.empty() && mt.back() == ' ') mt.remove_suffix(1);
    bool formBody = (m == http::verb::post || m == http::verb::put || m == http::verb::patch) &&
                    mt.size() == 33 &&
                    std::equal(mt.begin(), mt.end(), "application/x-www-form-urlencoded",
                               [](char a, char b) { return std::tolower(a) == b; });
    if (ok && formBody) parseQuery(r.body(), bodyValues, &ok);
    std::vector<std::pair<std::string, std::string>> queryValues;
    if (ok) parseQuery(r.rawQuery(), queryValues, &ok);
    if (ok) {
      // The form's encoding: keys in ascending order, each key's body values first.
      std::map<std::string, std::vector<std::string>> form;
      // Body values go in first, so Request::query prefers them: body "a=1" with query "a=2&b=3"
      // becomes "a=1&a=2&b=3".
      for (auto& [k, v] : bodyValues) form[k].push_back(std::move(v));
      for (auto& [k, v] : queryValues) form[k].push_back(std::move(v));
      std::string q;
      for (const auto& [k, vs] : form) {
        for (const auto& v : vs) {
          if (!q.empty()) q.push_back('&');
          q += escapeQuery(k);
          q.push_back('=');
          q += escapeQuery(v);
        }
      }
      r.setRawQuery(q);
    }
    h(r, w);
    r.setRawQuery(original);
  };
}

}  // namespace kelb::server
