/*
 * Signs a user in over a single connection whose identity changes with each bind, so the order of
 * binds and searches decides whose rights a lookup has. With a UserDN template, Authenticate binds
 * as the user first and reads the entry afterwards; without one it searches first, as the service
 * account or anonymously, and then binds as the DN it found. Groups come last, from a search or
 * from the entry itself. Check tries the connection, service bind and base DN without a user, and
 * CommonName and NormalDN work on DN text alone.
 */
#include "ldap/auth.hpp"

#include <cctype>
#include <set>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "ldap/filter.hpp"

namespace kelb::ldap {

namespace {

std::string firstNonEmpty(std::string_view a, std::string_view b) {
  return std::string(a.empty() ? b : a);
}

// Taken once before dialing, so connecting and all later steps draw on the same budget: a step
// limit of 10 s leaves 30 s for the whole call.
Clock::time_point overallDeadline(const Config& c) {
  return Clock::now() + 3 * stepLimit(c);
}

// The one entry a user search must give; an entry without a DN would turn
// the user's bind into an anonymous one.
Result<Entry> onlyEntry(Result<std::vector<Entry>> r) {
  if (!r) return std::unexpected(r.error());
  // No match and several matches end alike. The subtree searches ask for up to 2 entries so that a
  // second match shows up here instead of being cut off by the limit.
  if (r->size() != 1 || r->front().DN.empty()) return Fail(ErrUserNotFound);
  return std::move(r->front());
}

Status serviceBind(conn& cn, const Config& c) {
  auto st = cn.bind(c.BindDN, c.BindPassword);
  if (st) return st;
  // The service account's refusal is the server's set-up, never the user's
  // password: it must not read as ErrInvalidCredentials.
  return Fail(
      kelb::Error(std::string(ErrServiceAccount.text) + ": " + st.error().message(), ErrServiceAccount));
}

}  // namespace

std::string fill(std::string_view tmpl, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) break;
    size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(i, open - i));
    auto it = values.find(std::string(tmpl.substr(open + 1, close - open - 1)));
    if (it != values.end()) {
      out.append(it->second);
      i = close + 1;
    } else {
      // Only the brace is copied and the scan resumes right behind it, so a placeholder further in
      // is still found: "{x{user}}" with user = bob becomes "{xbob}".
      out.push_back('{');
      i = open + 1;
    }
  }
  out.append(tmpl.substr(i));
  return out;
}

std::vector<std::string> expandGroups(conn& c, const std::vector<std::string>& groups, int64_t depth) {
  if (depth <= 0) depth = 5;
  std::set<std::string> visited;
  std::vector<std::string> out;
  std::vector<std::string> level = groups;
  // Level 0 is the given groups. Groups on the last level are listed but not looked up: with depth
  // 1 the parents of the given groups are added, their own parents are not.
  for (int64_t d = 0; d <= depth && !level.empty(); ++d) {
    std::vector<std::string> next;
    for (const std::string& dn : level) {
      // Also ends cycles, where two groups contain each other. The first spelling met is the one
      // returned.
      if (!visited.insert(ascii::Lower(dn)).second) continue;
      out.push_back(dn);
      if (d >= depth) continue;
      auto found = c.search(dn, ScopeBase, "(objectClass=*)", {"memberOf"}, 1);
      if (!found || found->empty()) continue;
      for (auto& parent : found->front().Get("memberof")) next.push_back(std::move(parent));
    }
    level = std::move(next);
  }
  return out;
}

Result<Entry> Authenticate(std::string_view user, std::string_view password, const Config& c) {
  // A simple bind with a DN and an empty password can succeed on a server without proving
  // anything, so it is refused before a connection is made.
  if (ascii::TrimBlanks(user).empty() || password.empty()) return Fail(ErrInvalidCredentials);
  // A UserDN template takes precedence: with it set, the service account is not used even when
  // BindDN is given.
  const bool service = c.UserDN.empty() && !c.BindDN.empty();
  if (service && c.BindPassword.empty()) return Fail(ErrNoServicePassword);
  auto dialed = dial(c, overallDeadline(c));
  if (!dialed) return std::unexpected(dialed.error());
  conn& cn = **dialed;

  // The name is escaped for the syntax it enters, here a filter and below a DN, so a "*" or a
  // comma in it stays part of the name.
  const std::string userFilter =
      fill(firstNonEmpty(c.UserFilter, kDefaultUserFilter), {{"user", EscapeFilter(user)}});
  std::vector<std::string> attrs{"memberOf", "cn", "displayName", "mail", "uid", "sAMAccountName"};
  attrs.insert(attrs.end(), c.Attributes.begin(), c.Attributes.end());

  Result<Entry> entry = Fail(ErrUserNotFound);
  if (!c.UserDN.empty()) {
    const std::string dn = fill(c.UserDN, {{"user", EscapeDN(user)}});
    if (auto st = cn.bind(dn, password); !st) return std::unexpected(st.error());
    if (!c.BaseDN.empty()) {
      entry = onlyEntry(cn.search(c.BaseDN, ScopeSubtree, userFilter, attrs, 2));
    } else {
      entry = onlyEntry(cn.search(dn, ScopeBase, "(objectClass=*)", attrs, 1));
    }
    if (!entry) return entry;
  } else {
    if (service) {
      if (auto st = serviceBind(cn, c); !st) return std::unexpected(st.error());
    }
    entry = onlyEntry(cn.search(c.BaseDN, ScopeSubtree, userFilter, attrs, 2));
    if (!entry) return entry;
    // This bind is the proof of the password. It has to follow the search, which supplies the DN,
    // and it leaves the connection acting as the user.
    if (auto st = cn.bind(entry->DN, password); !st) return std::unexpected(st.error());
  }

  if (!c.GroupFilter.empty()) {
    if (service) {
      // Returns to the service account, since the user may not be allowed to search the groups.
      if (auto st = cn.bind(c.BindDN, c.BindPassword); !st) return std::unexpected(st.error());
    }
    const std::string filter =
        fill(c.GroupFilter, {{"dn", EscapeFilter(entry->DN)}, {"user", EscapeFilter(user)}});
    auto groups = cn.search(firstNonEmpty(c.GroupBaseDN, c.BaseDN), ScopeSubtree, filter, {"cn"}, 1000);
    if (!groups) return std::unexpected(groups.error());
    for (auto& g : *groups) entry->Groups.push_back(std::move(g.DN));
  } else {
    entry->Groups = entry->Get("memberof");
  }

  if (c.NestedGroups && !entry->Groups.empty()) {
    // A failure is ignored here because expandGroups passes over failed lookups and still returns
    // the groups already known.
    if (service) (void)cn.bind(c.BindDN, c.BindPassword);
    entry->Groups = expandGroups(cn, entry->Groups, c.NestedDepth);
  }
  cn.close();
  return entry;
}

Status Check(const Config& c) {
  if (!c.BindDN.empty() && c.BindPassword.empty()) return Fail(ErrNoServicePassword);
  auto dialed = dial(c, overallDeadline(c));
  if (!dialed) return std::unexpected(dialed.error());
  conn& cn = **dialed;
  if (!c.BindDN.empty()) {
    if (auto st = cn.bind(c.BindDN, c.BindPassword); !st) {
      return Fail(kelb::Error("service account sign-in failed: " + st.error().message(), ErrServiceAccount));
    }
  }
  // Without a base DN, a successful connection and bind are enough to pass.
  if (!c.BaseDN.empty()) {
    auto r = cn.search(c.BaseDN, ScopeBase, "(objectClass=*)", {"objectClass"}, 1);
    if (!r) return Fail(r.error().Wrap("base DN " + c.BaseDN + " could not be read"));
  }
  cn.close();
  return Ok();
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escape that starts with the backslash at dn[i]: the byte it stands
// for (two hex digits, or the character itself) and its length.
std::pair<char, size_t> unescapeAt(std::string_view dn, size_t i) {
  // Two hex digits are tried before the single character, so "\2C" is a comma of length 3 and "\,"
  // one of length 2. A backslash at the very end stands for itself. The length is at least 1, so
  // callers always move forward.
  if (i + 2 < dn.size()) {
    int hi = hexDigit(dn[i + 1]), lo = hexDigit(dn[i + 2]);
    if (hi >= 0 && lo >= 0) return {static_cast<char>(hi * 16 + lo), 3};
  }
  if (i + 1 < dn.size()) return {dn[i + 1], 2};
  return {'\\', 1};
}

bool specialInDN(char c) {
  return c == ',' || c == '+' || c == '=' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' ||
         c == '#' || c == ' ';
}

}  // namespace

std::string CommonName(std::string_view dn) {
  size_t end = dn.size();
  // Finds the first comma that is not escaped by stepping over the character behind each
  // backslash. "cn=Doe\, Jane,ou=people" is cut before ",ou" and gives "Doe, Jane".
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      ++i;
    } else if (dn[i] == ',') {
      end = i;
      break;
    }
  }
  std::string_view rdn = dn.substr(0, end);
  size_t eq = rdn.find('=');
  if (eq != std::string_view::npos) {
    std::string type = ascii::Lower(ascii::TrimBlanks(rdn.substr(0, eq)));
    if (type == "cn" || type == "ou") {
      // Directories write special characters as "\," or as "\2C"; both
      // stand for the character.
      std::string_view v = ascii::TrimBlanks(rdn.substr(eq + 1));
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\') {
          out.push_back(v[i]);
          continue;
        }
        auto [c, n] = unescapeAt(v, i);
        out.push_back(c);
        i += n - 1;
      }
      return out;
    }
  }
  return std::string(ascii::TrimBlanks(dn));
}

std::string NormalDN(std::string_view dn) {
  while (!dn.empty() && std::isspace(static_cast<unsigned char>(dn.front()))) dn.remove_prefix(1);
  while (!dn.empty() && std::isspace(static_cast<unsigned char>(dn.back()))) dn.remove_suffix(1);
  // One spelling for every escaped character: special ones as a backslash
  // and two lower-case hex digits, others as themselves.
  std::string s;
  // The first pass settles case and escapes, the second drops blanks. Escaped separators become
  // hex first, so the second pass cannot mistake them for real ones: "CN=Doe\, Jane , OU=X"
  // becomes "cn=doe\2c jane , ou=x" and then "cn=doe\2c jane,ou=x".
  s.reserve(dn.size());
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] != '\\') {
      s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(dn[i]))));
      continue;
    }
    auto [c, n] = unescapeAt(dn, i);
    i += n - 1;
    if (specialInDN(c)) {
      s += fmt::format("\\{:02x}", static_cast<unsigned char>(c));
    } else {
      s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  auto sep = [](char c) { return c == ',' || c == '=' || c == '+'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      size_t j = i;
      while (j < s.size() && s[j] == ' ') ++j;
      // A run of blanks goes only when it touches a separator on either side. Inside a value it
      // keeps its length, so "a  b" and "a b" remain different.
      if ((!out.empty() && sep(out.back())) || (j < s.size() && sep(s[j]))) {
        i = j - 1;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace kelb::ldap
